// Data-node connections of a transmitter thread: the record list that
// follows the node table, connecting with back-off, authorising, closing,
// choosing the connection for a request and routing a received package.
#include <string>
#include <vector>

#include "client/backup/fsentry.h"
#include "client/core/systeminfo.h"
#include "client/transfer/nettransmittergroup.h"
#include "lib/asyncpp/asyncframe.h"
#include "lib/asyncpp/netmsgtypes.h"
#include "lib/common/littleendian.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "protobuf/common.pb.h"
#include "protobuf/datanode.pb.h"

namespace vantorel {

namespace {

int64_t now_s() { return process_clock_mono_sec(); }

// The session token never reaches a log line in clear.
std::string masked(const std::string& token) {
  if (token.empty()) return std::string();
  return token.substr(0, token.size() > 8 ? 2 : 0) + "***";
}

}  // namespace

size_t NetTransmitterGroup2::NTGConn::in_flight() const {
  size_t n = smallfile_ctxs.size() + del_ctxs.size() + subscribe_ctxs.size();
  for (const auto& item : chunk_ctxs) n += item.second.size();
  for (const auto& item : index_ctxs) n += item.second.size();
  return n;
}

void NetTransmitterGroup2::refresh_node_connections() {
  const int64_t now = now_s();
  if (!connecting_map.empty() && now - last_node_refresh < 60) return;
  last_node_refresh = now;
  std::vector<NodeAddr> table = system_info.get_nodeaddrs();
  if (table.empty()) return;
  uint32_t i = 0;
  uint32_t s = 0;
  std::string label = table.front().label;
  for (const NodeAddr& node : table) {
    if (node.label != label) {
      ++i;
      s = 0;
      label = node.label;
    }
    const uint32_t node_no = i << 16 | s;
    ++s;
    if (node.port == 0) {
      LOG_WARN("node %s: port %u out of range, not used", node.label.c_str(), static_cast<unsigned>(node.port));
      continue;
    }
    auto it = connecting_map.find(node_no);
    if (it != connecting_map.end()) {
      NTGConn* old = it->second.get();
      if (old->label == node.label && old->host == node.host && old->port == node.port) continue;
      LOG_INFO("node %u changed from %s:%hu to %s:%hu", node_no, old->host.c_str(), old->port, node.host.c_str(),
               node.port);
      old->aborted = 1;
      if (old->conn != nullptr) close_now(old->conn);  // drops the record and hands its requests back
      it = connecting_map.find(node_no);
      if (it != connecting_map.end()) connecting_map.erase(it);
    }
    auto rec = std::make_unique<NTGConn>();
    rec->node_no = node_no;
    rec->label = node.label;
    rec->host = node.host;
    rec->port = node.port;
    connecting_map.emplace(node_no, std::move(rec));
  }
}

void NetTransmitterGroup2::check_connections() {
  const int64_t now = now_s();
  if (now < last_conn_check + 1) return;
  last_conn_check = now;
  size_t abandoned = 0;
  size_t node0 = 0;
  size_t node0_abandoned = 0;
  for (auto& item : connecting_map) {
    NTGConn* rec = item.second.get();
    const bool first_node = item.first >> 16 == 0;
    node0 += first_node ? 1 : 0;
    if (rec->state == ConnState::kAbandoned) {
      ++abandoned;
      node0_abandoned += first_node ? 1 : 0;
      continue;
    }
    if (rec->state != ConnState::kIdle) continue;
    rec->state = ConnState::kConnecting;
    if (rec->failures == 0) {
      connect(rec);
    } else {
      const uint32_t wait = 1u << rec->failures;
      LOG_INFO("%s:%hu will try to connect in %u seconds", rec->host.c_str(), rec->port, wait);
      add_timer(wait, 1, rec->node_no, 0);
    }
  }
  if (abandoned == connecting_map.size()) {
    all_abandoned(true);
  } else if (node0 != 0 && node0_abandoned == node0) {
    // The storages may be up, but what only node 0 serves (index objects,
    // small files, plain chunks) has nowhere to go.
    all_abandoned(false);
  }
}

void NetTransmitterGroup2::all_abandoned(bool every_node) {
  if (connecting_map.empty()) {
    // Before the session's first answer no node is known: nothing was given
    // up, the requests only cannot wait for a node that may never come.
    LOG_INFO("no data node known yet: the requests waiting for one fail");
  } else {
    LOG_ERROR(every_node ? "all connections have been abandoned!!!" : "the connections to node 0 have been abandoned!!!");
  }
  int32_t code = 0;
  for (auto& item : connecting_map) {
    NTGConn* rec = item.second.get();
    if (!every_node && item.first >> 16 != 0) continue;
    if (rec->error != 0) {
      LOG_ERROR("%s:%hu error: %d", rec->host.c_str(), rec->port, rec->error);
      code = rec->error;
    }
    rec->state = ConnState::kIdle;
    rec->failures = 0;
  }
  if (code == 0) code = plat::err::kCrtBrokenPipe;
  std::deque<CtxPtr> failed;
  for (auto* q : {&pending_chunk_ctxs, &pending_index_ctxs, &retry_smallfile_ctxs}) {
    for (auto it = q->begin(); it != q->end();) {
      // Striped requests wait for their storages, which are not given up.
      if (!every_node && (*it)->group_id >= 0) {
        ++it;
        continue;
      }
      failed.push_back(std::move(*it));
      it = q->erase(it);
    }
  }
  for (CtxPtr& ctx : failed) fail_ctx(*ctx, code);
  fail_inbox(code);
}

void NetTransmitterGroup2::connect(NTGConn* rec) {
  LOG_INFO("trying to connect srv %s:%hu, node_no=%u", rec->host.c_str(), rec->port, rec->node_no);
  rec->attempt = ++next_attempt_ & 0x7FFFFFFF;
  rec->state = ConnState::kConnecting;
  if (!asyncpp::add_connector(rec->host.c_str(), rec->port, group_id(), index, this, rec->attempt)) {
    // Our own inbox is full: count it as a failed attempt, so the check tries again.
    rec->error = plat::err::kCrtTryAgain;
    connection_failed(rec);
  }
}

void NetTransmitterGroup2::connection_failed(NTGConn* rec) {
  if (rec->failures < kNtgMaxFailures) {
    ++rec->failures;
    rec->state = ConnState::kIdle;
  } else {
    LOG_WARN("conn=%d<%s:%hu> abandoned!!!", rec->attempt, rec->host.c_str(), rec->port);
    rec->state = ConnState::kAbandoned;
  }
}

void NetTransmitterGroup2::on_connect_result(ThreadMsg* msg) {
  auto* ctx = msg->ctx_kind == MSG_OWN_VIRTUAL
                  ? dynamic_cast<asyncpp::AddConnectorCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx))
                  : nullptr;
  if (ctx == nullptr) return;
  LOG_INFO("connect %.*s:%hu ret=%d, conn=%d", msg->data != nullptr ? static_cast<int>(msg->data_len) : 0,
           msg->data != nullptr ? reinterpret_cast<const char*>(msg->data) : "", ctx->port, ctx->result,
           ctx->conn_id);
  NTGConn* rec = nullptr;
  for (auto& item : connecting_map) {
    if (item.second->attempt == ctx->tag) rec = item.second.get();
  }
  if (rec == nullptr) {
    LOG_WARN("connection not found");
    return;
  }
  // A loopback connect may be up before its result is read.
  if (ctx->result == 0 || rec->state != ConnState::kConnecting) return;
  rec->error = ctx->result;
  rec->errmsg = format_system_error(ctx->result);
  connection_failed(rec);
}

