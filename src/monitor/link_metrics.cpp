#include "monitor/link_metrics.h"

#include <cstring>
#include <string>

#include "common/settings.h"
#include "common/version.h"
#include "events/events.h"
#include "metrics/metrics_file.h"
#include "metrics/metrics_text.h"
#include "monitor/watched_index.h"
#include "monitor/watched_links.h"
#include "platform/platform.h"

namespace {

// The counts of one name, kept at the first entry of that name. The check
// numbers say which check counted last, so that the entries of a name
// watched twice count its event once.
struct LinkCounts {
  std::uint64_t losses;
  std::uint64_t restartRequests;
  std::uint64_t refusedRestarts;
  std::int64_t lastChangeSeconds;
  // When the last outage was counted; 0 before the first.
  std::int64_t lastLossSeconds;
  std::uint64_t lossCheck;
  std::uint64_t changeCheck;
  std::uint64_t restartCheck;
  // A loss was counted and the link has not been found active since.
  bool down;
  // The write in which a record of the node's list was last seen for it,
  // and the state of that record.
  std::uint64_t seenInWrite;
  std::uint8_t state;
};

bool g_wanted = false;
std::int64_t g_startSeconds = 0;
std::uint64_t g_checks = 0;
std::uint64_t g_writes = 0;
NodeAnswer g_node = NodeAnswer::kNotAskedYet;
std::int64_t g_queryMilliseconds = 0;
// Whether the links have been chosen: before, the file shows none.
bool g_linksChosen = false;
std::int32_t g_currentEntry = -1;
LinkCounts g_counts[kMaxWatchedLinks];
// The names the command line gave, as they were before the selection
// dropped those that the node does not define: the file keeps showing
// those, not active and not listed.
char g_namedLinks[kMaxWatchedLinks][kLinkNameLength];
std::int32_t g_namedCount = 0;
LinkMetrics g_links[kMaxWatchedLinks];
std::string g_text;

// The counts of `entry`'s name, or null when the name is not watched.
LinkCounts *CountsOf(std::int32_t entry) {
  UpdateWatchedIndex();
  const std::int32_t first = FirstWatchedEntry(g_watchedNames[entry]);
  return first == kNoWatchedEntry ? nullptr : &g_counts[first];
}

// True the first time `check` is counted in `lastCounted` (checks count from
// 0, so the marks start one past any check).
bool FirstInCheck(std::uint64_t *lastCounted) {
  if (*lastCounted == g_checks + 1) return false;
  *lastCounted = g_checks + 1;
  return true;
}

void CountChange(std::int32_t entry, std::int64_t when, bool loss) {
  if (!g_wanted) return;
  LinkCounts *counts = CountsOf(entry);
  if (counts == nullptr) return;
  if (loss && !counts->down && FirstInCheck(&counts->lossCheck)) {
    ++counts->losses;
    counts->lastLossSeconds = when;
    counts->down = true;
  }
  if (!loss) counts->down = false;
  if (FirstInCheck(&counts->changeCheck)) counts->lastChangeSeconds = when;
}

// Formats and writes the file: the links of the last write when they have
// been chosen, none before; the check's time is `checkMilliseconds`.
void Write(std::int64_t checkMilliseconds) {
  MetricsSnapshot snapshot;
  snapshot.version = kProgramVersion;
  snapshot.orderedMode = g_settings.orderedMode;
  snapshot.startSeconds = g_startSeconds;
  snapshot.checkMilliseconds = checkMilliseconds;
  snapshot.checks = g_checks;
  snapshot.checkInterval = g_settings.checkInterval;
  snapshot.node = g_node;
  snapshot.queryMilliseconds = g_queryMilliseconds;
  snapshot.links = g_links;
  std::size_t count = 0;
  if (g_linksChosen) {
    UpdateWatchedIndex();
    const std::int32_t currentFirst = g_currentEntry >= 0 && g_currentEntry < g_watchedCount
                                          ? FirstWatchedEntry(g_watchedNames[g_currentEntry])
                                          : kNoWatchedEntry;
    for (std::int32_t i = 0; i < g_watchedCount; ++i) {
      if (FirstWatchedEntry(g_watchedNames[i]) != i) continue;
      const LinkCounts &counts = g_counts[i];
      if (i == currentFirst) snapshot.currentLink = static_cast<std::int32_t>(count);
      g_links[count++] = LinkMetrics{
          g_watchedNames[i],        counts.state,           counts.losses, counts.restartRequests,
          counts.lastChangeSeconds, counts.refusedRestarts, i + 1,         counts.lastLossSeconds};
    }
    // Named but not defined by the node at the first query: not watched,
    // shown as a name the node does not list, once each, in the order given.
    for (std::int32_t k = 0; k < g_namedCount; ++k) {
      const char *name = g_namedLinks[k];
      if (FirstWatchedEntry(name) != kNoWatchedEntry) continue;
      bool shown = false;
      for (std::int32_t j = 0; j < k && !shown; ++j) shown = SameLinkName(g_namedLinks[j], name);
      if (!shown) g_links[count++] = LinkMetrics{name, kLinkNotListed, 0, 0, g_startSeconds};
    }
  }
  snapshot.linkCount = count;
  FormatMetrics(snapshot, &g_text);
  WriteMetricsFile(g_text);
}

}  // namespace

