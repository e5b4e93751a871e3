// The monitoring cycle, the normal-mode check and the restart policy.
#pragma once

#include <cstdint>

#include "node/link_query.h"

// True when the restart ratio of `counter`, counter × check interval over the
// restart wait, is at least 2.0. The product is formed in 64 bits; with a
// restart wait of 0 any product above 0 reaches it and a product of 0 never.
bool RestartRatioReached(std::int32_t counter);

// `counter` + 1, held at 2,147,483,647 instead of wrapping.
std::int32_t NextCheckCount(std::int32_t counter);

// Beep pitches, in Hz, for a lost and for a reconnected link.
constexpr unsigned kLossBeepFrequency = 500;
constexpr unsigned kReconnectBeepFrequency = 2500;

// Beeps at `frequency` Hz for 300 ms, unless the beep is switched off.
void BeepIfOn(unsigned frequency);

// One normal-mode check: every pair of record and watched entry with equal
// names, records in list order as the outer loop, entries in index order as
// the inner one. Reports losses and reconnections and sends restart requests
// on `writeEnd`. Only reads the list. Finds each record's entries through an
// index of the watched names, built at the first check and again whenever
// the table has changed since, so a check takes time linear in records plus
// entries.
void CheckWatchedLinks(const LinkRecord *list, int writeEnd);

// The same check as CheckWatchedLinks, pair by pair in a plain nested loop
// (records times entries); the reference that the indexed check is measured
// and tested against.
void CheckWatchedLinksPairwise(const LinkRecord *list, int writeEnd);

// One turn of the cycle: sleeps the check interval, frees `list`, queries
// again and checks the new list, which it returns. Ends the monitor with
// status 1 when the query fails.
LinkRecord *RunMonitorTurn(LinkRecord *list, int writeEnd);

// Runs turns for ever, starting with the first query's list. Never returns.
[[noreturn]] void RunMonitorCycle(LinkRecord *list, int writeEnd);
