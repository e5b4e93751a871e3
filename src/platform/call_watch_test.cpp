// Tests of the bookkeeping between node calls and their watchdog: the
// watchdog's ticks and decision walked step by step, the moment at which a
// call returns just as the watchdog takes it, a barrier that fails, bounds
// that never run out early however the watchdog's ticks fall, and many calls
// against a watchdog that looks all the time, with the system's own barrier
// across threads among them.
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

// The watchdog's clock in these tests, milliseconds.
std::int64_t g_now = 0;
std::int64_t Now() {
  return g_now;
}

// The watchdog ticks when its clock reads `at`; returns the tick.
CallTick TickAt(CallWatch &watch, std::int64_t at, std::int64_t second = 1800000000) {
  g_now = at;
  EXPECT_EQ(PublishCallTick(watch, second, Now), at);
  return watch.tick.load();
}

// The ticks of a watch with a bound of 1 s that ticked twice at 0 on its
// clock: a call that read the first has run out at 1000, one that read the
// second not before the next tick.
struct TwoTicks {
  CallTick past;
  CallTick latest;
};
TwoTicks TickTwice(CallWatch &watch) {
  watch.bound.store(1000);
  const CallTick past = TickAt(watch, 0);
  return TwoTicks{past, TickAt(watch, 0)};
}

TEST(CallWatch, TicksCarryTheSecondAndACountAndKeepWhenEachWasPublished) {
  TestWatch watch;
  const CallTick first = TickAt(watch, 500, 1800000000);
  const CallTick second = TickAt(watch, 900, 1800000000);
  const CallTick third = TickAt(watch, 1500, 1800000001);
  EXPECT_EQ(SecondOfTick(first), 1800000000);
  EXPECT_EQ(SecondOfTick(third), 1800000001);
  // Two ticks in one second differ all the same.
  EXPECT_NE(first, second);
  EXPECT_EQ(watch.kept[third % kKeptTicks].tick, third);
  EXPECT_EQ(watch.kept[third % kKeptTicks].at, 1500);
  // The count wraps, and the slots with it.
  for (int tick = 0; tick < 70000; ++tick) TickAt(watch, 2000 + tick);
  EXPECT_EQ(watch.tick.load() & kTickCountMask, (3 + 70000) & kTickCountMask);
  EXPECT_EQ(watch.kept[(watch.tick.load() & kTickCountMask) % kKeptTicks].at, 71999);
}

TEST(CallWatch, TheWatchdogWakesJustIntoEachSecondOrWhenABoundRunsOut) {
  const struct {
    std::int64_t wakeAt;    // what the look said
    std::int64_t calendar;  // milliseconds, as read before the tick
    std::int64_t wake;      // the watchdog's clock reads 5000 after the tick
  } cases[] = {
      {kNoWake, 1800000000250, 5751}, {kNoWake, 1800000000999, 5002},
      {kNoWake, 1800000000000, 6001}, {5100, 1800000000250, 5100},
      {5751, 1800000000250, 5751},    {6000, 1800000000250, 5751},
  };
  for (const auto &c : cases)
    EXPECT_EQ(NextWake(WatchStep{false, c.wakeAt}, 5000, c.calendar), c.wake) << c.calendar;
}

TEST(CallWatch, EachLookWaitsForTheNextTickThenUntilTheBoundRunsOut) {
  TestWatch watch;
  watch.bound.store(2000);
  const CallTick first = TickAt(watch, 0);
  // Nothing in progress: nothing but the next tick wakes the watchdog.
  EXPECT_EQ(LookAtCalls(watch, 0, Fence).wakeAt, kNoWake);
  BeginWatchedCall(watch, first);
  // The call read the latest tick: its bound begins at the next one.
  WatchStep step = LookAtCalls(watch, 400, Fence);
  EXPECT_FALSE(step.takeCall);
  EXPECT_EQ(step.wakeAt, kNoWake);
  TickAt(watch, 1000);
  step = LookAtCalls(watch, 1000, Fence);
  EXPECT_FALSE(step.takeCall);
  EXPECT_EQ(step.wakeAt, 3000);
  // Later ticks move it no more.
  TickAt(watch, 2000);
  EXPECT_EQ(LookAtCalls(watch, 2000, Fence).wakeAt, 3000);
  // Returned a moment before its bound ran out: never acted on.
  EXPECT_TRUE(EndWatchedCall(watch, Yield));
  step = LookAtCalls(watch, 2999, Fence);
  EXPECT_FALSE(step.takeCall);
  EXPECT_EQ(step.wakeAt, kNoWake);
  // The next call comes long after: its own tick counts.
  BeginWatchedCall(watch, TickAt(watch, 60000));
  TickAt(watch, 61000);
  step = LookAtCalls(watch, 62999, Fence);
  EXPECT_FALSE(step.takeCall);
  EXPECT_EQ(step.wakeAt, 63000);
  step = LookAtCalls(watch, 63000, Fence);
  EXPECT_TRUE(step.takeCall);
  // Returned too late: the caller is told to act on nothing.
  EXPECT_FALSE(EndWatchedCall(watch, Yield));
}

