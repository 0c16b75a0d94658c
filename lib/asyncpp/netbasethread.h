// asyncpp::NetBaseThread: an asyncpp thread that also owns TCP connections.
// It keeps, per connection, a send queue sent without blocking, a receive
// buffer cut into complete packages by frame() (HTTP by default), idle and
// connect time-outs on the thread's timers, and per-second byte budgets for
// sending and receiving with a traffic meter. The connection map and the
// readiness poll are supplied by MultiplexNetThread; services derive from
// that and handle one complete package at a time in process_net_msg.
//
// A network thread protects itself from its peers: a listener never closes
// on an accept error (it pauses 100 ms and resumes), connections beyond a
// listener's cap are accepted and closed at once, the receive buffers of all
// its connections together stay within buffer_cap (a connection that would
// pass it is not read until others drain), and the WARN lines that peers can
// provoke go through a ConnWarnLimiter.
//
// Only the owning thread touches its connections; other threads may change
// send_budget and recv_budget at any time.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "lib/asyncpp/basethread.h"
#include "lib/asyncpp/connwarnlimiter.h"
#include "lib/asyncpp/localpeerguard.h"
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
constexpr int32_t kAcceptResumeTimerType = 10002;
constexpr uint32_t kUnlimitedBudget = 0xC0000000u;
constexpr uint16_t kSendLimit = 64;
// A listener that cannot accept (no descriptors, no memory, its target's
// inbox full) tries again after this long.
constexpr uint64_t kAcceptPauseUs = 100000;
constexpr uint64_t kAcceptBusyPauseUs = 10000;
// Receive buffers of all connections of one thread together.
constexpr int64_t kBufferCapDefault = 64ll * 1024 * 1024;
// A receive buffer up to this size holds any request head; larger ones hold
// bodies, and an emptied one is given back.
constexpr int32_t kRecvSmallCap = 64 * 1024;
// No cap on a listener's connections.
constexpr int32_t kNoConnCap = 0;

