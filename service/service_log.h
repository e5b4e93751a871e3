// What the service host records: its log file, which holds tethra's output
// and the host's own dated lines (rotated by size, and begun anew at its
// path when it was moved or removed while open), and its entries in the
// Windows Event Log. Safe from any thread; the log's lock is its own, so
// that nothing else waits on the log's I/O.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Sets the log that the next writes go to, closing the one open: `path`,
// in a folder that the host has found safe (safe_places), and the size at
// which it is rotated. The folder is looked at again whenever the log is
// opened anew; a folder that is no longer safe is written nothing.
void UseLog(const std::wstring &path, std::uint64_t rotateBytes);

// Appends bytes of tethra's output as they come.
void WriteToLog(const char *bytes, std::size_t length);

// Appends one of the host's own lines, with the local date and time, on a
// line of its own.
void LogLine(const std::string &text);

// Closes the log; the next write opens it again.
void CloseLog();

// Opens and closes the Event Log source TETHRA; while it is not open the
// entries are lost, the log lines stay.
void OpenEventSource();
void CloseEventSource();

// Opens the file at `path` with no access but to its attributes, sharing
// everything; INVALID_HANDLE_VALUE and GetLastError when it cannot. While
// the delete of a file that a handle holds open is pending, its name stays
// and answers ERROR_ACCESS_DENIED.
HANDLE OpenFileAtLogPath(const std::wstring &path);

// Reports one of the host's entries: message `id`, `type`
// (EVENTLOG_INFORMATION_TYPE, ...), with its insertion strings (the host's
// text, UTF-8), given to the Event Log as UTF-16.
void ReportEntry(DWORD id, WORD type, const std::vector<std::string> &strings = {});
