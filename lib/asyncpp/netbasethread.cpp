/*
 * Runs a network thread's loop and moves bytes between sockets and connection buffers. On the way
 * in, do_recv fills the receive buffer, and cut_packages frames it and gives whole packages to
 * process_net_msg; on the way out, send queues data that do_send writes later. Byte budgets per
 * second, the thread-wide buffered_bytes and one timer per connection hold this back. NetConnect
 * owns its socket, receive memory and queued buffers and passes them on by move. Handlers may
 * close the connection they are given, so the state is tested again after they return.
 */
#include "lib/asyncpp/netbasethread.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lib/asyncpp/asyncframe.h"
#include "lib/asyncpp/netmsgtypes.h"
#include "lib/asyncpp/threadgroup.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/platform/plat_socket.h"
#include "lib/platform/plat_time.h"

namespace asyncpp {

namespace {

bool transient(int err) { return err == plat::kWouldBlock || err == plat::kInterrupted || err == 11; }

// A random 1 to 512 bytes: the share given when another thread lowered a
// budget below what this second already used.
uint32_t small_share() { return static_cast<uint32_t>(rand() % 512) + 1; }

}  // namespace

// A kind other than these two leaves the memory to its owner. The pointer is cleared in either
// case, so a second call does nothing.
void release_send_buf(SendBuf& buf) {
  if (buf.data != nullptr) {
    if (buf.kind == MSG_OWN_FREE) free(buf.data);
    else if (buf.kind == MSG_OWN_DELETE_ARRAY) delete[] buf.data;
  }
  buf.data = nullptr;
}

// ---- NetConnect -------------------------------------------------------

NetConnect::NetConnect(int s, uint8_t st) : sock(s), state(st) {}

NetConnect::NetConnect(int s, uint16_t group, uint16_t thread)
    : sock(s), target_group(group), target_thread(thread), state(CONN_LISTENING) {}

NetConnect::NetConnect(NetConnect&& src) noexcept { take(src); }

NetConnect& NetConnect::operator=(NetConnect&& src) noexcept {
  if (this != &src) {
    // take overwrites the pointers without freeing them, so what this record holds must go first,
    // while owner still names the thread its buffer is counted on.
    close();
    release_recv();
    take(src);
  }
  return *this;
}

void NetConnect::take(NetConnect& src) {
  // A thread that takes a record in counts its buffer by recv_cap: the
  // record arrives with nothing cut before recv_buf.
  src.compact_recv();
  // The queue on this side is empty here, either new or cleared by close, so the swap leaves the
  // source nothing to release.
  send_queue.swap(src.send_queue);
  tag = src.tag;
  user_word = src.user_word;
  recv_mem_ = src.recv_mem_;
  recv_buf = src.recv_buf;
  recv_len = src.recv_len;
  recv_cap = src.recv_cap;
  head_len = src.head_len;
  body_len = src.body_len;
  head_scanned = src.head_scanned;
  sock = src.sock;
  timer_id = src.timer_id;
  target_group = src.target_group;
  target_thread = src.target_thread;
  state = src.state;
  http_kind = src.http_kind;
  send_limit = src.send_limit;
  serial = src.serial;
  owner = src.owner;
  warned = src.warned;
  inbound = src.inbound;
  starved = src.starved;
  starved_want = src.starved_want;
  max_conns = src.max_conns;
  // The source must let go of everything that now lives here, or its destructor would close the
  // socket and free the buffer under the new record.
  src.recv_mem_ = nullptr;
  src.recv_buf = nullptr;
  src.recv_len = 0;
  src.recv_cap = 0;
  src.sock = -1;
  src.timer_id = -1;
  src.inbound = false;
  src.starved = false;
}

NetConnect::~NetConnect() {
  close();
  release_recv();
}

void NetConnect::close() {
  if (sock != -1) {
    plat::close_socket(sock);
    sock = -1;
  }
  // Only the content is dropped: the memory stays allocated and counted until release_recv. With
  // recv_len at 0, compact_recv just moves the start back to the front and copies nothing.
  recv_len = 0;
  compact_recv();
  head_scanned = 0;
  for (SendBuf& buf : send_queue) release_send_buf(buf);
  send_queue.clear();
}

// Only queues the data. It is taken over when the result is 0; on 11 it still belongs to the
// caller.
int32_t NetConnect::send(void* data, int32_t len, uint8_t kind) {
  if (send_queue.size() >= send_limit) {
    if (owner == nullptr || owner->may_warn(this, CONN_WARN_SEND_FULL)) LOG_WARN("conn %d send list full", sock);
    return 11;
  }
  SendBuf buf;
  buf.data = static_cast<uint8_t*>(data);
  buf.len = len;
  buf.kind = kind;
  send_queue.push_back(buf);
  return 0;
}

std::string NetConnect::get_peer_addr(uint16_t* port) const {
  std::string addr;
  uint16_t p = 0;
  plat::peer_name(sock, &addr, &p);
  if (port) *port = p;
  return addr;
}

bool NetConnect::grow_recv(int32_t cap) {
  if (cap <= recv_cap) return true;
  // Bytes cut from the front become capacity again: with 1000 allocated and 300 cut, recv_cap
  // rises from 700 back to 1000, which may already be enough. It also puts recv_buf at the start
  // of the block, where realloc keeps the content.
  compact_recv();
  if (cap <= recv_cap) return true;
  // The 32 extra bytes are in neither recv_cap nor buffered_bytes. When realloc fails the old
  // block is untouched, so the connection keeps its data.
  void* grown = realloc(recv_mem_, static_cast<size_t>(cap) + 32);
  if (grown == nullptr) return false;
  if (owner != nullptr) owner->buffered_bytes.fetch_add(cap - recv_cap, std::memory_order_relaxed);
  recv_mem_ = static_cast<char*>(grown);
  recv_buf = recv_mem_;
  recv_cap = cap;
  return true;
}

void NetConnect::release_recv() {
  // The count is lowered first, while the sizes still describe the buffer.
  if (owner != nullptr) owner->buffered_bytes.fetch_sub(recv_alloc(), std::memory_order_relaxed);
  free(recv_mem_);
  recv_mem_ = nullptr;
  recv_buf = nullptr;
  recv_cap = 0;
  recv_len = 0;
  head_scanned = 0;
}

// True when room was gained by moving the unread bytes to the front. False means that nothing was
// cut, so a full buffer can only be helped by growing.
bool NetConnect::compact_recv() {
  const int32_t start = recv_start();
  if (start == 0) return false;
  // Old and new place can overlap, hence memmove.
  if (recv_len > 0) memmove(recv_mem_, recv_buf, static_cast<size_t>(recv_len));
  recv_buf = recv_mem_;
  recv_cap += start;
  return true;
}

void NetConnect::forget_frame() {
  head_len = 0;
  body_len = 0;
  head_scanned = 0;
  http_kind = 0;
}

// Drops the first n bytes, at most recv_len, by moving the start instead of copying. With 1000
// bytes held, cutting 300 leaves start 300 and 700 unread, and nothing moves; cutting 300 more
// gives start 600 against 400, and those 400 bytes are moved to the front.
void NetConnect::cut_recv(int32_t n) {
  recv_buf += n;
  recv_len -= n;
  recv_cap -= n;
  // The stored header and body lengths describe the package just cut and would misframe the next
  // one.
  forget_frame();
  // Each byte moved here stands for one dropped since the last move.
  if (recv_start() >= recv_len) compact_recv();
}

// ---- NetBaseThread ----------------------------------------------------

NetBaseThread::NetBaseThread() {
  if (plat::wake_fd_create(&wake_fd_) != 0) {
    LOG_ERROR("wake fd create fail:%s", plat::last_socket_error_text());
  }
}

NetBaseThread::~NetBaseThread() {
  if (wake_fd_ >= 0) plat::close_socket(wake_fd_);
}

void NetBaseThread::wake() {
  BaseThread::wake();
  // Sequentially consistent with the ring's indices: either this sees the
  // sleeper or the sleeper sees the message (see WakeSignal).
  if (sleeping_.load(std::memory_order_seq_cst) && wake_fd_ >= 0) plat::wake_fd_signal(wake_fd_);
}

void NetBaseThread::idle() {
  // The summary of held-back warnings and the end of a spent budget count as deadlines too,
  // because no message announces either.
  uint64_t due = std::min(next_due_us(), std::min(warn_limiter.flush_due_us(), throttle_end_us()));
  uint64_t wait_us = idle_wait_us(due);
  if (wait_us == 0) return;
  int timeout_ms = -1;
  if (wait_us != kNoDeadline) {
    // A longer wait is simply cut short: the loop makes an empty pass and sleeps again.
    if (wait_us > kLongestTimedWaitUs) wait_us = kLongestTimedWaitUs;
    // Rounded up: 1 us becomes 1 ms and 1500 us becomes 2 ms. Rounding down could give 0 and keep
    // the thread spinning until the deadline.
    timeout_ms = static_cast<int>((wait_us + 999) / 1000);
  }
  // The flag is raised before the look for work: a message pushed earlier is found by has_work,
  // and a later sender sees the flag and signals the descriptor.
  sleeping_.store(true, std::memory_order_seq_cst);
  if (!has_work()) wait_events(timeout_ms);
  sleeping_.store(false, std::memory_order_relaxed);
  // A signal left in the descriptor would end the next wait at once.
  if (wake_fd_ >= 0) plat::wake_fd_drain(wake_fd_);
}

void NetBaseThread::run() {
  while (!stopping()) {
    uint32_t handled = poll_once();
    handled += static_cast<uint32_t>(poll());
    warn_limiter.flush();
    // The thread sleeps only when messages, timers and sockets all had nothing in this pass.
    if (handled == 0) idle();
  }
}

void NetBaseThread::rearm_timer(NetConnect* conn) {
  if (conn->timer_id >= 0) change_timer(static_cast<uint32_t>(conn->timer_id), idle_timeout);
}

void NetBaseThread::on_timer(uint32_t timerid, int32_t type, uint64_t data, uint32_t) {
  if (type == kConnTimerType) {
    NetConnect* conn = find_conn(static_cast<int32_t>(data));
    // A timer that was replaced, or whose socket number now belongs to another connection, does
    // not match timer_id and is ignored.
    if (conn == nullptr || conn->timer_id != static_cast<int32_t>(timerid)) return;
    // The one-shot timer is spent; without this, close_conn would try to delete it.
    conn->timer_id = -1;
    if (conn->state == CONN_CLOSED) return;
    if (conn->state == CONN_CLOSING) {
      // The peer took nothing of the rest for a whole idle time-out.
      close_conn(conn);
      return;
    }
    // A 0 from on_error lets the connection go. Otherwise it stays open, and no new timer is armed
    // here.
    if (on_error(conn, 138) == 0) {
      close_graceful(conn);
      // Queued data may still leave, and this timer limits how long a silent peer can hold the
      // closing connection.
      if (conn->state == CONN_CLOSING) {
        conn->timer_id = static_cast<int32_t>(add_timer(idle_timeout, kConnTimerType, data, 0));
      }
    }
    return;
  }
  if (type == kAcceptResumeTimerType) {
    NetConnect* listener = find_conn(static_cast<int32_t>(data));
    if (listener == nullptr || listener->timer_id != static_cast<int32_t>(timerid)) return;
    listener->timer_id = -1;
    // The listener may have changed state during the pause, so accepting resumes only if it is
    // still listening.
    if (listener->state == CONN_LISTENING) watch_read(listener);
    return;
  }
  if (type == kConnTimerNone) return;
  LOG_WARN("recv error timer type:%d, timerid:%u, ctx:%llu", type, timerid, static_cast<unsigned long long>(data));
}

int parse_ipv4(const char* text, uint8_t out[4]) {
  if (text == nullptr || *text < '0' || *text > '9') return 0;
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (*p < '0' || *p > '9') return 0;
    uint32_t n = 0;
    while (*p >= '0' && *p <= '9') {
      n = n * 10 + static_cast<uint32_t>(*p - '0');
      // Tested after each digit, so n is at most 2559 before the refusal and long runs of digits
      // cannot overflow it.
      if (n > 255) return 0;
      ++p;
    }
    out[i] = static_cast<uint8_t>(n);
    if (i < 3) {
      if (*p == '\0') return 0;
      if (*p != '.' && (p[1] < '0' || p[1] > '9')) return 0;
      ++p;
    }
  }
  return 1;
}