TEST(CallWatch, ACallSeenLongAfterItsTickIsBoundedFromATickStillKept) {
  // The caller read a tick and was held before it went out, until the
  // watchdog had ticked more often than it keeps ticks: the bound is
  // counted from the latest tick, which is later than the one after the
  // call's, never earlier.
  TestWatch watch;
  watch.bound.store(1000);
  const CallTick read = TickAt(watch, 0);
  for (int tick = 1; tick <= kKeptTicks + 2; ++tick) TickAt(watch, tick * 1000);
  BeginWatchedCall(watch, read);
  const WatchStep step = LookAtCalls(watch, 10000, Fence);
  EXPECT_FALSE(step.takeCall);
  EXPECT_EQ(step.wakeAt, (kKeptTicks + 2) * 1000 + 1000);
}

TEST(CallWatch, ABoundThatOutlastsTheTicksKeptRunsOutAllTheSame) {
  // A bound of 20 s and a tick each second: the tick after the call's is
  // long gone when the bound runs out, and the bound runs out all the same.
  TestWatch watch;
  watch.bound.store(20000);
  BeginWatchedCall(watch, TickAt(watch, 0));
  std::int64_t takenAt = -1;
  for (std::int64_t at = 1000; at <= 60000 && takenAt < 0; at += 1000) {
    TickAt(watch, at);
    if (LookAtCalls(watch, at, Fence).takeCall) takenAt = at;
  }
  EXPECT_EQ(takenAt, 21000);
  EXPECT_FALSE(EndWatchedCall(watch, Yield));
}

TEST(CallWatch, ACallThatReturnsAsTheWatchdogTakesItLeavesTheNextCallAlone) {
  TestWatch watch;
  BeginWatchedCall(watch, TickTwice(watch).past);
  // The watchdog has judged call 1 past its bound; before it takes it, call
  // 1 returns and call 2 goes out, with the latest tick.
  const WatchStep step = LookAtCalls(watch, 1000, Fence, [](CallWatch &seen) {
    EXPECT_TRUE(EndWatchedCall(seen, Yield));
    BeginWatchedCall(seen, seen.tick.load());
  });
  EXPECT_FALSE(step.takeCall);
  EXPECT_EQ(step.wakeAt, kNoWake);
  EXPECT_TRUE(EndWatchedCall(watch, Yield));
}

TEST(CallWatch, ABarrierThatFailsTakesNothingAndTheCallersFenceFromThenOn) {
  CallWatch watch;  // the system's barrier, as far as the watch knows
  BeginWatchedCall(watch, TickTwice(watch).past);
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

TEST(CallWatch, ACallIsNeverTakenBeforeItsBoundHoweverTheTicksFall) {
  // Calls go out at every moment between two ticks, the second of which
  // comes on time, late (a watchdog held up) or early (a sleep that ended
  // short), the watchdog ticking each second from then on and looking at
  // every millisecond: one that returns a millisecond short of the bound is
  // never taken; one that never returns is taken once the bound has run
  // from the tick after the one it read.
  constexpr std::int64_t kBound = 1000;
  constexpr std::int64_t kFirstTick = 100000;
  for (const std::int64_t gap : {1000, 1300, 980, 5000}) {
    SCOPED_TRACE(gap);
    for (std::int64_t out = 0; out < gap; out += out < 5 || out > gap - 5 ? 1 : 7) {
      SCOPED_TRACE(out);
      for (const bool returns : {true, false}) {
        TestWatch watch;
        watch.bound.store(kBound);
        const CallTick read = TickAt(watch, kFirstTick);
        const std::int64_t start = kFirstTick + out;
        BeginWatchedCall(watch, read);
        std::int64_t nextTick = kFirstTick + gap;
        std::int64_t takenAt = -1;
        const std::int64_t last = returns ? start + kBound - 1 : nextTick + kBound;
        for (std::int64_t at = start; at <= last && takenAt < 0; ++at) {
          if (at == nextTick) {
            TickAt(watch, at);
            nextTick += 1000;
          }
          if (LookAtCalls(watch, at, Fence).takeCall) takenAt = at;
        }
        if (returns) {
          ASSERT_EQ(takenAt, -1) << "taken " << takenAt - start << " ms after it went out";
          EXPECT_TRUE(EndWatchedCall(watch, Yield));
        } else {
          ASSERT_EQ(takenAt, kFirstTick + gap + kBound);
          EXPECT_FALSE(EndWatchedCall(watch, Yield));
        }
      }
    }
  }
}

// The watchdog's clock stands at 10 s. Calls go out in turn with a tick
// whose bound has run out (the watchdog may take such a call) or with the
// latest tick (it never may), against a watchdog that looks all the time with the barrier
// `serialize`; last, a call past its bound that never returns. Counts
// the calls taken within their bound into `takenWithinBound`.
void RunManyCalls(CallWatch &watch, bool (*serialize)(), long *takenWithinBound) {
  constexpr std::int64_t kNow = 10000;
  const TwoTicks ticks = TickTwice(watch);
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
    BeginWatchedCall(watch, past ? ticks.past : ticks.latest);
    if (EndWatchedCall(watch, Yield)) continue;
    ++(past ? takenPastBound : *takenWithinBound);
    watch.taking.store(0);
    watch.taken.store(0);
  }
  EXPECT_GE(looks.load(), 1000000);
  // A call that never returns is always taken.
  BeginWatchedCall(watch, ticks.past);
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
// (past its bound), the watchdog to look at it with the barrier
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
  const CallTick past = TickTwice(watch).past;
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
    BeginWatchedCall(watch, past);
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
