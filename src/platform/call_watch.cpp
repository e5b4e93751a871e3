#include "platform/call_watch.h"

#include <thread>

namespace {

// Makes the caller of `call` and the watchdog agree on whether it returned:
// the system's barrier across the process's threads, or fences on both
// sides once there is none. False when the barrier failed just now.
bool PassBarrier(CallWatch &watch, std::uint32_t call, bool (*serialize)()) {
  if (!watch.callerFences.load(std::memory_order_acquire)) {
    if (serialize()) return true;
    // From the next call on, every caller fences. The caller of this one may
    // have ended it without: it is looked at again once its store had time
    // to be seen.
    watch.callerFences.store(true, std::memory_order_seq_cst);
    watch.unfencedCall = call;
    return false;
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (call == watch.unfencedCall) {
    std::this_thread::sleep_for(kUnfencedSettle);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  return true;
}

// When the bound of a call that read `began` begins on the watchdog's clock:
// its reading after the next tick; kNoWake while that tick is still to come.
std::int64_t BoundBeginsAt(const CallWatch &watch, CallTick began) {
  const CallTick latest = watch.tick.load(std::memory_order_relaxed);
  if (began == latest) return kNoWake;
  const CallTick next = (began + 1) & kTickCountMask;
  const CallWatch::KeptTick &after = watch.kept[next % kKeptTicks];
  if ((after.tick & kTickCountMask) == next) return after.at;
  // A tick that no longer is kept: every tick kept came later, the latest
  // one too.
  return watch.kept[(latest & kTickCountMask) % kKeptTicks].at;
}

}  // namespace

std::int64_t PublishCallTick(CallWatch &watch, std::int64_t second, std::int64_t (*clock)()) {
  const CallTick count = (watch.tick.load(std::memory_order_relaxed) + 1) & kTickCountMask;
  const CallTick tick = (static_cast<CallTick>(second) << kTickCountBits) | count;
  watch.tick.store(tick, std::memory_order_seq_cst);
  // Published before the clock is read: a call that read the tick before
  // began before this reading.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const std::int64_t at = clock();
  watch.kept[count % kKeptTicks] = CallWatch::KeptTick{tick, at};
  return at;
}

bool AwaitWatchdogVerdict(CallWatch &watch, std::uint32_t call, void (*wait)()) {
  while (watch.taking.load(std::memory_order_acquire) == call) {
    if (watch.taken.load(std::memory_order_acquire) == call) return false;
    wait();
  }
  return watch.taken.load(std::memory_order_acquire) != call;
}

WatchStep LookAtCalls(CallWatch &watch, std::int64_t now, bool (*serialize)(),
                      void (*beforeTaking)(CallWatch &)) {
  for (;;) {
    const std::uint32_t seen = watch.state.load(std::memory_order_acquire);
    if ((seen & 1u) == 0) return WatchStep{false, kNoWake};
    const CallTick began = watch.began.load(std::memory_order_acquire);
    // A call that returned and a newer one begun while its tick was read:
    // look again.
    if (watch.state.load(std::memory_order_acquire) != seen) continue;
    if (seen != watch.judgedCall || began != watch.judgedBegan) {
      const std::int64_t from = BoundBeginsAt(watch, began);
      if (from == kNoWake) return WatchStep{false, kNoWake};
      watch.judgedCall = seen;
      watch.judgedBegan = began;
      watch.runsOutAt = from + watch.bound.load(std::memory_order_relaxed);
    }
    if (now < watch.runsOutAt) return WatchStep{false, watch.runsOutAt};
    if (beforeTaking != nullptr) beforeTaking(watch);
    // Marked, then every thread past a barrier: from here the caller either
    // had returned, and this sees it, or sees the mark when it returns.
    watch.taking.store(seen, std::memory_order_seq_cst);
    if (!PassBarrier(watch, seen, serialize)) {
      watch.taking.store(0, std::memory_order_release);
      return WatchStep{false, now};
    }
    if (watch.state.load(std::memory_order_seq_cst) == seen) {
      watch.taken.store(seen, std::memory_order_release);
      return WatchStep{true, now};
    }
    watch.taking.store(0, std::memory_order_release);
  }
}
