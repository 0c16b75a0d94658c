// Stop signals and process hygiene. SIGTERM and SIGINT are blocked in every
// thread (block them on the main thread before any other thread starts, so
// every thread inherits the mask) and read by one control thread through a
// signalfd, so no handler code ever runs inside a signal context.
#pragma once
#include <functional>
#include <memory>

namespace plat {

void block_stop_signals();  // SIGTERM and SIGINT, calling thread (and its later children)
void ignore_sigpipe();
void reopen_closed_std_fds();  // 0-2 onto /dev/null when closed at start

// The control thread: calls handler(signal number) on its own thread for each
// SIGTERM or SIGINT that arrives, until it is destroyed.
class StopSignalReader {
 public:
  StopSignalReader();
  ~StopSignalReader();
  StopSignalReader(const StopSignalReader&) = delete;
  StopSignalReader& operator=(const StopSignalReader&) = delete;

  int start(std::function<void(int)> handler);  // 0 or a Windows code
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat
