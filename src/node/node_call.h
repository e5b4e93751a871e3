// Node calls under a bound: every verb goes through here, so that a node that
// never returns from WinVTL ends the process with a line instead of holding
// it for ever.
#pragma once

#include <cstdint>

// The bound when TETHRA_NODE_TIMEOUT is unset or empty, in whole seconds.
constexpr std::int32_t kDefaultNodeTimeout = 120;

// Reads a TETHRA_NODE_TIMEOUT value: decimal digits only, 0 to 2147483647
// whole seconds; false for anything else (a sign, blanks, a fraction, an
// exponent, a value out of range).
bool ParseNodeTimeout(const char *text, std::int32_t *seconds);

// Takes the bound from TETHRA_NODE_TIMEOUT (unset or empty: the default). For
// a bad value prints one line on standard error, keeps the bound it had and
// returns false.
bool LoadNodeTimeout();

// Starts the watchdog on node calls, once, when there is a bound, and waits
// until it runs; one that cannot start is one line on standard error, and
// calls go unbounded. Done before the first call, by the first call if
// nothing did it before.
void StartNodeCallWatch();

// Sets the bound on each node call in whole seconds; 0 switches it off.
void SetNodeTimeout(std::int32_t seconds);

// The bound on each node call in whole seconds; 0 when off.
std::int32_t NodeTimeout();

// The monitor's verb: calls g_nodeEntry with the record. When the call has
// not returned within the bound, a watchdog prints the monitor's line on
// standard error, raises the exiting event and ends the process with
// status 1; what they need is made ready before the call.
void CallNode(unsigned char *record, std::uint32_t length);

// The restarter's StartLinkStation for the link `name` (8 bytes): calls
// g_nodeEntry with the 24-byte record. When the call has not returned within
// the bound, a watchdog prints the restarter's line naming the link on
// standard error and ends the process with status 1.
void CallNodeToStart(unsigned char *record, const char *name);

// Forgets the texts made ready for the watchdog, so that the next call makes
// them again (for tests, after the event command changed).
void ForgetPreparedExpiry();
