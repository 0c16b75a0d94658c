// Operating-system threads as the runtime needs them: start a body on a new
// thread, join it, and read the calling thread's kernel id (the number that
// log lines carry).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

namespace plat {

class OsThread {
 public:
  OsThread();
  ~OsThread();  // joins a thread that was started and not joined
  OsThread(const OsThread&) = delete;
  OsThread& operator=(const OsThread&) = delete;

  // Starts body on a new thread; returns 0 or a Windows code.
  int start(std::function<void()> body);
  void join();
  bool started() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

uint32_t current_thread_id();

}  // namespace plat