NetTransmitterGroup2::NTGConn* NetTransmitterGroup2::record_of(const asyncpp::NetConnect* conn) {
  for (auto& item : connecting_map) {
    NTGConn* rec = item.second.get();
    if (rec->attempt == conn->tag && (rec->conn == nullptr || rec->conn == conn)) return rec;
  }
  return nullptr;
}

void NetTransmitterGroup2::on_connect(asyncpp::NetConnect* conn) {
  uint16_t port = 0;
  std::string addr = conn->get_peer_addr(&port);
  LOG_INFO("%s:%hu seq=%d connected!!!", addr.c_str(), port, conn->tag);
  conn->send_limit = kNtgSendLimit;
  NTGConn* rec = record_of(conn);
  if (rec == nullptr || rec->state != ConnState::kConnecting) {
    LOG_ERROR("conn=%d not found", conn->sock);
    close_graceful(conn);
    return;
  }
  valid_conn_map[rec->node_no] = rec;
  rec->conn = conn;
  rec->seq.reset();
  if (rec->aborted) {
    close_graceful(conn);
    return;
  }
  Authorize auth;
  auth.set_userid(system_info.user_id.load(std::memory_order_relaxed));
  auth.set_deviceid(system_info.device_id);
  const std::string token = system_info.get_session_token();
  auth.set_token(token);
  LOG_INFO("Authorize on node server: userid=%llu, deviceid=%s, token=%s",
           static_cast<unsigned long long>(auth.userid()), auth.deviceid().c_str(), masked(token).c_str());
  rec->state = ConnState::kAuthorising;
  // A node that takes the connection and never answers Authorize must not
  // hold the record (and every request waiting for it) for ever.
  add_timer(kNtgAuthorizeTimeoutSec, kNtgAuthorizeTimerType, rec->node_no, static_cast<uint32_t>(rec->attempt));
  send_package(rec, DN_CMD_AUTHORIZE, auth, nullptr, 0);
}

