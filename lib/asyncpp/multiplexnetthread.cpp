/*
 * Keeps a thread's sockets in a map and serves them through the selector. Requests arrive in
 * process_msg: a connect to a dotted address is started at once, while one to a host name goes to
 * the resolver thread and is continued in on_dns_answer. add_conn takes a record over, arms its
 * timer and registers the socket. close_conn only marks the record and queues its socket; poll
 * erases it after the selector has returned, so a callback may still use the pointer of a
 * connection it has just closed.
 */
#include "lib/asyncpp/multiplexnetthread.h"

#include <cstring>
#include <string>

#include "lib/asyncpp/threadgroup.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/platform/plat_socket.h"

namespace asyncpp {

namespace {

// Missing data or a length of 0 or less gives an empty string. The text ends at the first zero
// byte, so a sender may count a terminator in data_len or leave it out.
std::string payload_text(const ThreadMsg& msg) {
  if (msg.data == nullptr || msg.data_len <= 0) return std::string();
  const char* text = reinterpret_cast<const char*>(msg.data);
  size_t len = strnlen(text, static_cast<size_t>(msg.data_len));
  return std::string(text, len);
}

// Null when the context is absent, has another ownership kind or is of another class, so the
// handlers need a single test before they use it.
template <typename T>
T* context_as(const ThreadMsg& msg) {
  if (msg.ctx == nullptr || msg.ctx_kind != MSG_OWN_VIRTUAL) return nullptr;
  return dynamic_cast<T*>(static_cast<MsgContext*>(msg.ctx));
}

// The added zero byte is not part of the length the callers send. The copy comes from new[], so it
// must travel as MSG_OWN_DELETE_ARRAY.
uint8_t* copy_text(const char* text, size_t len) {
  uint8_t* copy = new uint8_t[len + 1];
  memcpy(copy, text, len);
  copy[len] = 0;
  return copy;
}

}  // namespace

bool is_dotted_ipv4(const char* text, size_t len) {
  int groups = 0;
  size_t digits = 0;
  for (size_t i = 0; i < len; ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && digits > 0 && groups < 3) {
      ++groups;
      digits = 0;
    } else {
      return false;
    }
  }
  return groups == 3 && digits > 0;
}

template <typename Selector>
MultiplexNetThread<Selector>::~MultiplexNetThread() = default;

template <typename Selector>
NetConnect* MultiplexNetThread<Selector>::find_conn(int32_t id) {
  auto it = conns.find(id);
  return it == conns.end() ? nullptr : &it->second;
}

template <typename Selector>
void MultiplexNetThread<Selector>::remove_conn(int32_t id) {
  NetConnect* conn = find_conn(id);
  if (conn == nullptr) {
    LOG_WARN("conn %d not found", id);
    return;
  }
  close_conn(conn);
}

// On success the record is moved from and its sock becomes -1. Callers test that to learn of a
// refusal, after which the record still owns the socket and closes it when destroyed.
template <typename Selector>
void MultiplexNetThread<Selector>::add_conn(NetConnect& record) {
  const int sock = record.sock;
  auto it = conns.find(sock);
  if (it == conns.end()) {
    it = conns.emplace(sock, std::move(record)).first;
  } else if (it->second.sock != -1) {
    // A record that still holds its socket is kept, even when it is already marked closed and only
    // waits for poll to erase it.
    LOG_ERROR("duplicate sockfd:%d, state:%d, key:%d, new sockfd:%d", it->second.sock, it->second.state,
              it->first, sock);
    return;
  } else {
    if (it->second.timer_id >= 0) del_timer(static_cast<uint32_t>(it->second.timer_id));
    LOG_WARN("overwrite conn, key:%d, new sockfd:%d", it->first, sock);
    it->second = std::move(record);
    // The old record's pending erase must not take the new one with it.
    for (size_t i = 0; i < closed.size();) {
      if (closed[i] == sock) closed.erase(closed.begin() + static_cast<long>(i));
      else ++i;
    }
  }
  NetConnect& conn = it->second;
  conn.serial = ++next_serial_;
  // The buffer a record brings along is added to this thread's count once; with owner set,
  // grow_recv and release_recv keep the count from then on.
  if (conn.owner != this) {
    conn.owner = this;
    buffered_bytes.fetch_add(conn.recv_alloc(), std::memory_order_relaxed);
  }
  plat::set_nonblocking(sock);
  // Timer ids belong to the thread that armed them, so one brought along is dropped. A listener
  // gets none here, which leaves the field free for pause_accept.
  conn.timer_id = -1;
  if (conn.state == CONN_ESTABLISHED) {
    conn.timer_id = static_cast<int32_t>(add_timer(idle_timeout, kConnTimerType, static_cast<uint64_t>(sock), 0));
  } else if (conn.state == CONN_CONNECTING) {
    conn.timer_id =
        static_cast<int32_t>(add_timer(connect_timeout, kConnTimerType, static_cast<uint64_t>(sock), 0));
  }
  int32_t rc = selector.add_fd(sock, conn.state);
  if (rc != 0) LOG_ERROR("sockfd:%d, state:%d, add selector ret:%d", sock, conn.state, rc);
}

