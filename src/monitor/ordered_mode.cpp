/*
 * Watches one link at a time, in table order, and moves to the next entry when restarts don't
 * bring the current one up. Each CheckOrderedLink call looks up the current entry's state in the
 * list, then acts on g_orderedPhase, which together with g_currentIndex and the entries' check
 * counters carries progress between calls. The table must not be empty, since the index advances
 * modulo g_watchedCount.
 */
#include "monitor/ordered_mode.h"

#include <cstdio>

#include "channel/restart_channel.h"
#include "channel/time_stamp.h"
#include "events/events.h"
#include "monitor/check_policy.h"
#include "monitor/link_metrics.h"
#include "monitor/watched_links.h"
#include "platform/platform.h"

std::int32_t g_currentIndex = 0;
// -1: restart stage on a link not yet seen active; 0: link was last seen active; 1: one restart
// stage is over, a second is running; 2: that one is over too, so the next check that finds the
// link down gives up on it.
std::int32_t g_orderedPhase = -1;

namespace {

// The restart step on entry k; true when its stage is over (the ratio of the
// counter as it was before this check reached the threshold).
bool RunRestartStep(std::int32_t k, int writeEnd) {
  const std::int32_t counter = g_watched[k].checkCounter;
  const bool stageOver = RestartRatioReached(counter);
  if (counter == 0) {
    SendRestartRequest(writeEnd, g_watchedNames[k]);
    CountRestartRequest(k);
    PrintEventLine(kEventRestart, g_watchedNames[k], "Attempting to restart link %s\n",
                   g_watchedNames[k]);
  }
  g_watched[k].checkCounter = NextCheckCount(counter);
  // Clearing the counter makes the next stage open with a fresh request, since a request goes out
  // only at 0.
  if (stageOver) g_watched[k].checkCounter = 0;
  return stageOver;
}

void GiveUpOnCurrentLink(const LinkRecord *list) {
  PrintEventLine(kEventGiveUp, g_watchedNames[g_currentIndex], "Giving up on link %s\n",
                 g_watchedNames[g_currentIndex]);
  // Wraps past the end: with 3 entries, index 2 is followed by (2 + 1) % 3 = 0.
  g_currentIndex = (g_currentIndex + 1) % g_watchedCount;
  PrintEventLine(kEventNowUsing, g_watchedNames[g_currentIndex], "Now using link %s\n",
                 g_watchedNames[g_currentIndex]);
  // Uses the list of the same check, so an active successor starts in phase 0 and its later
  // failure counts as a loss.
  if (FindLinkState(list, g_currentIndex) == kLinkActive) {
    std::printf("Link %s is active\n", g_watchedNames[g_currentIndex]);
    g_orderedPhase = 0;
  } else {
    std::printf("Link %s is inactive\n", g_watchedNames[g_currentIndex]);
    g_orderedPhase = -1;
  }
}

}  // namespace

void ResetOrderedMode() {
  g_currentIndex = 0;
  g_orderedPhase = -1;
}

// The first record with a matching name decides; a name absent from the list gives
// kLinkNotDefined.
int FindLinkState(const LinkRecord *list, std::int32_t index) {
  for (const LinkRecord *record = list; record != nullptr; record = record->next)
    if (SameLinkName(record->name, g_watchedNames[index])) return record->state;
  return kLinkNotDefined;
}

void CheckOrderedLink(const LinkRecord *list, int writeEnd) {
  const int state = FindLinkState(list, g_currentIndex);
  switch (state) {
    case kLinkActive:
      // From phase -1 the link comes up without a reconnection report, as no restart stage had
      // finished.
      if (g_orderedPhase == 1 || g_orderedPhase == 2) {
        // One clock reading for the line and for the event command's time.
        const std::int64_t now = g_platform.Now();
        PrintEventLineAt(now, kEventReconnected, g_watchedNames[g_currentIndex],
                         "- Reconnected link %s at %s\n", g_watchedNames[g_currentIndex],
                         TimeStampTextAt(now));
        CountLinkReconnection(g_currentIndex, now);
        BeepIfOn(kReconnectBeepFrequency);
      }
      g_orderedPhase = 0;
      return;
    // Phase and counter stay as they are while the link is coming up.
    case kLinkPendingActivation:
      return;
    case kLinkNotDefined:
      g_currentIndex = (g_currentIndex + 1) % g_watchedCount;
      std::printf("TETHRA has a bug, please report bug 0001\n");
      return;
    default:  // inactive or pending deactivation: down
      break;
  }
  switch (g_orderedPhase) {
    case -1:
      if (RunRestartStep(g_currentIndex, writeEnd)) g_orderedPhase = 1;
      return;
    case 0: {
      const std::int64_t now = g_platform.Now();
      PrintEventLineAt(now, kEventLost, g_watchedNames[g_currentIndex], "- Lost link %s at %s\n",
                       g_watchedNames[g_currentIndex], TimeStampTextAt(now));
      CountLinkLoss(g_currentIndex, now);
      BeepIfOn(kLossBeepFrequency);
      // Changed only after the loss is printed and counted under the old index. The restart step
      // then goes to the first entry, whichever link was lost.
      g_currentIndex = 0;
      if (RunRestartStep(0, writeEnd)) g_orderedPhase = 1;
      return;
    }
    case 1:
      if (RunRestartStep(g_currentIndex, writeEnd)) g_orderedPhase = 2;
      return;
    default:
      GiveUpOnCurrentLink(list);
      return;
  }
}
