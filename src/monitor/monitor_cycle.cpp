#include "monitor/monitor_cycle.h"

#include <cstdio>

#include "common/settings.h"
#include "monitor/ordered_mode.h"
#include "monitor/watched_links.h"
#include "platform/platform.h"
#include "startup/restart_channel.h"
#include "startup/time_stamp.h"

namespace {

constexpr unsigned kBeepMilliseconds = 300;

// The restart policy for entry i, whose link was found inactive.
void ApplyRestartPolicy(std::int32_t i, const char *name, int writeEnd) {
  const std::int32_t counter = g_watched[i].checkCounter;
  if (counter == 0 || RestartRatioReached(counter)) {
    SendRestartRequest(writeEnd, name);
    std::printf("Attempting to restart link %.8s\n", name);
    g_watched[i].checkCounter = 1;
  } else {
    g_watched[i].checkCounter = NextCheckCount(counter);
  }
}

void CheckEntry(std::int32_t i, const LinkRecord &record, int writeEnd) {
  WatchedLink &entry = g_watched[i];
  if (record.state == kLinkInactive) {
    if (entry.lastState == kLinkActive) {
      std::printf("- Lost link %s at %s\n", g_watchedNames[i], TimeStampText());
      entry.lastState = kLinkInactive;
      BeepIfOn(kLossBeepFrequency);
    }
    ApplyRestartPolicy(i, record.name, writeEnd);
  } else if (record.state == kLinkActive && entry.lastState == kLinkInactive) {
    std::printf("- Reconnected link %s at %s\n", g_watchedNames[i], TimeStampText());
    entry.lastState = kLinkActive;
    entry.checkCounter = 0;
    BeepIfOn(kReconnectBeepFrequency);
  }
}

}  // namespace

void BeepIfOn(unsigned frequency) {
  if (g_settings.beep) g_platform.Beep(frequency, kBeepMilliseconds);
}

bool RestartRatioReached(std::int32_t counter) {
  const std::int64_t product = static_cast<std::int64_t>(counter) * g_settings.checkInterval;
  if (g_settings.restartWait == 0.0) return product > 0;
  return static_cast<double>(product) / g_settings.restartWait >= 2.0;
}

std::int32_t NextCheckCount(std::int32_t counter) {
  return counter < INT32_MAX ? counter + 1 : INT32_MAX;
}

void CheckWatchedLinks(const LinkRecord *list, int writeEnd) {
  for (const LinkRecord *record = list; record != nullptr; record = record->next)
    for (std::int32_t i = 0; i < g_watchedCount; ++i)
      if (SameLinkName(record->name, g_watchedNames[i])) CheckEntry(i, *record, writeEnd);
}

LinkRecord *RunMonitorTurn(LinkRecord *list, int writeEnd) {
  SleepSeconds(g_settings.checkInterval);
  // Reaps a restarter that has ended, whether or not a request is due; the
  // next request then finds it gone.
  g_platform.RestarterHasEnded();
  FreeLinkList(list);
  list = QueryLinks();
  if (list == nullptr) {
    std::printf("ERROR: The Query command failed, TETHRA is exiting.");
    EndProcess(1);
  }
  if (g_settings.orderedMode)
    CheckOrderedLink(list, writeEnd);
  else
    CheckWatchedLinks(list, writeEnd);
  return list;
}

void RunMonitorCycle(LinkRecord *list, int writeEnd) {
  for (;;) list = RunMonitorTurn(list, writeEnd);
}
