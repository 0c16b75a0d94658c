// Service status as a foreground service under a supervisor: when the
// NOTIFY_SOCKET variable names a datagram socket (as a systemd unit of
// Type=notify provides) the states are sent there ("READY=1", "STOPPING=1").
// Without the variable every call is a successful no-op. Keep-awake requests
// have no counterpart here and do nothing.
#pragma once

namespace plat {

// Sends one state text; returns 0, or a Windows code when the socket named by
// NOTIFY_SOCKET cannot be reached.
int service_notify(const char* state);
inline int service_status_running() { return service_notify("READY=1"); }
inline int service_status_stopping() { return service_notify("STOPPING=1"); }

inline void keep_awake_request() {}
inline void keep_awake_release() {}

}  // namespace plat
