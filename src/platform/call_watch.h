// What node calls and the watchdog that bounds them share. A call in
// progress is an odd sequence number in `state` and the watchdog's tick that
// the call read, which the caller stores plainly: no system call and no
// clock reading. The watchdog looks at the call each time it wakes, and
// counts a call's bound from its own clock, read just after the first look
// that saw that call out: however long a caller was held before it marked
// its call out, the bound never runs out before the call has lasted it. A
// call is acted on at most a second (the watchdog's tick) after its bound.
//
// While calls go out the watchdog wakes once a second, and when a bound
// runs out. Once a look finds that no call went out since the look before,
// it parks: it raises its park flag, makes every thread of the process pass
// a memory barrier, looks once more, and sleeps without a timeout on the
// state it saw. The first call after that finds the flag raised and wakes it,
// which is the only system call a call ever makes.
//
// To take a call past its bound, the watchdog marks the call, makes every
// thread pass a barrier (`serialize`: membarrier on Linux), and looks again.
// A call that returned at that moment is then either seen as returned by the
// watchdog, or sees the mark itself and waits for the watchdog's verdict,
// never both.
//
// What a caller pays: on Linux, with membarrier, a load of the tick, plain
// stores, and a plain load of one word at each end, and no locked
// instruction. Where the system has no barrier across threads that holds
// (Windows, see its watchdog), or it failed, both sides fence: each call
// then pays two full fences, one at each end.
// Both systems' watchdogs use it.
#pragma once

#include <atomic>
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

// How long the watchdog sleeps at most while it does not park, nanoseconds:
// a call that goes out after one look is seen at the next.
constexpr std::int64_t kTickNanoseconds = 1'000'000'000;

// The first fields are what a call reads or writes, so that a call touches
// one cache line of it (NodeCallWatch); the watchdog's own come last.
struct CallWatch {
  // Even: no call in progress; odd: a call in progress. The sequence runs in
  // the low 31 bits and wraps there.
  std::atomic<std::uint32_t> state{0};
  // The call (its odd state) that the watchdog is about to take; 0: none.
  std::atomic<std::uint32_t> taking{0};
  // What a caller attends to after each store of the state, in one word so
  // that a call that has nothing to attend to loads it once: kCallerFences
  // and kWatchdogParked.
  std::atomic<std::uint32_t> attention{0};
  // The watchdog's latest tick, which each call reads as it begins.
  std::atomic<CallTick> tick{0};
  // The tick that the call in progress read as it began: with the state,
  // what tells a call from another of the same number once the count wraps.
  std::atomic<CallTick> began{0};
  // The call that the watchdog has taken: the process is ending.
  std::atomic<std::uint32_t> taken{0};
  // The bound on calls, nanoseconds: set as the watchdog starts and when the
  // bound changes, not by each call.
  std::atomic<std::int64_t> bound{0};
  // The watchdog's own from here. The call that was in progress when the
  // barrier failed, whose caller may end it without a fence of its own; 0:
  // none.
  std::uint32_t unfencedCall = 0;
  // The state at the watchdog's latest look.
  std::uint32_t lookedAt = 0;
  // The call whose bound runs, its state and the tick it read (a state of
  // 0: none), and when its bound runs out on the watchdog's clock.
  std::uint32_t timedCall = 0;
  CallTick timedBegan = 0;
  std::int64_t runsOutAt = 0;
};

// In CallWatch::attention: set where the system offers no barrier across the
// process's threads, or once it failed: callers then fence after each store
// of the state.
constexpr std::uint32_t kCallerFences = 1;
// In CallWatch::attention: set while the watchdog parks, or is about to; the
// call that clears it wakes the watchdog.
constexpr std::uint32_t kWatchdogParked = 2;

static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<std::int64_t>::is_always_lock_free &&
                  std::atomic<CallTick>::is_always_lock_free,
              "the watchdog reads the call's state without a lock");

constexpr std::uint32_t kCallSequenceMask = 0x7FFFFFFFu;

// When nothing but a call is to wake the watchdog.
constexpr std::int64_t kNoWake = std::numeric_limits<std::int64_t>::max();

// Publishes the watchdog's next tick, for the calendar second `second`.
void PublishCallTick(CallWatch &watch, std::int64_t second);

// The watchdog's latest tick, as a call reads it just before it goes out.
inline CallTick LatestCallTick(const CallWatch &watch) {
  return watch.tick.load(std::memory_order_relaxed);
}

