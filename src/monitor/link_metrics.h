// What the metrics file shows of the watched links: each link's state at the
// check, its losses and restart requests, and when TETHRA last reported it
// lost or reconnected. Counted and written only when TETHRA_METRICS_FILE
// names a file; otherwise every call here returns at once.
#pragma once

#include <cstdint>

#include "node/link_query.h"

// Reads TETHRA_METRICS_FILE and, when it names a file, takes the monitor's
// start time and clears the counts. The monitor calls it as it starts; the
// restarter never does.
void StartLinkMetrics();

// Counts what a check reported of watched entry `entry`: a loss or a
// reconnection at `when` (Unix time), a restart request. A name watched in
// two entries is one link: an event of it counts once per check.
void CountLinkLoss(std::int32_t entry, std::int64_t when);
void CountLinkReconnection(std::int32_t entry, std::int64_t when);
void CountRestartRequest(std::int32_t entry);

// Counts one check of the cycle made.
void CountCheck();

// Writes the metrics file for the node's `list` as the last query gave it:
// one series a watched name, the time now as the check's, and in ordered
// mode `currentEntry` as the link kept now (-1 in normal mode). Allocates
// nothing once the first write has made its room.
void WriteLinkMetrics(const LinkRecord *list, std::int32_t currentEntry);