void NetTransmitterGroup2::authorize_timed_out(uint32_t node_no, int32_t attempt) {
  auto it = connecting_map.find(node_no);
  if (it == connecting_map.end()) return;
  NTGConn* rec = it->second.get();
  // Answered, closed or replaced meanwhile: nothing waits any more.
  if (rec->attempt != attempt || rec->state != ConnState::kAuthorising || rec->conn == nullptr) return;
  LOG_ERROR("%s:%hu did not answer Authorize in %u s, conn=%d closed", rec->host.c_str(), rec->port,
            kNtgAuthorizeTimeoutSec, rec->conn->sock);
  rec->error = plat::err::kCrtTimedOut;
  rec->errmsg = "Authorize not answered";
  close_now(rec->conn);  // counted as a failed attempt
}

void NetTransmitterGroup2::protocol_error(NTGConn* rec, const char* what) {
  if (rec->conn == nullptr) return;
  LOG_ERROR("%s:%hu broke the protocol (%s), conn=%d closed", rec->host.c_str(), rec->port, what, rec->conn->sock);
  // No new request goes to it; its requests in flight go back to the queues.
  if (rec->state == ConnState::kReady) rec->state = ConnState::kFailed;
  rec->error = plat::err::kInvalidData;
  rec->errmsg = what;
  close_graceful(rec->conn);
}

int32_t NetTransmitterGroup2::on_error(asyncpp::NetConnect* conn, int32_t error) {
  NTGConn* rec = record_of(conn);
  if (rec == nullptr || rec->conn != conn) {
    LOG_ERROR("conn=%d error=%d", conn->sock, error);
    if (rec != nullptr) {
      rec->error = error;
      rec->errmsg = format_system_error(error);
    }
    return 0;
  }
  const bool idle = idle_close(*rec, error);
  if (!idle) LOG_ERROR("conn=%d error=%d", conn->sock, error);
  // Only a ready connection fails without a failed attempt: one that breaks
  // while it authorises stays in its state, so that its close counts.
  if (rec->state == ConnState::kReady) rec->state = ConnState::kFailed;
  rec->error = error;
  rec->errmsg = error == plat::err::kCrtTimedOut ? std::string("Connection timed out") : format_system_error(error);
  if (!idle) LOG_ERROR("conn=%d errmsg=%s", conn->sock, rec->errmsg.c_str());
  return 0;
}

