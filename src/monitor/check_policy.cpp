/*
 * Holds small decisions that the checks share, reading the global settings anew at each call.
 */
#include "monitor/check_policy.h"

#include "common/settings.h"
#include "platform/platform.h"

namespace {

constexpr unsigned kBeepMilliseconds = 300;

}  // namespace

void BeepIfOn(unsigned frequency) {
  if (g_settings.beep) g_platform.Beep(frequency, kBeepMilliseconds);
}

bool RestartRatioReached(std::int32_t counter) {
  const std::int64_t product = static_cast<std::int64_t>(counter) * g_settings.checkInterval;
  if (g_settings.restartWait == 0.0) return product > 0;
  // With an interval of 5 and a wait of 10, a counter of 4 gives 20 / 10 = 2.0 and reaches it; 3
  // gives 1.5.
  return static_cast<double>(product) / g_settings.restartWait >= 2.0;
}

std::int32_t NextCheckCount(std::int32_t counter) {
  return counter < INT32_MAX ? counter + 1 : INT32_MAX;
}
