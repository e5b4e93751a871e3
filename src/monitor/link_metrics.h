// What the metrics file shows of the monitor and its watched links: whether
// the node answered the last query and how long it took, each link's state
// at the check, its outages, restart requests and refused starts, and when
// TETHRA last reported it lost or reconnected. Counted and written only when
// TETHRA_METRICS_FILE names a file; otherwise every call here returns at
// once.
#pragma once

#include <cstdint>

#include "node/link_query.h"

// Reads TETHRA_METRICS_FILE and, when it names a file, takes the monitor's
// start time and clears the counts. The monitor calls it as it starts; the
// restarter never does.
void StartLinkMetrics();

// Counts what a check reported of watched entry `entry`: a loss or a
// reconnection at `when` (Unix time), a restart request. A name watched in
// two entries is one link: an event of it counts once per check. A loss
// counts once for each outage: a link reported lost again before it was
// found active again (ordered mode's first stage) is the same outage.
void CountLinkLoss(std::int32_t entry, std::int64_t when);
void CountLinkReconnection(std::int32_t entry, std::int64_t when);
void CountRestartRequest(std::int32_t entry);

// Counts a start of the link `name` (8 bytes) that the node refused the
// restarter, as the restarter reported it; a name not watched is not
// counted.
void CountRefusedRestart(const char *name);

// Counts one check of the cycle made.
void CountCheck();

// Notes the query just made: whether the node answered it, and how long it
// took in milliseconds.
void CountQuery(bool answered, std::int64_t milliseconds);

// Notes an attempt of the first query (as CountQuery) and, when the node did
// not answer, writes the file with what is known before the links are
// chosen: no link at all.
void CountFirstQueryAttempt(bool answered, std::int64_t milliseconds);

// Writes the file before the first query: the monitor's own families, no
// link, and no answer of the node yet, in place of whatever an earlier run
// left there. Notes the names that the command line gave: those that the
// selection drops, as the node does not define them, stay in the file as
// links that are not active and not listed.
void WriteMetricsBeforeTheFirstQuery();

// Writes the metrics file for the node's `list` as the last query gave it:
// one series a watched name, the time now as the check's, and in ordered
// mode `currentEntry` as the link kept now (-1 in normal mode). Allocates
// nothing once the first write has made its room.
void WriteLinkMetrics(const LinkRecord *list, std::int32_t currentEntry);

// The last write, as TETHRA ends on its own: what the last write showed of
// the links, with the node's last answer and the time now.
void WriteLastMetrics();
