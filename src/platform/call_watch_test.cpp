// Tests of the bookkeeping between node calls and their watchdog: a
// watchdog that follows its own steps on a clock of the test's (its ticks,
// its sleeps, its parking and the call that wakes it), callers held before
// they go out, the moment at which a call returns just as the watchdog takes
// it, a barrier that fails, the count that wraps, the sleep that ends early,
// and many calls against a watchdog that looks all the time, with the
// system's own barrier across threads among them.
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

constexpr std::int64_t kMillisecond = 1'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;

// Without a barrier across threads of its own, both sides fence.
bool Fence() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return true;
}

bool FailingBarrier() {
  return false;
}

void Yield() {
  std::this_thread::yield();
}

void NoWake() {}

// What the watchdog was asked to settle for, nanoseconds in all.
std::int64_t g_settled = 0;
void RecordSettle(std::int64_t nanoseconds) {
  g_settled += nanoseconds;
}

// A watch as the tests use it: both sides fence.
struct TestWatch : CallWatch {
  TestWatch() { attention = kCallerFences; }
};

// The clock of the watchdog that a test drives, nanoseconds.
std::atomic<std::int64_t> g_now{0};
std::int64_t Now() {
  return g_now.load(std::memory_order_relaxed);
}

// A watchdog that follows its steps on the test's clock, as the real ones
// do: it ticks, then looks; it sleeps until the step's wakeAt, or parks until
// a call wakes it. Callers go out and return through it.
struct SimulatedWatchdog {
  TestWatch watch;
  std::int64_t wakeAt = 0;  // kNoWake: parked
  std::int64_t takenAt = -1;
  int looks = 0;
  int wakes = 0;  // by calls

  explicit SimulatedWatchdog(std::int64_t bound, std::int64_t start = 100 * kSecond) {
    g_now = start;
    watch.bound.store(bound);
    Tick();
  }

  void Tick() {
    PublishCallTick(watch, Now() / kSecond);
    ++looks;
    const WatchStep step = LookAtCalls(watch, Now, Fence, RecordSettle);
    if (step.takeCall) {
      takenAt = Now();
      wakeAt = kNoWake;
      return;
    }
    wakeAt = step.wakeAt;
    if (wakeAt == kNoWake) {
      EXPECT_EQ(step.parkedOn, watch.state.load());
    }
  }

  // Time passes until `at`, the watchdog waking as it asked to.
  void RunUntil(std::int64_t at) {
    while (takenAt < 0 && wakeAt != kNoWake && wakeAt <= at) {
      g_now = wakeAt;
      Tick();
    }
    g_now = at;
  }

  bool Parked() const { return wakeAt == kNoWake && takenAt < 0; }

  // A call goes out now, having read `tick`; a parked watchdog is woken.
  void GoOut(CallTick tick) {
    static SimulatedWatchdog *current;
    current = this;
    BeginWatchedCall(watch, tick, [] {
      ++current->wakes;
      // It wakes a moment later, lowers its flag, ticks and looks.
      current->watch.attention.fetch_and(~kWatchdogParked);
      current->wakeAt = Now();
    });
    RunUntil(Now());
  }

  void GoOut() { GoOut(LatestCallTick(watch)); }

  // The call in progress returns now: true when it was not taken.
  bool Return() { return EndWatchedCall(watch, Yield); }
};

TEST(CallWatch, TicksCarryTheSecondAndACountThatWraps) {
  TestWatch watch;
  PublishCallTick(watch, 1800000000);
  const CallTick first = watch.tick.load();
  EXPECT_EQ(SecondOfTick(first), 1800000000);
  EXPECT_EQ(first & kTickCountMask, 1u);
  PublishCallTick(watch, 1800000000);
  EXPECT_NE(watch.tick.load(), first);  // two ticks in one second differ
  EXPECT_EQ(SecondOfTick(watch.tick.load()), 1800000000);
  watch.tick.store((CallTick{1800000001} << kTickCountBits) | kTickCountMask);
  PublishCallTick(watch, 1800000002);
  EXPECT_EQ(watch.tick.load() & kTickCountMask, 0u);
  EXPECT_EQ(SecondOfTick(watch.tick.load()), 1800000002);
}