// A second call does nothing. The socket stays open until poll erases the record, so on_close
// still sees the connection with its buffers.
template <typename Selector>
void MultiplexNetThread<Selector>::close_conn(NetConnect* conn) {
  if (conn->state == CONN_CLOSED) return;
  conn->state = CONN_CLOSED;
  if (conn->timer_id >= 0) {
    del_timer(static_cast<uint32_t>(conn->timer_id));
    conn->timer_id = -1;
  }
  // The flag is cleared together with the decrement, so a connection leaves its thread's count
  // just once.
  if (conn->inbound) {
    conn->inbound = false;
    inbound_conns.fetch_sub(1, std::memory_order_relaxed);
  }
  selector.removed.push_back(conn->sock);
  closed.push_back(conn->sock);
  on_close(conn);
}

// Bit 1 stands for receiving and bit 2 for sending, each set while this second's budget has
// something left. With the receive budget used up and send budget remaining the result is 2.
template <typename Selector>
uint32_t MultiplexNetThread<Selector>::wants() const {
  uint32_t w = 0;
  if (recv_this_second() < recv_budget.load(std::memory_order_relaxed)) w |= 1;
  if (sent_this_second() < send_budget.load(std::memory_order_relaxed)) w |= 2;
  return w;
}

template <typename Selector>
int32_t MultiplexNetThread<Selector>::poll() {
  uint32_t w = wants();
  int32_t n = 0;
  if (w != 0) {
    n = selector.poll(this, w);
  } else {
    // With no budget left neither direction is polled, but the per-second ring must still move on
    // when the second changes.
    update_traffic(0, 0);
  }
  // Erasing runs the destructor, which closes the socket and lowers buffered_bytes. resume_starved
  // comes after it, so that waiting connections can use the memory just given back.
  for (int sock : closed) {
    size_t erased = conns.erase(sock);
    if (erased != 1) LOG_WARN("remove sockfd:%d error, cnt:%d", sock, static_cast<int>(erased));
  }
  closed.clear();
  resume_starved();
  return n;
}

template <typename Selector>
uint64_t MultiplexNetThread<Selector>::throttle_end_us() const {
  // The directions without budget: wants of 2 gives held of 1. If no connection is interested in
  // them, the end of the second brings no work and sets no deadline.
  uint8_t held = static_cast<uint8_t>(3u & ~wants());
  if (held == 0 || !selector.interested(held)) return kNoDeadline;
  // Budgets count whole seconds of the wall clock.
  uint64_t into_second = now_us.load(std::memory_order_relaxed) % 1000000u;
  // At 300000 us into the wall-clock second the deadline is 700000 us from now, expressed on the
  // monotonic clock that the idle wait uses.
  return now_mono_us.load(std::memory_order_relaxed) + (1000000u - into_second);
}

template <typename Selector>
void MultiplexNetThread<Selector>::wait_events(int timeout_ms) {
  selector.wait(wants(), wake_fd(), timeout_ms);
}

template <typename Selector>
void MultiplexNetThread<Selector>::process_msg(ThreadMsg* msg) {
  switch (msg->type) {
    case NET_CONNECT_HOST: on_connect_host(msg); break;
    case NET_QUERY_DNS_RESP: on_dns_answer(msg); break;
    case NET_LISTEN_HOST: on_listen_host(msg); break;
    case NET_ADD_CONN: {
      NetConnect record(static_cast<int>(word_from_ctx(msg->ctx)), CONN_ESTABLISHED);
      // A 1 means that hand_over has already raised inbound_conns for this socket; the flag makes
      // close_conn lower it again.
      record.inbound = msg->ctx_extra == 1;
      msg->ctx = nullptr;
      add_conn(record);
      // A record add_conn refused still holds its socket and closes it.
      if (record.sock != -1 && record.inbound) inbound_conns.fetch_sub(1, std::memory_order_relaxed);
      break;
    }
    default: break;
  }
}

