// The metrics file that TETHRA_METRICS_FILE names: where it goes, and
// writing it so that a failure never stops the link keeping.
#pragma once

#include <string>

// Reads TETHRA_METRICS_FILE (empty counts as unset) and takes its path, or
// none.
void LoadMetricsFile();

// Takes `path` as the metrics file's path; null or "" for none. The
// temporary file is the path with ".PID.tmp" added (this process's id), so
// that a textfile collector, which reads only files ending in ".prom", never
// reads it, and two runs never write the same one.
void SetMetricsFile(const char *path);

// True when a metrics file is to be written.
bool MetricsFileWanted();

// Puts `text` in place of the metrics file in one step. The first failure
// of a run of failures is one line on standard error naming the path and
// the system's reason; the first success after it says so in one line.
// Never retries: the next write is the next check's.
void WriteMetricsFile(const std::string &text);
