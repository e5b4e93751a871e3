#include "log_rotation.h"

#include <vector>

std::wstring RotatedLogName(const std::wstring &log, int number) {
  return log + L"." + std::to_wstring(number);
}

std::wstring LogAsideName(const std::wstring &log) {
  return log + L".rotating";
}

bool LogNeedsRotation(std::uint64_t size, std::uint64_t adding, std::uint64_t limit) {
  return size > 0 && adding > limit - (size < limit ? size : limit);
}

namespace {

// Makes room as RotateLog says and moves `aside` into the newest free
// number; false when no number could be made free.
bool PlaceAside(const std::wstring &log, const std::wstring &aside, int kept,
                const LogFileOps &ops) {
  // free[n]: number n holds no file now.
  std::vector<bool> free(static_cast<std::size_t>(kept) + 1, false);
  for (int number = kept; number >= 1; --number) {
    const std::wstring name = RotatedLogName(log, number);
    if (!ops.Exists(name)) {
      free[number] = true;
      continue;
    }
    int above = number + 1;
    while (above <= kept && !free[above]) ++above;
    if (above <= kept) {
      if (ops.Rename(name, RotatedLogName(log, above))) {
        free[above] = false;
        free[number] = true;
      }
    } else if (ops.Remove(name)) {
      free[number] = true;
    }
  }
  for (int number = 1; number <= kept; ++number)
    if (free[number]) return ops.Rename(aside, RotatedLogName(log, number));
  return false;
}

}  // namespace

bool RotateLog(const std::wstring &log, int kept, const LogFileOps &ops) {
  const std::wstring aside = LogAsideName(log);
  // What a rotation cut short left aside goes in first; while it cannot,
  // the log cannot be moved aside either, and it stays where it is.
  if (ops.Exists(aside)) PlaceAside(log, aside, kept, ops);
  // The log moves first: if it cannot (a reader holds it without sharing
  // its deletion), the older files stay as they are, and the next attempt
  // does not drop another one.
  if (!ops.Rename(log, aside)) return false;
  PlaceAside(log, aside, kept, ops);
  return true;
}