int NetBaseThread::create_listen_socket(const char* host, uint16_t port, uint16_t target_group,
                                        uint16_t target_thread, bool nonblocking, int* out, int32_t max_conns) {
  *out = -1;
  uint8_t addr[4];
  // Names are not resolved here: anything parse_ipv4 refuses ends with 22 before a socket exists.
  if (!parse_ipv4(host, addr)) return 22;
  int sock = -1;
  int rc = plat::socket_tcp(nonblocking, &sock);
  if (rc != 0) return rc;
  plat::set_reuse_addr(sock);
  rc = plat::bind_ipv4(sock, addr, port);
  if (rc == 0) rc = plat::listen_socket(sock, 100);
  if (rc != 0) {
    LOG_WARN("sockfd:%d error:%d[%s]", sock, rc, plat::last_socket_error_text());
    plat::close_socket(sock);
    return rc;
  }
  NetConnect record(sock, target_group, target_thread);
  record.max_conns = max_conns;
  add_conn(record);
  if (record.sock != -1) return 16;  // refused by add_conn; record closes it
  *out = sock;
  return 0;
}

int NetBaseThread::create_connect_socket(const char* host, uint16_t port, bool nonblocking, int32_t tag,
                                         int* out) {
  *out = -1;
  uint8_t addr[4];
  if (!parse_ipv4(host, addr)) return 22;
  uint8_t source[4];
  // Checked before the socket is created, so a bad source address leaves nothing to close.
  if (!connect_source.empty() && !parse_ipv4(connect_source.c_str(), source)) return 22;
  int sock = -1;
  int rc = plat::socket_tcp(nonblocking, &sock);
  if (rc != 0) return rc;
  if (!connect_source.empty()) {
    rc = plat::bind_connect_source(sock, source);
    if (rc != 0) {
      LOG_WARN("sockfd:%d source %s error:%d[%s]", sock, connect_source.c_str(), rc, plat::last_socket_error_text());
      plat::close_socket(sock);
      return rc;
    }
  }
  do {
    rc = plat::connect_ipv4(sock, addr, port);
  } while (rc == plat::kInterrupted);
  uint8_t state = CONN_ESTABLISHED;
  if (rc == plat::kWouldBlock) {
    state = CONN_CONNECTING;
  } else if (rc != 0) {
    LOG_WARN("sockfd:%d error:%d[%s]", sock, rc, plat::last_socket_error_text());
    plat::close_socket(sock);
    return rc;
  }
  // A connect that completes at once is checked here, one still in progress in finish_connect;
  // either way before queued data is written.
  if (state == CONN_ESTABLISHED) {
    rc = local_peer_guard.check(sock);
    if (rc != 0) {
      plat::close_socket(sock);
      return rc;
    }
  }
  NetConnect record(sock, state);
  record.tag = tag;
  add_conn(record);
  if (record.sock != -1) return 16;
  *out = sock;
  return 0;
}

