/*
 * Matches a node's link records against the watched table, reports each change between active and
 * inactive, and sends restart requests for inactive links. Both public checks find matching pairs
 * and hand them to CheckEntry, which passes inactive links on to ApplyRestartPolicy. The memory
 * between checks lives in g_watched: lastState detects a change, and checkCounter spaces out the
 * requests.
 */
#include "monitor/normal_mode.h"

#include <cstdio>

#include "channel/restart_channel.h"
#include "channel/time_stamp.h"
#include "common/settings.h"
#include "events/events.h"
#include "monitor/check_policy.h"
#include "monitor/link_metrics.h"
#include "monitor/watched_index.h"
#include "monitor/watched_links.h"
#include "platform/platform.h"

namespace {

// The restart policy for entry i, whose link was found inactive.
void ApplyRestartPolicy(std::int32_t i, const char *name, int writeEnd) {
  const std::int32_t counter = g_watched[i].checkCounter;
  // A counter of 0 sends the request without waiting for the ratio. Sending sets it to 1, not 0,
  // because 0 would send again at the very next check.
  if (counter == 0 || RestartRatioReached(counter)) {
    SendRestartRequest(writeEnd, name);
    CountRestartRequest(i);
    PrintEventLine(kEventRestart, name, "Attempting to restart link %.8s\n", name);
    g_watched[i].checkCounter = 1;
  } else {
    g_watched[i].checkCounter = NextCheckCount(counter);
  }
}

void CheckEntry(std::int32_t i, const LinkRecord &record, int writeEnd) {
  WatchedLink &entry = g_watched[i];
  // States other than active and inactive fall through both branches, so a pending link keeps its
  // lastState and counter.
  if (record.state == kLinkInactive) {
    if (entry.lastState == kLinkActive) {
      // One clock reading for the line and for the event command's time.
      const std::int64_t now = g_platform.Now();
      PrintEventLineAt(now, kEventLost, g_watchedNames[i], "- Lost link %s at %s\n",
                       g_watchedNames[i], TimeStampTextAt(now));
      CountLinkLoss(i, now);
      entry.lastState = kLinkInactive;
      BeepIfOn(kLossBeepFrequency);
    }
    // Runs at each check that finds the link inactive, not just at the loss, so requests repeat
    // while it stays down.
    ApplyRestartPolicy(i, record.name, writeEnd);
  } else if (record.state == kLinkActive && entry.lastState == kLinkInactive) {
    const std::int64_t now = g_platform.Now();
    PrintEventLineAt(now, kEventReconnected, g_watchedNames[i], "- Reconnected link %s at %s\n",
                     g_watchedNames[i], TimeStampTextAt(now));
    CountLinkReconnection(i, now);
    entry.lastState = kLinkActive;
    // Back to 0 so that the next loss triggers a request at once.
    entry.checkCounter = 0;
    BeepIfOn(kReconnectBeepFrequency);
  }
}

}  // namespace

void CheckWatchedLinks(const LinkRecord *list, int writeEnd) {
  // Only selection changes the names; a check changes states and counters.
  UpdateWatchedIndex();
  for (const LinkRecord *record = list; record != nullptr; record = record->next) {
    for (std::int32_t i = FirstWatchedEntry(record->name); i != kNoWatchedEntry;
         i = NextWatchedEntry(i))
      CheckEntry(i, *record, writeEnd);
  }
}

void CheckWatchedLinksPairwise(const LinkRecord *list, int writeEnd) {
  for (const LinkRecord *record = list; record != nullptr; record = record->next)
    for (std::int32_t i = 0; i < g_watchedCount; ++i)
      if (SameLinkName(record->name, g_watchedNames[i])) CheckEntry(i, *record, writeEnd);
}
