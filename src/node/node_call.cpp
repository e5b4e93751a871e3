#include "node/node_call.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/link_name.h"
#include "events/event_log.h"
#include "events/events.h"
#include "node/node_entry.h"
#include "node/verb_records.h"
#include "platform/call_watch.h"
#include "platform/platform.h"

namespace {

std::int32_t g_nodeTimeout = kDefaultNodeTimeout;
// The watchdog is started once, before the first bounded call; one that
// cannot start leaves every call unbounded, and is said once.
bool g_watchdogStartTried = false;
// The running watchdog's record of calls; null: calls go unbounded.
NodeCallWatch *g_watch = nullptr;

// What was last handed to PrepareNodeWatchdog, so that it is handed over
// again only when it changes: the monitor's expiry with the second of the
// watchdog's tick that calls read (the event's time, whose second the
// watchdog fills in as it acts, and whose UTC offset is that second's), the
// restarter's with the link.
char g_preparedLine[160];
std::int64_t g_preparedTime = -1;
bool g_prepared = false;
// No tick the watchdog publishes: its seconds never come this far.
constexpr CallTick kNoTick = ~CallTick{0};
// The monitor's expiry was last looked at for calls that read this tick.
CallTick g_preparedTick = kNoTick;

const char *Plural(std::int32_t count) {
  return count == 1 ? "" : "s";
}

// Makes the monitor's expiry ready for calls that read `tick`: its line and
// the exiting event, whose time names the tick's second at that second's UTC
// offset until the watchdog fills in the second it acts in. Apart from
// CallNodeBounded: once a tick at most.
__attribute__((noinline)) void PrepareMonitorExpiry(CallTick tick) {
  g_preparedTick = tick;
  const std::int64_t second = SecondOfTick(tick);
  if (g_prepared && second == g_preparedTime) return;
  std::snprintf(g_preparedLine, sizeof g_preparedLine,
                "TETHRA's call to the node has not returned in %ld second%s, TETHRA is exiting.\n",
                static_cast<long>(g_nodeTimeout), Plural(g_nodeTimeout));
  const char *command = EventCommandText();
  if (*command == '\0') {
    g_platform.PrepareNodeWatchdog(g_preparedLine, nullptr, nullptr, 0);
  } else {
    EventVariables variables;
    FormatEventVariables(kEventExiting, nullptr, g_preparedLine, second, &variables);
    g_platform.PrepareNodeWatchdog(g_preparedLine, command, variables.list,
                                   sizeof variables.list / sizeof variables.list[0]);
  }
  PrepareWatchdogReport(kEventExiting, nullptr, g_preparedLine);
  g_preparedTime = second;
  g_prepared = true;
}

// The running watchdog's record of calls, started before the first bounded
// call; null when calls go unbounded.
NodeCallWatch *Watch() {
  if (!g_watchdogStartTried) StartNodeCallWatch();
  return g_watch;
}

// The bound in force, nanoseconds.
std::int64_t BoundNanoseconds() {
  return static_cast<std::int64_t>(g_nodeTimeout) * 1'000'000'000;
}

// Calls the node, the call having read `tick`, and ends it in `watch`.
// Inline: every bounded call of a query goes through it.
inline void CallWatched(NodeCallWatch &watch, CallTick tick, unsigned char *record,
                        std::uint32_t length) {
  BeginWatchedCall(watch.calls, tick, [&watch] { watch.wake(); });
  g_nodeEntry(record, length);
  EndNodeCall(watch);
}

// The monitor's call under the bound. Apart from CallNode, so that an
// unbounded call saves nothing and restores nothing before it goes out.
__attribute__((noinline)) void CallNodeBounded(unsigned char *record, std::uint32_t length) {
  NodeCallWatch *const watch = Watch();
  if (watch == nullptr) {
    g_nodeEntry(record, length);
    return;
  }
  const CallTick tick = LatestCallTick(watch->calls);
  if (tick != g_preparedTick) PrepareMonitorExpiry(tick);
  CallWatched(*watch, tick, record, length);
}

}  // namespace

bool ParseNodeTimeout(const char *text, std::int32_t *seconds) {
  if (text == nullptr || *text == '\0') return false;
  long long value = 0;
  for (const char *at = text; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') return false;
    value = value * 10 + (*at - '0');
    if (value > 0x7FFFFFFF) return false;
  }
  *seconds = static_cast<std::int32_t>(value);
  return true;
}

bool LoadNodeTimeout() {
  const char *text = std::getenv("TETHRA_NODE_TIMEOUT");
  if (text == nullptr || *text == '\0') {
    SetNodeTimeout(kDefaultNodeTimeout);
    return true;
  }
  std::int32_t seconds = 0;
  if (!ParseNodeTimeout(text, &seconds)) {
    // The value is the operator's own; shown cut short, it cannot make the
    // line any longer than this.
    std::fprintf(stderr,
                 "TETHRA_NODE_TIMEOUT must be a whole number of seconds from 0 (no bound) to "
                 "2147483647, not \"%.40s\"\n",
                 text);
    return false;
  }
  SetNodeTimeout(seconds);
  return true;
}

void StartNodeCallWatch() {
  if (g_nodeTimeout == 0 || g_watchdogStartTried) return;
  g_watchdogStartTried = true;
  g_watch = g_platform.StartNodeWatchdog(g_nodeTimeout);
  if (g_watch == nullptr) {
    std::fprintf(stderr, "TETHRA could not start the watch on node calls: they are not bounded\n");
    return;
  }
  // A watchdog that already ran takes the bound in force now.
  g_watch->calls.bound.store(BoundNanoseconds());
}

void SetNodeTimeout(std::int32_t seconds) {
  g_nodeTimeout = seconds < 0 ? 0 : seconds;
  // A watchdog already running takes the new bound with the next call.
  g_watchdogStartTried = false;
  ForgetPreparedExpiry();
}

std::int32_t NodeTimeout() {
  return g_nodeTimeout;
}

void ForgetPreparedExpiry() {
  g_prepared = false;
  g_preparedTime = -1;
  g_preparedTick = kNoTick;
  g_preparedLine[0] = '\0';
}

void CallNode(unsigned char *record, std::uint32_t length) {
  if (g_nodeTimeout == 0) {
    g_nodeEntry(record, length);
    return;
  }
  CallNodeBounded(record, length);
}

void CallNodeToStart(unsigned char *record, const char *name) {
  NodeCallWatch *const watch = g_nodeTimeout == 0 ? nullptr : Watch();
  if (watch == nullptr) {
    g_nodeEntry(record, kStartRecordLength);
    return;
  }
  // The restarter starts a link now and then, not many times a second: its
  // line is made afresh for every start. It raises no event: the monitor
  // says that its restarter has gone.
  int nameLength = static_cast<int>(kLinkNameLength);
  while (nameLength > 0 && (name[nameLength - 1] == ' ' || name[nameLength - 1] == '\0'))
    --nameLength;
  std::snprintf(g_preparedLine, sizeof g_preparedLine,
                "TETHRA's restarter: the start of link %.*s has not returned in %ld second%s, "
                "the restarter is exiting.\n",
                nameLength, name, static_cast<long>(g_nodeTimeout), Plural(g_nodeTimeout));
  g_prepared = false;
  g_preparedTick = kNoTick;
  g_platform.PrepareNodeWatchdog(g_preparedLine, nullptr, nullptr, 0);
  CallWatched(*watch, LatestCallTick(watch->calls), record, kStartRecordLength);
}
