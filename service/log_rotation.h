// The service log's rotation: the names of the older files and the order in
// which they move. The file operations come from the caller, so the tests
// run them on files of their own.
#pragma once

#include <cstdint>
#include <string>

// The size at which the log is rotated, in bytes.
constexpr std::uint64_t kLogRotateBytes = 10 * 1024 * 1024;
// How many older files are kept beside the log: `tethra.log.1` (the newest)
// to `tethra.log.5` (the oldest).
constexpr int kLogKeptFiles = 5;

// The file operations that a rotation uses; each returns true on success.
struct LogFileOps {
  // Renames `from` to `to`; fails, changing nothing, when `to` exists.
  bool (*Rename)(const std::wstring &from, const std::wstring &to);
  // Removes the file; true also when there was none.
  bool (*Remove)(const std::wstring &path);
};

// The name of the older log file number `number` (1 the newest): the log's
// name with `.number` added.
std::wstring RotatedLogName(const std::wstring &log, int number);

// The name under which the log waits while the older files move up.
std::wstring LogAsideName(const std::wstring &log);

// Whether the log, `size` bytes long, must be rotated before `adding` more
// bytes are written: when they would take it past `limit`. An empty log is
// never rotated, so a write larger than the limit goes whole into one file.
bool LogNeedsRotation(std::uint64_t size, std::uint64_t adding, std::uint64_t limit);

// Rotates the log (closed by the caller): moves it aside first, then drops
// the oldest of `kept` older files, moves each other one up by one and the
// log into number 1. Returns false when the log could not be moved aside;
// then nothing has changed and the caller goes on writing to it. A later
// step that fails leaves that file where it is: no file is ever replaced,
// so no byte is lost but the oldest file's.
bool RotateLog(const std::wstring &log, int kept, const LogFileOps &ops);
