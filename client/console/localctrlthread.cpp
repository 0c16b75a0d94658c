#include "client/console/localctrlthread.h"

#include <cstring>

#include "client/console/localctrlreply.h"
#include "client/console/localctrlroutes.h"
#include "client/console/localctrldbtask.h"
#include "client/console/localctrlfiletask.h"
#include "client/console/localctrlrealtime.h"
#include "client/console/localctrlsyscmd.h"
#include "client/console/localctrltaskrestore.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "lib/common/httpframe.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/platform/plat_socket.h"
#include "lib/platform/plat_sysinfo.h"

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

std::string cookie_host(const LocalCtrlRequest& req) {
  std::string h = req.host.present ? host_of(req.host.text) : std::string();
  return h.empty() ? std::string("localhost") : h;
}

}  // namespace

LocalCtrlThread::LocalCtrlThread(ListenAnswer on_listen_answer) : on_listen_answer_(std::move(on_listen_answer)) {
  idle_timeout = kLocalCtrlIdleTimeout;
  http_body_cap = kHttpBodyCapDefault;
  gen_random_key(session_key);
  plat::list_ipv4_addresses(local_addrs_);
  local_addrs_at_ = now_sec.load(std::memory_order_relaxed);
  add_timer(0, kAutoLoginTimerType, 0, 0);
}

// Records still parked go with the base thread's pending map.
LocalCtrlThread::~LocalCtrlThread() = default;

