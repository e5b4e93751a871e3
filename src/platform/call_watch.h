// What node calls and the watchdog that bounds them share, free of any
// system call, of any clock reading and of any locked instruction on the
// caller's side. The watchdog wakes at the start of every calendar second
// and publishes a tick (PublishCallTick), then reads its own clock. A call in
// progress is a sequence number and the tick that the call read as it
// began, in atomics that the caller writes with plain stores, waking
// nothing. A call that read a tick began before the watchdog's reading after
// the next tick: the bound is counted from that reading, so it never runs
// out before the call has lasted it, however late the watchdog woke. To take
// a call past its bound the watchdog marks the call, makes every thread of
// the process pass a memory barrier (`serialize`: membarrier on Linux), and
// looks again: a call that returned at that moment is then seen as returned
// by the watchdog, or sees the mark itself and waits for the watchdog's
// verdict, never both. Where the system has no such barrier that holds
// (Windows, see its watchdog), or it fails, both sides fence.
// Both systems' watchdogs use it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

// A tick of the watchdog: the calendar second that the watchdog read as it
// published it, above a count of ticks in the low kTickCountBits bits, so
// that no two ticks in a row are alike.
using CallTick = std::uint64_t;
constexpr int kTickCountBits = 16;
constexpr CallTick kTickCountMask = (CallTick{1} << kTickCountBits) - 1;

// The calendar second of `tick`.
inline std::int64_t SecondOfTick(CallTick tick) {
  return static_cast<std::int64_t>(tick >> kTickCountBits);
}

// How many of its latest ticks the watchdog keeps with the time it
// published each at: it looks at calls after every tick, so a call it sees
// for the first time read one of the last two or three.
constexpr int kKeptTicks = 8;

// The first fields are what a call reads or writes, so that a call touches
// one cache line of it (NodeCallWatch); the watchdog's own come last.
struct CallWatch {
  // Even: no call in progress; odd: a call in progress. The sequence runs in
  // the low 31 bits and wraps there.
  std::atomic<std::uint32_t> state{0};
  // The call (its odd state) that the watchdog is about to take; 0: none.
  std::atomic<std::uint32_t> taking{0};
  // The watchdog's latest tick, which each call reads as it begins.
  std::atomic<CallTick> tick{0};
  // The tick that the call in progress read as it began.
  std::atomic<CallTick> began{0};
  // Set where the system offers no barrier across the process's threads,
  // or once it failed: the caller then passes a full barrier itself at the
  // end of each call.
  std::atomic<bool> callerFences{false};
  // The call that the watchdog has taken: the process is ending.
  std::atomic<std::uint32_t> taken{0};
  // The bound on calls, milliseconds: set as the watchdog starts and when
  // the bound changes, not by each call.
  std::atomic<std::int64_t> bound{0};
  // The watchdog's own from here. The call that was in progress when the
  // barrier failed, whose caller may end it without a fence of its own.
  std::uint32_t unfencedCall = 0;
  // The latest ticks, each in the slot of its count modulo kKeptTicks, with
  // the watchdog's clock read once it was published.
  struct KeptTick {
    CallTick tick = 0;
    std::int64_t at = 0;
  } kept[kKeptTicks];
  // The call whose bound the watchdog has worked out: its state, the tick
  // it read, and when its bound runs out on the watchdog's clock; a state of
  // 0: none yet.
  std::uint32_t judgedCall = 0;
  CallTick judgedBegan = 0;
  std::int64_t runsOutAt = 0;
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<std::int64_t>::is_always_lock_free &&
                  std::atomic<CallTick>::is_always_lock_free,
              "the watchdog reads the call's state without a lock");

constexpr std::uint32_t kCallSequenceMask = 0x7FFFFFFFu;

// When nothing but the next tick is to wake the watchdog.
constexpr std::int64_t kNoWake = std::numeric_limits<std::int64_t>::max();

// Publishes the watchdog's next tick for the calendar second `second`, then
// reads `clock` (the watchdog's monotonic milliseconds, a clock that never
// lags behind the time) and keeps the reading with the tick; returns it.
// Every call that read an earlier tick began before that reading.
std::int64_t PublishCallTick(CallWatch &watch, std::int64_t second, std::int64_t (*clock)());

// The watchdog's latest tick, as a call reads it just before it goes out:
// a load that the call's release of its state keeps before the call.
inline CallTick LatestCallTick(const CallWatch &watch) {
  return watch.tick.load(std::memory_order_relaxed);
}

// Records that a call goes out, which read `tick` just before. Only the
// thread that calls the node calls it, and only when no call is in
// progress. Inline: it stands in every node call.
inline void BeginWatchedCall(CallWatch &watch, CallTick tick) {
  watch.began.store(tick, std::memory_order_relaxed);
  // Published with the tick: a watchdog that sees the odd state sees the
  // tick that this call read too.
  const std::uint32_t idle = watch.state.load(std::memory_order_relaxed);
  watch.state.store((idle + 1) & kCallSequenceMask, std::memory_order_release);
}

