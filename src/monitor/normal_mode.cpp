#include "monitor/normal_mode.h"

#include <cstdio>
#include <cstring>

#include "channel/restart_channel.h"
#include "channel/time_stamp.h"
#include "common/settings.h"
#include "events/events.h"
#include "monitor/check_policy.h"
#include "monitor/watched_links.h"
#include "platform/platform.h"

namespace {

// The index of the watched names: an open-addressed hash table of the
// distinct names, each slot holding the first entry of its name, and for
// every entry the next entry of the same name, so each chain runs in index
// order. Slots are twice the entries at most, so a probe ends soon.
constexpr std::uint32_t kIndexSlotBits = 10;
constexpr std::uint32_t kIndexSlots = 1u << kIndexSlotBits;
static_assert(kIndexSlots >= 2 * kMaxWatchedLinks);
constexpr std::int16_t kNoEntry = -1;

std::int16_t g_indexSlots[kIndexSlots];
std::int16_t g_nextSameName[kMaxWatchedLinks];
// The table as it stood when the index was built; the index is built again
// when the table no longer matches it.
char g_indexedNames[kMaxWatchedLinks][kLinkNameLength + 1];
std::int32_t g_indexedCount = -1;

std::uint32_t HashLinkName(const char *name) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, name, kLinkNameLength);
  // Fibonacci hashing: the top bits of the product mix all 8 bytes.
  return static_cast<std::uint32_t>((bits * 0x9E3779B97F4A7C15ull) >> (64 - kIndexSlotBits));
}

// The slot of `name`: the one that holds it, or the empty one where it would go.
std::uint32_t FindIndexSlot(const char *name) {
  std::uint32_t slot = HashLinkName(name);
  while (g_indexSlots[slot] != kNoEntry && !SameLinkName(g_watchedNames[g_indexSlots[slot]], name))
    slot = (slot + 1) & (kIndexSlots - 1);
  return slot;
}

bool IndexMatchesTable() {
  return g_indexedCount == g_watchedCount &&
         std::memcmp(g_indexedNames, g_watchedNames,
                     static_cast<std::size_t>(g_watchedCount) * sizeof g_watchedNames[0]) == 0;
}

void BuildWatchedIndex() {
  std::memset(g_indexSlots, 0xFF, sizeof g_indexSlots);
  // From the last entry to the first, each in front of its chain: every
  // chain comes out in index order.
  for (std::int32_t i = g_watchedCount - 1; i >= 0; --i) {
    const std::uint32_t slot = FindIndexSlot(g_watchedNames[i]);
    g_nextSameName[i] = g_indexSlots[slot];
    g_indexSlots[slot] = static_cast<std::int16_t>(i);
  }
  std::memcpy(g_indexedNames, g_watchedNames,
              static_cast<std::size_t>(g_watchedCount) * sizeof g_watchedNames[0]);
  g_indexedCount = g_watchedCount;
}

// The restart policy for entry i, whose link was found inactive.
void ApplyRestartPolicy(std::int32_t i, const char *name, int writeEnd) {
  const std::int32_t counter = g_watched[i].checkCounter;
  if (counter == 0 || RestartRatioReached(counter)) {
    SendRestartRequest(writeEnd, name);
    PrintEventLine(kEventRestart, name, "Attempting to restart link %.8s\n", name);
    g_watched[i].checkCounter = 1;
  } else {
    g_watched[i].checkCounter = NextCheckCount(counter);
  }
}

void CheckEntry(std::int32_t i, const LinkRecord &record, int writeEnd) {
  WatchedLink &entry = g_watched[i];
  if (record.state == kLinkInactive) {
    if (entry.lastState == kLinkActive) {
      // One clock reading for the line and for the event command's time.
      const std::int64_t now = g_platform.Now();
      PrintEventLineAt(now, kEventLost, g_watchedNames[i], "- Lost link %s at %s\n",
                       g_watchedNames[i], TimeStampTextAt(now));
      entry.lastState = kLinkInactive;
      BeepIfOn(kLossBeepFrequency);
    }
    ApplyRestartPolicy(i, record.name, writeEnd);
  } else if (record.state == kLinkActive && entry.lastState == kLinkInactive) {
    const std::int64_t now = g_platform.Now();
    PrintEventLineAt(now, kEventReconnected, g_watchedNames[i], "- Reconnected link %s at %s\n",
                     g_watchedNames[i], TimeStampTextAt(now));
    entry.lastState = kLinkActive;
    entry.checkCounter = 0;
    BeepIfOn(kReconnectBeepFrequency);
  }
}

}  // namespace

void CheckWatchedLinks(const LinkRecord *list, int writeEnd) {
  // Only selection changes the names; a check changes states and counters.
  if (!IndexMatchesTable()) BuildWatchedIndex();
  for (const LinkRecord *record = list; record != nullptr; record = record->next) {
    for (std::int32_t i = g_indexSlots[FindIndexSlot(record->name)]; i != kNoEntry;
         i = g_nextSameName[i])
      CheckEntry(i, *record, writeEnd);
  }
}

void CheckWatchedLinksPairwise(const LinkRecord *list, int writeEnd) {
  for (const LinkRecord *record = list; record != nullptr; record = record->next)
    for (std::int32_t i = 0; i < g_watchedCount; ++i)
      if (SameLinkName(record->name, g_watchedNames[i])) CheckEntry(i, *record, writeEnd);
}
