// Connections to a port nobody listens on must leave it free for whoever
// listens there next. The kernel walks successive connections to one address
// and port through its source ports, so a client connecting from the
// listener's own address meets the port itself as its source sooner or
// later: that socket reaches itself and holds the port (and, once closed,
// leaves a time-wait on it for a minute). Narrowing the source ports of the
// test's network namespace to the port makes that the first connection
// instead of one in thousands.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>

namespace testsupport {

// The source ports below are the network namespace's own only when the test
// runs in one of its own (as ctest runs it: a namespace with nothing but its
// loopback device); the machine's are never changed.
inline bool in_own_network_namespace() {
  std::ifstream dev("/proc/self/net/dev");
  std::string line;
  int devices = 0;
  bool loopback = false;
  while (std::getline(dev, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    ++devices;
    loopback = loopback || line.substr(0, colon).find("lo") != std::string::npos;
  }
  return devices == 1 && loopback;
}

// Narrows the namespace's source ports to low and low + 1 while it lives,
// and gives the namespace its range back after (later tests of the same
// process run in the same namespace).
class NarrowSourcePorts {
 public:
  explicit NarrowSourcePorts(uint16_t low) {
    std::ifstream in(kRange);
    if (!std::getline(in, saved_) || saved_.empty()) return;
    ok_ = write(std::to_string(low) + " " + std::to_string(low + 1));
  }
  ~NarrowSourcePorts() {
    if (!saved_.empty()) write(saved_);
  }
  NarrowSourcePorts(const NarrowSourcePorts&) = delete;
  NarrowSourcePorts& operator=(const NarrowSourcePorts&) = delete;
  bool ok() const { return ok_; }

 private:
  static bool write(const std::string& range) {
    std::ofstream out(kRange);
    out << range << "\n";
    out.flush();
    return static_cast<bool>(out);
  }
  static constexpr const char* kRange = "/proc/sys/net/ipv4/ip_local_port_range";
  std::string saved_;
  bool ok_ = false;
};

// A socket with address reuse on (as the service's listener has it) bound
// to 127.0.0.1:port: the descriptor, or -1 with *err set to the errno.
inline int bound_loopback_socket(uint16_t port, int* err) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  *err = errno;
  close(fd);
  return -1;
}

// 0 when 127.0.0.1:port can be listened on as the service does it, else the
// errno of the bind or listen.
inline int loopback_listen_result(uint16_t port) {
  int rc = 0;
  const int fd = bound_loopback_socket(port, &rc);
  if (fd < 0) return rc;
  if (listen(fd, 1) != 0) rc = errno;
  close(fd);
  return rc;
}

// True while some socket holds 127.0.0.1:port so that the service could not
// listen there. Only binds (never listens), so nobody's connect can reach it.
inline bool loopback_port_held(uint16_t port) {
  int rc = 0;
  const int fd = bound_loopback_socket(port, &rc);
  if (fd < 0) return true;
  close(fd);
  return false;
}

}  // namespace testsupport
