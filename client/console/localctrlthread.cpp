#include "client/console/localctrlthread.h"

#include <cstring>

#include "client/console/localctrlreply.h"
#include "client/console/localctrlroutes.h"
#include "client/console/localctrldbtask.h"
#include "client/console/localctrlfiletask.h"
#include "client/console/localctrlrealtime.h"
#include "client/console/localctrlsyscmd.h"
#include "client/console/localctrltaskcmd.h"
#include "client/console/localctrltaskrestore.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "lib/common/httpframe.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_memory.h"
#include "lib/platform/plat_peeruser.h"
#include "lib/platform/plat_socket.h"
#include "lib/platform/plat_sysinfo.h"
#include "lib/platform/plat_time.h"

namespace vantorel {

namespace {

// The machine's addresses are read again at most this often, so a Host
// naming an address the machine just got is accepted soon.
constexpr int64_t kLocalAddrsRefreshSec = 10;

template <typename T>
T* context_of(const ThreadMsg& msg) {
  if (msg.ctx == nullptr || msg.ctx_kind != MSG_OWN_VIRTUAL) return nullptr;
  return dynamic_cast<T*>(static_cast<asyncpp::MsgContext*>(msg.ctx));
}

bool cookie_text(const HeaderText& header, const char* name, std::string* value) {
  if (!header.present) return false;
  const char* v = nullptr;
  uint32_t len = 0;
  if (http_find_cookie(header.text.data(), static_cast<uint32_t>(header.text.size()), name,
                       static_cast<uint32_t>(strlen(name)), &v, &len) != 0) {
    return false;
  }
  value->assign(v, len);
  return true;
}

// Memory a burst of queued answers left behind is handed back once the
// queues are nearly empty again.
constexpr size_t kTrimAbove = 8u * 1024 * 1024;
constexpr size_t kTrimBelow = 1024u * 1024;


}  // namespace

LocalCtrlThread::LocalCtrlThread(ListenAnswer on_listen_answer) : on_listen_answer_(std::move(on_listen_answer)) {
  idle_timeout = kLocalCtrlIdleTimeout;
  http_body_cap = kHttpBodyCapDefault;
  gen_random_key(session_key);
  plat::list_ipv4_addresses(local_addrs_);
  local_addrs_at_ = now_sec.load(std::memory_order_relaxed);
  service_uid_ = plat::current_user_id();
  add_timer(0, kAutoLoginTimerType, 0, 0);
}

// Records still parked go with the base thread's pending map.
LocalCtrlThread::~LocalCtrlThread() {
  for (auto& entry : states_) close_file(&entry.second);
  if (v6_hold_ >= 0) plat::close_socket(v6_hold_);
}

void LocalCtrlThread::process_msg(ThreadMsg* msg) {
  switch (msg->type) {
    case asyncpp::NET_LISTEN_HOST: on_listen_request(msg); break;
    case asyncpp::NET_LISTEN_HOST_RESP: on_listen_answer(msg); break;
    case MSG_TYPE_TS_GET_STATUS_RESP: lc_process_get_status_resp(msg); break;
    case MSG_TYPE_TS_SWITCH_DEVICE_BACK_RESP: lc_process_switch_back_resp(msg); break;
    case MSG_TYPE_LMGR_FILETASK_NEW_RESP: lc_process_filetask_new_resp(*this, msg); break;
    case MSG_TYPE_LMGR_FILETASK_EDIT_RESP: lc_process_filetask_edit_resp(*this, msg); break;
    case MSG_TYPE_TS_RUN_BACKUP_RESP: lc_process_backup_resp(*this, msg); break;
    case MSG_TYPE_TS_RUN_RESTORE_RESP: lc_process_restore_resp(*this, msg); break;
    case MSG_TYPE_TS_DELETE_LEGACY_RESP: lc_process_delete_legacy_resp(*this, msg); break;
    case MSG_TYPE_DBP_MOUNT_PATH_RESP: lc_process_db_mount_path_resp(*this, msg); break;
    case MSG_TYPE_DBP_GET_INSTANCES_RESP: lc_process_db_instances_resp(*this, msg); break;
    case MSG_TYPE_DBP_GET_DB_LIST_RESP: lc_process_db_list_resp(*this, msg); break;
    case MSG_TYPE_DBP_CHECK_BINLOG_RESP: lc_process_check_realtime_cond(*this, msg); break;
    case MSG_TYPE_LMGR_DBTASK_NEW_RESP: lc_process_dbtask_new_resp(*this, msg); break;
    case MSG_TYPE_LMGR_USER_REGISTER_RESP: lc_process_userregister_resp(msg); break;
    case MSG_TYPE_LMGR_USER_LOGIN_RESP: lc_process_login_resp(msg); break;
    case MSG_TYPE_LMGR_AUTO_LOGIN_RESP: lc_process_auto_login_resp(msg); break;
    case MSG_TYPE_LMGR_USER_INFO_RESP: lc_process_userinfo_resp(msg); break;
    case MSG_TYPE_LMGR_SETTING_UPDATE_RESP: lc_process_setting_update_resp(msg); break;
    case MSG_TYPE_LMGR_DEVICE_SET_RESP: break;  // the key report is not awaited
    default: MultiplexNetThread::process_msg(msg); break;
  }
}

// Start-up asks for 0.0.0.0; the port is opened to the network only when the
// white list names a peer outside this machine.
void LocalCtrlThread::on_listen_request(ThreadMsg* msg) {
  auto* ctx = context_of<asyncpp::AddListenerCtx>(*msg);
  if (ctx == nullptr) {
    LOG_WARN("listen request without context, from %hu:%hu", msg->from_group, msg->from_thread);
    return;
  }
  const std::string addr = listen_address_for(system_info.white_list);
  int sock = -1;
  if (ctx->max_conns > kTrustedReserve) listen_cap_ = ctx->max_conns;
  ctx->result = listen_retrying(addr, *ctx, &sock);
  ctx->conn_id = sock;
  if (ctx->result == 0) {
    std::string bound;
    uint16_t port = ctx->port;
    if (plat::local_name(sock, &bound, &port) == 0) ctx->port = port;
    listen_port_ = ctx->port;
    LOG_INFO("local control port listening on %s:%hu", addr.c_str(), ctx->port);
    // A port chosen by the system is only known now: [::1] is held after
    // the listen, and a holder there ends the start all the same.
    ctx->result = hold_ipv6_loopback(ctx->port);
    if (ctx->result != 0) {
      uint32_t uid = 0;
      if (plat::listener_uid("::1", ctx->port, &uid) == 0) {
        LOG_ERROR("[::1]:%hu is held by uid %u", ctx->port, uid);
      } else {
        LOG_ERROR("[::1]:%hu is in use, its holder cannot be told", ctx->port);
      }
    }
  }
  frame()->send_resp_msg(asyncpp::NET_LISTEN_HOST_RESP, nullptr, 0, MSG_OWN_NONE, msg->ctx_kind, *msg, this,
                         msg->ctx, msg->ctx_extra);
  msg->ctx = nullptr;
}

// The port is above 1024, so any local account may hold it, for a moment
// (a restart) or on purpose, on the listen address or on [::1] (where a
// client that names "localhost" may look first). Who holds it is logged,
// and the listen is tried again for a while; start-up then fails loudly
// rather than run without its control port or beside a stand-in. The port
// also lies in the range the system takes connections' source ports from: a
// connection from the listen address to the port while nobody listened
// (a poll of the stopped service) may have got the port itself and reached
// itself; its time-wait holds the port, and owns nothing, until it ends.
int32_t LocalCtrlThread::listen_retrying(const std::string& addr, const asyncpp::AddListenerCtx& ctx, int* sock) {
  const uint64_t first_us = plat::monotonic_us();
  for (uint32_t attempt = 1;; ++attempt) {
    int32_t rc = ctx.port != 0 ? hold_ipv6_loopback(ctx.port) : 0;
    if (rc == 0) {
      rc = create_listen_socket(addr.c_str(), ctx.port, ctx.target_group, ctx.target_thread, true, sock,
                                ctx.max_conns);
    }
    if (rc != plat::err::kWsaAddressInUse) return rc;
    const std::string taken = v6_hold_ >= 0 ? addr : std::string("::1");
    const std::string shown = taken.find(':') == std::string::npos ? taken : "[" + taken + "]";
    uint32_t uid = 0;
    const bool owned = plat::listener_uid(taken, ctx.port, &uid) == 0;
    const uint64_t hold_ms = owned ? kListenOwnedHoldMs : kListenClosingHoldMs;
    const uint32_t tries = static_cast<uint32_t>(hold_ms / kListenRetryMs);
    if (owned) {
      LOG_ERROR("%s:%hu is held by uid %u (try %u of %u)", shown.c_str(), ctx.port, uid, attempt, tries);
    } else {
      LOG_ERROR("%s:%hu is in use, its holder cannot be told (try %u of %u)", shown.c_str(), ctx.port, attempt,
                tries);
    }
    // Timed from the first try, not counted in tries: a loaded machine
    // stretches every try, and a port's holder may change between them.
    const uint64_t next_us = plat::monotonic_us() + kListenRetryMs * 1000ull;
    if (next_us - first_us > hold_ms * 1000ull) return rc;
    while (plat::monotonic_us() < next_us) {
      if (frame() != nullptr && frame()->stopping()) return rc;
      plat::sleep_ms(100);
    }
  }
}

// Clients that name "localhost" may try ::1 before 127.0.0.1; another
// account listening on [::1] with our port would get what they send (the
// data key among it). Held without listening, the address refuses them as
// it did before, and they fall back to the control port. 0 when held or
// when this machine has no IPv6 loopback (nobody can listen there either);
// 10048 when another socket has it.
int32_t LocalCtrlThread::hold_ipv6_loopback(uint16_t port) {
  if (v6_hold_ >= 0) return 0;
  int rc = plat::hold_ipv6_loopback_port(port, &v6_hold_);
  if (rc == 0 || rc == plat::err::kWsaAddressInUse) return rc;
  LOG_INFO("[::1]:%hu not held:%d", port, rc);
  return 0;
}

void LocalCtrlThread::on_listen_answer(ThreadMsg* msg) {
  auto* ctx = context_of<asyncpp::AddListenerCtx>(*msg);
  if (ctx == nullptr) {
    LOG_WARN("listen answer without context, from %hu:%hu", msg->from_group, msg->from_thread);
    return;
  }
  if (on_listen_answer_) on_listen_answer_(ctx->result, ctx->port);
}

void LocalCtrlThread::lc_process_get_status_resp(ThreadMsg* msg) {
  if (msg->ctx_kind != MSG_OWN_NONE) {
    LOG_WARN("status answer with a context, from %hu:%hu, dropped", msg->from_group, msg->from_thread);
    return;
  }
  const uint32_t status = word_from_ctx(msg->ctx);
  msg->ctx = nullptr;  // a number, not a context
  answer_parked(msg_extra_word(*msg), [status](JsonWriter* w) { write_status_answer(w, status); });
}

void LocalCtrlThread::lc_process_switch_back_resp(ThreadMsg* msg) {
  answer_parked(msg_extra_word(*msg), [](JsonWriter* w) { write_switch_back_answer(w); });
}

void LocalCtrlThread::on_timer(uint32_t timerid, int32_t type, uint64_t data, uint32_t value) {
  if (type == kParkTimerType) {
    process_lgsrv_resp_timeout(data);
    return;
  }
  if (type == kAutoLoginTimerType) {
    lc_auto_login_srv();
    return;
  }
  if (type == kRefusalTimerType) {
    refusal_timer_armed_ = false;
    flush_refusals();
    return;
  }
  if (type == kSweepTimerType) {
    sweep_armed_ = false;
    sweep_heads();
    arm_sweep();
    return;
  }
  NetBaseThread::on_timer(timerid, type, data, value);
}

void LocalCtrlThread::process_lgsrv_resp_timeout(uint64_t id) {
  LocalCtrlMsgCtx* ctx = find_pending_request(id);
  if (ctx == nullptr) return;
  LOG_ERROR("Operation timeout, seq = %llu", static_cast<unsigned long long>(id));
  ctx->timer_id = -1;  // it has fired
  const char* text = ctx->timeout_msg != nullptr ? ctx->timeout_msg : kLcMsgTimeout;
  answer_parked(id, [text](JsonWriter* w) { write_common_reply(w, kLcTimeout, text); });
}

// Every request parked by this connection goes with it, so no answer can
// reach a later connection on the same descriptor.
void LocalCtrlThread::on_close(asyncpp::NetConnect* conn) {
  auto st = states_.find(conn->sock);
  if (st != states_.end() && (st->second.serial == 0 || st->second.serial == conn->serial)) forget_state(conn->sock);
  std::vector<uint64_t> ids;
  for (const auto& entry : pending) {
    const auto* ctx = static_cast<const LocalCtrlMsgCtx*>(entry.second);
    if (ctx != nullptr && ctx->conn_sock == conn->sock && ctx->conn_serial == conn->serial) ids.push_back(entry.first);
  }
  if (ids.empty()) return;
  for (uint64_t id : ids) remove_pending_request(id);
  // Every local account may park a request (sysinfo/get) and hang up.
  if (may_warn(nullptr, 0)) LOG_WARN("LocalCtrlThread::on_close(%d) is calling.", conn->sock);
}

void LocalCtrlThread::fill_state(int sock, ConnState* cs) {
  uint16_t port = 0;
  plat::peer_name(sock, &cs->peer, &port);
  cs->limit_key = cs->peer;
  // Asked for every peer: an address on no list of the machine's (one a
  // local route serves, one added a moment ago) is still this machine's.
  const plat::PeerOwner owner = plat::peer_owner(sock);
  cs->on_this_machine = owner.on_this_machine;
  if (owner.owner_known) {
    cs->owner_ok = owner.uid == 0 || owner.uid == service_uid_;
    cs->limit_key = "uid " + std::to_string(owner.uid);
  } else if (owner.hung_up_silent) {
    // A check that the port answers: the peer left before anything was asked.
    LOG_DEBUG("peer %s of sockfd:%d hung up without a request, its owner is gone", cs->peer.c_str(), sock);
  } else if (owner.on_this_machine && may_warn(nullptr, 0)) {
    LOG_WARN("owner of the peer %s of sockfd:%d not found:%d, it is not trusted", cs->peer.c_str(), sock,
             owner.owner_rc);
  }
  cs->holder = session_holder(cs->peer, owner.on_this_machine, owner.owner_known, owner.uid);
  AccessFacts facts = access_facts(*cs, false);
  cs->trusted = verification_conn(facts);
  cs->head_since_us = now_mono_us.load(std::memory_order_relaxed);
  arm_sweep();
}

void LocalCtrlThread::forget_state(int sock) {
  auto it = states_.find(sock);
  if (it == states_.end()) return;
  close_file(&it->second);
  auto key = per_key_.find(it->second.limit_key);
  if (key != per_key_.end() && --key->second == 0) per_key_.erase(key);
  states_.erase(it);
}

// Untrusted peers share what the trusted ones leave; one account or address
// cannot take every slot, whatever loopback address it connects from. A
// socket of root or the service's account (the update service's watchdog
// asks from 127.0.0.2) may take the reserved slots too.
int32_t LocalCtrlThread::on_accept(int sock) {
  forget_state(sock);  // a socket that never reached this thread's records
  ConnState cs;
  fill_state(sock, &cs);
  if (!cs.trusted && !cs.owner_ok) {
    const uint32_t held_by_key = per_key_.count(cs.limit_key) != 0 ? per_key_[cs.limit_key] : 0;
    if (held_by_key >= kPeerConnCap || inbound_conns.load(std::memory_order_relaxed) >= listen_cap_ - kTrustedReserve) {
      if (may_warn(nullptr, 0)) LOG_WARN("peer %s holds its share of connections, close sockfd:%d", cs.peer.c_str(), sock);
      return 1;
    }
  }
  ++per_key_[cs.limit_key];
  states_.emplace(sock, std::move(cs));
  return 0;
}

LocalCtrlThread::ConnState& LocalCtrlThread::state_of(const asyncpp::NetConnect& conn) {
  auto it = states_.find(conn.sock);
  if (it != states_.end() && it->second.serial == 0) it->second.serial = conn.serial;
  if (it != states_.end() && it->second.serial == conn.serial) return it->second;
  // A connection no listener of this thread handed over.
  forget_state(conn.sock);
  ConnState cs;
  fill_state(conn.sock, &cs);
  cs.serial = conn.serial;
  ++per_key_[cs.limit_key];
  return states_.emplace(conn.sock, std::move(cs)).first->second;
}

int32_t LocalCtrlThread::frame(asyncpp::NetConnect* conn) {
  ConnState& cs = state_of(*conn);
  if (cs.held) {
    // The requests behind the one in hand wait in the buffer; the socket is
    // read on (so a peer that leaves is seen) only while the buffer is small.
    if (conn->recv_len >= kHeldReadCap) starve_held(conn);
    // "Incomplete", asking for no more room than the buffer has (or a little).
    return conn->recv_cap > conn->recv_len ? conn->recv_cap : conn->recv_len + 4096;
  }
  if (conn->head_len == 0 && conn->recv_len > 0 && cs.head_since_us == 0) {
    cs.head_since_us = now_mono_us.load(std::memory_order_relaxed);
    arm_sweep();
  }
  if (conn->head_len == 0 && static_cast<uint32_t>(conn->recv_len) >= kLocalCtrlHeadCap &&
      http_header_length(conn->recv_buf, kLocalCtrlHeadCap) == 0) {
    return -1;  // a head longer than this port accepts
  }
  const int32_t c = NetBaseThread::frame(conn);
  if (conn->head_len != 0) cs.head_since_us = 0;
  return c;
}

// The sweep looks once a second, and only while a head is awaited: an idle
// console thread sleeps until a connection or a message comes.
void LocalCtrlThread::arm_sweep() {
  if (sweep_armed_) return;
  for (const auto& entry : states_) {
    if (entry.second.head_since_us != 0) {
      add_timer(1, kSweepTimerType, 0, 0);
      sweep_armed_ = true;
      return;
    }
  }
}

// A peer that keeps a head (or its first one) unfinished too long loses the
// connection, however it paces its bytes.
void LocalCtrlThread::sweep_heads() {
  const uint64_t now = now_mono_us.load(std::memory_order_relaxed);
  const uint64_t limit = static_cast<uint64_t>(kHeadDeadlineSec) * 1000000u;
  std::vector<int> late;
  for (const auto& entry : states_) {
    const ConnState& cs = entry.second;
    if (cs.head_since_us != 0 && !cs.held && now > cs.head_since_us && now - cs.head_since_us > limit) {
      late.push_back(entry.first);
    }
  }
  for (int sock : late) {
    asyncpp::NetConnect* conn = find_conn(sock);
    if (conn == nullptr) {
      auto it = states_.find(sock);
      // Accepted but not yet arrived from the inbox: its clock starts again.
      if (it != states_.end() && it->second.serial == 0) it->second.head_since_us = now;
      continue;
    }
    if (conn->state != asyncpp::CONN_ESTABLISHED) continue;
    if (may_warn(nullptr, 0)) LOG_WARN("sockfd:%d sent no whole request head in %u s, closed", sock, kHeadDeadlineSec);
    close_now(conn);
  }
}

bool LocalCtrlThread::read_session(const ConnState& cs) const {
  std::string sid;
  std::string uid;
  if (!cookie_text(req.cookie, "sessionid", &sid) || !cookie_text(req.cookie, "userid", &uid)) return false;
  const uint64_t user = system_info.user_id.load(std::memory_order_relaxed);
  if (uid.empty() || uid.size() > 20 || std::to_string(static_cast<int64_t>(user)) != uid) return false;
  const int64_t now = now_sec.load(std::memory_order_relaxed);
  return signer_.check(sid, cs.holder, user, now, session_max_age(cs.peer));
}

void LocalCtrlThread::refresh_local_addrs() {
  const int64_t now = now_sec.load(std::memory_order_relaxed);
  if (now - local_addrs_at_ >= kLocalAddrsRefreshSec || now < local_addrs_at_) {
    plat::list_ipv4_addresses(local_addrs_);
    local_addrs_at_ = now;
  }
}

AccessFacts LocalCtrlThread::access_facts(const ConnState& cs, bool session) {
  refresh_local_addrs();
  AccessFacts facts;
  facts.peer = cs.peer;
  facts.session = session;
  facts.owner_ok = cs.owner_ok;
  facts.on_this_machine = cs.on_this_machine;
  facts.port = listen_port_;
  facts.white_list = split_white_list(system_info.white_list);
  facts.local_addrs = local_addrs_;
  return facts;
}

void LocalCtrlThread::note_refusal(const ConnState& cs) {
  refusals_.refused(cs.limit_key, req.params.path_hash(), req.params.path(), now_mono_us.load(std::memory_order_relaxed));
  flush_refusals();
}

// The counts are logged when their interval is over, even when the peer
// has gone quiet: a timer looks while anything is counted.
void LocalCtrlThread::flush_refusals() {
  const uint64_t now = now_mono_us.load(std::memory_order_relaxed);
  refusals_.flush(now);
  const uint64_t due = refusals_.flush_due_us();
  if (refusal_timer_armed_ || due == UINT64_MAX) return;
  const uint64_t wait_us = due > now ? due - now : 0;
  add_timer(static_cast<uint32_t>(wait_us / 1000000 + 1), kRefusalTimerType, 0, 0);
  refusal_timer_armed_ = true;
}

std::string LocalCtrlThread::req_cookie_host() const {
  std::string h = req.host.present ? host_of(req.host.text) : std::string();
  return h.empty() ? std::string("localhost") : h;
}

void LocalCtrlThread::process_net_msg(asyncpp::NetConnect* conn) {
  ConnState& cs = state_of(*conn);
  cs.head_since_us = 0;
  if (conn->http_kind == HTTP_KIND_UNKNOWN) {
    close_graceful(conn);
    return;
  }
  if (req.parse(conn->recv_buf, conn->head_len, conn->body_len, conn->http_kind) != 0) {
    send_canned_and_close(*this, *conn, kCanned404);
    return;
  }
  const AccessFacts facts = access_facts(cs, read_session(cs));
  const int32_t route = find_route(req.params.path());
  const Access access = check_access(req, route, facts);
  if (access != Access::kAllow) {
    if (access == Access::kUnauthenticated) note_refusal(cs);
    send_canned_and_close(*this, *conn, kCanned403);
    return;
  }
  // Nothing of a request is kept before it passed the check.
  req_peer = cs.peer;
  req_holder = cs.holder;
  AccessFacts without_session = facts;
  without_session.session = false;
  cs.trusted = verification_conn(without_session);
  req_trusted = cs.trusted;
  req_owner_ok = cs.owner_ok;
  if (route < 0) {
    lc_handle_file_request(conn, cs.holder, verification_conn(facts));
  } else {
    dispatch(conn, route);
  }
  if (conn->state == asyncpp::CONN_ESTABLISHED && must_hold(*conn, cs, cs.trusted ? 0 : untrusted_queued())) {
    hold(conn, &cs);
  }
}

size_t LocalCtrlThread::queued_bytes(const asyncpp::NetConnect& conn) {
  size_t n = 0;
  for (const asyncpp::SendBuf& b : conn.send_queue) n += static_cast<size_t>(b.len - b.sent);
  return n;
}

size_t LocalCtrlThread::untrusted_queued() const {
  size_t n = 0;
  for (const auto& entry : conns) {
    auto st = states_.find(entry.first);
    if (st != states_.end() && !st->second.trusted) n += queued_bytes(entry.second);
  }
  return n;
}

bool LocalCtrlThread::must_hold(const asyncpp::NetConnect& conn, const ConnState& cs, size_t untrusted_total) {
  const size_t queued = queued_bytes(conn);
  if (queued > peak_conn_queued.load(std::memory_order_relaxed)) {
    peak_conn_queued.store(queued, std::memory_order_relaxed);
  }
  if (cs.parked != 0 || cs.file_left != 0) return true;
  if (queued >= kConnQueueCap) return true;
  // An answer takes up to two places in the queue: the requests behind wait
  // while it has fewer, rather than have their answers refused.
  if (conn.send_queue.size() + 2 > conn.send_limit) return true;
  return !cs.trusted && untrusted_total >= kQueueCapTotal;
}

void LocalCtrlThread::hold(asyncpp::NetConnect* conn, ConnState* cs) {
  if (!cs->held) held_.push_back(conn->sock);
  cs->held = true;
  if (conn->recv_len >= kHeldReadCap) starve_held(conn);
}

void LocalCtrlThread::starve_held(asyncpp::NetConnect* conn) {
  conn->starved = true;
  rewatch(conn, !conn->send_queue.empty());
}

// After every pass of the poll: held connections get their next file slices,
// and those whose answer is out are read again, beginning with the requests
// that waited in their buffers.
int32_t LocalCtrlThread::serve_held() {
  if (held_.empty()) return 0;
  int32_t done = 0;
  size_t total = untrusted_queued();
  if (total > queued_high_) queued_high_ = total;
  std::vector<int> socks;
  socks.swap(held_);
  std::vector<int> again;
  for (int sock : socks) {
    asyncpp::NetConnect* conn = find_conn(sock);
    auto st = states_.find(sock);
    if (conn == nullptr || st == states_.end() || st->second.serial != conn->serial ||
        conn->state != asyncpp::CONN_ESTABLISHED) {
      continue;
    }
    ConnState& cs = st->second;
    if (cs.file_left != 0 && queued_bytes(*conn) < kConnQueueCap && (cs.trusted || total < kQueueCapTotal)) {
      const size_t before = queued_bytes(*conn);
      if (!queue_file_slices(conn, &cs)) continue;
      if (!cs.trusted) total += queued_bytes(*conn) - before;
      ++done;
    }
    if (must_hold(*conn, cs, total)) {
      again.push_back(sock);
      continue;
    }
    cs.held = false;
    if (conn->starved) {
      conn->starved = false;
      rewatch(conn, !conn->send_queue.empty());
    }
    ++done;
    // The requests that waited in the buffer, as a read would have handed
    // them over.
    if (conn->recv_len > 0) cut_packages(conn);
  }
  for (int sock : again) held_.push_back(sock);
  if (held_.empty() && queued_high_ > kTrimAbove && untrusted_queued() < kTrimBelow) {
    queued_high_ = 0;
    plat::return_freed_memory();
  }
  return done;
}

int32_t LocalCtrlThread::poll() {
  int32_t n = MultiplexNetThread::poll();
  return n + serve_held();
}

void LocalCtrlThread::dispatch(asyncpp::NetConnect* conn, int32_t route_id) {
  const LocalCtrlRoute& route = local_ctrl_routes()[route_id];
  JsonWriter w(512, 1);
  if (route.make == nullptr) {
    write_common_reply(&w, kLcParamError, kLcMsgParamError);
    reply_now(conn, &w);
    return;
  }
  // A task id the catalogue never hands out is refused on every route,
  // before a command could cut it to 32 bits and name another task.
  int32_t task_id = 0;
  if (req.params.get_task_id("taskId", &task_id) != 0) {
    write_common_reply(&w, kLcParamError, kLcMsgParamError);
    reply_now(conn, &w);
    return;
  }
  std::unique_ptr<LocalCtrlCmd> cmd = route.make();
  int32_t rc = 0;
  if (route.steps == RouteSteps::kParseProcessJson || route.steps == RouteSteps::kParseProcess) {
    rc = cmd->parse_url(req.params);
    if (rc == 0 && req.params.nul_seen()) rc = kLcParamError;
  } else if (route.steps == RouteSteps::kTaskIdProcessJson) {
    cmd->parse_url(req.params);  // reads "taskId" and never refuses
  }
  if (rc != 0) {
    cmd.reset();
    write_common_reply(&w, rc, kLcMsgParamError);
    reply_now(conn, &w);
    return;
  }
  if (route.steps != RouteSteps::kJsonOnly && cmd->process(*this, *conn) == plat::err::kCrtInProgress) return;
  if (route.steps != RouteSteps::kParseProcess) cmd->to_json(&w);
  cmd.reset();
  reply_now(conn, &w);
}

void LocalCtrlThread::reply_now(asyncpp::NetConnect* conn, JsonWriter* w) {
  LocalCtrlMsgCtx ctx(*conn);
  ctx.method = req.method;
  ctx.callback = req.params.get_param_raw(param_hash("callback"));
  send_json_response(*this, w, ctx, {});
}

std::vector<std::string> LocalCtrlThread::session_cookies(const std::string& holder,
                                                          const std::string& cookie_host_text, bool trusted) const {
  const int64_t now = now_sec.load(std::memory_order_relaxed);
  std::string sid;
  uint64_t user = 0;
  std::string email;
  if (trusted && !holder.empty() && !system_info.get_session_token().empty()) {
    user = system_info.user_id.load(std::memory_order_relaxed);
    sid = signer_.issue(holder, user, now);
    email = system_info.get_register_id();
    if (!cookie_value_ok(email)) email.clear();
  }
  std::vector<std::string> out;
  for (std::string c : {make_cookie("sessionid", sid, cookie_host_text, now, true),
                        make_cookie_u64("userid", user, cookie_host_text, now),
                        make_cookie("email", email, cookie_host_text, now)}) {
    if (!c.empty()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace vantorel