bool NetTransmitterGroup2::idle_close(const NTGConn& rec, int32_t error) const {
  // The idle timer reports kCrtTimedOut on a ready connection: nothing came
  // for kNtgIdleTimeout. Without requests that is our own tidy close, not a
  // fault; requests it still carries go back to the queues and keep their
  // deadlines, which name the node if it never answers.
  if (error != plat::err::kCrtTimedOut || rec.state != ConnState::kReady) return false;
  const size_t waiting = rec.in_flight();
  if (waiting == 0) {
    LOG_INFO("conn=%d to %s:%hu idle for %u s, closed", rec.conn->sock, rec.host.c_str(), rec.port, kNtgIdleTimeout);
  } else {
    LOG_WARN("conn=%d to %s:%hu: nothing came for %u s, closed; its %zu requests go again", rec.conn->sock,
             rec.host.c_str(), rec.port, kNtgIdleTimeout, waiting);
  }
  return true;
}

void NetTransmitterGroup2::on_close(asyncpp::NetConnect* conn) {
  LOG_INFO("conn=%d seq=%d closed", conn->sock, conn->tag);
  NTGConn* rec = record_of(conn);
  if (rec == nullptr) return;
  if (rec->conn == conn) valid_conn_map.erase(rec->node_no);
  rec->conn = nullptr;
  const bool was_up = rec->state == ConnState::kReady || rec->state == ConnState::kFailed;
  if (was_up) {
    rec->state = ConnState::kIdle;
  } else {
    connection_failed(rec);
  }
  hand_back(rec, rec->error != 0 ? rec->error : plat::err::kWsaConnReset);
  if (rec->aborted) {
    // The next refresh builds the record anew from the node table.
    connecting_map.erase(rec->node_no);
    last_node_refresh = 0;
  }
}

NetTransmitterGroup2::NTGConn* NetTransmitterGroup2::pick_connection(uint32_t node_index) {
  if (node_index >= kNtgRotationSlots) return nullptr;
  uint32_t c = node_rotation[node_index].load(std::memory_order_relaxed);
  auto it = valid_conn_map.find(node_index << 16 | c);
  if (it == valid_conn_map.end() && c != 0) {
    c = 0;
    it = valid_conn_map.find(node_index << 16);
  }
  if (it == valid_conn_map.end()) return nullptr;
  node_rotation[node_index].store(c + 1, std::memory_order_relaxed);
  NTGConn* rec = it->second;
  if (rec->state != ConnState::kReady || rec->conn == nullptr) return nullptr;
  if (rec->conn->send_queue.size() >= kNtgSendLimit || rec->in_flight() >= kNtgMaxInFlight) return nullptr;
  return rec;
}

bool NetTransmitterGroup2::send_package(NTGConn* rec, uint16_t cmd, const google::protobuf::MessageLite& msg,
                                        const void* raw, uint32_t raw_len, uint32_t* seq_out) {
  if (rec->conn == nullptr) return false;
  const uint32_t seq = rec->seq.take();
  if (seq_out != nullptr) *seq_out = seq;
  WireBuffer buf;
  int rc = wire_build_package(cmd, seq, msg, raw, raw_len, WIRE_RAW_COPY, &buf);
  if (rc == 0) {
    rc = send(*rec->conn, buf.data.get(), static_cast<int32_t>(buf.size), MSG_OWN_DELETE_ARRAY);
    if (rc == 0) {
      buf.release();
      return true;
    }
  }
  LOG_ERROR("package %u of cmd %u not sent: %d", seq, static_cast<unsigned>(cmd), rc);
  // The package is lost: the connection goes, its requests are sent again.
  close_now(rec->conn);
  return false;
}

void NetTransmitterGroup2::process_net_msg(asyncpp::NetConnect* conn) {
  NTGConn* rec = record_of(conn);
  if (rec == nullptr || rec->conn != conn) {
    LOG_ERROR("conn=%d not found", conn->sock);
    close_graceful(conn);
    return;
  }
  const uint8_t* data = reinterpret_cast<const uint8_t*>(conn->recv_buf);
  WirePackage pkg;
  if (wire_read_package(data, WIRE_HEADER_SIZE + load_le32(data + 8), &pkg) != 0) {
    close_graceful(conn);
    return;
  }
  if (pkg.command == wire_reply_cmd(DN_CMD_AUTHORIZE)) {
    on_authorize_resp(conn, rec, pkg);
    return;
  }
  if (rec->state != ConnState::kReady) {
    LOG_WARN("cmd %u before authorisation, conn=%d closed", static_cast<unsigned>(pkg.command), conn->sock);
    close_graceful(conn);
    return;
  }
  // Only an answer that settles a request with a requester shows the node
  // at work; a stray or a deletion's answer does not.
  const size_t waiting = requester_in_flight(*rec);
  const uint32_t node_no = rec->node_no;
  dispatch_answer(rec, pkg);
  // A handler may have closed the connection, which hands its requests
  // back (and may drop the record): that is no answer.
  auto it = connecting_map.find(node_no);
  if (it == connecting_map.end() || it->second.get() != rec || rec->conn != conn) return;
  if (requester_in_flight(*rec) < waiting) answer_seen_sec_.store(now_s(), std::memory_order_relaxed);
}

