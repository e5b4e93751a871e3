#include "platform/call_watch.h"

namespace {

// Makes every thread of the process pass a full barrier: the system's
// barrier across threads, or a fence once the callers fence too. False when
// the system's barrier failed just now: the callers fence from their next
// store of the state on.
bool Serialize(CallWatch &watch, bool (*serialize)()) {
  if ((watch.attention.load(std::memory_order_acquire) & kCallerFences) != 0) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return true;
  }
  if (serialize()) return true;
  watch.attention.fetch_or(kCallerFences, std::memory_order_seq_cst);
  return false;
}

// Makes the caller of `call` and the watchdog agree on whether it returned.
// False when the barrier failed just now: the caller of this call may end
// it without a fence, so it is looked at again once its store had time to
// be seen.
bool PassBarrier(CallWatch &watch, std::uint32_t call, bool (*serialize)(),
                 void (*settle)(std::int64_t)) {
  if (!Serialize(watch, serialize)) {
    watch.unfencedCall = call;
    return false;
  }
  if (call == watch.unfencedCall) {
    settle(kUnfencedSettleNanoseconds);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  return true;
}

// The next look while a call may go out at any moment: at the next tick, or
// when the bound of the call in progress runs out, whichever comes first.
WatchStep LookAgain(std::int64_t now, std::int64_t runsOutAt) {
  const std::int64_t tick = now + kTickNanoseconds;
  return WatchStep{false, runsOutAt < tick ? runsOutAt : tick, 0};
}

}  // namespace

void PublishCallTick(CallWatch &watch, std::int64_t second) {
  const CallTick count = (watch.tick.load(std::memory_order_relaxed) + 1) & kTickCountMask;
  watch.tick.store((static_cast<CallTick>(second) << kTickCountBits) | count,
                   std::memory_order_relaxed);
}

bool AwaitWatchdogVerdict(CallWatch &watch, std::uint32_t call, void (*wait)()) {
  while (watch.taking.load(std::memory_order_acquire) == call) {
    if (watch.taken.load(std::memory_order_acquire) == call) return false;
    wait();
  }
  return watch.taken.load(std::memory_order_acquire) != call;
}

WatchStep LookAtCalls(CallWatch &watch, std::int64_t (*clock)(), bool (*serialize)(),
                      void (*settle)(std::int64_t), void (*beforeTaking)(CallWatch &)) {
  for (;;) {
    const std::uint32_t seen = watch.state.load(std::memory_order_acquire);
    const CallTick began = watch.began.load(std::memory_order_acquire);
    // A call that returned and a newer one begun while its tick was read:
    // look again.
    if (watch.state.load(std::memory_order_acquire) != seen) continue;
    // After the look: a call seen out now went out before this reading.
    const std::int64_t now = clock();
    const bool sinceLastLook = seen != watch.lookedAt;
    watch.lookedAt = seen;
    if ((seen & 1u) == 0) {
      watch.timedCall = 0;
      if (sinceLastLook) return LookAgain(now, kNoWake);
      // Nothing since the last look: park, unless a call goes out meanwhile.
      // The flag before the last look, for every thread: a call that goes out
      // after that look finds the flag raised.
      watch.attention.fetch_or(kWatchdogParked, std::memory_order_seq_cst);
      if (!Serialize(watch, serialize)) {
        watch.attention.fetch_and(~kWatchdogParked, std::memory_order_relaxed);
        return WatchStep{false, now, 0};
      }
      if (watch.state.load(std::memory_order_seq_cst) == seen)
        return WatchStep{false, kNoWake, seen};
      watch.attention.fetch_and(~kWatchdogParked, std::memory_order_relaxed);
      continue;
    }
    if (seen != watch.timedCall || began != watch.timedBegan) {
      watch.timedCall = seen;
      watch.timedBegan = began;
      // A nanosecond more: a clock rounded down to whole nanoseconds (the
      // performance counter's, converted) may read up to one early.
      watch.runsOutAt = now + watch.bound.load(std::memory_order_relaxed) + 1;
    }
    if (now < watch.runsOutAt) return LookAgain(now, watch.runsOutAt);
    if (beforeTaking != nullptr) beforeTaking(watch);
    // Marked, then every thread past a barrier: from here the caller either
    // had returned, and this sees it, or sees the mark when it returns.
    watch.taking.store(seen, std::memory_order_seq_cst);
    if (!PassBarrier(watch, seen, serialize, settle)) {
      watch.taking.store(0, std::memory_order_release);
      return WatchStep{false, now, 0};
    }
    if (watch.state.load(std::memory_order_seq_cst) == seen) {
      watch.taken.store(seen, std::memory_order_release);
      return WatchStep{true, now, 0};
    }
    watch.taking.store(0, std::memory_order_release);
  }
}

void SleepUntil(std::int64_t until, std::int64_t (*clock)(),
                void (*sleep)(std::int64_t milliseconds)) {
  for (std::int64_t now = clock(); now < until; now = clock())
    sleep((until - now + 999'999) / 1'000'000);
}
