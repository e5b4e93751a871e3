// The normal-mode check: every watched link against the node's list.
#pragma once

#include "node/link_query.h"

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
