// Tests of the bookkeeping between node calls and their watchdog: the
// watchdog's decision walked step by step, the moment at which a call
// returns just as the watchdog takes it, a barrier that fails, the call
// clock's lag, and many calls against a watchdog that looks all the time,
// with the system's own barrier across threads among them.
#include "platform/call_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace {

// Without a barrier across threads of its own, both sides fence.
bool Fence() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return true;
}

void Yield() {
  std::this_thread::yield();
}

// A watch as the tests use it: both sides fence.
struct TestWatch : CallWatch {
  TestWatch() { callerFences = true; }
};

TEST(CallWatch, EachLookSleepsUntilTheDeadlineItSeesAndTakesOnlyACallPastIt) {
  TestWatch watch;
  // Nothing in progress yet: a look a second later.
  EXPECT_EQ(LookAtCalls(watch, 500, Fence).wakeAt, 1500);
  watch.bound.store(2000);
  BeginWatchedCall(watch, 3000);
  WatchStep step = LookAtCalls(watch, 1200, Fence);
  EXPECT_FALSE(step.takeCall);
  EXPECT_EQ(step.wakeAt, 3000);
  // Returned a moment before its deadline: never acted on.
  EXPECT_TRUE(EndWatchedCall(watch, Yield));
  step = LookAtCalls(watch, 2999, Fence);
  EXPECT_FALSE(step.takeCall);
  EXPECT_EQ(step.wakeAt, 4999);  // idle: one bound on
  // The next call comes long after the bound: its own deadline counts.
  BeginWatchedCall(watch, 62000);
  step = LookAtCalls(watch, 61999, Fence);
  EXPECT_FALSE(step.takeCall);
  EXPECT_EQ(step.wakeAt, 62000);
  step = LookAtCalls(watch, 62000, Fence);
  EXPECT_TRUE(step.takeCall);
  // Returned too late: the caller is told to act on nothing.
  EXPECT_FALSE(EndWatchedCall(watch, Yield));
}

TEST(CallWatch, ACallThatReturnsAsTheWatchdogTakesItLeavesTheNextCallAlone) {
  TestWatch watch;
  BeginWatchedCall(watch, 1000);
  // The watchdog has judged call 1 past its deadline; before it takes it,
  // call 1 returns and call 2 goes out.
  const WatchStep step = LookAtCalls(watch, 1000, Fence, [](CallWatch &seen) {
    EXPECT_TRUE(EndWatchedCall(seen, Yield));
    BeginWatchedCall(seen, 2000);
  });
  EXPECT_FALSE(step.takeCall);
  EXPECT_EQ(step.wakeAt, 2000);
  EXPECT_TRUE(EndWatchedCall(watch, Yield));
}

TEST(CallWatch, ABarrierThatFailsTakesNothingAndTheCallersFenceFromThenOn) {
  CallWatch watch;  // the system's barrier, as far as the watch knows
  BeginWatchedCall(watch, 1000);
  const WatchStep failed = LookAtCalls(watch, 1000, [] { return false; });
  EXPECT_FALSE(failed.takeCall);
  EXPECT_EQ(failed.wakeAt, 1000);  // looked at again at once
  EXPECT_TRUE(watch.callerFences.load());
  EXPECT_EQ(watch.taking.load(), 0u);
  // The barrier is not asked again: the next look fences, and takes the
  // call that is still out.
  const WatchStep next = LookAtCalls(watch, 1000, [] {
    ADD_FAILURE() << "the failed barrier was used again";
    return false;
  });
  EXPECT_TRUE(next.takeCall);
  EXPECT_FALSE(EndWatchedCall(watch, Yield));
}