// Carries the framing state into http_frame and back, so the next call continues from
// head_scanned. cut_packages reads the result: 0 or less ends the connection, more than recv_len
// is the size to wait for, and anything else is the length of a whole package.
int32_t NetBaseThread::frame(NetConnect* conn) {
  HttpFrameState st;
  st.buf = conn->recv_buf;
  st.recv_len = conn->recv_len;
  st.head_len = conn->head_len;
  st.body_len = conn->body_len;
  st.head_scanned = conn->head_scanned;
  st.http_kind = conn->http_kind;
  st.body_cap = http_body_cap;
  int32_t c = http_frame(st);
  conn->recv_len = st.recv_len;
  conn->head_len = st.head_len;
  conn->body_len = st.body_len;
  conn->head_scanned = st.head_scanned;
  conn->http_kind = st.http_kind;
  return c;
}

// Returning 0 hands the socket to the target thread and 1 closes it; with another value do_accept
// leaves the socket to the override.
int32_t NetBaseThread::on_accept(int) { return 0; }
void NetBaseThread::on_close(NetConnect*) {}
void NetBaseThread::on_connect(NetConnect*) {}
// Returning 0 agrees to the close and another value keeps the connection, except where
// local_peer_guard refused the peer.
int32_t NetBaseThread::on_error(NetConnect*, int32_t) { return 0; }

