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

}  // namespace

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
    if ((seen & 1u) == 0) {
      const std::int64_t bound = watch.bound.load(std::memory_order_relaxed);
      return WatchStep{false, now + (bound > 0 ? bound : 1000)};
    }
    const std::int64_t deadline = watch.deadline.load(std::memory_order_acquire);
    // A call that returned and a newer one armed while the deadline was
    // read: look again.
    if (watch.state.load(std::memory_order_acquire) != seen) continue;
    if (now < deadline) return WatchStep{false, deadline};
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
