// What node calls and the watchdog that bounds them share, free of any
// system call and of any locked instruction on the caller's side: a call in
// progress is a sequence number and a deadline in atomics, which the caller
// writes with plain stores as the call begins and ends, waking nothing. The
// watchdog looks at them when it wakes and sleeps until the deadline of the
// call it sees. To take a call past its deadline it marks the call, makes
// every thread of the process pass a memory barrier (`serialize`: membarrier
// on Linux), and looks again: a call
// that returned at that moment is then seen as returned by the watchdog, or
// sees the mark itself and waits for the watchdog's verdict, never both.
// Where the system has no such barrier that holds (Windows, see its
// watchdog), or it fails, both sides fence.
// Both systems' watchdogs use it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

#ifndef _WIN32
#include <time.h>
#endif

// What every call reads or writes comes first, so that a call touches
// one cache line of it (NodeCallWatch).
struct CallWatch {
  // Even: no call in progress; odd: a call in progress. The sequence runs in
  // the low 31 bits and wraps there.
  std::atomic<std::uint32_t> state{0};
  // The call (its odd state) that the watchdog is about to take; 0: none.
  std::atomic<std::uint32_t> taking{0};
  // When the call in progress runs out: monotonic milliseconds.
  std::atomic<std::int64_t> deadline{0};
  // Set where the system offers no barrier across the process's threads,
  // or once it failed: the caller then passes a full barrier itself at the
  // end of each call.
  std::atomic<bool> callerFences{false};
  // The call that the watchdog has taken: the process is ending.
  std::atomic<std::uint32_t> taken{0};
  // The watchdog's own: the call that was in progress when the barrier
  // failed, whose caller may end it without a fence of its own.
  std::uint32_t unfencedCall = 0;
  // The bound on calls, milliseconds: how long the watchdog sleeps when no
  // call is in progress. Set as the watchdog starts and when the bound
  // changes, not by each call.
  std::atomic<std::int64_t> bound{0};
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<std::int64_t>::is_always_lock_free,
              "the watchdog reads the call's state without a lock");

constexpr std::uint32_t kCallSequenceMask = 0x7FFFFFFFu;

// Records that a call goes out, to be taken once the watchdog's clock reads
// `deadline` (monotonic milliseconds). Only the thread that calls the node
// calls it, and only when no call is in progress. Inline: it stands in every
// node call.
inline void BeginWatchedCall(CallWatch &watch, std::int64_t deadline) {
  watch.deadline.store(deadline, std::memory_order_relaxed);
  // Published with the deadline: a watchdog that sees the odd state sees
  // this call's deadline too.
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

// How much later than its bound a call is acted on at most, milliseconds,
// added to every call's start: the call clocks are cheap to read because
// they lag behind the time (the coarse monotonic clock by a tick or two and
// more right after a wake-up, 4.2 ms at most measured here and 24.5 ms on a
// loaded machine; the Windows tick count by up to a tick of about 16 ms),
// and a start read late would let a call be taken before its bound.
constexpr std::int64_t kCallClockMargin = 100;

// A running watchdog's record of node calls, with what its callers need:
// the clock that deadlines are read from and what a caller does while the
// watchdog decides about its call. The node's caller begins and ends each
// call in it itself (BeginNodeCall, EndNodeCall), without a call into the
// platform: a bounded call costs a reading of the clock and a few stores.
// What a call uses lies in its first cache line: a query's calls, between
// which the query's own records pass through the cache, find it there.
struct alignas(64) NodeCallWatch {
  CallWatch calls;
  // The call clock, monotonic milliseconds, with `margin` added to each
  // reading (ReadCallClock) so that it is never behind the watchdog's own
  // clock's reading of the same moment: null on POSIX, where kCallClock is
  // read in the caller itself through `readClock`; otherwise the function to
  // call.
  std::int64_t (*clock)() = nullptr;
  std::int64_t margin = kCallClockMargin;
#ifndef _WIN32
  // clock_gettime as the caller reads kCallClock with it: the C library's,
  // or the same function of the kernel's own that the library's calls,
  // called straight (CallClockReaderPosix).
  int (*readClock)(clockid_t, timespec *) = clock_gettime;
#endif
  // The rest only once the watchdog has marked the caller's call.
  // Gives the watchdog a moment while it decides about the caller's call.
  void (*yield)() = nullptr;
  // Waits for the end of the process that the watchdog has begun; never
  // returns.
  void (*park)() = nullptr;
};

static_assert(offsetof(NodeCallWatch, yield) <= 64, "a call's fields in one cache line");

#ifndef _WIN32
#ifdef CLOCK_MONOTONIC_COARSE
// The call clock on POSIX: a few nanoseconds to read, where the precise one
// takes several times that on every call.
constexpr clockid_t kCallClock = CLOCK_MONOTONIC_COARSE;
#else
constexpr clockid_t kCallClock = CLOCK_MONOTONIC;
#endif
#endif

// Reads the call clock of `watch`. Inline, the system's clock read right
// here: it stands in every node call.
inline std::int64_t ReadCallClock(const NodeCallWatch &watch) {
#ifndef _WIN32
  if (watch.clock == nullptr) {
    timespec now;
    watch.readClock(kCallClock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + watch.margin;
  }
#endif
  return watch.clock() + watch.margin;
}

// Begins a node call bounded by `seconds` (above 0) in `watch`.
inline void BeginNodeCall(NodeCallWatch &watch, std::int32_t seconds) {
  BeginWatchedCall(watch.calls, ReadCallClock(watch) + static_cast<std::int64_t>(seconds) * 1000);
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

// How long the watchdog gives a caller that may not have fenced to make its
// end of the call seen, before it looks at the call for the last time: far
// more than any processor takes to make a store visible to the others.
constexpr std::chrono::milliseconds kUnfencedSettle{5};

// One look of the watchdog: a call past its deadline is taken; a call still
// within it means a wake-up at its deadline; no call means a wake-up one
// bound from now. `serialize` makes every thread of the process pass a full
// memory barrier; when it fails, the call is not taken at this look, the
// callers fence for themselves from then on, and the step says to look again
// at once. `beforeTaking`, when given, runs between the decision to take a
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
