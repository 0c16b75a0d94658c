// Service status as a foreground service under a supervisor: when the
// NOTIFY_SOCKET variable names a datagram socket (as a systemd unit of
// Type=notify provides) the states are sent there ("READY=1", "STOPPING=1").
// Without the variable every call is a successful no-op. Keep-awake requests
// have no counterpart here and do nothing.
#pragma once
#include <string>

namespace plat {

// Sends one state text; returns 0, or a Windows code when the socket named by
// NOTIFY_SOCKET cannot be reached.
int service_notify(const char* state);
inline int service_status_running() { return service_notify("READY=1"); }
inline int service_status_stopping() { return service_notify("STOPPING=1"); }

inline void keep_awake_request() {}
inline void keep_awake_release() {}

// The result when another process holds the instance lock (the Windows code
// of a lock violation).
constexpr int kInstanceLockHeld = 33;

// One service instance per installation directory: an exclusive advisory
// lock (flock) on a lock file there, held while the object lives. The kernel
// drops it when the process ends in any way, so a lock file left by a killed
// instance never blocks the next start; the descriptor is close-on-exec, so
// a program the service starts never keeps it. A lock file removed while
// its instance runs does not let a second one in: the second finds the
// first's lock on the removed file in the kernel's lock table.
class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock() { release(); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Creates the file when missing (0600) and takes the lock without waiting.
  // Returns 0, kInstanceLockHeld (also while a removed earlier file of the
  // name is locked), or the code of opening the file.
  int acquire(const std::string& path);
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace plat
