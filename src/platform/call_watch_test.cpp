// Tests of the bookkeeping between node calls and their watchdog: the
// watchdog's decision walked step by step, the moment at which a call
// returns just as the watchdog takes it, and many calls against a watchdog
// that looks all the time.
#include "platform/call_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace {

// Without a barrier across threads of its own, both sides fence.
void Fence() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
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
  BeginWatchedCall(watch, 1000, 2);
  WatchStep step = LookAtCalls(watch, 1200, Fence);
  EXPECT_FALSE(step.takeCall);
  EXPECT_EQ(step.wakeAt, 3000);
  // Returned a moment before its deadline: never acted on.
  EXPECT_TRUE(EndWatchedCall(watch, Yield));
  step = LookAtCalls(watch, 2999, Fence);
  EXPECT_FALSE(step.takeCall);
  EXPECT_EQ(step.wakeAt, 4999);  // idle: one bound on
  // The next call comes long after the bound: its own deadline counts.
  BeginWatchedCall(watch, 60000, 2);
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
  BeginWatchedCall(watch, 0, 1);
  // The watchdog has judged call 1 past its deadline; before it takes it,
  // call 1 returns and call 2 goes out.
  const WatchStep step = LookAtCalls(watch, 1000, Fence, [](CallWatch &seen) {
    EXPECT_TRUE(EndWatchedCall(seen, Yield));
    BeginWatchedCall(seen, 1000, 1);
  });
  EXPECT_FALSE(step.takeCall);
  EXPECT_EQ(step.wakeAt, 2000);
  EXPECT_TRUE(EndWatchedCall(watch, Yield));
}

TEST(CallWatch, ManyCallsAgainstAWatchdogThatLooksAllTheTime) {
  // The watchdog's clock stands at 10 s. Calls go out in turn with their
  // deadline just past (the watchdog may take such a call) or well ahead
  // (it never may); last, a call past its deadline that never returns.
  constexpr std::int64_t kNow = 10000;
  const std::int64_t pastStart = kNow - 1001;  // a bound of 1 s ran out at 9999
  const std::int64_t withinStart = kNow;       // runs out at 11000
  TestWatch watch;
  std::atomic<bool> stop{false};
  std::atomic<long> looks{0};
  std::thread watchdog([&] {
    while (!stop.load()) {
      looks.fetch_add(1, std::memory_order_relaxed);
      if (!LookAtCalls(watch, kNow, Fence).takeCall) continue;
      // It would end the process here; the test carries on once the caller
      // has seen it.
      while (watch.taken.load() != 0 && !stop.load()) std::this_thread::yield();
    }
  });
  long takenWithinBound = 0;
  long takenPastBound = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Until the watchdog has looked often enough to meet the calls at every
  // moment of their going out and coming back.
  for (long call = 0; call < 1000000 || looks.load() < 1000000; ++call) {
    if (std::chrono::steady_clock::now() > giveUp) break;
    const bool past = call % 2 == 0;
    BeginWatchedCall(watch, past ? pastStart : withinStart, 1);
    if (EndWatchedCall(watch, Yield)) continue;
    ++(past ? takenPastBound : takenWithinBound);
    watch.taking.store(0);
    watch.taken.store(0);
  }
  EXPECT_EQ(takenWithinBound, 0) << "with " << takenPastBound << " calls taken past their bound";
  EXPECT_GE(looks.load(), 1000000);
  // A call that never returns is always taken.
  BeginWatchedCall(watch, pastStart, 1);
  while (watch.taken.load() == 0 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::yield();
  EXPECT_FALSE(EndWatchedCall(watch, Yield));
  stop.store(true);
  watchdog.join();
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
