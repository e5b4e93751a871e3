#include "platform/call_watch.h"

WatchStep LookAtCalls(CallWatch &watch, std::int64_t now, void (*serialize)(),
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
    serialize();
    if (watch.state.load(std::memory_order_seq_cst) == seen) {
      watch.taken.store(seen, std::memory_order_release);
      return WatchStep{true, now};
    }
    watch.taking.store(0, std::memory_order_release);
  }
}