void LocalCtrlThread::process_msg(ThreadMsg* msg) {
  switch (msg->type) {
    case asyncpp::NET_LISTEN_HOST: on_listen_request(msg); break;
    case asyncpp::NET_LISTEN_HOST_RESP: on_listen_answer(msg); break;
    case MSG_TYPE_TS_GET_STATUS_RESP: lc_process_get_status_resp(msg); break;
    case MSG_TYPE_TS_SWITCH_DEVICE_BACK_RESP: lc_process_switch_back_resp(msg); break;
    case MSG_TYPE_LMGR_FILETASK_NEW_RESP: lc_process_filetask_new_resp(*this, msg); break;
    case MSG_TYPE_LMGR_FILETASK_EDIT_RESP: lc_process_filetask_edit_resp(*this, msg); break;
    case MSG_TYPE_TS_RUN_RESTORE_RESP: lc_process_restore_resp(*this, msg); break;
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
  ctx->result = create_listen_socket(addr.c_str(), ctx->port, ctx->target_group, ctx->target_thread, true, &sock,
                                     ctx->max_conns);
  ctx->conn_id = sock;
  if (ctx->result == 0) {
    std::string bound;
    uint16_t port = ctx->port;
    if (plat::local_name(sock, &bound, &port) == 0) ctx->port = port;
    LOG_INFO("local control port listening on %s:%hu", addr.c_str(), ctx->port);
  }
  frame()->send_resp_msg(asyncpp::NET_LISTEN_HOST_RESP, nullptr, 0, MSG_OWN_NONE, msg->ctx_kind, *msg, this,
                         msg->ctx, msg->ctx_extra);
  msg->ctx = nullptr;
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
  NetBaseThread::on_timer(timerid, type, data, value);
}

void LocalCtrlThread::process_lgsrv_resp_timeout(uint64_t id) {
  LocalCtrlMsgCtx* ctx = find_pending_request(id);
  if (ctx == nullptr) return;
  LOG_ERROR("Operation timeout, seq = %llu", static_cast<unsigned long long>(id));
  ctx->timer_id = -1;  // it has fired
  answer_parked(id, [](JsonWriter* w) { write_common_reply(w, kLcTimeout, kLcMsgTimeout); });
}

// Every request parked by this connection goes with it, so no answer can
// reach a later connection on the same descriptor.
void LocalCtrlThread::on_close(asyncpp::NetConnect* conn) {
  std::vector<uint64_t> ids;
  for (const auto& entry : pending) {
    const auto* ctx = static_cast<const LocalCtrlMsgCtx*>(entry.second);
    if (ctx != nullptr && ctx->conn_sock == conn->sock && ctx->conn_serial == conn->serial) ids.push_back(entry.first);
  }
  if (ids.empty()) return;
  for (uint64_t id : ids) remove_pending_request(id);
  LOG_WARN("LocalCtrlThread::on_close(%d) is calling.", conn->sock);
}

int32_t LocalCtrlThread::frame(asyncpp::NetConnect* conn) {
  if (conn->head_len == 0 && static_cast<uint32_t>(conn->recv_len) >= kLocalCtrlHeadCap &&
      http_header_length(conn->recv_buf, kLocalCtrlHeadCap) == 0) {
    return -1;  // a head longer than this port accepts
  }
  return NetBaseThread::frame(conn);
}

bool LocalCtrlThread::read_session(const asyncpp::NetConnect&, const std::string& peer) const {
  std::string sid;
  std::string uid;
  if (!cookie_text(req.cookie, "sessionid", &sid) || !cookie_text(req.cookie, "userid", &uid)) return false;
  const uint64_t user = system_info.user_id.load(std::memory_order_relaxed);
  if (uid.empty() || uid.size() > 20 || std::to_string(static_cast<int64_t>(user)) != uid) return false;
  const int64_t now = now_sec.load(std::memory_order_relaxed);
  return signer_.check(sid, peer, user, now, cookie_max_age(cookie_host(req)));
}

AccessFacts LocalCtrlThread::access_facts(const std::string& peer, bool session) {
  const int64_t now = now_sec.load(std::memory_order_relaxed);
  if (now - local_addrs_at_ >= kLocalAddrsRefreshSec || now < local_addrs_at_) {
    plat::list_ipv4_addresses(local_addrs_);
    local_addrs_at_ = now;
  }
  AccessFacts facts;
  facts.peer = peer;
  facts.session = session;
  facts.white_list = split_white_list(system_info.white_list);
  facts.local_addrs = local_addrs_;
  return facts;
}

void LocalCtrlThread::process_net_msg(asyncpp::NetConnect* conn) {
  if (conn->http_kind == HTTP_KIND_UNKNOWN) {
    close_graceful(conn);
    return;
  }
  if (req.parse(conn->recv_buf, conn->head_len, conn->body_len, conn->http_kind) != 0) {
    send_canned_and_close(*this, *conn, kCanned404);
    return;
  }
  if (req.is_post() && req.host.present) host = host_of(req.host.text);
  uint16_t port = 0;
  const std::string peer = conn->get_peer_addr(&port);
  const AccessFacts facts = access_facts(peer, read_session(*conn, peer));
  req_peer = peer;
  AccessFacts without_session = facts;
  without_session.session = false;
  req_trusted = verification_conn(without_session);
  const int32_t route = find_route(req.params.path());
  if (check_access(req, route, facts) != Access::kAllow) {
    send_canned_and_close(*this, *conn, kCanned403);
    return;
  }
  if (route < 0) {
    lc_handle_file_request(conn, peer, verification_conn(facts));
    return;
  }
  dispatch(conn, route);
}

void LocalCtrlThread::dispatch(asyncpp::NetConnect* conn, int32_t route_id) {
  const LocalCtrlRoute& route = local_ctrl_routes()[route_id];
  JsonWriter w(512, 1);
  if (route.make == nullptr) {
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
  if (route.steps != RouteSteps::kJsonOnly && cmd->process(*this, *conn) == kLcParked) return;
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

std::vector<std::string> LocalCtrlThread::session_cookies(const std::string& peer, const std::string& cookie_host_text,
                                                          bool trusted) const {
  const int64_t now = now_sec.load(std::memory_order_relaxed);
  std::string sid;
  uint64_t user = 0;
  std::string email;
  if (trusted && !system_info.get_session_token().empty()) {
    user = system_info.user_id.load(std::memory_order_relaxed);
    sid = signer_.issue(peer, user, now);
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