// The state is stored before the load that follows: the watchdog's barrier
// across the process orders them where the system has one; elsewhere this
// fence.
inline void OrderStateBeforeLoad(const CallWatch &watch) {
  if ((watch.attention.load(std::memory_order_relaxed) & kCallerFences) != 0)
    std::atomic_thread_fence(std::memory_order_seq_cst);
  else
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Records that a call goes out, which read `tick` just before, and wakes a
// parked watchdog by calling `wake()`. Only the thread that calls the node
// calls it, and only when no call is in progress. Inline, over any callable:
// it stands in every node call, and a call that has nothing to attend to
// loads nothing of what `wake` would use.
template <typename Wake>
inline void BeginWatchedCall(CallWatch &watch, CallTick tick, Wake wake) {
  watch.began.store(tick, std::memory_order_relaxed);
  // Published with the tick: a watchdog that sees the odd state sees the
  // tick that this call read too.
  const std::uint32_t idle = watch.state.load(std::memory_order_relaxed);
  watch.state.store((idle + 1) & kCallSequenceMask, std::memory_order_release);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::uint32_t attention = watch.attention.load(std::memory_order_relaxed);
  if (attention == 0) return;
  if ((attention & kCallerFences) != 0) {
    // The store before the load, where the watchdog's barrier cannot see to
    // it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    attention = watch.attention.load(std::memory_order_relaxed);
  }
  // A watchdog that parks raises its flag, then looks at the state once
  // more: it sees this call out, or this call sees the flag. Only the call
  // that clears the flag makes the system call.
  if ((attention & kWatchdogParked) != 0 &&
      (watch.attention.fetch_and(~kWatchdogParked, std::memory_order_acq_rel) & kWatchdogParked) !=
          0)
    wake();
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
  OrderStateBeforeLoad(watch);
  // The watchdog marks a call before it takes it and keeps the mark on the
  // call it took: a call without the mark was not taken.
  if (watch.taking.load(std::memory_order_acquire) != call) return true;
  return AwaitWatchdogVerdict(watch, call, wait);
}

// A running watchdog's record of node calls, with what a caller does to wake
// it and while the watchdog decides about its call. The node's caller begins
// and ends each call in it itself (BeginNodeCall, EndNodeCall), without a
// call into the platform. What a call uses lies in its first cache line: a
// query's calls, between which the query's own records pass through the
// cache, find it there.
struct alignas(64) NodeCallWatch {
  CallWatch calls;
  // The rest only when the watchdog has parked, or has marked the call.
  // Wakes the parked watchdog.
  void (*wake)() = nullptr;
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
  BeginWatchedCall(watch.calls, LatestCallTick(watch.calls), [&watch] { watch.wake(); });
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

// What the watchdog does after a look.
struct WatchStep {
  bool takeCall;           // the call in progress has outlived its bound: end the process
  std::int64_t wakeAt;     // otherwise: look again then, nanoseconds on its clock
  std::uint32_t parkedOn;  // with wakeAt kNoWake: sleep until the state is no longer this
};

// How long the watchdog gives a caller that may not have fenced to make its
// end of the call seen, before it looks at the call for the last time: far
// more than any processor takes to make a store visible to the others.
constexpr std::int64_t kUnfencedSettleNanoseconds = 5'000'000;

// One look of the watchdog at the calls, its clock `clock` (nanoseconds,
// monotonic) read just after: a call first seen now is timed from that
// reading; a call past its bound is taken; a call within it means a look
// again at the next tick or when its bound runs out, whichever comes first;
// no call since the look before means park (the flag raised, every thread
// past `serialize`'s barrier, the state looked at once more). `serialize`
// makes every thread of the process pass a full memory barrier; when it
// fails, nothing is taken or parked at this look, the callers fence for
// themselves from then on, and the step says to look again at once.
// `settle` sleeps the given nanoseconds; `beforeTaking`, when given, runs
// between the decision to take a call and the taking (for tests of that
// moment).
WatchStep LookAtCalls(CallWatch &watch, std::int64_t (*clock)(), bool (*serialize)(),
                      void (*settle)(std::int64_t), void (*beforeTaking)(CallWatch &) = nullptr);

// Sleeps until `clock` (nanoseconds) reads `until` or later: `sleep` sleeps
// about the milliseconds it is given, rounded up, and one that ends early,
// as a system's sleep may by up to its tick, is followed by another. For a
// watchdog whose system sleeps only in milliseconds.
void SleepUntil(std::int64_t until, std::int64_t (*clock)(),
                void (*sleep)(std::int64_t milliseconds));

// The whole seconds of `nanoseconds` (0 or more) as a Seconds, the largest
// one where they do not fit: where time_t has 32 bits, a deadline far ahead
// stays far ahead instead of wrapping into the past.
template <typename Seconds>
Seconds SecondsWithoutWrapping(std::int64_t nanoseconds) {
  const std::int64_t seconds = nanoseconds / 1'000'000'000;
  constexpr Seconds kLargest = std::numeric_limits<Seconds>::max();
  return seconds > static_cast<std::int64_t>(kLargest) ? kLargest : static_cast<Seconds>(seconds);
}
