/*
 * A single embedded record holds the thread's connection: adopt_socket or add_conn fills it, poll
 * moves its bytes, and reset_closed empties it. Closing takes two stages. close_conn marks the
 * record and calls on_close, and the end of a poll pass resets it, so callbacks can still read it
 * in between. The record's sock is also the connection's id, and -1 means that the slot is free.
 */
#include "autoupdate/nonblocknetthread.h"

#include <cstring>
#include <string>

#include "lib/asyncpp/asyncframe.h"
#include "lib/asyncpp/dnsthread.h"
#include "lib/asyncpp/netmsgtypes.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_socket.h"

namespace asyncpp {

NonblockNetThread::NonblockNetThread() : conn(-1, CONN_CLOSED) { conn.owner = this; }

// Tears the record down directly instead of through close_conn, so on_close is not called; a
// virtual call from here would no longer reach a derived class anyway.
NonblockNetThread::~NonblockNetThread() {
  if (conn.timer_id >= 0) del_timer(static_cast<uint32_t>(conn.timer_id));
  conn.close();
  conn.release_recv();
}

void NonblockNetThread::warn_unexpected(const ThreadMsg* msg) const {
  LOG_WARN("recv error msg:%u, from %hu:%hu, to %hu:%hu", msg->type, msg->from_group, msg->from_thread,
           msg->to_group, msg->to_thread);
}

void NonblockNetThread::process_msg(ThreadMsg* msg) {
  if (msg->type == NET_ADD_CONN) {
    adopt_socket(msg);
    return;
  }
  warn_unexpected(msg);
}

void NonblockNetThread::adopt_socket(ThreadMsg* msg) {
  // The pointer's bits are the socket number itself, so it is cleared once read and nothing later
  // takes it for an object.
  int sock = static_cast<int>(word_from_ctx(msg->ctx));
  msg->ctx = nullptr;
  int rc = holds_connection() ? plat::err::kCrtInProgress : plat::set_nonblocking(sock);
  if (rc != 0) {
    // Nobody else holds the socket: refusing it means closing it.
    plat::close_socket(sock);
    send_resp_msg_global(NET_ADD_CONN_RESP, rc, *msg, this);
    return;
  }
  conn.release_recv();
  conn = NetConnect(sock, CONN_ESTABLISHED);
  // The assignment replaced the whole record, owner included.
  conn.owner = this;
}

int NonblockNetThread::create_listen_socket(const char*, uint16_t, uint16_t, uint16_t, bool, int* sock, int32_t) {
  *sock = -1;
  return plat::err::kCrtBadArgument;
}

// A plain instance cannot connect by itself; NonblockConnectThread overrides this.
int NonblockNetThread::create_connect_socket(const char*, uint16_t, bool, int32_t, int* sock) {
  *sock = -1;
  return plat::err::kCrtBadArgument;
}

NetConnect* NonblockNetThread::find_conn(int32_t id) {
  // Without the -1 test, looking up id -1 would match the empty slot.
  return conn.sock != -1 && conn.sock == id ? &conn : nullptr;
}

// The timer is armed on the incoming record before the move, so its id travels along; a connecting
// record gets connect_timeout, an established one idle_timeout, a listening one no timer. The
// timer of the record being replaced has to go first, or it would stay armed with its id lost.
void NonblockNetThread::add_conn(NetConnect& record) {
  uint32_t limit = record.state == CONN_CONNECTING ? connect_timeout : idle_timeout;
  if (record.state == CONN_ESTABLISHED || record.state == CONN_CONNECTING) {
    record.timer_id =
        static_cast<int32_t>(add_timer(limit, kConnTimerType, static_cast<uint64_t>(record.sock), 0));
  }
  if (conn.timer_id >= 0) del_timer(static_cast<uint32_t>(conn.timer_id));
  conn.release_recv();
  conn = std::move(record);
  conn.owner = this;
  buffered_bytes.fetch_add(conn.recv_cap, std::memory_order_relaxed);
}

void NonblockNetThread::close_conn(NetConnect* c) {
  if (c->state == CONN_CLOSED) return;
  // Set before on_close runs, so a nested close returns at once and on_close comes once per
  // connection. sock stays set, hence holds_connection remains true until the reset.
  c->state = CONN_CLOSED;
  if (c->timer_id >= 0) {
    del_timer(static_cast<uint32_t>(c->timer_id));
    c->timer_id = -1;
  }
  on_close(c);
}

void NonblockNetThread::reset_closed() {
  conn.close();
  conn.release_recv();
  conn.head_len = 0;
  conn.body_len = 0;
  conn.http_kind = 0;
  conn.starved = false;
}

int32_t NonblockNetThread::poll() {
  if (conn.sock == -1) return 0;
  int32_t received = 0;
  int32_t sent = 0;
  // Either step is skipped while this second's byte budget is used up.
  if (recv_this_second() < recv_budget.load(std::memory_order_relaxed)) {
    if (conn.state == CONN_ESTABLISHED) received = do_recv(&conn);
    else if (conn.state == CONN_LISTENING) received = do_accept(&conn);
  }
  if (sent_this_second() < send_budget.load(std::memory_order_relaxed)) {
    // The state is read afresh, since the receive step may have changed it.
    if (conn.state == CONN_ESTABLISHED && !conn.send_queue.empty()) {
      sent = do_send(&conn);
    } else if (conn.state == CONN_CONNECTING) {
      plat::PollFd p{conn.sock, plat::kPollWrite, 0};
      int ready = 0;
      // The zero timeout only asks whether the connect has been decided; if not, a later pass asks
      // again.
      if (plat::poll_sockets(&p, 1, 0, &ready) == 0 && ready > 0) finish_connect(&conn);
    } else if (conn.state == CONN_CLOSING) {
      if (!conn.send_queue.empty()) sent = do_send(&conn);
      // A closing connection first drains its queue. With the send budget spent, this too waits
      // for a later pass.
      if (conn.send_queue.empty()) close_conn(&conn);
    }
  }
  update_traffic(static_cast<uint32_t>(received), static_cast<uint32_t>(sent));
  if (conn.state == CONN_CLOSED) reset_closed();
  resume_starved();
  return received + sent;
}

void NonblockNetThread::wait_events(int timeout_ms) {
  plat::PollFd fds[2] = {{wake_fd(), plat::kPollRead, 0}, {-1, 0, 0}};
  size_t n = 1;
  if (conn.sock != -1 && conn.state != CONN_CLOSED) {
    int16_t events = 0;
    // A starved connection is not reading, so its unread bytes would end every wait at once and
    // make the loop spin.
    if (conn.state == CONN_ESTABLISHED && !conn.starved) events |= plat::kPollRead;
    // An idle socket is nearly always writable, so write interest is limited to a pending connect
    // or queued data.
    if (conn.state == CONN_CONNECTING || !conn.send_queue.empty()) events |= plat::kPollWrite;
    if (events != 0) {
      fds[1] = {conn.sock, events, 0};
      n = 2;
    }
  }
  int ready = 0;
  plat::poll_sockets(fds, n, timeout_ms, &ready);
}

// ---- NonblockConnectThread ----------------------------------------------

int NonblockConnectThread::create_connect_socket(const char* host, uint16_t port, bool nonblocking, int32_t tag,
                                                 int* sock) {
  *sock = -1;
  if (holds_connection()) return plat::err::kCrtInProgress;
  // The false makes the connect itself blocking; the caller's wish is applied only once it has
  // succeeded.
  int rc = NetBaseThread::create_connect_socket(host, port, false, tag, sock);
  if (rc == 0 && nonblocking) plat::set_nonblocking(*sock);
  return rc;
}

void NonblockConnectThread::process_msg(ThreadMsg* msg) {
  if (msg->type == NET_CONNECT_HOST) {
    connect_host(msg);
    return;
  }
  warn_unexpected(msg);
}

void NonblockConnectThread::connect_host(ThreadMsg* msg) {
  AddConnectorCtx* ctx = nullptr;
  // The kind is checked before the cast, because dynamic_cast may only be applied to a real
  // MsgContext. A request without a fitting context gets no reply, just the log line.
  if (msg->ctx != nullptr && msg->ctx_kind == MSG_OWN_VIRTUAL) {
    ctx = dynamic_cast<AddConnectorCtx*>(static_cast<MsgContext*>(msg->ctx));
  }
  if (ctx == nullptr) {
    LOG_WARN("connect request without context, from %hu:%hu", msg->from_group, msg->from_thread);
    return;
  }
  if (holds_connection()) {
    ctx->result = plat::err::kCrtInProgress;
  } else {
    std::string host;
    if (msg->data != nullptr && msg->data_len > 0) {
      const char* text = reinterpret_cast<const char*>(msg->data);
      // The text may come with or without its NUL: "localhost" sent as 9 or as 10 bytes gives the
      // same 9 characters.
      host.assign(text, strnlen(text, static_cast<size_t>(msg->data_len)));
    }
    char addr[40] = {};
    ctx->result = dns_query(host.c_str(), addr);
    if (ctx->result == 0) {
      memcpy(ctx->addr, addr, sizeof ctx->addr);
      int sock = -1;
      ctx->result = create_connect_socket(addr, ctx->port, true, ctx->tag, &sock);
      ctx->conn_id = sock;
    }
  }
  frame()->send_resp_msg(NET_CONNECT_HOST_RESP, msg->data, msg->data_len, msg->data_kind, msg->ctx_kind, *msg, this,
                         msg->ctx, msg->ctx_extra);
  // The reply has taken over both pointers, so the request must not keep them.
  msg->data = nullptr;
  msg->ctx = nullptr;
}

}  // namespace asyncpp