class NetBaseThread;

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
  // Makes room for cap bytes from recv_buf on (moving the unread bytes to
  // the start of the block first); false when out of memory.
  bool grow_recv(int32_t cap);
  // Frees the receive buffer (it must be empty of wanted bytes).
  void release_recv();
  // Drops the package of n bytes at recv_buf and forgets its framing. The
  // bytes behind it are not moved for every package (a peer chooses how many
  // tiny ones one read brings): they move to the start of the block only
  // once what was dropped before them is at least as long, so cutting a
  // buffer into packages costs work in proportion to the buffer.
  void cut_recv(int32_t n);
  // Bytes of the block, the part before recv_buf included: what the buffer
  // holds of its thread's buffer_cap.
  int32_t recv_alloc() const { return recv_cap + recv_start(); }
  // Moves the unread bytes to the start of the block; true when that made
  // room (packages had been cut before them).
  bool compact_recv();

  std::deque<SendBuf> send_queue;
  int32_t tag = 0;
  int32_t user_word = 0;          // a second owner word, 0 when opened
  // The unread bytes: recv_len of them at recv_buf, with room for recv_cap
  // from there. recv_buf lies inside a malloc'ed block (behind packages
  // already cut) that always ends 32 bytes beyond recv_cap.
  char* recv_buf = nullptr;
  int32_t recv_len = 0;
  int32_t recv_cap = 0;
  int32_t head_len = 0;
  int32_t body_len = 0;
  int32_t head_scanned = 0;       // searched for the head's end so far (see HttpFrameState)
  int sock = -1;                  // also the connection's id in its thread
  int32_t timer_id = -1;
  uint16_t target_group = 0xFFFF;
  uint16_t target_thread = 0xFFFF;
  uint8_t state = CONN_ESTABLISHED;
  uint8_t http_kind = 0;
  uint16_t send_limit = kSendLimit;
  uint32_t serial = 0;            // set by add_conn; tells a record from one that replaced it
  NetBaseThread* owner = nullptr; // set by add_conn: counts the buffer, limits the WARN lines
  uint8_t warned = 0;             // CONN_WARN_* kinds already logged
  bool inbound = false;           // handed over by a listener: counts against its cap
  bool starved = false;           // not read until the thread's buffers drain
  int32_t starved_want = 0;       // the buffer size it waits for
  int32_t max_conns = kNoConnCap; // listening records: cap of the target's connections

 private:
  void take(NetConnect& src);
  int32_t recv_start() const { return static_cast<int32_t>(recv_buf - recv_mem_); }
  // Clears what the framing found out about the package at recv_buf.
  void forget_frame();

  char* recv_mem_ = nullptr;      // the block recv_buf lies in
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
  bool sleeping() const override { return sleeping_.load(std::memory_order_relaxed); }

  // Opens a listening socket on a dotted IPv4 address; 0 with *sock, or 22
  // for a text that is not dotted IPv4, or the Winsock code.
  // max_conns caps the connections the target holds from listeners at once
  // (kNoConnCap: none); connections beyond it are accepted and closed.
  virtual int create_listen_socket(const char* host, uint16_t port, uint16_t target_group,
                                   uint16_t target_thread, bool nonblocking, int* sock,
                                   int32_t max_conns = kNoConnCap);
  // Starts a connect to a dotted IPv4 address; 0 with *sock (the connection id).
  // A peer on this machine whose listener belongs to another account is
  // closed before anything is sent (LocalPeerGuard): at once with
  // plat::err::kWsaAccess when the connect completed here, else as a
  // connect error through on_error. The connect goes out from
  // connect_source when that is set.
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
  // True when a WARN line of this kind about conn (null: about the thread)
  // may be logged now.
  bool may_warn(NetConnect* conn, uint8_t kind) { return warn_limiter.allow(conn ? &conn->warned : nullptr, kind); }
  // Handles the complete package at the start of conn's receive buffer.
  virtual void process_net_msg(NetConnect* conn) = 0;
  virtual int32_t poll() = 0;
  virtual void add_conn(NetConnect& record) = 0;
  virtual void close_conn(NetConnect* conn) = 0;
  virtual void watch_read(NetConnect* conn) = 0;
  virtual void watch_write(NetConnect* conn) = 0;
  virtual void watch_read_write(NetConnect* conn) = 0;
  // No interest at all (errors are still reported).
  virtual void watch_none(NetConnect* conn) = 0;
  // Reading unless the connection is starved, writing when asked.
  void rewatch(NetConnect* conn, bool writing);
  // Sleeps up to timeout_ms (negative: without limit) until a socket wants
  // service or wake_fd() fires.
  virtual void wait_events(int timeout_ms) = 0;
  // While a spent byte budget keeps the poll from asking about a socket
  // that waits for that direction: when the budget comes back (the next
  // second, on now_mono_us). kNoDeadline otherwise.
  virtual uint64_t throttle_end_us() const { return kNoDeadline; }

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

 protected:
  // Sleeps until a message, a socket event or the next timer (at most
  // idle_sleep_us); for threads with a loop of their own.
  void idle();
  // Hands every complete package to process_net_msg (and makes room for an
  // incomplete one); false when the connection must not be read any more.
  // Also for packages a thread kept back in the buffer and serves later.
  bool cut_packages(NetConnect* conn);

 public:

  // Memory for a receive buffer of cap bytes within buffer_cap: 0, 11 when
  // the thread's buffers are full, 12 when out of memory.
  int reserve_recv(NetConnect* conn, int32_t cap);
  // Gives reading back to starved connections whose buffer now fits.
  void resume_starved();
  // Connections handed to this thread by listeners and still open (also
  // those on their way in its inbox).
  std::atomic<int32_t> inbound_conns{0};
  // Bytes allocated for the receive buffers of this thread's connections.
  std::atomic<int64_t> buffered_bytes{0};
  int64_t buffer_cap = kBufferCapDefault;
  ConnWarnLimiter warn_limiter;
  // Outgoing connections to this machine reach only listeners of root or
  // of this process's account.
  LocalPeerGuard local_peer_guard;

  // Dotted IPv4 address this thread's connects go out from; empty: the
  // system chooses. A client of a port on 127.0.0.1 that may be unheld sets
  // another loopback address: from 127.0.0.1 itself the connect could be
  // given the port it asks for as its own and reach itself, holding the
  // port from its listener.
  std::string connect_source;

  TrafficMeter traffic;
  uint32_t connect_timeout = 3600;
  uint32_t idle_timeout = 3600;
  std::atomic<uint32_t> send_budget{kUnlimitedBudget};
  std::atomic<uint32_t> recv_budget{kUnlimitedBudget};
  // Largest HTTP body the default frame accepts.
  uint32_t http_body_cap = kHttpBodyCapDefault;

 private:
  // The peer closed: the complete packages still buffered are handed over
  // (and an HTTP response without a stated length, which ends here); a
  // package cut short is dropped, never handed over; then the connection
  // closes.
  void deliver_at_close(NetConnect* conn);
  void rearm_timer(NetConnect* conn);
  void starve(NetConnect* conn, int32_t want);
  int64_t buffer_limit(int32_t cap) const;
  void pause_accept(NetConnect* listener, uint64_t pause_us);
  // The thread that takes the listener's sockets when it is a network
  // thread of this frame, else null.
  NetBaseThread* accept_target(const NetConnect* listener) const;
  // False (and the listener paused) when the target cannot take one more.
  bool target_has_room(NetConnect* listener);
  bool hand_over(NetConnect* listener, int sock, NetBaseThread* target);

  std::vector<int> starved_;

  int wake_fd_ = -1;
  std::atomic<bool> sleeping_{false};
};

// 1 when text begins with a digit and holds four decimal numbers of at most
// 255, each of the first three followed by '.' (or by any character that is
// itself followed by a digit); the numbers go to out. 0 otherwise.
int parse_ipv4(const char* text, uint8_t out[4]);

}  // namespace asyncpp