// Keeps only write interest, so queued data can still leave while nothing more is read. From now
// on send refuses new data with 16; the record itself is not closed here.
void NetBaseThread::close_graceful(NetConnect* conn) {
  if (conn->state == CONN_CLOSING || conn->state == CONN_CLOSED) return;
  watch_write(conn);
  conn->state = CONN_CLOSING;
}

void NetBaseThread::close_now(NetConnect* conn) { close_conn(conn); }

void NetBaseThread::close_reset(NetConnect* conn) {
  // Must be set while the socket is open, because it changes what the later close does: unsent
  // data is dropped and the peer gets a reset.
  if (conn->sock != -1) plat::set_linger_reset(conn->sock);
  close_conn(conn);
}

int32_t NetBaseThread::send(NetConnect& conn, void* data, int32_t len, uint8_t kind) {
  if (conn.state != CONN_ESTABLISHED && conn.state != CONN_CONNECTING) {
    if (may_warn(&conn, CONN_WARN_STATE)) LOG_WARN("conn %d error state:%d", conn.sock, conn.state);
    return 16;
  }
  // Write interest is needed only while something is queued: it is switched on with the first
  // buffer, and do_send switches it off after the last.
  if (conn.send_queue.empty()) rewatch(&conn, true);
  return conn.send(data, len, kind);
}

int32_t NetBaseThread::send(int32_t id, void* data, int32_t len, uint8_t kind) {
  NetConnect* conn = find_conn(id);
  if (conn == nullptr) {
    LOG_WARN("conn %d not found", id);
    return 22;
  }
  return send(*conn, data, len, kind);
}

// After a failed blocking-style send or receive: true when the call should
// be tried again (a transient error with retries left, after yielding);
// otherwise a real error is logged and reported to the connection.
bool NetBaseThread::retry_after(NetConnect* conn, int rc, int32_t* retries) {
  if (transient(rc)) {
    if (*retries <= 0) return false;
    --*retries;
    plat::sleep_ms(0);
    return true;
  }
  if (may_warn(conn, CONN_WARN_IO)) LOG_WARN("sockfd:%d error:%d[%s]", conn->sock, rc, plat::last_socket_error_text());
  on_error_event(conn, rc);
  return false;
}

// Writes straight to the socket, past the send queue and the byte budget, so buffers already
// queued go out after this data. The result is less than len when an error occurs or the retries
// run out; retries counts for the whole call and progress does not renew it.
int32_t NetBaseThread::send_immediate(NetConnect* conn, const void* data, int32_t len, int32_t retries) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  int32_t total = 0;
  while (total < len) {
    size_t n = 0;
    int rc = plat::send_bytes(conn->sock, p + total, static_cast<size_t>(len - total), &n);
    if (rc == 0) {
      total += static_cast<int32_t>(n);
      continue;
    }
    if (retry_after(conn, rc, &retries)) continue;
    break;
  }
  if (total > 0) rearm_timer(conn);
  return total;
}