TEST(CallWatch, ACallIsTakenOnceItsBoundHasRunFromTheFirstLookThatSawIt) {
  SimulatedWatchdog dog(3 * kSecond);
  EXPECT_TRUE(dog.Parked());  // no call yet
  g_now = g_now + 250 * kMillisecond;
  dog.GoOut();
  EXPECT_EQ(dog.wakes, 1);
  const std::int64_t out = Now();
  // Seen at once (it was woken): looks each second until the bound runs out.
  EXPECT_EQ(dog.wakeAt, out + kSecond);
  dog.RunUntil(out + 3 * kSecond);
  EXPECT_EQ(dog.takenAt, -1);
  dog.RunUntil(out + 3 * kSecond + 1);
  EXPECT_EQ(dog.takenAt, out + 3 * kSecond + 1);
  EXPECT_FALSE(dog.Return());
}

TEST(CallWatch, ACallerHeldBeforeItGoesOutIsNeverTakenEarlyAndAlwaysWithinASecondMore) {
  // The caller reads the watchdog's tick, then is held (a preemption, a
  // signal handler) across 0, 1, 5, 8 and more ticks before it marks its
  // call out, early or late in a second; the watchdog is busy with calls
  // before the hold, or idle. A call that returns just short of its bound
  // is never taken; one that never returns is taken within a second of it.
  constexpr std::int64_t kBound = 5 * kSecond;
  for (const int heldTicks : {0, 1, 5, 8, 9, 30}) {
    for (const std::int64_t into : {kMillisecond, 30 * kMillisecond, 999 * kMillisecond}) {
      for (const bool busy : {true, false}) {
        for (const bool returns : {true, false}) {
          SCOPED_TRACE(testing::Message() << heldTicks << " ticks held, out " << into / kMillisecond
                                          << " ms into the second, " << (busy ? "busy" : "idle")
                                          << (returns ? ", returns" : ", never returns"));
          SimulatedWatchdog dog(kBound);
          if (busy) {
            // Calls a second apart keep the watchdog ticking.
            for (int k = 0; k < 3; ++k) {
              dog.GoOut();
              g_now = g_now + 10 * kMillisecond;
              ASSERT_TRUE(dog.Return());
              dog.RunUntil(Now() + kSecond - 10 * kMillisecond);
            }
          }
          const CallTick read = LatestCallTick(dog.watch);
          dog.RunUntil(Now() + heldTicks * kSecond + into);
          dog.GoOut(read);
          const std::int64_t out = Now();
          if (returns) {
            dog.RunUntil(out + kBound - 1);
            EXPECT_EQ(dog.takenAt, -1) << "taken " << dog.takenAt - out << " ns after it went out";
            EXPECT_TRUE(dog.Return());
          } else {
            dog.RunUntil(out + kBound + kSecond + 1);
            ASSERT_GE(dog.takenAt, out + kBound);
            EXPECT_LE(dog.takenAt, out + kBound + kSecond + 1);
            EXPECT_FALSE(dog.Return());
          }
        }
      }
    }
  }
}

TEST(CallWatch, TheWatchdogParksOnceATickPassesWithoutACallAndTheFirstCallWakesIt) {
  SimulatedWatchdog dog(120 * kSecond);
  EXPECT_TRUE(dog.Parked());
  EXPECT_EQ((dog.watch.attention.load() & kWatchdogParked) / kWatchdogParked, 1u);
  // A check: a few calls in a few milliseconds. Only the first one wakes it.
  for (int call = 0; call < 5; ++call) {
    dog.GoOut();
    g_now = g_now + kMillisecond;
    ASSERT_TRUE(dog.Return());
  }
  EXPECT_EQ(dog.wakes, 1);
  EXPECT_FALSE(dog.Parked());
  // A tick that finds calls since the look before, then one that finds none.
  const int looks = dog.looks;
  dog.RunUntil(Now() + 10 * kSecond);
  EXPECT_TRUE(dog.Parked());
  EXPECT_EQ(dog.looks - looks, 2);
  // Hours without a call: no look at all.
  dog.RunUntil(Now() + 3600 * kSecond);
  EXPECT_EQ(dog.looks - looks, 2);
  dog.GoOut();
  EXPECT_EQ(dog.wakes, 2);
  EXPECT_TRUE(dog.Return());
}

