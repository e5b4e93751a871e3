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
  // Whether a file of that name is there.
  bool (*Exists)(const std::wstring &path);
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

// Rotates the log (closed by the caller): moves it aside first, then makes
// room among the `kept` older files and moves it into the newest free one.
// Returns false when the log could not be moved aside; then no older file
// has changed and the caller goes on writing to it.
//
// Making room goes from the oldest number to the newest: each file moves to
// the nearest free number above it; the oldest one that has no free number
// above it is dropped (as the file past `kept` always is). A file that can
// neither move nor be removed (a reader holds it without sharing its
// deletion) stays where it is, and the others move past it, so a file in the
// way never stops a rotation: the files stay `kept` at most, each one
// rotation's worth, and no file but the oldest that could move is dropped.
// Around such a file the numbers are then not strictly in age order.
//
// A log left aside by a rotation that was cut short (the host ended between
// its steps) is put in place first, as if its own rotation had just ended.
bool RotateLog(const std::wstring &log, int kept, const LogFileOps &ops);