int32_t NetBaseThread::wait_msg(NetConnect* conn, int32_t retries) {
  int32_t total = 0;
  for (;;) {
    // A full buffer first regains its cut bytes and only then grows: from 0 to 512, then to 1536.
    if (conn->recv_len == conn->recv_cap && !conn->compact_recv() &&
        reserve_recv(conn, conn->recv_cap * 2 + 512) != 0) {
      return total;
    }
    size_t n = 0;
    int rc = plat::recv_bytes(conn->sock, conn->recv_buf + conn->recv_len,
                              static_cast<size_t>(conn->recv_cap - conn->recv_len), &n);
    if (rc == 0 && n > 0) {
      total += static_cast<int32_t>(n);
      conn->recv_len += static_cast<int32_t>(n);
      rearm_timer(conn);
      // Stops when the connection is ending or no partial package is left; otherwise it reads on
      // for the rest.
      if (!cut_packages(conn) || conn->recv_len == 0) return total;
      continue;
    }
    // Success with 0 bytes means that the peer has closed its side.
    if (rc == 0) {
      deliver_at_close(conn);
      return total;
    }
    if (retry_after(conn, rc, &retries)) continue;
    return total;
  }
}

uint32_t NetBaseThread::recv_this_second() const {
  // The slot belongs to traffic.second. Once the clock has moved on, nothing is counted for the
  // new second yet, so the answer is 0 even before update_traffic turns the ring.
  return traffic.second == now_sec.load(std::memory_order_relaxed) ? traffic.recv[traffic.slot] : 0;
}

uint32_t NetBaseThread::sent_this_second() const {
  return traffic.second == now_sec.load(std::memory_order_relaxed) ? traffic.sent[traffic.slot] : 0;
}

void NetBaseThread::update_traffic(uint32_t received, uint32_t sent) {
  int64_t now = now_sec.load(std::memory_order_relaxed);
  if (now != traffic.second) {
    int64_t gap = now - traffic.second;
    // A clock set back or more than 16 seconds ahead counts as 16, which clears the whole ring and
    // leaves slot where it was.
    if (gap < 1 || gap > 16) gap = 16;
    // Seconds without traffic must read 0: a gap of 3 from slot 14 clears 15 and 0 here, and slot
    // becomes 1.
    for (int64_t i = 1; i < gap; ++i) {
      uint32_t s = (traffic.slot + static_cast<uint32_t>(i)) % 16;
      traffic.recv[s] = 0;
      traffic.sent[s] = 0;
    }
    traffic.slot = (traffic.slot + static_cast<uint32_t>(gap)) % 16;
    traffic.recv[traffic.slot] = 0;
    traffic.sent[traffic.slot] = 0;
    traffic.second = now;
  }
  traffic.recv[traffic.slot] += received;
  traffic.sent[traffic.slot] += sent;
  traffic.total_recv += received;
  traffic.total_sent += sent;
}

void NetBaseThread::pause_accept(NetConnect* listener, uint64_t pause_us) {
  watch_none(listener);
  // A pause that is already running is replaced, so a listener has one resume timer, and on_timer
  // recognises it by timer_id.
  if (listener->timer_id >= 0) del_timer(static_cast<uint32_t>(listener->timer_id));
  listener->timer_id = static_cast<int32_t>(
      add_timer_at(now_mono_us.load(std::memory_order_relaxed) + pause_us, kAcceptResumeTimerType,
                   static_cast<uint64_t>(listener->sock), 0));
}

// Null when there is no such thread or it is not a network thread; the connection cap is then not
// applied.
NetBaseThread* NetBaseThread::accept_target(const NetConnect* listener) const {
  AsyncFrame* f = frame();
  ThreadGroup* g = f != nullptr ? f->group(listener->target_group) : nullptr;
  if (g == nullptr || listener->target_thread >= g->threads.size()) return nullptr;
  return dynamic_cast<NetBaseThread*>(g->threads[listener->target_thread]);
}

bool NetBaseThread::target_has_room(NetConnect* listener) {
  AsyncFrame* f = frame();
  ThreadGroup* g = f != nullptr ? f->group(listener->target_group) : nullptr;
  if (g == nullptr) return true;
  bool full;
  if (listener->target_thread < g->threads.size()) {
    full = g->threads[listener->target_thread]->inbox.count() >= ThreadInbox::capacity();
  } else {
    // An index past the group's threads addresses the shared group inbox, so that one is measured.
    full = g->inbox.count() >= GroupInbox::capacity();
  }
  // Sockets left in the backlog are taken once the target caught up; taking
  // them now would only close them.
  if (full) pause_accept(listener, kAcceptBusyPauseUs);
  return !full;
}