// The watch whose call goes out while its watchdog passes the barrier before
// it parks, and how often that call woke it.
CallWatch *g_racing = nullptr;
int g_racingWakes = 0;
bool GoOutThenPassBarrier() {
  BeginWatchedCall(*g_racing, LatestCallTick(*g_racing), [] { ++g_racingWakes; });
  return Fence();
}

TEST(CallWatch, ACallThatGoesOutAsTheWatchdogParksIsSeenOrWakesIt) {
  // The last look before parking, after the flag and the barrier: the call
  // that went out meanwhile found the flag raised, and is seen there too,
  // so that the watchdog does not park.
  CallWatch watch;  // the system's barrier, as far as the watch knows
  watch.bound.store(kSecond);
  EXPECT_EQ(LookAtCalls(watch, Now, Fence, RecordSettle).wakeAt, kNoWake);
  watch.attention.fetch_and(~kWatchdogParked);
  g_racing = &watch;
  g_racingWakes = 0;
  const WatchStep step = LookAtCalls(watch, Now, GoOutThenPassBarrier, RecordSettle);
  EXPECT_EQ(g_racingWakes, 1);
  EXPECT_NE(step.wakeAt, kNoWake);
  EXPECT_EQ((watch.attention.load() & kWatchdogParked) / kWatchdogParked, 0u);
  EXPECT_TRUE(EndWatchedCall(watch, Yield));
}

TEST(CallWatch, ABarrierThatFailsTakesNothingParksNotAndTheCallersFenceFromThenOn) {
  for (const bool callOut : {true, false}) {
    SCOPED_TRACE(callOut ? "a call past its bound" : "nothing since the last look");
    CallWatch watch;  // the system's barrier, as far as the watch knows
    g_now = 50 * kSecond;
    if (callOut) {
      BeginWatchedCall(watch, 0, NoWake);
      LookAtCalls(watch, Now, Fence, RecordSettle);  // seen: timed from here
      g_now = 51 * kSecond;
    }
    const WatchStep failed = LookAtCalls(watch, Now, FailingBarrier, RecordSettle);
    EXPECT_FALSE(failed.takeCall);
    EXPECT_EQ(failed.wakeAt, Now());  // looked at again at once
    EXPECT_TRUE((watch.attention.load() & kCallerFences) != 0);
    EXPECT_EQ(watch.taking.load(), 0u);
    EXPECT_EQ((watch.attention.load() & kWatchdogParked) / kWatchdogParked, 0u);
    // The barrier is not asked again: the next look fences.
    const WatchStep next = LookAtCalls(
        watch, Now,
        [] {
          ADD_FAILURE() << "the failed barrier was used again";
          return false;
        },
        RecordSettle);
    EXPECT_EQ(next.takeCall, callOut);
    EXPECT_EQ(next.wakeAt == kNoWake, !callOut);
    if (callOut) {
      EXPECT_FALSE(EndWatchedCall(watch, Yield));
    }
  }
}

