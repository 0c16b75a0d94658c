// The lock that keeps a TaskStore open while calls run on it. Every
// operation holds it shared; open and close hold it exclusive. Unlike a
// reader-preferring rwlock, a waiting opener/closer stops new shared holders,
// so a steady stream of calls from many threads cannot starve a close.
// Not recursive: a holder must not take it again, shared or not.
//
// It also carries whether a version-deletion round works on the store: the
// round rebuilds the catalogue from a copy taken at its start, so a task
// edit made meanwhile would vanish with the swap. Edits answer "busy" then.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace vantorel::taskstore {

class LifecycleLock {
 public:
  void lock_shared() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return !writer_ && waiting_writers_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    std::lock_guard<std::mutex> lk(m_);
    if (--readers_ == 0 && waiting_writers_ != 0) cv_.notify_all();
  }
  void lock() {
    std::unique_lock<std::mutex> lk(m_);
    ++waiting_writers_;
    cv_.wait(lk, [this] { return !writer_ && readers_ == 0; });
    --waiting_writers_;
    writer_ = true;
  }
  void unlock() {
    std::lock_guard<std::mutex> lk(m_);
    writer_ = false;
    cv_.notify_all();
  }

  void set_round_running(bool on) { round_.store(on, std::memory_order_release); }
  bool round_running() const { return round_.load(std::memory_order_acquire); }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int readers_ = 0;
  int waiting_writers_ = 0;
  bool writer_ = false;
  std::atomic<bool> round_{false};
};

}  // namespace vantorel::taskstore
