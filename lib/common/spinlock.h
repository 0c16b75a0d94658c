// SpinLock: one 32-bit lock word, bit 0 set while held; no owner, not
// recursive. Guards the message rings, the logger and the catalogue's
// prepared statements. A waiter spins briefly (the usual hold is a handful of
// moves), then yields the processor (the holder may have been preempted),
// and only then sleeps 1 ms between attempts instead of burning a core.
// Take it through SpinGuard so it is released on every way out of a scope.
#pragma once
#include <atomic>
#include <cstdint>

#include "lib/platform/plat_time.h"

class SpinLock {
 public:
  void lock() {
    for (int spin = 0; word_.fetch_or(1u, std::memory_order_acquire) & 1u; ++spin) {
      if (spin < 64) {
        __builtin_ia32_pause();
      } else if (spin < 128) {
        plat::sleep_ms(0);
      } else {
        plat::sleep_ms(1);
      }
    }
  }
  bool try_lock() { return (word_.fetch_or(1u, std::memory_order_acquire) & 1u) == 0; }
  void unlock() { word_.exchange(0u, std::memory_order_release); }

 private:
  std::atomic<uint32_t> word_{0};
};

inline void spin_unlock(SpinLock& lock) { lock.unlock(); }

class SpinGuard {
 public:
  explicit SpinGuard(SpinLock& lock) : lock_(lock) { lock_.lock(); }
  ~SpinGuard() { lock_.unlock(); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  SpinLock& lock_;
};