void StartLinkMetrics() {
  LoadMetricsFile();
  g_wanted = MetricsFileWanted();
  if (!g_wanted) return;
  g_startSeconds = g_platform.Now();
  g_checks = 0;
  g_writes = 0;
  g_node = NodeAnswer::kNotAskedYet;
  g_queryMilliseconds = 0;
  g_linksChosen = false;
  g_currentEntry = -1;
  g_namedCount = 0;
  for (LinkCounts &counts : g_counts)
    counts = LinkCounts{0, 0, 0, g_startSeconds, 0, 0, 0, 0, false, 0, kLinkNotListed};
  SetExitingHook(WriteLastMetrics);
}

void CountLinkLoss(std::int32_t entry, std::int64_t when) {
  CountChange(entry, when, true);
}

void CountLinkReconnection(std::int32_t entry, std::int64_t when) {
  CountChange(entry, when, false);
}

void CountRestartRequest(std::int32_t entry) {
  if (!g_wanted) return;
  LinkCounts *counts = CountsOf(entry);
  if (counts != nullptr && FirstInCheck(&counts->restartCheck)) ++counts->restartRequests;
}

void CountRefusedRestart(const char *name) {
  if (!g_wanted) return;
  UpdateWatchedIndex();
  const std::int32_t first = FirstWatchedEntry(name);
  if (first != kNoWatchedEntry) ++g_counts[first].refusedRestarts;
}

void CountCheck() {
  ++g_checks;
}

void CountQuery(bool answered, std::int64_t milliseconds) {
  g_node = answered ? NodeAnswer::kAnswered : NodeAnswer::kNotAnswered;
  // A clock set back during the query makes no negative duration.
  g_queryMilliseconds = milliseconds > 0 ? milliseconds : 0;
}

void CountFirstQueryAttempt(bool answered, std::int64_t milliseconds) {
  if (!g_wanted) return;
  CountQuery(answered, milliseconds);
  if (!answered) Write(g_platform.NowMilliseconds());
}

void WriteMetricsBeforeTheFirstQuery() {
  if (!g_wanted) return;
  g_namedCount = g_watchedCount;
  for (std::int32_t i = 0; i < g_watchedCount; ++i)
    std::memcpy(g_namedLinks[i], g_watchedNames[i], kLinkNameLength);
  Write(g_platform.NowMilliseconds());
}

void WriteLinkMetrics(const LinkRecord *list, std::int32_t currentEntry) {
  if (!g_wanted) return;
  const std::int64_t checkMilliseconds = g_platform.NowMilliseconds();
  UpdateWatchedIndex();
  ++g_writes;
  // A link's state is that of the first record of its name in list order,
  // as the checks take it; a name the node does not list is not active.
  for (const LinkRecord *record = list; record != nullptr; record = record->next) {
    const std::int32_t first = FirstWatchedEntry(record->name);
    if (first == kNoWatchedEntry || g_counts[first].seenInWrite == g_writes) continue;
    g_counts[first].seenInWrite = g_writes;
    g_counts[first].state = record->state;
    // Found active: an outage, if one was counted, is over.
    if (record->state == kLinkActive) g_counts[first].down = false;
  }
  for (std::int32_t i = 0; i < g_watchedCount; ++i)
    if (g_counts[i].seenInWrite != g_writes) g_counts[i].state = kLinkNotListed;
  g_linksChosen = true;
  g_currentEntry = currentEntry;
  Write(checkMilliseconds);
}

void WriteLastMetrics() {
  if (!g_wanted) return;
  Write(g_platform.NowMilliseconds());
}
