// asyncpp::MultiplexNetThread<Selector>: the concrete network thread. It
// keeps its connections in a map by socket, serves them through a readiness
// selector (SelSelector) and answers the runtime's connection messages:
// connect to a host (2 -> 3, through the name resolution thread for host
// names), listen on a port (4 -> 5), adopt an accepted socket (6) and the
// resolver's answer (9). Services derive from it, supply process_net_msg
// and pass these messages on from their own process_msg.
//
// add_connector and add_listener_any may be called from any thread; the
// rest runs on the owning thread.
#pragma once
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "lib/asyncpp/asyncframe.h"
#include "lib/asyncpp/netbasethread.h"
#include "lib/asyncpp/netmsgtypes.h"
#include "lib/asyncpp/selselector.h"

namespace asyncpp {

// True for exactly four groups of decimal digits joined by '.'.
bool is_dotted_ipv4(const char* text, size_t len);

template <typename Selector>
class MultiplexNetThread : public NetBaseThread {
 public:
  MultiplexNetThread() = default;
  ~MultiplexNetThread() override;

  void process_msg(ThreadMsg* msg) override;
  NetConnect* find_conn(int32_t id) override;
  int32_t poll() override;
  void add_conn(NetConnect& record) override;
  void close_conn(NetConnect* conn) override;
  void watch_read(NetConnect* conn) override { selector.set_interest(conn->sock, 1); }
  void watch_write(NetConnect* conn) override { selector.set_interest(conn->sock, 2); }
  void watch_read_write(NetConnect* conn) override { selector.set_interest(conn->sock, 3); }
  void watch_none(NetConnect* conn) override { selector.set_interest(conn->sock, 0); }
  void wait_events(int timeout_ms) override;
  uint64_t throttle_end_us() const override;
  virtual void remove_conn(int32_t id);

  std::unordered_map<int, NetConnect> conns;
  std::vector<int> closed;
  Selector selector;

 private:
  void on_connect_host(ThreadMsg* msg);
  void on_dns_answer(ThreadMsg* msg);
  void on_listen_host(ThreadMsg* msg);
  uint32_t wants() const;

  uint32_t next_serial_ = 0;
};

// Asks network thread (to_group, to_thread) to connect to host:port; the
// answer (3) goes to requester (none when null). False when refused.
bool add_connector(const char* host, uint16_t port, uint16_t to_group, uint16_t to_thread,
                   BaseThread* requester, int32_t tag);
// Asks thread to_thread of group 0 to listen on 0.0.0.0:port and hand
// accepted sockets to target_thread of group 0, which holds at most
// max_conns of them at once (kNoConnCap: no cap); the answer (5, its
// context's result 0 or the bind/listen error) goes to requester (none when
// null). False when refused.
constexpr int32_t kLocalPortConnCap = 256;
bool add_listener_any(uint16_t port, uint16_t to_thread, uint16_t target_thread,
                      AsyncFrame* frame = &async_frame, BaseThread* requester = nullptr,
                      int32_t max_conns = kLocalPortConnCap);

extern template class MultiplexNetThread<SelSelector>;

}  // namespace asyncpp
