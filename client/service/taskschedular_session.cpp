// The scheduler's session with the control node: connecting with back-off,
// authorisation, keep-alive, the data-node addresses, the frames of the
// connection and the task commands the node pushes.
//
// Everything the node sends is outside input: its frames are cut with the
// limits of the wire frame, a body that is no valid encoding closes the
// session, its intervals are held to a range, its texts are made printable
// before they are logged, and a restore it pushes must name safe paths.
#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <memory>

#include "client/catalogue/taskstore.h"
#include "client/service/ctrlsessioncheck.h"
#include "client/core/keyflags.h"
#include "client/core/systeminfo.h"
#include "client/service/taskschedular.h"
#include "client/transfer/wireframe.h"
#include "lib/asyncpp/asyncframe.h"
#include "lib/asyncpp/netmsgtypes.h"
#include "lib/common/littleendian.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_socket.h"
#include "protobuf/common.pb.h"
#include "protobuf/ctrlnode.pb.h"

namespace vantorel {

using taskstore::task_store;

namespace {

constexpr uint32_t kFirstReconnectDelay = 2;
constexpr uint32_t kMaxReconnectDelay = 300;
constexpr uint32_t kKeepAliveAnswerSec = 10;
constexpr uint32_t kKeepAliveRetrySec = 1;
constexpr uint32_t kNoTokenPollSec = 1;
constexpr uint32_t kCtrlIdleTimeoutSec = 300;
// A large frame's receive buffer grows by at least this much per step, so a
// header alone never makes the thread allocate the length it announces.
constexpr uint64_t kRecvGrowStep = 64 * 1024;

// Answers to a task command (TaskCmdResp.ret), and its actions.
enum : int32_t {
  TASKCMD_OK = 0,
  TASKCMD_BUSY = 1,
  TASKCMD_BAD_TASK = 2,
  TASKCMD_INTERNAL = 3,
  TASKCMD_UNAVAILABLE = 4,
};
enum : uint32_t { TASKCMD_BACKUP = 0, TASKCMD_RESTORE = 1 };

struct TaskCmdAnswer {
  const char* text;
  uint32_t taskstatus;
};

// The texts are the control node's own, spelling included.
TaskCmdAnswer taskcmd_answer(int32_t ret) {
  switch (ret) {
    case TASKCMD_OK: return {"success.", 0};
    case TASKCMD_BUSY: return {"system busy.", 1};
    case TASKCMD_BAD_TASK: return {"invaild task id.", 1};
    case TASKCMD_UNAVAILABLE: return {"unavaiable task.", 1};
    default: return {"internal error.", 1};
  }
}

// Closes the control-node connection gracefully when it is still there.
void close_ctrl_conn(TaskSchedular& ts) {
  asyncpp::NetConnect* conn = ts.find_conn(ts.ctrl_conn);
  if (conn != nullptr) ts.close_graceful(conn);
}

// Arms the next connect attempt and doubles the delay for the one after.
void schedule_reconnect(TaskSchedular& ts) {
  ts.add_timer(ts.reconnect_delay, TS_TIMER_CONNECT, 0, 0);
  ts.reconnect_delay = std::min(2 * ts.reconnect_delay, kMaxReconnectDelay);
}

void drop_timer(TaskSchedular& ts, int32_t* timer) {
  if (*timer != -1) ts.del_timer(static_cast<uint32_t>(*timer));
  *timer = -1;
}

// The task of a command, by the node's task id and type; the local id stays
// 0 when the catalogue has no such task.
taskstore::TaskRecord find_task(uint64_t servertaskid, int32_t tasktype, int* rc) {
  taskstore::TaskRecord t;
  t.servertaskid = servertaskid;
  t.ttype = tasktype;
  t.taskid = 0;
  *rc = task_store.get_task_by_servertaskid(t);
  return t;
}

// A body that is no valid encoding at all ends the session; one that only
// lacks required fields is read with those at their defaults.
template <typename M>
bool handle(TaskSchedular& ts, const WirePackage& pkg, void (TaskSchedular::*handler)(const M&)) {
  M msg;
  if (!msg.ParsePartialFromArray(pkg.message, static_cast<int>(pkg.message_len))) return false;
  if (!msg.IsInitialized()) LOG_DEBUG("cmd=%u lacks required fields", static_cast<unsigned>(pkg.command));
  (ts.*handler)(msg);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- frames

int TaskSchedular::build_ctrl_frame(uint16_t cmd, const google::protobuf::MessageLite& msg, WireBuffer* out) {
  return wire_build_package(cmd, ctrl_seq++, msg, nullptr, 0, WIRE_RAW_COPY, out);
}

int TaskSchedular::send_ctrl_frame(WireBuffer* buf) {
  const int32_t rc = send(ctrl_conn, buf->data.get(), static_cast<int32_t>(buf->size), MSG_OWN_DELETE_ARRAY);
  if (rc == 0) buf->release();
  return rc;
}

int32_t TaskSchedular::frame(asyncpp::NetConnect* conn) {
  uint32_t needed = 0;
  const uint8_t* data = reinterpret_cast<const uint8_t*>(conn->recv_buf);
  const size_t have = static_cast<size_t>(conn->recv_len);
  const int32_t whole = wire_frame(data, have, static_cast<uint32_t>(conn->sock), &needed, false);
  if (whole < 0) {
    close_graceful(conn);
    return 0;
  }
  if (whole > 0) return whole;
  // Ask for the rest a step at a time: the buffer grows with what arrives.
  const uint64_t step = std::max<uint64_t>(2 * have, kRecvGrowStep);
  return static_cast<int32_t>(std::min<uint64_t>(needed, have + step));
}

void TaskSchedular::process_net_msg(asyncpp::NetConnect* conn) {
  const uint8_t* data = reinterpret_cast<const uint8_t*>(conn->recv_buf);
  const size_t have = static_cast<size_t>(conn->recv_len);
  const int32_t whole = wire_frame(data, have, static_cast<uint32_t>(conn->sock), nullptr, false);
  // The last package of a connection that the node closed may be cut
  // short; it is never read.
  if (whole <= 0) {
    LOG_DEBUG("conn=%u: incomplete package of %u bytes dropped", static_cast<unsigned>(conn->sock),
              static_cast<unsigned>(have));
    return;
  }
  WirePackage pkg;
  if (wire_read_package(data, static_cast<size_t>(whole), &pkg) != 0) {
    LOG_WARN("recv unexpected msg len=%u in len=%u, conn=%u is going to be closed...",
             static_cast<unsigned>(load_le32(data + 14)), static_cast<unsigned>(load_le32(data + 8)),
             static_cast<unsigned>(conn->sock));
    close_graceful(conn);
    return;
  }
  if (!dispatch_ctrl_package(pkg)) {
    LOG_WARN("recv cmd=%u whose message does not parse, conn=%u is going to be closed...",
             static_cast<unsigned>(pkg.command), static_cast<unsigned>(conn->sock));
    close_graceful(conn);
  }
}

bool TaskSchedular::dispatch_ctrl_package(const WirePackage& pkg) {
  switch (pkg.command) {
    case CN_CMD_TASK_CMD: return handle(*this, pkg, &TaskSchedular::process_TaskCmd);
    case wire_reply_cmd(CN_CMD_AUTHORIZE): return handle(*this, pkg, &TaskSchedular::process_AuthorizeResp);
    case wire_reply_cmd(CN_CMD_KEEP_ALIVE): return handle(*this, pkg, &TaskSchedular::process_KeepAliveResp);
    case wire_reply_cmd(CN_CMD_QUERY_RESOURCE): return handle(*this, pkg, &TaskSchedular::process_QueryResourceResp);
    case wire_reply_cmd(CN_CMD_UPDATE_TASK_PROGRESS):
      return handle(*this, pkg, &TaskSchedular::process_UpdateTaskProgressResp);
    case wire_reply_cmd(CN_CMD_TASK_SEND_EMAIL): return handle(*this, pkg, &TaskSchedular::process_TaskSendEmailResp);
    case wire_reply_cmd(CN_CMD_USER_DEL_RESULT): return handle(*this, pkg, &TaskSchedular::process_UserDelResultResp);
    default:
      if (may_warn(nullptr, asyncpp::CONN_WARN_STATE)) LOG_WARN("recved unexpected cmd: %d", pkg.command);
      return true;
  }
}

// ---------------------------------------------------------------- connection

void TaskSchedular::connect_ctrl_srv() {
  if (ctrl_state != CTRL_NOT_CONNECTED) return;
  if (system_info.get_session_token().empty()) {
    add_timer(kNoTokenPollSec, TS_TIMER_CONNECT, 0, 0);
    return;
  }
  const std::string& host = system_info.ctrl_srv_host;
  const uint16_t port = system_info.ctrl_srv_port;
  LOG_INFO("try to connect: %s:%hu", host.c_str(), port);
  if (asyncpp::add_connector(host.c_str(), port, group_id(), index, this, 0)) {
    ctrl_state = CTRL_CONNECTING;
    return;
  }
  // The runtime refused the request (our inbox is full): the service must
  // still reconnect, after the back-off.
  LOG_ERROR("connect %s:%hu error: %d", host.c_str(), port, plat::err::kCrtTryAgain);
  schedule_reconnect(*this);
}

void TaskSchedular::process_NET_CONNECT_HOST_RESP(ThreadMsg* msg) {
  if (msg->ctx == nullptr || msg->ctx_kind != MSG_OWN_VIRTUAL) return;
  const auto* ctx = dynamic_cast<const asyncpp::AddConnectorCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
  if (ctx == nullptr || ctx->result == 0) return;
  LOG_ERROR("connect %s:%hu error: %d", system_info.ctrl_srv_host.c_str(), system_info.ctrl_srv_port,
            ctx->result);
  ctrl_state = CTRL_NOT_CONNECTED;
  schedule_reconnect(*this);
}

void TaskSchedular::on_connect(asyncpp::NetConnect* conn) {
  LOG_INFO("connect %s:%hu success!!!, connid=%u", system_info.ctrl_srv_host.c_str(), system_info.ctrl_srv_port,
           static_cast<unsigned>(conn->sock));
  ctrl_conn = conn->sock;
  plat::set_tcp_nodelay(conn->sock);
  idle_timeout = kCtrlIdleTimeoutSec;

  const std::string token = system_info.get_session_token();
  Authorize auth;
  auth.set_userid(system_info.user_id.load(std::memory_order_relaxed));
  auth.set_deviceid(system_info.device_id);
  auth.set_token(token);
  LOG_INFO("userid=%llu, deviceid=%s, token=%s", static_cast<unsigned long long>(auth.userid()),
           system_info.device_id.c_str(), mask_token(token).c_str());
  WireBuffer buf;
  if (build_ctrl_frame(CN_CMD_AUTHORIZE, auth, &buf) != 0) {
    LOG_ERROR("out of memory");
    close_graceful(conn);
    return;
  }
  const int rc = send_ctrl_frame(&buf);
  if (rc != 0) {
    LOG_ERROR("sent Authorize error: %d", rc);
    close_graceful(conn);
  }
}

void TaskSchedular::on_close(asyncpp::NetConnect* conn) {
  LOG_ERROR("connection=%u closed!!! will restart in %d seconds", static_cast<unsigned>(conn->sock),
            static_cast<int>(reconnect_delay));
  ctrl_state = CTRL_NOT_CONNECTED;
  schedule_reconnect(*this);
  drop_timer(*this, &keepalive_timer);
  drop_timer(*this, &keepalive_timeout_timer);
}

int32_t TaskSchedular::on_error(asyncpp::NetConnect* conn, int32_t error) {
  LOG_ERROR("conn=%u error=%d", static_cast<unsigned>(conn->sock), error);
  return 0;
}

// ---------------------------------------------------------------- authorisation

void TaskSchedular::process_AuthorizeResp(const AuthorizeResp& resp) {
  if (resp.ret() != 0) {
    LOG_ERROR("authorize error: %d", resp.ret());
    if (resp.has_errmsg()) LOG_ERROR("%s", peer_text(resp.errmsg()).c_str());
    close_ctrl_conn(*this);
    return;
  }
  LOG_INFO("authorize success");
  reconnect_delay = kFirstReconnectDelay;
  drop_timer(*this, &keepalive_timer);
  keepalive_timer = static_cast<int32_t>(add_timer(1, TS_TIMER_KEEPALIVE, 0, 0));
  get_data_node_srv_addr(0, 0);
}

// ---------------------------------------------------------------- keep-alive

void TaskSchedular::keepalive() {
  KeepAlive ka;
  ka.set_userid(system_info.user_id.load(std::memory_order_relaxed));
  ka.set_deviceid(system_info.device_id);
  WireBuffer buf;
  if (build_ctrl_frame(CN_CMD_KEEP_ALIVE, ka, &buf) != 0) {
    LOG_ERROR("out of memory");
    close_ctrl_conn(*this);
    return;
  }
  const int rc = send_ctrl_frame(&buf);
  if (rc != 0) {
    LOG_ERROR("keepalive error: %d", rc);
    drop_timer(*this, &keepalive_timer);
    keepalive_timer = static_cast<int32_t>(add_timer(kKeepAliveRetrySec, TS_TIMER_KEEPALIVE, 0, 0));
    return;
  }
  keepalive_timer = -1;
  LOG_DEBUG("keepalive sent");
  drop_timer(*this, &keepalive_timeout_timer);
  keepalive_timeout_timer = static_cast<int32_t>(add_timer(kKeepAliveAnswerSec, TS_TIMER_KEEPALIVE_TIMEOUT, 0, 0));
}

void TaskSchedular::process_KeepAliveResp(const KeepAliveResp& resp) {
  if (resp.ret() != 0) {
    LOG_ERROR("keepalive error: %d", resp.ret());
    close_ctrl_conn(*this);
    return;
  }
  if (resp.has_token() && !resp.token().empty()) {
    LOG_INFO("new token: %s", mask_token(resp.token()).c_str());
    system_info.set_session_token(resp.token());
  }
  drop_timer(*this, &keepalive_timeout_timer);
  bool clamped = false;
  const uint32_t next = clamp_keepalive_expiry(resp.expiretime(), &clamped);
  if (clamped) LOG_WARN("keepalive expiretime=%d out of 1..3600, %us is used", resp.expiretime(), next);
  // One keep-alive chain only, however many answers arrive.
  drop_timer(*this, &keepalive_timer);
  keepalive_timer = static_cast<int32_t>(add_timer(next, TS_TIMER_KEEPALIVE, 0, 0));
  LOG_DEBUG("next keepalive interval: %ds", static_cast<int>(next));
}

void TaskSchedular::keepalive_timeout() {
  LOG_WARN("keepalive timeout!!! conn will be closed...");
  close_ctrl_conn(*this);
  keepalive_timeout_timer = -1;
  drop_timer(*this, &keepalive_timer);
}

// ---------------------------------------------------------------- data nodes

namespace {

// A DNS name is at most 253 bytes; a dotted address far less.
constexpr size_t kMaxHostName = 255;

std::string node_label(const QueryResourceResp::Resource& h, int64_t now, int i) {
  return h.has_label() ? h.label() : std::to_string(now + i);
}

// The node's answer fills the table, within a bound: a broken or hostile
// node could otherwise grow it (and the log, a line a host) without end.
// Each host costs a DEBUG line; what is skipped, repeated or refused is
// named once. A repeated label takes no room: the first host under it is
// the node.
void store_data_nodes(const QueryResourceResp& resp) {
  system_info.clear_nodeaddrs();
  const int64_t now = now_sec.load(std::memory_order_relaxed);
  int stored = 0;
  int unusable = 0;
  int repeated = 0;
  for (int i = 0; i < resp.host_size(); ++i) {
    const QueryResourceResp::Resource& h = resp.host(i);
    // No name of a host is longer than a resolver takes.
    if (h.port() <= 0 || h.port() > 65535 || h.addr().empty() || h.addr().size() > kMaxHostName) {
      if (unusable++ == 0) {
        LOG_WARN("data node addr %s(%s:%d) skipped: no usable address", peer_text(node_label(h, now, i)).c_str(),
                 peer_text(h.addr()).c_str(), h.port());
      }
      continue;
    }
    if (stored == TaskSchedular::kMaxDataNodes) {
      LOG_WARN("data node list of %d hosts: %d taken, the rest from %s(%s:%d) on refused", resp.host_size(), stored,
               peer_text(node_label(h, now, i)).c_str(), peer_text(h.addr()).c_str(), h.port());
      break;
    }
    const std::string label = node_label(h, now, i);
    if (!system_info.add_nodeaddr(label, h.addr(), static_cast<uint16_t>(h.port()))) {
      if (repeated++ == 0) {
        LOG_WARN("data node label %s repeated (%s:%d): the first host under it is kept", peer_text(label).c_str(),
                 peer_text(h.addr()).c_str(), h.port());
      }
      continue;
    }
    ++stored;
    LOG_DEBUG("get data node addr: %s(%s:%d)", peer_text(label).c_str(), peer_text(h.addr()).c_str(), h.port());
  }
  if (unusable > 1) LOG_WARN("%d data node addrs skipped in all: no usable address", unusable);
  if (repeated > 1) LOG_WARN("%d data node addrs under a label already taken, skipped in all", repeated);
}

}  // namespace

bool TaskSchedular::get_data_node_srv_addr(uint64_t taskid, int32_t nodetype) {
  QueryResource q;
  q.set_userid(system_info.user_id.load(std::memory_order_relaxed));
  q.set_taskid(taskid);
  q.set_tasktype(0);
  const bool other = (system_info.key_flags.load(std::memory_order_acquire) & kKeyFlagOtherDevice) != 0;
  q.set_deviceid(other ? system_info.get_other_device_id() : system_info.device_id);
  q.set_nodetype(nodetype);
  LOG_DEBUG("taskid=%llu, tasktype=%d", static_cast<unsigned long long>(taskid), 0);
  const uint32_t seq = ctrl_seq;
  WireBuffer buf;
  if (build_ctrl_frame(CN_CMD_QUERY_RESOURCE, q, &buf) != 0) {
    LOG_ERROR("out of memory");
    close_ctrl_conn(*this);
    return false;
  }
  const int rc = send_ctrl_frame(&buf);
  if (rc != 0) {
    LOG_ERROR("sent QueryResource error: %d", rc);
    close_ctrl_conn(*this);
    return false;
  }
  LOG_DEBUG("QueryResource[seq=%d] sent", static_cast<int>(seq));
  return true;
}

void TaskSchedular::process_QueryResourceResp(const QueryResourceResp& resp) {
  if (resp.ret() == 0) {
    LOG_INFO("get data node addr number: %d", resp.host_size());
    if (resp.host_size() > 0) store_data_nodes(resp);
    ctrl_state = CTRL_READY;
    ctrl_was_ready = true;
    retry_taskdb_download();
    // A deletion round's copy that found no node (at start the round runs
    // before the node table arrives) or was cut off by a kill goes out now.
    send_outdated_taskdb_copy();
    return;
  }
  LOG_ERROR("query resource error: %d", resp.ret());
  if (status == TS_IDLE) {
    LOG_WARN("task status idle !!!");
  } else {
    // Ending only the row would leave the workers running the version on;
    // the cancel stops them and ends the row with this code and text. A
    // saved version or a cancel under way is left as it is (runstate.h).
    start_cancel_task(resp.ret(), "Control connection error: " + std::to_string(resp.ret()), RunEvent::kError);
  }
  taskdb_download_state = 3;
  rebuild_state = 3;
  uint32_t flags = system_info.key_flags.load(std::memory_order_acquire);
  system_info.key_flags.store((flags & ~kKeyFlagOtherDevice) | kKeyFlagDownloadFailed, std::memory_order_release);
  LOG_ERROR("get data node addr error: %d, %s", resp.ret(), peer_text(resp.errmsg()).c_str());
  close_ctrl_conn(*this);
}

// ---------------------------------------------------------------- task commands

void TaskSchedular::process_TaskCmd(const TaskCmd& cmd) {
  int32_t ret = TASKCMD_OK;
  // A command this service does not know is still answered, so the node
  // never waits for it; the code is one the node already knows.
  if (cmd.cmd() != TASKCMD_BACKUP && cmd.cmd() != TASKCMD_RESTORE) {
    LOG_WARN("taskcmd %u for task %llu unknown, answered %d", cmd.cmd(), static_cast<unsigned long long>(cmd.taskid()),
             TASKCMD_INTERNAL);
    ret = TASKCMD_INTERNAL;
  }
  if (ret == TASKCMD_OK && cmd.cmd() == TASKCMD_RESTORE && status != TS_IDLE) ret = TASKCMD_BUSY;
  taskstore::TaskRecord task;
  if (ret == TASKCMD_OK) {
    int rc = 0;
    task = find_task(cmd.taskid(), cmd.tasktype(), &rc);
    if (rc != 0 || task.taskid == 0) ret = TASKCMD_BAD_TASK;
    else if (task.tistate != 0) ret = TASKCMD_UNAVAILABLE;
  }
  if (ret == TASKCMD_OK && cmd.cmd() == TASKCMD_BACKUP) {
    // A backup is accepted while a run goes on; the start handler queues it.
    auto* ctx = new TaskSchedularBackupMsgCtx;
    ctx->taskid = task.taskid;
    if (!frame()->send_msg(MSG_TYPE_TS_START_BACKUP, nullptr, 0, MSG_OWN_NONE, MSG_OWN_VIRTUAL, group_id(), index,
                           this, true, static_cast<asyncpp::MsgContext*>(ctx), 0)) {
      ret = TASKCMD_INTERNAL;
    }
  } else if (ret == TASKCMD_OK) {
    std::string refusal;
    ret = start_remote_restore(cmd, task.taskid, &refusal);
    if (!refusal.empty()) {
      rc_task_ctrl_ack(ret, refusal, taskcmd_answer(ret).taskstatus, cmd.taskid(), cmd.tasktype());
      return;
    }
  }
  const TaskCmdAnswer a = taskcmd_answer(ret);
  rc_task_ctrl_ack(ret, a.text, a.taskstatus, cmd.taskid(), cmd.tasktype());
}

int32_t TaskSchedular::start_remote_restore(const TaskCmd& cmd, uint64_t local_taskid, std::string* refusal) {
  if (!system_info.allow_remote_restore) {
    LOG_WARN("restore of task %llu pushed by the control node refused: [CtrlSrv] AllowRemoteRestore=0",
             static_cast<unsigned long long>(cmd.taskid()));
    return TASKCMD_UNAVAILABLE;
  }
  std::vector<std::string> targets(cmd.target().begin(), cmd.target().end());
  std::string why;
  if (!remote_restore_paths_ok(cmd.destdir(), targets, &why)) {
    LOG_WARN("restore of task %llu pushed by the control node refused: %s (destdir=%s)",
             static_cast<unsigned long long>(cmd.taskid()), why.c_str(), peer_text(cmd.destdir()).c_str());
    *refusal = "restore refused: " + why;
    return TASKCMD_UNAVAILABLE;
  }
  // Refused before it is acknowledged: the node is never told it started.
  std::string outside;
  if (!targets.empty() && !files_within_task(local_taskid, cmd.version(), targets, &outside)) {
    LOG_WARN("restore of task %llu pushed by the control node refused: %s is not below one of its paths",
             static_cast<unsigned long long>(cmd.taskid()), peer_text(outside).c_str());
    *refusal = "restore refused: a path outside the task: " + outside;
    return TASKCMD_UNAVAILABLE;
  }
  auto* ctx = new TaskSchedularRestoreMsgCtx;
  ctx->taskid = local_taskid;
  ctx->request_id = 0;
  ctx->backup_time = cmd.version();
  ctx->restore_path = cmd.destdir();
  ctx->files = std::move(targets);
  if (!frame()->send_msg(MSG_TYPE_TS_START_RESTORE, nullptr, 0, MSG_OWN_NONE, MSG_OWN_VIRTUAL, group_id(), index,
                         this, true, static_cast<asyncpp::MsgContext*>(ctx), 0)) {
    return TASKCMD_INTERNAL;
  }
  return TASKCMD_OK;
}

void TaskSchedular::rc_task_ctrl_ack(int32_t ret, const std::string& message, uint32_t taskstatus, uint64_t taskid,
                                     int32_t tasktype) {
  TaskCmdResp resp;
  resp.set_ret(ret);
  resp.set_message(message);
  resp.set_taskstatus(taskstatus);
  resp.set_taskid(taskid);
  resp.set_tasktype(tasktype);
  WireBuffer buf;
  if (build_ctrl_frame(wire_reply_cmd(CN_CMD_TASK_CMD), resp, &buf) != 0) {
    LOG_ERROR("out of memory");
    return;
  }
  const int rc = send_ctrl_frame(&buf);
  if (rc != 0) {
    LOG_ERROR("taskcmdresp error: %d", rc);
    return;
  }
  LOG_DEBUG("taskcmdresp sent");
}

}  // namespace vantorel
