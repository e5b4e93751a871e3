// Ordered failover mode: one link of the watched list kept active at a time.
#pragma once

#include <cstdint>

#include "node/link_query.h"

// Index of the current link in the watched-link table; 0 at start.
extern std::int32_t g_currentIndex;

// -1: not yet seen active since it became current; 0: seen active;
// 1: first restart stage over; 2: both stages over.
extern std::int32_t g_orderedPhase;

// Puts the current index and the phase back to their start values (tests).
void ResetOrderedMode();

// The state of the first record in list order named as entry `index`, or 4
// (not defined) when no record carries that name.
int FindLinkState(const LinkRecord *list, std::int32_t index);

// One ordered-mode check of the current link against `list`.
void CheckOrderedLink(const LinkRecord *list, int writeEnd);