bool NetBaseThread::hand_over(NetConnect* listener, int sock, NetBaseThread* target) {
  AsyncFrame* f = frame();
  ThreadMsg msg;
  msg.type = NET_ADD_CONN;
  msg.ctx = ctx_from_word(static_cast<uint32_t>(sock));
  msg.ctx_extra = target != nullptr ? 1 : 0;  // 1: counted against the target's cap
  msg.to_group = listener->target_group;
  msg.to_thread = listener->target_thread;
  msg.from_group = group_id();
  msg.from_thread = index;
  // Raised before the message is sent, because the target may take the socket in and even close it
  // before the send returns. A refused send takes the count back.
  if (target != nullptr) target->inbound_conns.fetch_add(1, std::memory_order_relaxed);
  if (f != nullptr && f->send_thread_msg(msg, target != nullptr)) return true;
  if (target != nullptr) target->inbound_conns.fetch_sub(1, std::memory_order_relaxed);
  if (may_warn(nullptr, 0)) LOG_WARN("queue full, close sockfd:%d", sock);
  plat::close_socket(sock);
  return false;
}

int32_t NetBaseThread::do_accept(NetConnect* listener) {
  int32_t count = 0;
  NetBaseThread* target = accept_target(listener);
  for (;;) {
    if (!target_has_room(listener)) return count;
    int sock = -1;
    int rc = plat::accept_socket(listener->sock, &sock);
    if (rc != 0) {
      if (transient(rc)) return count;
      if (rc == 10053) continue;  // that peer gave up before it was taken; the next one may not
      // Out of descriptors or memory: the pending connections wait in the
      // backlog until some are released. The listener itself stays.
      if (may_warn(nullptr, 0)) {
        LOG_WARN("sockfd:%d accept error:%d[%s]", listener->sock, rc, plat::last_socket_error_text());
      }
      pause_accept(listener, kAcceptPauseUs);
      return count;
    }
    // Counts the sockets taken from the backlog, including those closed right away.
    ++count;
    // inbound_conns includes sockets still waiting in the target's inbox, so a burst of accepts is
    // held to the cap too. The count belongs to the target thread, and listeners with the same
    // target share it.
    if (listener->max_conns != kNoConnCap && target != nullptr &&
        target->inbound_conns.load(std::memory_order_relaxed) >= listener->max_conns) {
      if (may_warn(nullptr, 0)) {
        LOG_WARN("sockfd:%d holds %d connections, close sockfd:%d", listener->sock, listener->max_conns, sock);
      }
      plat::close_socket(sock);
      continue;
    }
    int32_t verdict = on_accept(sock);
    if (verdict == 0) {
      if (!hand_over(listener, sock, target)) return count;
    } else if (verdict == 1) {
      plat::close_socket(sock);
    }
  }
}

int32_t NetBaseThread::finish_connect(NetConnect* conn) {
  // The outcome of a non-blocking connect is read from the socket itself; 0 means connected.
  int err = plat::socket_error(conn->sock);
  if (err != 0) {
    if (on_error(conn, err) == 0) close_conn(conn);
    return 0;
  }
  // Nothing queued while connecting has been written yet; a refused peer
  // is closed whatever its owner would keep.
  err = local_peer_guard.check(conn->sock);
  if (err != 0) {
    on_error(conn, err);
    close_conn(conn);
    return 0;
  }
  conn->state = CONN_ESTABLISHED;
  // The running timer was armed with connect_timeout; this moves it to idle_timeout.
  rearm_timer(conn);
  on_connect(conn);
  return 1;
}

int32_t NetBaseThread::do_send(NetConnect* conn) {
  // traffic does not change during the loop, so the bytes used in this second are s plus sent_now.
  const uint64_t s = sent_this_second();
  if (s >= send_budget.load(std::memory_order_relaxed)) return 0;
  uint64_t sent_now = 0;
  while (!conn->send_queue.empty()) {
    SendBuf& buf = conn->send_queue.front();
    uint64_t n = static_cast<uint64_t>(buf.len - buf.sent);
    uint64_t budget = send_budget.load(std::memory_order_relaxed);
    uint64_t used = s + sent_now;
    // With a budget of 1000, 900 used and 500 bytes left in the buffer, n becomes 100.
    if (used + n > budget) {
      n = budget > used ? budget - used : small_share();
      if (n > static_cast<uint64_t>(buf.len - buf.sent)) n = static_cast<uint64_t>(buf.len - buf.sent);
    }
    size_t done = 0;
    int rc = plat::send_bytes(conn->sock, buf.data + buf.sent, n, &done);
    if (rc != 0) {
      if (!transient(rc)) {
        if (may_warn(conn, CONN_WARN_IO)) {
          LOG_WARN("sockfd:%d error:%d[%s]", conn->sock, rc, plat::last_socket_error_text());
        }
        on_error_event(conn, rc);
      }
      break;
    }
    buf.sent += static_cast<int32_t>(done);
    sent_now += done;
    if (buf.sent >= buf.len) {
      release_send_buf(buf);
      conn->send_queue.pop_front();
    }
    // A short write means that the socket takes no more for now, and the rest waits for the next
    // round.
    if (done < n || s + sent_now >= send_budget.load(std::memory_order_relaxed)) break;
  }
  // on_error_event may have closed the connection; a closed one only waits to be erased, and its
  // interest and timer are left alone.
  if (conn->send_queue.empty() && conn->state != CONN_CLOSED) rewatch(conn, false);
  if (sent_now > 0 && conn->state != CONN_CLOSED) rearm_timer(conn);
  return static_cast<int32_t>(sent_now);
}

