// The watched-link table and the choice of the links to watch.
#pragma once

#include <cstdint>

#include "common/link_name.h"
#include "node/link_query.h"

constexpr int kMaxWatchedLinks = 512;

// Last state and check counter of one watched link.
struct WatchedLink {
  std::int32_t lastState;     // a LinkState; 4 only while named selection runs
  std::int32_t checkCounter;  // the restart policy's counter
};

// The table: names as 9-byte texts in one array, states and counters in a
// second, both indexed by the entry's index; entries 0 to count - 1 in use.
extern char g_watchedNames[kMaxWatchedLinks][kLinkNameLength + 1];
extern WatchedLink g_watched[kMaxWatchedLinks];
extern std::int32_t g_watchedCount;

// Zeroes the whole table (tests; the monitor's table starts zeroed).
void ResetWatchedLinks();

// Appends an 8-byte link name with last state 0 and counter 0. False, and
// nothing written, when the table already holds 512 entries.
bool AppendWatchedName(const char *name);

// Runs once after the first query: all links, the named links or the default
// link, printing the state of each link taken. Ends the monitor with the help
// text and status 1 when no selection can be made.
void SelectWatchedLinks(const LinkRecord *list);

// Appends every defined link in list order, after any names already there,
// stopping at 512 entries with a line that says how many are not watched.
void SelectAllLinks(const LinkRecord *list);

// Looks up every named entry in the list, reports it, and drops the names the
// node does not define. Returns the found count.
std::uint32_t SelectNamedLinks(const LinkRecord *list);

// Takes the first preferred link in list order, or else the only link; leaves
// the table empty when there is neither.
void SelectDefaultLink(const LinkRecord *list);
