// The link-station query: QueryLinkStations issued one station per call, and
// the link list that it yields.
#pragma once

#include <cstdint>

#include "common/link_name.h"

// One link station of one query. The list runs from the station that the node
// reported last to the one that it reported first; its records are one
// allocation, the head at its start.
struct LinkRecord {
  LinkRecord *next;
  char name[kLinkNameLength];  // as the node holds it, no terminator
  std::uint8_t state;          // a LinkState, 0 to 3
  std::uint8_t preferred;      // the entry's preferred server flag, unchanged
};

// Size of the data buffer at start, in bytes.
constexpr std::uint32_t kInitialBufferSize = 1028;

// Largest data buffer a query allocates, in bytes, whatever total size the
// node asks for: it answers one station per call, and 64 KiB holds far more
// than one entry.
constexpr std::uint32_t kMaxBufferSize = 64 * 1024;

// Maps the node's station state code to a LinkState.
std::uint8_t LinkStateOfStation(std::uint8_t stationState);

// Allocates the verb record and the first data buffer; on failure prints the
// query-storage message and ends the monitor with status 1.
void AllocateQueryStorage();

// Releases the query storage (tests only; the monitor keeps it for its run).
void ReleaseQueryStorage();

// The data buffer's current size in bytes.
std::uint32_t CurrentBufferSize();

// One query: N + 1 calls for N stations. Returns the head of a new link list,
// or null after a failure (reported here) or an empty answer (silent).
LinkRecord *QueryLinks();

// The first query, retried as the query retries setting allows with a sleep
// of the check interval between attempts; ends the monitor with status 1
// when no attempt yields a list. After each attempt, `afterAttempt` (when
// given) learns whether it yielded a list and how long it took in
// milliseconds.
LinkRecord *QueryLinksWithRetries(void (*afterAttempt)(bool answered,
                                                       std::int64_t milliseconds) = nullptr);

// A link list of `count` records (1 or more) in one allocation, each record's
// next the one after it and the last one's null, their other fields unset;
// null when memory runs out. FreeLinkList releases it whole.
LinkRecord *NewLinkList(std::uint32_t count);

// Releases a list that QueryLinks or NewLinkList made, given by its head;
// does nothing for null.
void FreeLinkList(LinkRecord *list);
