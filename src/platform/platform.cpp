#include "platform/platform.h"

#include <cstdlib>

Platform g_platform = RealPlatform();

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
