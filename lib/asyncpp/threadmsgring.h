// ThreadMsgRing<N>: a fixed ring of N messages under a SpinLock, N-1 usable.
// Serves as thread inbox (64), group inbox (1024) and the transmitters'
// request rings (16). Any thread may push; pops are serialised by the lock.
// Both indices start at N-1 and move downwards, wrapping from 0 to N-1.
// Each slot keeps the second of its push on the monotonic clock
// (process_clock_mono_sec), so that a taker can count a request's deadlines
// from when it was asked for, also while it waits here.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>

#include "lib/asyncpp/threadmsg.h"
#include "lib/common/processclock.h"
#include "lib/common/spinlock.h"

template <uint32_t N>
class ThreadMsgRing {
  static_assert(N >= 2, "a ring needs at least two slots");

 public:
  // Moves msg into the ring. A full ring returns false and leaves msg exactly
  // as it was (the caller still owns its payload and context).
  bool push(ThreadMsg& msg) {
    const int64_t now = process_clock_mono_sec();
    SpinGuard guard(lock_);
    uint32_t w = write_.load(std::memory_order_relaxed);
    uint32_t next = w == 0 ? N - 1 : w - 1;
    if (next == read_.load(std::memory_order_relaxed)) return false;
    slots_[w] = static_cast<ThreadMsg&&>(msg);
    pushed_sec_[w] = now;
    write_.store(next, std::memory_order_seq_cst);  // pairs with the sleeper's check
    return true;
  }

  // Moves up to n messages into out[0..], in push order; returns how many.
  // With pushed_sec, pushed_sec[i] receives the second out[i] was pushed.
  uint32_t pop(ThreadMsg* out, uint32_t n, int64_t* pushed_sec = nullptr) {
    // An empty ring is told without the lock, so idle passes do not contend
    // with senders; a message pushed meanwhile is taken on the next pass.
    if (n == 0 || count() == 0) return 0;
    SpinGuard guard(lock_);
    uint32_t r = read_.load(std::memory_order_relaxed);
    uint32_t w = write_.load(std::memory_order_relaxed);
    uint32_t taken = 0;
    while (r != w && taken < n) {
      if (pushed_sec != nullptr) pushed_sec[taken] = pushed_sec_[r];
      out[taken++] = static_cast<ThreadMsg&&>(slots_[r]);
      r = r == 0 ? N - 1 : r - 1;
    }
    read_.store(r, std::memory_order_release);
    return taken;
  }

  // Moves the oldest message into *out when it was pushed at or before
  // second sec (its push second into *pushed_sec); false when there is
  // none so old, which leaves the ring as it was.
  bool pop_pushed_by(int64_t sec, ThreadMsg* out, int64_t* pushed_sec) {
    if (count() == 0) return false;
    SpinGuard guard(lock_);
    const uint32_t r = read_.load(std::memory_order_relaxed);
    if (r == write_.load(std::memory_order_relaxed) || pushed_sec_[r] > sec) return false;
    *pushed_sec = pushed_sec_[r];
    *out = static_cast<ThreadMsg&&>(slots_[r]);
    read_.store(r == 0 ? N - 1 : r - 1, std::memory_order_release);
    return true;
  }

  // Fill level without the lock: a hint for flow control, may be stale.
  uint32_t count() const {
    uint32_t r = read_.load(std::memory_order_seq_cst);
    uint32_t w = write_.load(std::memory_order_seq_cst);
    return r >= w ? r - w : r - w + N;
  }

  static constexpr uint32_t capacity() { return N - 1; }

 private:
  // The lock and the write index change together on every push; the read
  // index on every pop; each group on a cache line of its own.
  alignas(64) SpinLock lock_;
  std::atomic<uint32_t> write_{N - 1};
  alignas(64) std::atomic<uint32_t> read_{N - 1};
  alignas(64) std::array<ThreadMsg, N> slots_;
  std::array<int64_t, N> pushed_sec_{};
};

inline constexpr uint32_t kThreadInboxSlots = 64;
inline constexpr uint32_t kGroupInboxSlots = 1024;
using ThreadInbox = ThreadMsgRing<kThreadInboxSlots>;
using GroupInbox = ThreadMsgRing<kGroupInboxSlots>;

inline bool thread_inbox_push(ThreadInbox& ring, ThreadMsg& msg) { return ring.push(msg); }
inline uint32_t thread_inbox_pop(ThreadInbox& ring, ThreadMsg* out, uint32_t n) { return ring.pop(out, n); }
inline bool group_inbox_push(GroupInbox& ring, ThreadMsg& msg) { return ring.push(msg); }
inline uint32_t group_inbox_pop(GroupInbox& ring, ThreadMsg* out, uint32_t n) { return ring.pop(out, n); }