size_t NetTransmitterGroup2::requester_in_flight(const NTGConn& rec) {
  size_t n = rec.smallfile_ctxs.size();
  for (const auto& item : rec.chunk_ctxs) n += item.second.size();
  for (const auto& item : rec.index_ctxs) n += item.second.size();
  return n;
}

void NetTransmitterGroup2::dispatch_answer(NTGConn* rec, const WirePackage& pkg) {
  asyncpp::NetConnect* conn = rec->conn;
  switch (pkg.command) {
    case wire_reply_cmd(DN_CMD_SAVE_FILE): put_chunk_resp(rec, pkg); break;
    case wire_reply_cmd(DN_CMD_GET_FILE): get_chunk_resp(rec, pkg); break;
    case wire_reply_cmd(DN_CMD_SAVE_INDEX): put_index_resp(rec, pkg); break;
    case wire_reply_cmd(DN_CMD_GET_INDEX): get_index_resp(rec, pkg); break;
    case wire_reply_cmd(DN_CMD_SAVE_TASK_META): put_smallfile_resp(rec, pkg); break;
    case wire_reply_cmd(DN_CMD_GET_TASK_META): get_smallfile_resp(rec, pkg); break;
    case wire_reply_cmd(DN_CMD_BAT_DEL_DATA): del_chunk_resp(rec, pkg); break;
    case wire_reply_cmd(DN_CMD_BAT_DEL_INDEX): del_index_resp(rec, pkg); break;
    case wire_reply_cmd(DN_CMD_BAT_SUB_DATA): sub_chunk_resp(rec, pkg); break;
    default:
      LOG_WARN("unknown cmd: %u", static_cast<unsigned>(pkg.command));
      close_graceful(conn);
      break;
  }
}

void NetTransmitterGroup2::on_authorize_resp(asyncpp::NetConnect* conn, NTGConn* rec, const WirePackage& pkg) {
  AuthorizeResp resp;
  if (wire_parse_message(pkg, &resp) != 0) {
    close_graceful(conn);
    return;
  }
  LOG_INFO("conn=%d, Authorize result=%d", conn->sock, resp.ret());
  if (rec->state != ConnState::kAuthorising) {
    LOG_WARN("AuthorizeResp on conn=%d that is not authorising, ignored", conn->sock);
    return;
  }
  if (resp.ret() == 0) {
    rec->state = ConnState::kReady;
    rec->failures = 0;
    rec->error = 0;
    rec->errmsg.clear();
    return;
  }
  // A refusal, with or without a text, is a failed attempt: the connection
  // closes and the record backs off, and is given up in the end.
  if (resp.has_errmsg()) LOG_ERROR("msg: %s", resp.errmsg().c_str());
  rec->error = resp.ret();
  rec->errmsg = resp.has_errmsg() ? resp.errmsg() : "Authorize refused: " + std::to_string(resp.ret());
  close_graceful(conn);
}

int32_t NetTransmitterGroup2::frame(asyncpp::NetConnect* conn) {
  uint32_t needed = 0;
  int32_t c = wire_frame(reinterpret_cast<const uint8_t*>(conn->recv_buf), static_cast<size_t>(conn->recv_len),
                         static_cast<uint32_t>(conn->sock), &needed, true);
  if (c > 0) return c;
  if (c < 0) return -1;
  return static_cast<int32_t>(needed);
}

}  // namespace vantorel
