// asyncpp::NonblockNetThread and asyncpp::NonblockConnectThread: network
// threads that talk over exactly one TCP connection at a time. The one
// connection record is embedded; each pass of the run loop makes one receive
// step and one send step on it with direct non-blocking calls, so there is no
// selector and no connection map. A second connection (connect or adoption)
// is refused with 112 until the closed one has been reset by poll.
//
// NonblockConnectThread adds the making of that connection: the connect call
// waits until the peer accepts or refuses (loopback and LAN peers answer at
// once), then the socket runs non-blocking. The update service's watchdog and
// log uploader derive from it. Only the owning thread uses an instance.
#pragma once
#include <cstdint>

#include "lib/asyncpp/netbasethread.h"
#include "lib/platform/plat_errcodes.h"

namespace asyncpp {

// A second connection is refused with plat::err::kCrtInProgress: the one
// held is still under way.
class NonblockNetThread : public NetBaseThread {
 public:
  NonblockNetThread();
  ~NonblockNetThread() override;

  void process_msg(ThreadMsg* msg) override;
  int create_listen_socket(const char* host, uint16_t port, uint16_t target_group, uint16_t target_thread,
                           bool nonblocking, int* sock, int32_t max_conns = kNoConnCap) override;
  int create_connect_socket(const char* host, uint16_t port, bool nonblocking, int32_t tag, int* sock) override;
  NetConnect* find_conn(int32_t id) override;
  int32_t poll() override;
  void add_conn(NetConnect& record) override;
  void close_conn(NetConnect* conn) override;
  void watch_read(NetConnect*) override {}
  void watch_write(NetConnect*) override {}
  void watch_read_write(NetConnect*) override {}
  void watch_none(NetConnect*) override {}
  // Sleeps until the socket has something for the next pass, a message
  // arrives or timeout_ms pass.
  void wait_events(int timeout_ms) override;

  // True while a connection is held (also one closed but not yet reset).
  bool holds_connection() const { return conn.sock != -1; }

  NetConnect conn;

 protected:
  void warn_unexpected(const ThreadMsg* msg) const;

 private:
  void adopt_socket(ThreadMsg* msg);
  void reset_closed();
};

class NonblockConnectThread : public NonblockNetThread {
 public:
  void process_msg(ThreadMsg* msg) override;
  // Connects to a dotted IPv4 address, waiting for the outcome: 0 with *sock,
  // plat::err::kCrtInProgress while a connection is held,
  // plat::err::kCrtBadArgument for other text, or the
  // connect's code. With nonblocking the socket then runs non-blocking.
  int create_connect_socket(const char* host, uint16_t port, bool nonblocking, int32_t tag, int* sock) override;

 protected:
  NonblockConnectThread() = default;

 private:
  void connect_host(ThreadMsg* msg);
};

}  // namespace asyncpp