TEST(CallWatch, TheCallOutWhenTheBarrierFailedIsGivenItsSettleTimeBeforeItIsTaken) {
  CallWatch watch;
  g_now = 50 * kSecond;
  BeginWatchedCall(watch, 0, NoWake);
  LookAtCalls(watch, Now, Fence, RecordSettle);
  g_now = 51 * kSecond;
  ASSERT_FALSE(LookAtCalls(watch, Now, FailingBarrier, RecordSettle).takeCall);
  // Its caller may have ended it without a fence: the watchdog waits for
  // its store to be seen before it decides.
  g_settled = 0;
  EXPECT_TRUE(LookAtCalls(watch, Now, Fence, RecordSettle).takeCall);
  EXPECT_EQ(g_settled, kUnfencedSettleNanoseconds);
  EXPECT_FALSE(EndWatchedCall(watch, Yield));
  // A later call fences for itself: no settling for it.
  watch.taking.store(0);
  watch.taken.store(0);
  BeginWatchedCall(watch, 0, NoWake);
  LookAtCalls(watch, Now, Fence, RecordSettle);
  g_now = 52 * kSecond;
  g_settled = 0;
  EXPECT_TRUE(LookAtCalls(watch, Now, Fence, RecordSettle).takeCall);
  EXPECT_EQ(g_settled, 0);
}

TEST(CallWatch, ANewCallWithTheNumberOfTheLastTimedOneIsTimedAfresh) {
  // The watchdog saw call 7, which read one tick; before its next look the
  // count wraps round to 7 again, for a call that read a later tick.
  SimulatedWatchdog dog(3 * kSecond);
  dog.watch.state.store(6);
  dog.GoOut();
  const std::int64_t first = Now();
  ASSERT_EQ(dog.watch.timedCall, 7u);
  ASSERT_TRUE(dog.Return());
  dog.watch.state.store(6);
  PublishCallTick(dog.watch, Now() / kSecond);
  g_now = first + 2 * kSecond;
  BeginWatchedCall(dog.watch, LatestCallTick(dog.watch), NoWake);
  // Where the first would have run out, the second is still within.
  g_now = first + 3 * kSecond + 1;
  EXPECT_FALSE(LookAtCalls(dog.watch, Now, Fence, RecordSettle).takeCall);
  g_now = first + 6 * kSecond + 1;
  EXPECT_FALSE(LookAtCalls(dog.watch, Now, Fence, RecordSettle).takeCall);
  g_now = first + 6 * kSecond + 2;
  EXPECT_TRUE(LookAtCalls(dog.watch, Now, Fence, RecordSettle).takeCall);
  EXPECT_FALSE(dog.Return());
}

TEST(CallWatch, ACallThatReturnsAsTheWatchdogTakesItLeavesTheNextCallAlone) {
  SimulatedWatchdog dog(kSecond);
  dog.GoOut();
  g_now = g_now + 2 * kSecond;
  // The watchdog has judged call 1 past its bound; before it takes it, call
  // 1 returns and call 2 goes out, seen for the first time.
  const WatchStep step = LookAtCalls(dog.watch, Now, Fence, RecordSettle, [](CallWatch &seen) {
    EXPECT_TRUE(EndWatchedCall(seen, Yield));
    BeginWatchedCall(seen, LatestCallTick(seen), NoWake);
  });
  EXPECT_FALSE(step.takeCall);
  EXPECT_EQ(step.wakeAt, Now() + kSecond);
  EXPECT_TRUE(dog.Return());
}

// What a system's sleep does in these tests: it sleeps what it is asked,
// the first time less `g_early` milliseconds (a sleep that ends up to a
// tick early).
std::int64_t g_early = 0;
int g_sleeps = 0;
void SleepEarly(std::int64_t milliseconds) {
  ++g_sleeps;
  EXPECT_GT(milliseconds, 0);
  const std::int64_t slept = milliseconds > g_early ? milliseconds - g_early : 0;
  g_early = 0;
  g_now = g_now + slept * kMillisecond;
}

TEST(CallWatch, ASleepThatEndsEarlyIsMadeAgainUntilTheClockHasReachedItsTarget) {
  const struct {
    std::int64_t early;  // milliseconds
    std::int64_t wait;   // nanoseconds
    int sleeps;
  } cases[] = {
      {0, kSecond, 1},
      {0, kSecond + 1, 1},  // rounded up to the next millisecond
      {15, kSecond, 2},     // the tick of a system clock at 64 Hz
      {16, 15 * kMillisecond, 2},
      {0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.early << " ms early, " << c.wait << " ns");
    g_early = c.early;
    g_sleeps = 0;
    g_now = 7 * kSecond + 3;
    const std::int64_t until = Now() + c.wait;
    SleepUntil(until, Now, SleepEarly);
    EXPECT_GE(Now(), until);
    EXPECT_LT(Now(), until + kMillisecond);
    EXPECT_EQ(g_sleeps, c.sleeps);
  }
}

