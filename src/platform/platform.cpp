#include "platform/platform.h"

#include <cstdlib>

Platform g_platform = RealPlatform();

LocalTime LocalTimeFromParts(const std::tm &parts) {
  LocalTime local;
  local.year = parts.tm_year + 1900;
  local.month = parts.tm_mon;
  local.dayOfMonth = parts.tm_mday;
  local.dayOfWeek = parts.tm_wday;
  local.hour = parts.tm_hour;
  local.minute = parts.tm_min;
  local.second = parts.tm_sec;
  local.utcOffsetMinutes = 0;  // the platform sets it where it knows it
  return local;
}

void EndProcess(int status) {
  g_platform.Exit(status);
  std::abort();  // Exit never comes back; a fake that does is a broken test.
}

void SleepSeconds(std::int32_t seconds) {
  // One day per slice keeps every slice well inside 32 bits of milliseconds.
  constexpr std::int32_t kSliceSeconds = 86400;
  if (seconds <= 0) {
    g_platform.SleepMilliseconds(0);
    return;
  }
  while (seconds > 0) {
    const std::int32_t slice = seconds < kSliceSeconds ? seconds : kSliceSeconds;
    g_platform.SleepMilliseconds(static_cast<std::uint32_t>(slice) * 1000u);
    seconds -= slice;
  }
}