// Waits, calling `wait`, while the watchdog decides about `call`, which it
// has marked; false when it took the call. Out of line: a call meets the
// mark only when it returns as the watchdog is about to take it.
bool AwaitWatchdogVerdict(CallWatch &watch, std::uint32_t call, void (*wait)());

// Records that the call in progress has returned. While the watchdog is
// deciding about that very call, calls `wait` until it has; false when it
// has taken the call (the caller must then act on nothing more).
inline bool EndWatchedCall(CallWatch &watch, void (*wait)()) {
  const std::uint32_t call = watch.state.load(std::memory_order_relaxed);
  watch.state.store((call + 1) & kCallSequenceMask, std::memory_order_release);
  // The store before the load of the mark: the watchdog's barrier across
  // the process orders them where the system has one; elsewhere this fence.
  if (watch.callerFences.load(std::memory_order_relaxed))
    std::atomic_thread_fence(std::memory_order_seq_cst);
  else
    std::atomic_signal_fence(std::memory_order_seq_cst);
  // The watchdog marks a call before it takes it and keeps the mark on the
  // call it took: a call without the mark was not taken.
  if (watch.taking.load(std::memory_order_acquire) != call) return true;
  return AwaitWatchdogVerdict(watch, call, wait);
}

// A running watchdog's record of node calls, with what a caller does while
// the watchdog decides about its call. The node's caller begins and ends
// each call in it itself (BeginNodeCall, EndNodeCall), without a call into
// the platform: a bounded call costs a load and a few stores. What a call
// uses lies in its first cache line: a query's calls, between which the
// query's own records pass through the cache, find it there.
struct alignas(64) NodeCallWatch {
  CallWatch calls;
  // The rest only once the watchdog has marked the caller's call.
  // Gives the watchdog a moment while it decides about the caller's call.
  void (*yield)() = nullptr;
  // Waits for the end of the process that the watchdog has begun; never
  // returns.
  void (*park)() = nullptr;
};

static_assert(offsetof(NodeCallWatch, calls) + offsetof(CallWatch, unfencedCall) <= 64,
              "a call's fields in one cache line");

// Begins a node call in `watch`, bounded by the bound the watchdog holds.
inline void BeginNodeCall(NodeCallWatch &watch) {
  BeginWatchedCall(watch.calls, LatestCallTick(watch.calls));
}

// Ends the node call in progress; returns only when the watchdog has not
// taken it (nothing of a taken call may be acted on).
inline void EndNodeCall(NodeCallWatch &watch) {
  if (!EndWatchedCall(watch.calls, watch.yield)) watch.park();
}

// True when this process can make all its threads pass a full memory
// barrier with PassThreadBarrier (registered for it where the system asks
// for that): membarrier on Linux; none on Windows. Each system's watchdog
// file has it.
bool PrepareThreadBarrier();

// Makes every thread of this process pass a full memory barrier, once
// PrepareThreadBarrier said it can; false when it failed.
bool PassThreadBarrier();

// What the watchdog does after a look at `now`.
struct WatchStep {
  bool takeCall;        // the call in progress has outlived its bound: end the process
  std::int64_t wakeAt;  // otherwise: look again then, monotonic milliseconds
};

// When the watchdog wakes next after a look that gave `step`, its clock
// reading `now` and the calendar `calendar` (milliseconds): for the bound
// that runs out, or for its next tick, a millisecond into the next calendar
// second, so that the calendar reads that second for sure.
inline std::int64_t NextWake(const WatchStep &step, std::int64_t now, std::int64_t calendar) {
  const std::int64_t nextTick = now + (1000 - calendar % 1000) + 1;
  return step.wakeAt < nextTick ? step.wakeAt : nextTick;
}

// How long the watchdog gives a caller that may not have fenced to make its
// end of the call seen, before it looks at the call for the last time: far
// more than any processor takes to make a store visible to the others.
constexpr std::chrono::milliseconds kUnfencedSettle{5};

// One look of the watchdog at `now` on its clock, made after a tick: a call
// past its bound is taken; a call within it means a wake-up when its bound
// runs out; a call that read the latest tick, or no call, means none before
// the next tick (kNoWake). `serialize` makes every thread of the process
// pass a full memory barrier; when it fails, the call is not taken at this
// look, the callers fence for themselves from then on, and the step says to
// look again at once. `beforeTaking`, when given, runs between the decision to take a
// call and the taking (for tests of that moment).
WatchStep LookAtCalls(CallWatch &watch, std::int64_t now, bool (*serialize)(),
                      void (*beforeTaking)(CallWatch &) = nullptr);

// The whole seconds of `milliseconds` (0 or more) as a Seconds, the largest
// one where they do not fit: where time_t has 32 bits, a deadline far ahead
// stays far ahead instead of wrapping into the past.
template <typename Seconds>
Seconds SecondsWithoutWrapping(std::int64_t milliseconds) {
  const std::int64_t seconds = milliseconds / 1000;
  constexpr Seconds kLargest = std::numeric_limits<Seconds>::max();
  return seconds > static_cast<std::int64_t>(kLargest) ? kLargest : static_cast<Seconds>(seconds);
}
