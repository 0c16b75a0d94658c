// WakeSignal: lets an idle thread sleep until a message arrives or its idle
// time ends (kNoDeadline: until a message arrives). Senders call notify() after a push; it costs one atomic load
// unless the receiver is actually asleep. The receiver announces its sleep,
// then checks for work once more before it waits, so a message pushed in
// between is never missed.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace asyncpp {

// No deadline: a wait ends only when it is woken.
constexpr uint64_t kNoDeadline = UINT64_MAX;
// Longer timed waits are cut into pieces of this length, which keeps every
// deadline far from the clock's overflow.
constexpr uint64_t kLongestTimedWaitUs = 86400ull * 1000000ull;

class WakeSignal {
 public:
  void notify() {
    if (sleeping_.load(std::memory_order_seq_cst)) signal();
  }

  // Wakes the receiver only when it sleeps, and claims it: until it wakes,
  // it counts as awake, so the next caller picks another sleeper. True when
  // it woke the receiver.
  bool notify_sleeper() {
    if (!sleeping_.exchange(false, std::memory_order_seq_cst)) return false;
    signal();
    return true;
  }

  bool sleeping() const { return sleeping_.load(std::memory_order_relaxed); }

  // Sleeps up to timeout_us (kNoDeadline: without limit) unless has_work()
  // is already true or notify() comes first.
  template <typename HasWork>
  void wait(uint64_t timeout_us, HasWork has_work) {
    std::unique_lock<std::mutex> lock(mutex_);
    sleeping_.store(true, std::memory_order_seq_cst);
    if (!pending_ && !has_work()) {
      if (timeout_us == kNoDeadline) {
        cv_.wait(lock, [this] { return pending_; });
      } else {
        if (timeout_us > kLongestTimedWaitUs) timeout_us = kLongestTimedWaitUs;
        cv_.wait_for(lock, std::chrono::microseconds(timeout_us), [this] { return pending_; });
      }
    }
    pending_ = false;
    sleeping_.store(false, std::memory_order_relaxed);
  }

 private:
  void signal() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      pending_ = true;
    }
    // Signalled after the unlock: the woken thread's first step is to take
    // the mutex, which it would otherwise find held and sleep on a second
    // time. pending_ was set under the mutex, so the sleeper either saw it
    // before it waited or is already among the waiters this wakes.
    // The woken thread may thus return before this call does; that is safe
    // because no waiter ever destroys its signal: each one lives in a frame
    // (its main loop or one of its threads), and the frame deletes them
    // only after it joined all its threads, while every notifier outside
    // the frame (the control-signal thread, the subscriber threads, a test)
    // is joined, or is the destroying thread, before the frame goes.
    cv_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> sleeping_{false};
  bool pending_ = false;
};

}  // namespace asyncpp
