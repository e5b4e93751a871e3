#include "log_rotation.h"

std::wstring RotatedLogName(const std::wstring &log, int number) {
  return log + L"." + std::to_wstring(number);
}

std::wstring LogAsideName(const std::wstring &log) {
  return log + L".rotating";
}

bool LogNeedsRotation(std::uint64_t size, std::uint64_t adding, std::uint64_t limit) {
  return size > 0 && adding > limit - (size < limit ? size : limit);
}

bool RotateLog(const std::wstring &log, int kept, const LogFileOps &ops) {
  // The log moves first: if it cannot (a reader holds it without sharing
  // its deletion), the older files stay as they are, and the next attempt
  // does not drop another one.
  if (!ops.Rename(log, LogAsideName(log))) return false;
  ops.Remove(RotatedLogName(log, kept));
  for (int number = kept - 1; number >= 1; --number) {
    ops.Rename(RotatedLogName(log, number), RotatedLogName(log, number + 1));
  }
  ops.Rename(LogAsideName(log), RotatedLogName(log, 1));
  return true;
}
