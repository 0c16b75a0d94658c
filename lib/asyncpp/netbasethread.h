// asyncpp::NetBaseThread: an asyncpp thread that also owns TCP connections.
// It keeps, per connection, a send queue sent without blocking, a receive
// buffer cut into complete packages by frame() (HTTP by default), idle and
// connect time-outs on the thread's timers, and per-second byte budgets for
// sending and receiving with a traffic meter. The connection map and the
// readiness poll are supplied by MultiplexNetThread; services derive from
// that and handle one complete package at a time in process_net_msg.
//
// Only the owning thread touches its connections; other threads may change
// send_budget and recv_budget at any time.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "lib/asyncpp/basethread.h"
#include "lib/common/httpframe.h"

namespace asyncpp {

// One queued send buffer; kind is a MSG_OWN_* ownership kind.
struct SendBuf {
  uint8_t* data = nullptr;
  int32_t len = 0;
  int32_t sent = 0;
  uint8_t kind = 0;
};

// Releases a buffer's data by its ownership kind.
void release_send_buf(SendBuf& buf);

enum : uint8_t {
  CONN_ESTABLISHED = 0,
  CONN_LISTENING = 1,
  CONN_CONNECTING = 2,
  CONN_CLOSING = 3,
  CONN_CLOSED = 4,
};

constexpr int32_t kConnTimerType = 10000;
constexpr int32_t kConnTimerNone = 10001;
constexpr uint32_t kUnlimitedBudget = 0xC0000000u;
constexpr uint16_t kSendLimit = 64;

// One connection of a network thread. The record owns its socket, its
// receive buffer and its queued buffers; moving a record hands all three
// over and leaves the source empty.
class NetConnect {
 public:
  NetConnect(int sock, uint8_t state);
  // A listening record: accepted sockets go to (target_group, target_thread).
  NetConnect(int sock, uint16_t target_group, uint16_t target_thread);
  NetConnect(NetConnect&& src) noexcept;
  NetConnect& operator=(NetConnect&& src) noexcept;
  NetConnect(const NetConnect&) = delete;
  NetConnect& operator=(const NetConnect&) = delete;
  ~NetConnect();

  // Closes the socket and releases every queued buffer.
  void close();
  // Queues a buffer: 0, or 11 when the queue is full (the caller keeps it).
  int32_t send(void* data, int32_t len, uint8_t kind);
  // Dotted IPv4 text and port of the peer; empty text and 0 on failure.
  std::string get_peer_addr(uint16_t* port) const;
  // Makes the receive buffer hold cap usable bytes; false when out of memory.
  bool grow_recv(int32_t cap);

  std::deque<SendBuf> send_queue;
  int32_t tag = 0;
  int32_t user_word = 0;          // a second owner word, 0 when opened
  char* recv_buf = nullptr;       // malloc'ed, always 32 bytes beyond recv_cap
  int32_t recv_len = 0;
  int32_t recv_cap = 0;
  int32_t head_len = 0;
  int32_t body_len = 0;
  int sock = -1;                  // also the connection's id in its thread
  int32_t timer_id = -1;
  uint16_t target_group = 0xFFFF;
  uint16_t target_thread = 0xFFFF;
  uint8_t state = CONN_ESTABLISHED;
  uint8_t http_kind = 0;
  uint16_t send_limit = kSendLimit;
  uint32_t serial = 0;            // set by add_conn; tells a record from one that replaced it

 private:
  void take(NetConnect& src);
};

// Bytes per second over the last 16 seconds, and totals.
struct TrafficMeter {
  int64_t second = 0;
  uint64_t total_recv = 0;
  uint64_t total_sent = 0;
  uint32_t recv[16] = {};
  uint32_t sent[16] = {};
  uint32_t slot = 0;
};

class NetBaseThread : public BaseThread {
 public:
  NetBaseThread();
  ~NetBaseThread() override;

  using BaseThread::frame;  // the owning AsyncFrame; frame(conn) below cuts packages