TEST(CallWatch, ACallIsNeverTakenBeforeItsBoundWhateverItsClockLagsBehind) {
  // The call clock lags behind the watchdog's by as much as was measured
  // (a tick of the coarse clock, a Windows tick, 24.5 ms on a loaded
  // machine); the margin that every call's start gets must cover it.
  static std::int64_t now;  // the watchdog's clock, milliseconds
  static std::int64_t lag;
  for (const std::int64_t behind : {0, 4, 16, 25}) {
    SCOPED_TRACE(behind);
    lag = behind;
    NodeCallWatch watch;
    watch.calls.callerFences.store(true);
    watch.clock = [] { return now - lag; };
    // Returns a millisecond short of its bound, the watchdog looking at
    // every millisecond: never taken.
    now = 100000;
    BeginNodeCall(watch, 1);
    for (std::int64_t at = 100000; at < 100999; ++at)
      ASSERT_FALSE(LookAtCalls(watch.calls, at, Fence).takeCall) << "at " << at - 100000 << " ms";
    EXPECT_TRUE(EndWatchedCall(watch.calls, Yield));
    // Never returns: taken once the bound and at most the margin are past.
    now = 200000;
    BeginNodeCall(watch, 1);
    std::int64_t takenAt = -1;
    for (std::int64_t at = 200000; at <= 201000 + watch.margin && takenAt < 0; ++at)
      if (LookAtCalls(watch.calls, at, Fence).takeCall) takenAt = at;
    EXPECT_GE(takenAt, 201000);
  }
}

// The watchdog's clock stands at 10 s. Calls go out in turn with their
// deadline just past (the watchdog may take such a call) or well ahead (it
// never may), against a watchdog that looks all the time with the barrier
// `serialize`; last, a call past its deadline that never returns. Counts
// the calls taken within their bound into `takenWithinBound`.
void RunManyCalls(CallWatch &watch, bool (*serialize)(), long *takenWithinBound) {
  constexpr std::int64_t kNow = 10000;
  const std::int64_t pastDeadline = kNow - 1;       // ran out at 9999
  const std::int64_t withinDeadline = kNow + 1000;  // runs out at 11000
  std::atomic<bool> stop{false};
  std::atomic<long> looks{0};
  std::thread watchdog([&] {
    while (!stop.load()) {
      looks.fetch_add(1, std::memory_order_relaxed);
      if (!LookAtCalls(watch, kNow, serialize).takeCall) continue;
      // It would end the process here; the test carries on once the caller
      // has seen it.
      while (watch.taken.load() != 0 && !stop.load()) std::this_thread::yield();
    }
  });
  long takenPastBound = 0;
  *takenWithinBound = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Until the watchdog has looked often enough to meet the calls at every
  // moment of their going out and coming back.
  for (long call = 0; call < 1000000 || looks.load() < 1000000; ++call) {
    if (std::chrono::steady_clock::now() > giveUp) break;
    const bool past = call % 2 == 0;
    BeginWatchedCall(watch, past ? pastDeadline : withinDeadline);
    if (EndWatchedCall(watch, Yield)) continue;
    ++(past ? takenPastBound : *takenWithinBound);
    watch.taking.store(0);
    watch.taken.store(0);
  }
  EXPECT_GE(looks.load(), 1000000);
  // A call that never returns is always taken.
  BeginWatchedCall(watch, pastDeadline);
  while (watch.taken.load() == 0 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::yield();
  EXPECT_FALSE(EndWatchedCall(watch, Yield));
  stop.store(true);
  watchdog.join();
}

TEST(CallWatch, ManyCallsAgainstAWatchdogThatLooksAllTheTime) {
  // Fences on both sides, as where the system has no barrier.
  TestWatch watch;
  long takenWithinBound = 0;
  RunManyCalls(watch, Fence, &takenWithinBound);
  EXPECT_EQ(takenWithinBound, 0);
}

// Spins `turns` times doing nothing.
void Spin(unsigned turns) {
  for (std::atomic<unsigned> turn{0}; turn.load(std::memory_order_relaxed) < turns;)
    turn.fetch_add(1, std::memory_order_relaxed);
}

// Waits until `count` has reached `value`.
void AwaitCount(const std::atomic<long> &count, long value) {
  for (unsigned spins = 0; count.load(std::memory_order_acquire) < value;)
    if (++spins > 20000) Yield();
}

// How many processors this process may run on at once.
unsigned ProcessorsOfThisProcess() {
#ifdef __linux__
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return CPU_COUNT(&allowed);
#endif
  return std::thread::hardware_concurrency();
}

// Calls that end at the very moment the watchdog takes them: for each, the
// caller and the watchdog are let go together, the caller to end the call
// (past its deadline), the watchdog to look at it with the barrier
// `serialize`, each after a spin whose length varies from call to call (the
// watchdog's between its decision and its mark; every eighth of the caller's
// long enough to outlast a barrier that takes the system some microseconds),
// so that the two meet at every step of each other's work. Each waits for
// the other spinning, so as to be let go at once, and yields after a while
// (AwaitCount): where the two share a processor, a wait that only spun would
// hold it until the scheduler took it away, a whole time slice for every
// call. Returns how many calls were both used by the caller and taken by the
// watchdog, or neither, out of `calls`; `takenCount` says how many the
// watchdog took.
long CountCallsUsedAndTakenAlike(CallWatch &watch, bool (*serialize)(), long calls,
                                 long *takenCount) {
  std::atomic<long> go{0};
  std::atomic<long> looked{0};
  std::atomic<bool> taken{false};
  std::thread watchdog([&] {
    for (long call = 1; call <= calls; ++call) {
      AwaitCount(go, call);
      static thread_local std::uint64_t turn;
      turn = static_cast<std::uint64_t>(call);
      const auto beforeTaking = [](CallWatch &) {
        Spin(static_cast<unsigned>(turn * 104729u % 300u));
      };
      taken.store(LookAtCalls(watch, 10000, serialize, beforeTaking).takeCall,
                  std::memory_order_relaxed);
      looked.store(call, std::memory_order_release);
    }
  });
  long alike = 0;
  *takenCount = 0;
  for (long call = 1; call <= calls; ++call) {
    BeginWatchedCall(watch, 9000);
    go.store(call, std::memory_order_release);
    const std::uint64_t spread = call % 8 == 0 ? 40000u : 400u;
    Spin(static_cast<unsigned>(static_cast<std::uint64_t>(call) * 7919u % spread));
    const bool used = EndWatchedCall(watch, Yield);
    AwaitCount(looked, call);
    const bool wasTaken = taken.load(std::memory_order_relaxed);
    if (used == wasTaken) ++alike;
    if (wasTaken) ++*takenCount;
    watch.taking.store(0);
    watch.taken.store(0);
  }
  watchdog.join();
  return alike;
}

// The caller and the watchdog meet only where they run at the same time:
// these tests need two processors, and the suite runs them alone.
TEST(CallWatchOnTwoProcessors, ACallEndingAsTheWatchdogTakesItIsUsedOrTakenNeverBothWithFences) {
  if (ProcessorsOfThisProcess() < 2) GTEST_SKIP() << "one processor: the two never meet";
  // Fences on both sides, as where the system has no barrier that holds.
  TestWatch fenced;
  long taken = 0;
  EXPECT_EQ(CountCallsUsedAndTakenAlike(fenced, Fence, 100000, &taken), 0);
  // The watchdog met calls still out as well as calls already ended.
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, 100000);
}