// Calls go out and return all the time, against a watchdog that looks all
// the time with the barrier `serialize`, its clock standing still: none is
// ever taken. Last, a call that never returns, with the clock past its
// bound: it is always taken.
void RunManyCalls(CallWatch &watch, bool (*serialize)()) {
  g_now = 10 * kSecond;
  watch.bound.store(kSecond);
  std::atomic<bool> stop{false};
  std::atomic<long> looks{0};
  std::thread watchdog([&] {
    while (!stop.load()) {
      looks.fetch_add(1, std::memory_order_relaxed);
      const WatchStep step = LookAtCalls(watch, Now, serialize, RecordSettle);
      // A watchdog would park here; this one looks on.
      watch.attention.fetch_and(~kWatchdogParked);
      if (!step.takeCall) continue;
      // It would end the process here; the test carries on once the caller
      // has seen it.
      while (watch.taken.load() != 0 && !stop.load()) std::this_thread::yield();
    }
  });
  long taken = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Until the watchdog has looked often enough to meet the calls at every
  // moment of their going out and coming back.
  for (long call = 0; call < 1000000 || looks.load() < 1000000; ++call) {
    if (std::chrono::steady_clock::now() > giveUp) break;
    BeginWatchedCall(watch, LatestCallTick(watch), NoWake);
    if (EndWatchedCall(watch, Yield)) continue;
    ++taken;
    watch.taking.store(0);
    watch.taken.store(0);
  }
  EXPECT_GE(looks.load(), 1000000);
  EXPECT_EQ(taken, 0);
  // A call that never returns is always taken once its bound has run out.
  BeginWatchedCall(watch, LatestCallTick(watch), NoWake);
  while (watch.timedCall != watch.state.load() && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::yield();
  g_now = 12 * kSecond;
  while (watch.taken.load() == 0 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::yield();
  EXPECT_FALSE(EndWatchedCall(watch, Yield));
  stop.store(true);
  watchdog.join();
}

TEST(CallWatch, ManyCallsAgainstAWatchdogThatLooksAllTheTime) {
  // Fences on both sides, as where the system has no barrier.
  TestWatch watch;
  RunManyCalls(watch, Fence);
}

TEST(CallWatch, ManyCallsWhenTheBarrierFailsOnceInTheMiddle) {
  // The first barrier fails while calls come and go without a fence on
  // the callers' side; from then on both sides fence.
  CallWatch watch;
  RunManyCalls(watch, FailingBarrier);
  EXPECT_TRUE((watch.attention.load() & kCallerFences) != 0);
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
// (judged past its bound), the watchdog to look at it with the barrier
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
  g_now = 10 * kSecond;
  watch.bound.store(kSecond);
  std::atomic<long> go{0};
  std::atomic<long> looked{0};
  std::atomic<bool> taken{false};
  std::thread watchdog([&] {
    for (long call = 1; call <= calls; ++call) {
      AwaitCount(go, call);
      // The call was seen out long ago: past its bound.
      watch.timedCall = static_cast<std::uint32_t>((2 * call - 1) & kCallSequenceMask);
      watch.timedBegan = LatestCallTick(watch);
      watch.runsOutAt = 0;
      static thread_local std::uint64_t turn;
      turn = static_cast<std::uint64_t>(call);
      const auto beforeTaking = [](CallWatch &) {
        Spin(static_cast<unsigned>(turn * 104729u % 300u));
      };
      taken.store(LookAtCalls(watch, Now, serialize, RecordSettle, beforeTaking).takeCall,
                  std::memory_order_relaxed);
      watch.attention.fetch_and(~kWatchdogParked);
      looked.store(call, std::memory_order_release);
    }
  });
  long alike = 0;
  *takenCount = 0;
  for (long call = 1; call <= calls; ++call) {
    BeginWatchedCall(watch, LatestCallTick(watch), NoWake);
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
  EXPECT_FALSE((unfenced.attention.load() & kCallerFences) != 0);
}

// Calls that go out at the very moment the watchdog parks: for each, the
// watchdog is let go to look at a quiet state (it parks unless it sees the
// call), and the caller to send a call out, each after a spin that varies.
// Returns how many times the watchdog parked on a state that a call had
// already left without that call waking it: none may.
long CountCallsMissedByAParkingWatchdog(CallWatch &watch, bool (*serialize)(), long calls) {
  static std::atomic<long> wakes;
  wakes = 0;
  std::atomic<long> go{0};
  std::atomic<long> looked{0};
  std::atomic<bool> parkedOnOld{false};
  std::thread watchdog([&] {
    for (long call = 1; call <= calls; ++call) {
      AwaitCount(go, call);
      Spin(static_cast<unsigned>(static_cast<std::uint64_t>(call) * 104729u % 400u));
      // Nothing since the last look, as far as the watchdog knows.
      const std::uint32_t before = static_cast<std::uint32_t>((2 * call - 2) & kCallSequenceMask);
      watch.lookedAt = before;
      const WatchStep step = LookAtCalls(watch, Now, serialize, RecordSettle);
      parkedOnOld.store(step.wakeAt == kNoWake && step.parkedOn == before,
                        std::memory_order_relaxed);
      looked.store(call, std::memory_order_release);
    }
  });
  long missed = 0;
  for (long call = 1; call <= calls; ++call) {
    watch.attention.fetch_and(~kWatchdogParked);
    const long wakesBefore = wakes.load();
    go.store(call, std::memory_order_release);
    Spin(static_cast<unsigned>(static_cast<std::uint64_t>(call) * 7919u % 400u));
    BeginWatchedCall(watch, LatestCallTick(watch), [] { wakes.fetch_add(1); });
    AwaitCount(looked, call);
    // Parked on the state before this call: only its wake makes that good.
    if (parkedOnOld.load(std::memory_order_relaxed) && wakes.load() == wakesBefore) ++missed;
    EndWatchedCall(watch, Yield);
  }
  watchdog.join();
  return missed;
}

TEST(CallWatchOnTwoProcessors, ACallGoingOutAsTheWatchdogParksIsSeenOrWakesItWithFences) {
  if (ProcessorsOfThisProcess() < 2) GTEST_SKIP() << "one processor: the two never meet";
  TestWatch fenced;
  fenced.bound.store(kSecond);
  EXPECT_EQ(CountCallsMissedByAParkingWatchdog(fenced, Fence, 100000), 0);
}

TEST(CallWatchOnTwoProcessors, ACallGoingOutAsTheWatchdogParksIsSeenOrWakesItWithTheBarrier) {
  if (ProcessorsOfThisProcess() < 2) GTEST_SKIP() << "one processor: the two never meet";
  if (!PrepareThreadBarrier()) GTEST_SKIP() << "no barrier across threads here";
  CallWatch unfenced;
  unfenced.bound.store(kSecond);
  EXPECT_EQ(CountCallsMissedByAParkingWatchdog(unfenced, PassThreadBarrier, 100000), 0);
  EXPECT_FALSE((unfenced.attention.load() & kCallerFences) != 0);
}

TEST(CallWatch, DeadlinesFarAheadNeverWrapIntoThePast) {
  // The largest bound, from a monotonic clock some weeks after boot, in a
  // 32-bit and a 64-bit time_t.
  const std::int64_t deadline = 3000000 * kSecond + 2147483647LL * kSecond;
  EXPECT_EQ(SecondsWithoutWrapping<std::int32_t>(deadline), 2147483647);
  EXPECT_EQ(SecondsWithoutWrapping<std::int64_t>(deadline), 2150483647LL);
  EXPECT_EQ(SecondsWithoutWrapping<std::int32_t>(1999 * kMillisecond), 1);
}

}  // namespace
