/*
 * Holds the table of watched links and fills it from the list of the first query.
 * SelectWatchedLinks tries three ways in a fixed order: all links, the names already in the table,
 * then a default link. Names and states lie in two arrays with a common index, so whatever moves
 * an entry must move both parts. A named or default selection that finds too little prints its
 * error and the help text and ends the process with status 1.
 */
#include "monitor/watched_links.h"

#include <cstdio>
#include <cstring>

#include "common/help_text.h"
#include "common/settings.h"
#include "platform/platform.h"

char g_watchedNames[kMaxWatchedLinks][kLinkNameLength + 1];
WatchedLink g_watched[kMaxWatchedLinks];
std::int32_t g_watchedCount = 0;

namespace {

// Copies a full 8 bytes and adds the terminator itself, so `name` needs none but must be padded to
// that length. The count is left alone: callers see to the room and set it.
void FillEntry(std::int32_t index, const char *name, std::int32_t state) {
  std::memcpy(g_watchedNames[index], name, kLinkNameLength);
  g_watchedNames[index][kLinkNameLength] = '\0';
  g_watched[index].lastState = state;
  g_watched[index].checkCounter = 0;
}

[[noreturn]] void SelectionUsageExit() {
  PrintHelp();
  EndProcess(1);
}

}  // namespace

void ResetWatchedLinks() {
  std::memset(g_watchedNames, 0, sizeof g_watchedNames);
  std::memset(g_watched, 0, sizeof g_watched);
  g_watchedCount = 0;
}

bool AppendWatchedName(const char *name) {
  if (g_watchedCount >= kMaxWatchedLinks) return false;
  FillEntry(g_watchedCount, name, kLinkInactive);
  ++g_watchedCount;
  return true;
}

void SelectAllLinks(const LinkRecord *list) {
  std::printf("TETHRA is keeping up all defined links.\n");
  int notWatched = 0;
  for (const LinkRecord *record = list; record != nullptr; record = record->next) {
    // The loop runs on when the table is full, to count the rest: with 510 names already there and
    // 5 links, 2 are taken and 3 counted.
    if (g_watchedCount >= kMaxWatchedLinks) {
      ++notWatched;
      continue;
    }
    FillEntry(g_watchedCount, record->name, record->state);
    PrintStateLine(g_watchedNames[g_watchedCount], record->state);
    ++g_watchedCount;
  }
  if (notWatched > 0)
    std::printf("TETHRA can watch at most %d links; %d defined links are not watched\n",
                kMaxWatchedLinks, notWatched);
}

std::uint32_t SelectNamedLinks(const LinkRecord *list) {
  std::uint32_t found = 0;
  for (std::int32_t i = 0; i < g_watchedCount; ++i) {
    const LinkRecord *record = list;
    while (record != nullptr && !SameLinkName(record->name, g_watchedNames[i]))
      record = record->next;
    if (record == nullptr) {
      std::printf("Link %s is not defined\n", g_watchedNames[i]);
      // Serves as the mark by which the second loop drops the entry.
      g_watched[i].lastState = kLinkNotDefined;
    } else {
      ++found;
      g_watched[i].lastState = record->state;
      PrintStateLine(g_watchedNames[i], record->state);
    }
    g_watched[i].checkCounter = 0;
  }
  std::printf("\n\n");

  std::int32_t kept = 0;
  for (std::int32_t i = 0; i < g_watchedCount; ++i) {
    if (g_watched[i].lastState == kLinkNotDefined) continue;
    // `kept` never passes `i`, so no unread entry is overwritten. With LINKA, LINKX, LINKB and
    // LINKX undefined, LINKB moves from 2 to 1.
    if (kept != i) {
      std::memcpy(g_watchedNames[kept], g_watchedNames[i], sizeof g_watchedNames[i]);
      g_watched[kept] = g_watched[i];
    }
    ++kept;
  }
  // Entries past the new count are no longer in use; clear them so the table
  // holds nothing but what is watched.
  for (std::int32_t i = kept; i < g_watchedCount; ++i) {
    std::memset(g_watchedNames[i], 0, sizeof g_watchedNames[i]);
    g_watched[i] = WatchedLink{0, 0};
  }
  g_watchedCount = static_cast<std::int32_t>(found);
  return found;
}

void SelectDefaultLink(const LinkRecord *list) {
  for (const LinkRecord *record = list; record != nullptr; record = record->next) {
    // Only the value 1 counts as preferred, not just any non-zero one.
    if (record->preferred == 1) {
      FillEntry(0, record->name, record->state);
      g_watchedCount = 1;
      std::printf("Preferred network node link is %s\n", g_watchedNames[0]);
      return;
    }
  }
  if (list != nullptr && list->next == nullptr) {
    FillEntry(0, list->name, list->state);
    std::printf("Only link defined is %s\n", g_watchedNames[0]);
    g_watchedCount = 1;
  }
}

void SelectWatchedLinks(const LinkRecord *list) {
  if (g_settings.allLinksMode) {
    SelectAllLinks(list);
    return;
  }
  if (g_watchedCount > 0) {
    const std::uint32_t found = SelectNamedLinks(list);
    // Comes before the ordered-mode rule, because 0 is also below 2 and would get the wrong error.
    if (found == 0) {
      std::printf(
          "ERROR: You gave TETHRA a set of parameters that it thinks are a list of links\n");
      std::printf("to keep active.  TETHRA could not match your list to any links defined.\n\n");
      SelectionUsageExit();
    }
    // `found` counts entries, not distinct links, so one link named twice is enough.
    if (g_settings.orderedMode && found < 2) {
      std::printf("ERROR: TETHRA was not able to find at least two valid link names in the list\n");
      std::printf("you specified. You must have at least two for the /O option.\n\n");
      SelectionUsageExit();
    }
    return;
  }
  // The table is empty at this point, so filling entry 0 overwrites no name.
  SelectDefaultLink(list);
  if (g_watchedCount == 0) {
    std::printf("ERROR: You did not specify any parameters on the TETHRA command and \n\n");
    std::printf("  1) No link was specified as PREFERRED_NN_SERVER(YES)\n");
    std::printf("  2) You either had no link definitions or you had more than one\n");
    std::printf("     and TETHRA could not guess which one to keep up.\n\n");
    SelectionUsageExit();
  }
  // Needed only here; the other two ways print the state lines as they go.
  PrintStateLine(g_watchedNames[0], g_watched[0].lastState);
}
