#include "autoupdate/checkzervasrv.h"

#include <cstdlib>
#include <cstring>

#include "autoupdate/archiveverifier.h"
#include "autoupdate/logtext.h"
#include "lib/common/jsonreader.h"
#include "lib/common/logger.h"
#include "lib/common/urlcode.h"
#include "lib/platform/plat_peeruser.h"
#include "lib/platform/plat_servicecontrol.h"

namespace vantorel {

CheckZervasrv::CheckZervasrv(const AuSettings& settings, SharedVersions& versions, WatchdogActions actions)
    : settings_(settings), versions_(versions), actions_(std::move(actions)) {
  // The check connection is never idle for long: a backup service that
  // leaves a check unanswered this long is counted as not answering.
  idle_timeout = kAnswerLimitSeconds;
  // The port is checked while nobody listens on it too; a check from
  // 127.0.0.1 could then be given the port itself as its source, reach
  // itself and leave the port held (a time-wait for a minute after), so
  // the service could not listen when started.
  connect_source = kCheckSource;
  arm_check(1);
}

CheckZervasrv::~CheckZervasrv() {
  if (timer_armed_) del_timer(check_timer_);
  end_deadline();
}

void CheckZervasrv::arm_deadline(int32_t conn_id) {
  end_deadline();
  asyncpp::NetConnect* c = find_conn(conn_id);
  deadline_serial_ = c != nullptr ? c->serial : 0;
  deadline_timer_ = add_timer(answer_limit, kDeadlineTimer, static_cast<uint64_t>(static_cast<uint32_t>(conn_id)), 0);
  deadline_armed_ = true;
}

void CheckZervasrv::end_deadline() {
  if (deadline_armed_) del_timer(deadline_timer_);
  deadline_armed_ = false;
}

void CheckZervasrv::on_deadline(uint64_t conn_id) {
  deadline_armed_ = false;
  asyncpp::NetConnect* c = find_conn(static_cast<int32_t>(conn_id));
  if (c == nullptr || c->serial != deadline_serial_ || c->state == asyncpp::CONN_CLOSED) return;
  LOG_WARN("zervasrv gave no whole answer within %u s, the check ends", answer_limit);
  // Counted as unanswered by on_close, which arms the next check.
  close_reset(c);
}

void CheckZervasrv::arm_check(uint32_t seconds) {
  if (timer_armed_) del_timer(check_timer_);
  check_timer_ = add_timer(seconds, kCheckTimer, 0, 0);
  timer_armed_ = true;
}

std::string CheckZervasrv::check_request(uint16_t port, const std::string& staged_version) {
  // The version comes from the update server; encoded it cannot change the
  // request (a plain version such as 2.2.01.0033 is unchanged).
  std::string nver = url_encode(staged_version);
  char head[256];
  snprintf(head, sizeof head, "GET http://127.0.0.1:%hu/sysinfo/get?nver=", port);
  char tail[128];
  snprintf(tail, sizeof tail, " HTTP/1.1\r\nHost: 127.0.0.1:%hu\r\n\r\n", port);
  return std::string(head) + nver + tail;
}

void CheckZervasrv::on_timer(uint32_t timerid, int32_t type, uint64_t data, uint32_t value) {
  if (type == kDeadlineTimer) {
    if (deadline_armed_ && timerid == deadline_timer_) on_deadline(data);
    return;
  }
  if (type != kCheckTimer) {
    NetBaseThread::on_timer(timerid, type, data, value);
    return;
  }
  if (timerid != check_timer_) return;
  timer_armed_ = false;
  int conn_id = -1;
  int rc = create_connect_socket("127.0.0.1", settings_.local_ctrl_port, true, 0, &conn_id);
  if (rc == 0) {
    not_listening_ = 0;
    answered_ = false;
    arm_deadline(conn_id);
    send_check_req(conn_id);
    return;
  }
  unanswered_ = 0;
  answered_in_row_ = 0;
  if (start_wait_ > 0) {
    // A service that keeps failing is started again only after its back-off.
    --start_wait_;
    arm_check(check_seconds);
    return;
  }
  LOG_WARN("connect 127.0.0.1:%hu fail:%d, try to start it", settings_.local_ctrl_port, rc);
  int started = actions_.start_service ? actions_.start_service() : 0;
  if (started == plat::kServiceAlreadyRunning) {
    // Its process is still on the way up (a first start builds the
    // catalogue): nothing was started, so no start failed and the back-off
    // stays where it is; but a process that never listens (hung before its
    // port opened) would hold every later start off for good.
    if (++not_listening_ < listen_limit_checks()) {
      LOG_WARN("zervasrv runs but does not listen yet, no new start");
      arm_check(check_seconds);
      return;
    }
    LOG_WARN("zervasrv ran %u checks (%u s) without listening, it is ended and started again", not_listening_,
             not_listening_ * check_step());
    if (actions_.restart_service) actions_.restart_service();
  }
  not_listening_ = 0;
  const bool answered = answered_since_start_;
  answered_since_start_ = false;
  ++failed_starts_;
  uint32_t seconds = start_backoff_seconds(failed_starts_, check_seconds);
  start_wait_ = seconds / check_step() - 1;
  if (failed_starts_ > 1) {
    LOG_WARN("zervasrv %s after %u start(s), the next start in %u s",
             answered ? "answered, then ended" : "did not come up", failed_starts_ - 1, seconds);
  }
  arm_check(check_seconds);
}

uint32_t CheckZervasrv::listen_limit_checks() const {
  uint32_t checks = kListenLimitSeconds / check_step();
  if (checks > kListenChecks) checks = kListenChecks;
  return checks == 0 ? 1 : checks;
}

uint32_t CheckZervasrv::start_backoff_seconds(uint32_t starts, uint32_t check_seconds) {
  uint32_t step = check_seconds == 0 ? 1 : check_seconds;
  uint32_t limit = kMaxStartBackoffSeconds < step ? step : kMaxStartBackoffSeconds;
  uint64_t seconds = step;
  for (uint32_t i = 1; i < starts && seconds < limit; ++i) seconds *= 2;
  if (seconds > limit) seconds = limit / step * step;
  return static_cast<uint32_t>(seconds);
}

void CheckZervasrv::send_check_req(int32_t conn_id) {
  std::string nver = versions_.staged();
  std::string running = versions_.running();
  // The backup service holds back its tasks for a version about to be
  // installed; one whose install waits for its retry time is not named.
  if (version_is_newer(nver, running) && actions_.may_install && !actions_.may_install(nver)) nver = running;
  std::string req = check_request(settings_.local_ctrl_port, nver);
  LOG_TRACE("send req: %.*s", static_cast<int>(req.size()), req.c_str());
  void* buf = malloc(req.size());
  if (buf == nullptr) return;
  memcpy(buf, req.data(), req.size());
  if (send(conn_id, buf, static_cast<int32_t>(req.size()), MSG_OWN_FREE) != 0) free(buf);
}

// Any local account may listen on the control port while the backup
// service is down (it is above 1024), so an answer counts only when the
// socket that sent it belongs to root or to this service's own account: an
// impostor's "all is well" would otherwise keep the service from ever being
// started, and its version could start an install.
bool CheckZervasrv::answer_is_from_service(asyncpp::NetConnect* conn) {
  uint32_t uid = 0;
  int rc = plat::loopback_peer_uid(conn->sock, &uid);
  if (rc != 0) {
    LOG_ERROR("the owner of port %hu cannot be told (%d), its answer is not taken", settings_.local_ctrl_port, rc);
    return false;
  }
  if (uid != 0 && uid != plat::current_user_id()) {
    LOG_ERROR("port %hu is held by uid %u, not by zervasrv: its answer is not taken", settings_.local_ctrl_port, uid);
    return false;
  }
  return true;
}

void CheckZervasrv::process_net_msg(asyncpp::NetConnect* conn) {
  end_deadline();
  if (!answer_is_from_service(conn)) {
    // Counted as unanswered by on_close: the service is restarted in time.
    if (conn->state == asyncpp::CONN_ESTABLISHED) close_graceful(conn);
    return;
  }
  answered_ = true;
  answered_since_start_ = true;
  // A package cut short by the peer's close carries less than it announced.
  int32_t avail = conn->recv_len - conn->head_len;
  int32_t len = conn->body_len < avail ? conn->body_len : avail;
  if (len < 0) len = 0;
  handle_answer(conn->recv_buf + conn->head_len, len);
  if (conn->state == asyncpp::CONN_ESTABLISHED && !keep_open_) close_graceful(conn);
  keep_open_ = false;
}

void CheckZervasrv::handle_answer(const char* body, int32_t len) {
  std::string text(body, static_cast<size_t>(len));
  JsonValue root;
  char* cursor = &text[0];
  if (!json_parse(&root, &cursor, len)) {
    LOG_WARN("json parse fail at:%s, body len:%d", log_text(std::string(cursor), 64).c_str(), len);
    keep_open_ = true;
    return;
  }
  int64_t code = json_value_to_int64(root["code"]);
  if (static_cast<int32_t>(code) != 0) {
    LOG_WARN("req fail:%d", static_cast<int32_t>(code));
    keep_open_ = true;
    return;
  }
  const JsonValue& data = root["data"];
  const JsonValue& version = data["version"];
  std::string running;
  if (version.type == JSON_STRING || version.type == JSON_NUMBER) running.assign(version.text(), version.len);
  versions_.set_running(running);
  running = versions_.running();
  // One answer only says the service came up; a service that stayed up
  // for a while ends the back-off of its starts.
  if (++answered_in_row_ >= stable_checks) {
    failed_starts_ = 0;
    start_wait_ = 0;
  }
  std::string staged = versions_.staged();
  if (staged.empty()) {
    LOG_INFO("zervasrv version: %s", log_text(running, 64).c_str());
    versions_.set_staged(running);
    return;
  }
  int32_t status = static_cast<int32_t>(json_value_to_int64(data["status"]));
  // Only a later version is ever installed: an equal, earlier or unreadable
  // one starts nothing.
  if (version_is_newer(staged, running) && status == 0) {
    // A release whose install failed waits for its retry time: each try
    // stops both services.
    if (actions_.may_install && !actions_.may_install(staged)) return;
    LOG_INFO("zervasrv idle, update from %s to %s", log_text(running, 64).c_str(), log_text(staged, 64).c_str());
    if (actions_.start_loader) actions_.start_loader();
  }
}

void CheckZervasrv::on_close(asyncpp::NetConnect*) {
  end_deadline();
  if (answered_) {
    unanswered_ = 0;
  } else if (++unanswered_ >= wedged_checks) {
    LOG_WARN("zervasrv accepted %u checks and answered none, restart it", unanswered_);
    unanswered_ = 0;
    answered_in_row_ = 0;
    if (actions_.restart_service) actions_.restart_service();
  }
  arm_check(check_seconds);
}

int32_t CheckZervasrv::on_error(asyncpp::NetConnect*, int32_t error) {
  LOG_WARN("socket error:%d", error);
  return 0;
}

}  // namespace vantorel