// True when the connection may go on reading, which includes an incomplete package; false when it
// is closing or closed.
bool NetBaseThread::cut_packages(NetConnect* conn) {
  int32_t c = frame(conn);
  for (;;) {
    if (c <= 0) {
      close_graceful(conn);
      return false;
    }
    // c is the full size of the unfinished package, so room for all of it is asked for at once.
    // Reaching the memory limit (11) only pauses reading, while a failed allocation closes the
    // connection.
    if (c > conn->recv_len) {
      int rc = reserve_recv(conn, c);
      if (rc == 11) {
        starve(conn, c);
      } else if (rc != 0) {
        LOG_ERROR("sockfd:%d recv buffer of %d bytes fail", conn->sock, c);
        close_conn(conn);
        return false;
      }
      return true;
    }
    process_net_msg(conn);
    if (conn->state == CONN_CLOSING || conn->state == CONN_CLOSED) return false;
    // Cut only after the handler has returned, since it reads the package in place in recv_buf.
    conn->cut_recv(c);
    if (conn->recv_len == 0) {
      // A buffer grown for a body is given back, so an idle connection
      // holds no more than a small one.
      if (conn->recv_alloc() > kRecvSmallCap) conn->release_recv();
      return true;
    }
    c = frame(conn);
  }
}

void NetBaseThread::deliver_at_close(NetConnect* conn) {
  // Whole packages still buffered are delivered first. When cut_packages returns false the
  // connection is already ending and the remainder is not looked at.
  if (conn->recv_len > 0 && cut_packages(conn) && conn->recv_len > 0) {
    int32_t c = frame(conn);
    if (c > conn->recv_len && conn->http_kind == HTTP_KIND_RESPONSE && conn->head_len != 0 &&
        conn->body_len == 0) {
      // A response without a stated length ends where the peer closes.
      conn->body_len = conn->recv_len - conn->head_len;
      // With 200 header bytes among 700 received, body_len is 500 and c becomes 700, so the
      // remainder passes as a whole package below.
      c = conn->recv_len;
    }
    if (c > 0 && c <= conn->recv_len) {
      process_net_msg(conn);
    } else if (c > conn->recv_len && may_warn(conn, CONN_WARN_INCOMPLETE)) {
      // A package is whole only with every byte its header announced: one
      // cut short is never handed over, and the close tells its owner that
      // the requests on the connection got no answer.
      LOG_WARN("sockfd:%d closed in a package, %d of %d bytes received (headerlen:%u, bodylen:%u)", conn->sock,
               conn->recv_len, c, static_cast<unsigned>(conn->head_len), static_cast<unsigned>(conn->body_len));
    }
  }
  close_conn(conn);
}

int32_t NetBaseThread::do_recv(NetConnect* conn) {
  // Unread data stays in the kernel until resume_starved clears the flag.
  if (conn->starved) return 0;
  const uint64_t r = recv_this_second();
  if (r >= recv_budget.load(std::memory_order_relaxed)) return 0;
  uint64_t got_now = 0;
  for (;;) {
    if (conn->starved) break;
    // A full buffer grows unless cutting packages left room before them.
    if (conn->recv_len >= conn->recv_cap && !conn->compact_recv()) {
      int64_t cap = static_cast<int64_t>(conn->recv_cap) * 2 + 512;
      // The size is computed in 64 bits because doubling can pass the int32_t range. The bound
      // leaves space for the 32 extra bytes of grow_recv: 0x7FFFFFDF + 32 is 0x7FFFFFFF.
      int rc = cap > 0x7FFFFFDF ? 12 : reserve_recv(conn, static_cast<int32_t>(cap));
      if (rc == 11) {
        starve(conn, static_cast<int32_t>(cap));
        break;
      }
      if (rc != 0) {
        LOG_ERROR("sockfd:%d recv buffer of %lld bytes fail", conn->sock, static_cast<long long>(cap));
        close_conn(conn);
        break;
      }
    }
    uint64_t room = static_cast<uint64_t>(conn->recv_cap - conn->recv_len);
    uint64_t budget = recv_budget.load(std::memory_order_relaxed);
    uint64_t used = r + got_now;
    if (used + room > budget) {
      // With a budget of 1000 and 900 used, 100 bytes are read at most. small_share ignores the
      // buffer, so its result is cut to the free space again.
      room = budget > used ? budget - used : small_share();
      if (room > static_cast<uint64_t>(conn->recv_cap - conn->recv_len)) {
        room = static_cast<uint64_t>(conn->recv_cap - conn->recv_len);
      }
    }
    size_t n = 0;
    int rc = plat::recv_bytes(conn->sock, conn->recv_buf + conn->recv_len, room, &n);
    if (rc != 0) {
      if (!transient(rc)) {
        if (may_warn(conn, CONN_WARN_IO)) {
          LOG_WARN("sockfd:%d error:%d[%s]", conn->sock, rc, plat::last_socket_error_text());
        }
        on_error_event(conn, rc);
      }
      break;
    }
    if (n == 0) {
      deliver_at_close(conn);
      break;
    }
    got_now += n;
    conn->recv_len += static_cast<int32_t>(n);
    rearm_timer(conn);
    // The connection may be closing or closed after this, so its buffer is not read into again.
    if (!cut_packages(conn)) break;
    // Fewer bytes than asked for means that the socket is drained for now.
    if (r + got_now >= recv_budget.load(std::memory_order_relaxed) || n < room) break;
  }
  return static_cast<int32_t>(got_now);
}

