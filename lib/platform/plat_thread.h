// Operating-system threads as the runtime needs them: start a body on a new
// thread, join it, read the calling thread's kernel id (the number that log
// lines carry) and name the thread, so that `top -H`, `ps -L`, gdb and crash
// dumps say which thread is which.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace plat {

class OsThread {
 public:
  OsThread();
  ~OsThread();  // joins a thread that was started and not joined
  OsThread(const OsThread&) = delete;
  OsThread& operator=(const OsThread&) = delete;

  // Starts body on a new thread; returns 0 or a Windows code. A name (at
  // most kThreadNameMax bytes are kept) is given to the thread before body runs.
  int start(std::function<void()> body, const std::string& name = std::string());
  void join();
  bool started() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

uint32_t current_thread_id();

// The kernel keeps 15 bytes of a thread's name.
constexpr size_t kThreadNameMax = 15;
// Names the calling thread; a longer name is cut to kThreadNameMax bytes.
// Returns 0 or a Windows code.
int set_current_thread_name(const std::string& name);
// The calling thread's name (the program's name until one is set).
std::string current_thread_name();

}  // namespace plat
