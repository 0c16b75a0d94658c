// Loopback TCP for the simulated peers: a listener on 127.0.0.1 and a
// connection that sends whole byte strings and receives packages with a
// time limit. Each object owns its socket and closes it on destruction.
// One thread uses an object at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/peers/common/peerframe.h"

namespace peers {

class PeerConn {
 public:
  PeerConn() = default;
  explicit PeerConn(int sock) : sock_(sock) {}
  ~PeerConn() { close(); }
  PeerConn(PeerConn&& o) noexcept;
  PeerConn& operator=(PeerConn&& o) noexcept;
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;

  // Connects to 127.0.0.1:port; 0 or a Winsock code.
  int connect_loopback(uint16_t port, int timeout_ms);
  bool is_open() const { return sock_ >= 0; }
  int fd() const { return sock_; }

  // Sends all bytes; 0 or a Winsock code (10054 reset ...).
  int send_all(const std::string& bytes, int timeout_ms = 10000);

  enum class Read { kFrame, kTimeout, kClosed, kBad };
  // Waits up to timeout_ms for the next package. kClosed: the peer closed or
  // reset; bytes of an incomplete package are left in pending(). kBad: the
  // frame is broken (*why says how).
  Read read_frame(Frame* out, int timeout_ms, std::string* why = nullptr);
  // Reads what is there within timeout_ms into the pending buffer; false
  // when the peer closed.
  bool fill(int timeout_ms);
  const std::string& pending() const { return pending_; }
  // The received bytes not yet taken, for callers that cut them themselves.
  std::string* buffer() { return &pending_; }

  void close();
  // Closes with a reset instead of an orderly end.
  void reset();

 private:
  int sock_ = -1;
  std::string pending_;
};

class PeerListener {
 public:
  PeerListener() = default;
  ~PeerListener();
  PeerListener(const PeerListener&) = delete;
  PeerListener& operator=(const PeerListener&) = delete;

  // Listens on 127.0.0.1:port (0: a free port); 0 or a Winsock code.
  int open(uint16_t port);
  uint16_t port() const { return port_; }
  int fd() const { return sock_; }
  // Waits up to timeout_ms for a connection; 0, 10060 timed out, or a code.
  int accept(PeerConn* conn, int timeout_ms);
  void close();

 private:
  int sock_ = -1;
  uint16_t port_ = 0;
};

}  // namespace peers