void NetBaseThread::on_error_event(NetConnect* conn, int32_t err) {
  int sock_err = conn->sock != -1 ? plat::socket_error(conn->sock) : 0;
  if (may_warn(conn, CONN_WARN_EVENT)) {
    LOG_WARN("sockfd:%d, sockerr:%d, errno:%d[%s], state:%d", conn->sock, sock_err, err,
             plat::last_socket_error_text(), conn->state);
  }
  if (conn->state == CONN_CLOSED) return;
  // The owner has already given this connection up, so on_error is not asked again.
  if (conn->state == CONN_CLOSING) {
    close_conn(conn);
    return;
  }
  // The error pending on the socket, if there is one, is preferred to the code of the failed call.
  if (on_error(conn, sock_err != 0 ? sock_err : err) == 0) close_conn(conn);
}

// ---- buffers ----------------------------------------------------------

void NetBaseThread::rewatch(NetConnect* conn, bool writing) {
  // A starved connection must not watch for reading: its waiting data would be reported pass after
  // pass while do_recv takes none of it.
  if (conn->starved) {
    if (writing) watch_write(conn);
    else watch_none(conn);
  } else {
    if (writing) watch_read_write(conn);
    else watch_read(conn);
  }
}

// With buffer_cap at 1600 KB, growth to a large buffer is refused beyond 1500 KB in total, while
// small ones may use all 1600.
int64_t NetBaseThread::buffer_limit(int32_t cap) const {
  // Bodies leave the last sixteenth to small buffers, so that many large
  // uploads in flight never keep a short request from being read.
  return cap > kRecvSmallCap ? buffer_cap - buffer_cap / 16 : buffer_cap;
}

int NetBaseThread::reserve_recv(NetConnect* conn, int32_t cap) {
  if (cap <= conn->recv_cap) return 0;
  // Measured against the whole allocation, because compaction may supply the room without new
  // memory. A growth of 0 or less therefore passes even when the thread is at its limit.
  int64_t growth = static_cast<int64_t>(cap) - conn->recv_alloc();
  if (growth > 0 && buffered_bytes.load(std::memory_order_relaxed) + growth > buffer_limit(cap)) return 11;
  return conn->grow_recv(cap) ? 0 : 12;
}

void NetBaseThread::starve(NetConnect* conn, int32_t want) {
  // The flag keeps a socket from being listed twice. The list holds socket numbers, not pointers,
  // because the record may be erased while it waits.
  if (!conn->starved) starved_.push_back(conn->sock);
  conn->starved = true;
  conn->starved_want = want;
  rewatch(conn, !conn->send_queue.empty());
}

void NetBaseThread::resume_starved() {
  size_t keep = 0;
  for (int sock : starved_) {
    NetConnect* conn = find_conn(sock);
    // Entries whose connection is gone, closed or no longer starved drop out of the list here.
    if (conn == nullptr || !conn->starved || conn->state == CONN_CLOSED) continue;
    int64_t growth = static_cast<int64_t>(conn->starved_want) - conn->recv_alloc();
    if (buffered_bytes.load(std::memory_order_relaxed) + growth <= buffer_limit(conn->starved_want)) {
      // Nothing is reserved at this point: the next read asks for the memory again and may starve
      // the connection anew.
      conn->starved = false;
      rewatch(conn, !conn->send_queue.empty());
      continue;
    }
    // Entries still waiting move to the front in their old order: of 5, 7 and 9 with 7 resumed, 5
    // and 9 remain and the list shrinks to two.
    starved_[keep++] = sock;
  }
  starved_.resize(keep);
}

}  // namespace asyncpp