template <typename Selector>
void MultiplexNetThread<Selector>::on_connect_host(ThreadMsg* msg) {
  AddConnectorCtx* ctx = context_as<AddConnectorCtx>(*msg);
  if (ctx == nullptr) {
    LOG_WARN("connect request without context, from %hu:%hu", msg->from_group, msg->from_thread);
    return;
  }
  std::string host = payload_text(*msg);
  AsyncFrame* f = frame();
  if (is_dotted_ipv4(host.c_str(), host.size())) {
    int sock = -1;
    ctx->result = create_connect_socket(host.c_str(), ctx->port, true, ctx->tag, &sock);
    ctx->conn_id = sock;
    // The answer goes out even while the connect is still in progress: result 0 means that the
    // socket was created and taken in, not that the peer has accepted.
    f->send_resp_msg(NET_CONNECT_HOST_RESP, msg->data, msg->data_len, msg->data_kind, msg->ctx_kind, *msg, this,
                     msg->ctx, msg->ctx_extra);
    msg->data = nullptr;
    msg->ctx = nullptr;
    return;
  }
  // The resolver replies to this thread, so the context must remember who asked; on_dns_answer
  // sends the final answer there.
  ctx->req_group = msg->from_group;
  ctx->req_thread = msg->from_thread;
  ThreadMsg query;
  query.type = NET_QUERY_DNS;
  query.data = msg->data;
  query.data_len = msg->data_len;
  query.data_kind = msg->data_kind;
  query.ctx = msg->ctx;
  query.ctx_kind = msg->ctx_kind;
  query.ctx_extra = msg->ctx_extra;
  query.to_group = f->dns_group_id;
  query.to_thread = f->dns_thread_id;
  query.from_group = group_id();
  query.from_thread = index;
  msg->data = nullptr;
  msg->ctx = nullptr;
  if (f->send_thread_msg(query, true)) return;
  // The resolver is busy: the requester learns it at once.
  ctx->result = 16;
  f->send_resp_msg(NET_CONNECT_HOST_RESP, query.data, query.data_len, query.data_kind, query.ctx_kind, *msg,
                   this, query.ctx, query.ctx_extra);
  query.data = nullptr;
  query.ctx = nullptr;
}

template <typename Selector>
void MultiplexNetThread<Selector>::on_dns_answer(ThreadMsg* msg) {
  AddConnectorCtx* ctx = context_as<AddConnectorCtx>(*msg);
  if (ctx == nullptr) {
    LOG_WARN("dns answer without connect context, from %hu:%hu", msg->from_group, msg->from_thread);
    return;
  }
  // A resolver error goes to the requester unchanged, and no socket is created.
  if (ctx->result == 0) {
    int sock = -1;
    ctx->result = create_connect_socket(ctx->addr, ctx->port, true, ctx->tag, &sock);
    ctx->conn_id = sock;
  }
  frame()->send_msg(NET_CONNECT_HOST_RESP, msg->data, msg->data_len, msg->data_kind, msg->ctx_kind,
                    ctx->req_group, ctx->req_thread, this, true, msg->ctx, msg->ctx_extra);
  msg->data = nullptr;
  msg->ctx = nullptr;
}

template <typename Selector>
void MultiplexNetThread<Selector>::on_listen_host(ThreadMsg* msg) {
  AddListenerCtx* ctx = context_as<AddListenerCtx>(*msg);
  if (ctx == nullptr) {
    LOG_WARN("listen request without context, from %hu:%hu", msg->from_group, msg->from_thread);
    return;
  }
  std::string host = payload_text(*msg);
  int sock = -1;
  ctx->result =
      create_listen_socket(host.c_str(), ctx->port, ctx->target_group, ctx->target_thread, true, &sock, ctx->max_conns);
  ctx->conn_id = sock;
  // The reply carries no host text, so the payload stays with msg and only the context moves on.
  frame()->send_resp_msg(NET_LISTEN_HOST_RESP, nullptr, 0, MSG_OWN_NONE, msg->ctx_kind, *msg, this, msg->ctx,
                         msg->ctx_extra);
  msg->ctx = nullptr;
}

bool add_connector(const char* host, uint16_t port, uint16_t to_group, uint16_t to_thread, BaseThread* requester,
                   int32_t tag) {
  // A null requester, or one without a frame, falls back to the process-wide frame.
  AsyncFrame* f = requester != nullptr && requester->frame() != nullptr ? requester->frame() : &async_frame;
  AddConnectorCtx* ctx = new AddConnectorCtx;
  ctx->tag = tag;
  ctx->port = port;
  size_t len = strlen(host);
  return f->send_msg(NET_CONNECT_HOST, copy_text(host, len), static_cast<int32_t>(len), MSG_OWN_DELETE_ARRAY,
                     MSG_OWN_VIRTUAL, to_group, to_thread, requester, false, static_cast<MsgContext*>(ctx), 0);
}

bool add_listener_any(uint16_t port, uint16_t to_thread, uint16_t target_thread, AsyncFrame* frame,
                      BaseThread* requester, int32_t max_conns) {
  AddListenerCtx* ctx = new AddListenerCtx;
  ctx->max_conns = max_conns;
  ctx->target_group = 0;
  ctx->target_thread = target_thread;
  ctx->port = port;
  return frame->send_msg(NET_LISTEN_HOST, copy_text("0.0.0.0", 7), 7, MSG_OWN_DELETE_ARRAY, MSG_OWN_VIRTUAL, 0,
                         to_thread, requester, false, static_cast<MsgContext*>(ctx), 0);
}

// The member templates are defined in this source file and the header declares the instantiation
// extern, so another selector type needs its own line here.
template class MultiplexNetThread<SelSelector>;

}  // namespace asyncpp