TEST(CallWatchOnTwoProcessors,
     ACallEndingAsTheWatchdogTakesItIsUsedOrTakenNeverBothWithTheBarrier) {
  if (ProcessorsOfThisProcess() < 2) GTEST_SKIP() << "one processor: the two never meet";
  // The system's barrier, with no fence on the callers' side, as they run
  // where the system has one.
  if (!PrepareThreadBarrier()) GTEST_SKIP() << "no barrier across threads here";
  CallWatch unfenced;
  long taken = 0;
  EXPECT_EQ(CountCallsUsedAndTakenAlike(unfenced, PassThreadBarrier, 100000, &taken), 0);
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, 100000);
  EXPECT_FALSE(unfenced.callerFences.load());
}

TEST(CallWatch, ManyCallsWhenTheBarrierFailsOnceInTheMiddle) {
  // The first barrier fails while calls come and go without a fence on
  // the callers' side; from then on both sides fence.
  CallWatch watch;
  long takenWithinBound = 0;
  RunManyCalls(
      watch, [] { return false; }, &takenWithinBound);
  EXPECT_EQ(takenWithinBound, 0);
  EXPECT_TRUE(watch.callerFences.load());
}

TEST(CallWatch, DeadlinesFarAheadNeverWrapIntoThePast) {
  // The largest bound, from a monotonic clock some weeks after boot, in a
  // 32-bit and a 64-bit time_t.
  const std::int64_t deadline = 3000000000LL + 2147483647LL * 1000;
  EXPECT_EQ(SecondsWithoutWrapping<std::int32_t>(deadline), 2147483647);
  EXPECT_EQ(SecondsWithoutWrapping<std::int64_t>(deadline), 2150483647LL);
  EXPECT_EQ(SecondsWithoutWrapping<std::int32_t>(1999), 1);
}

}  // namespace