  void run() override;
  void on_timer(uint32_t timerid, int32_t type, uint64_t data, uint32_t value) override;
  void wake() override;

  // Opens a listening socket on a dotted IPv4 address; 0 with *sock, or 22
  // for a text that is not dotted IPv4, or the Winsock code.
  virtual int create_listen_socket(const char* host, uint16_t port, uint16_t target_group,
                                   uint16_t target_thread, bool nonblocking, int* sock);
  // Starts a connect to a dotted IPv4 address; 0 with *sock (the connection id).
  virtual int create_connect_socket(const char* host, uint16_t port, bool nonblocking, int32_t tag, int* sock);
  // Length of the first complete package (see http_frame).
  virtual int32_t frame(NetConnect* conn);
  // 0: hand the socket to the listener's target; 1: close it; other: kept.
  virtual int32_t on_accept(int sock);
  virtual void on_close(NetConnect* conn);
  virtual void on_connect(NetConnect* conn);
  // 0 closes the connection.
  virtual int32_t on_error(NetConnect* conn, int32_t error);
  virtual void close_graceful(NetConnect* conn);
  virtual void close_now(NetConnect* conn);
  virtual void close_reset(NetConnect* conn);
  virtual NetConnect* find_conn(int32_t id) = 0;
  int32_t send(NetConnect& conn, void* data, int32_t len, uint8_t kind);
  virtual int32_t send(int32_t id, void* data, int32_t len, uint8_t kind);
  virtual int32_t send_immediate(NetConnect* conn, const void* data, int32_t len, int32_t retries);
  virtual int32_t wait_msg(NetConnect* conn, int32_t retries);
  bool retry_after(NetConnect* conn, int rc, int32_t* retries);
  // Handles the complete package at the start of conn's receive buffer.
  virtual void process_net_msg(NetConnect* conn) = 0;
  virtual int32_t poll() = 0;
  virtual void add_conn(NetConnect& record) = 0;
  virtual void close_conn(NetConnect* conn) = 0;
  virtual void watch_read(NetConnect* conn) = 0;
  virtual void watch_write(NetConnect* conn) = 0;
  virtual void watch_read_write(NetConnect* conn) = 0;
  // Sleeps up to timeout_ms until a socket wants service or wake_fd() fires.
  virtual void wait_events(int timeout_ms) = 0;

  void update_traffic(uint32_t received, uint32_t sent);
  uint32_t recv_this_second() const;
  uint32_t sent_this_second() const;
  // Readiness handlers, called by the poll.
  int32_t do_accept(NetConnect* listener);
  int32_t finish_connect(NetConnect* conn);
  int32_t do_send(NetConnect* conn);
  int32_t do_recv(NetConnect* conn);
  // A failure on conn: err is the failing call's code, 0 when the poll reported it.
  void on_error_event(NetConnect* conn, int32_t err = 0);

  int wake_fd() const { return wake_fd_; }

  TrafficMeter traffic;
  uint32_t connect_timeout = 3600;
  uint32_t idle_timeout = 3600;
  std::atomic<uint32_t> send_budget{kUnlimitedBudget};
  std::atomic<uint32_t> recv_budget{kUnlimitedBudget};
  // Largest HTTP body the default frame accepts.
  uint32_t http_body_cap = kHttpBodyCapDefault;

 private:
  // Hands every complete package to process_net_msg; false when the
  // connection must not be read any more.
  bool cut_packages(NetConnect* conn);
  void deliver_at_close(NetConnect* conn);
  void rearm_timer(NetConnect* conn);
  void idle();

  int wake_fd_ = -1;
  std::atomic<bool> sleeping_{false};
};

// 1 when text begins with a digit and holds four decimal numbers of at most
// 255, each of the first three followed by '.' (or by any character that is
// itself followed by a digit); the numbers go to out. 0 otherwise.
int parse_ipv4(const char* text, uint8_t out[4]);

}  // namespace asyncpp
