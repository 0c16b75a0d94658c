// Control signals and process hygiene. SIGTERM and SIGINT (stop) and SIGHUP,
// SIGUSR1 and SIGUSR2 (which would otherwise end the process) are blocked in
// every thread (block them on the main thread before any other thread starts,
// so every thread inherits the mask) and read by one control thread through a
// signalfd, so no handler code ever runs inside a signal context.
#pragma once
#include <functional>
#include <memory>

namespace plat {

// SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2: calling thread (and its later children).
void block_control_signals();
void ignore_sigpipe();
void reopen_closed_std_fds();  // 0-2 onto /dev/null when closed at start

// The signal's name ("SIGHUP"), or "signal" for one not named here.
const char* signal_name(int signo);

// The control thread: calls handler(signal number) on its own thread for each
// control signal that arrives, until it is destroyed.
class ControlSignalReader {
 public:
  ControlSignalReader();
  ~ControlSignalReader();
  ControlSignalReader(const ControlSignalReader&) = delete;
  ControlSignalReader& operator=(const ControlSignalReader&) = delete;

  int start(std::function<void(int)> handler);  // 0 or a Windows code
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat
