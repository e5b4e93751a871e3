// The metrics file that TETHRA_METRICS_FILE names: where it goes, and
// writing it so that a failure never stops the link keeping.
#pragma once

#include <string>

// Reads TETHRA_METRICS_FILE (empty counts as unset) and takes its path, or
// none.
void LoadMetricsFile();

// Takes `path` as the metrics file's path; null or "" for none. The
// temporary file is the path with ".tmp" added, the lock file beside it the
// path with ".lock" added: a textfile collector reads only files ending in
// ".prom", never these.
void SetMetricsFile(const char *path);

// True when a metrics file is to be written.
bool MetricsFileWanted();

// Puts `text` in place of the metrics file in one step, once this process
// holds the file's lock (one TETHRA writes a file; another one pointed at
// it writes nothing there, says so once, and takes the file over once the
// first has ended). The first failure of a run of failures is one line on
// standard error naming the path and the system's reason; the first success
// after it says so in one line. Never retries: the next write is the next
// check's.
void WriteMetricsFile(const std::string &text);
