// CheckZervasrv: the update service's watchdog of the backup service. Every
// 30 s (1 s after start, then 30 s after each close of the check connection
// or each failed connect) it asks the backup service's local control port
// "sysinfo/get", learns the running version and whether a task runs, starts
// the backup service when the port cannot be reached, and starts the loader
// with "-u" once a newer version is staged and the backup service is idle.
// A backup service that does not come up, or does not stay up, is started
// again after 1, 2, 4 ... check intervals, at most an hour apart; each
// longer wait is logged. The back-off starts from the beginning again only
// once the service has answered stable_checks checks in a row (5 minutes
// at the default interval): a service that answers once and then crashes
// is not restarted every interval for ever; the log says whether it
// answered before it ended. A check that finds its process still on the
// way up (start_service gives kServiceAlreadyRunning) counts no start, up
// to kListenChecks checks in a row and at most five minutes: a process
// still not listening then is hung, and is ended and started again
// (restart_service) as a start of the back-off.
//
// A backup service that accepts the connection but does not answer whole
// within answer_limit for wedged_checks checks in a row is restarted. The
// limit holds for the whole answer, not only between two bytes: a peer that
// trickles a byte now and then cannot hold the one check connection (and so
// every later check, start and update) open.
//
// Only an answer from a socket of root or of this service's account counts:
// another account listening on the port while the service is down is logged
// with its uid and its answers count as none.
//
// The loader is not started while a failed install of the staged release
// waits for its retry time (may_install, installfailure.h), and the check
// does not name that release meanwhile, so the backup service does not hold
// back its tasks for an install that will not come. The actions on
// the services come in as functions so that the thread is tested without a
// real service manager.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "autoupdate/ausettings.h"
#include "autoupdate/nonblocknetthread.h"

namespace vantorel {

struct WatchdogActions {
  std::function<int()> start_service;    // startzervasrv: 0, kServiceAlreadyRunning, or a code
  std::function<int()> restart_service;  // restartzervasrv
  std::function<void()> start_loader;    // zervaloader -u, not waited for
  // False while the install of that version is held back; none: always.
  std::function<bool(const std::string& version)> may_install;
};

class CheckZervasrv : public asyncpp::NonblockConnectThread {
 public:
  static constexpr int32_t kCheckTimer = 0;
  static constexpr int32_t kDeadlineTimer = 1;
  static constexpr uint32_t kCheckSeconds = 30;
  static constexpr uint32_t kAnswerLimitSeconds = 30;
  static constexpr uint32_t kWedgedChecks = 3;
  static constexpr uint32_t kMaxStartBackoffSeconds = 3600;
  static constexpr uint32_t kStableChecks = 10;
  static constexpr uint32_t kListenChecks = 10;
  static constexpr uint32_t kListenLimitSeconds = 300;
  // The address the checks connect from: on this machine, never 127.0.0.1.
  static constexpr const char* kCheckSource = "127.0.0.2";

  CheckZervasrv(const AuSettings& settings, SharedVersions& versions, WatchdogActions actions);
  ~CheckZervasrv() override;

  void on_timer(uint32_t timerid, int32_t type, uint64_t data, uint32_t value) override;
  void on_close(asyncpp::NetConnect* conn) override;
  int32_t on_error(asyncpp::NetConnect* conn, int32_t error) override;
  void process_net_msg(asyncpp::NetConnect* conn) override;

  // The request of one check.
  static std::string check_request(uint16_t port, const std::string& staged_version);

  // The wait after the n-th start in a row that did not bring the service
  // up: check_seconds doubled n - 1 times, at most an hour (a whole number
  // of checks).
  static uint32_t start_backoff_seconds(uint32_t starts, uint32_t check_seconds);

  uint32_t check_seconds = kCheckSeconds;
  uint32_t wedged_checks = kWedgedChecks;
  uint32_t answer_limit = kAnswerLimitSeconds;
  uint32_t stable_checks = kStableChecks;

 private:
  uint32_t check_step() const { return check_seconds == 0 ? 1 : check_seconds; }
  // Checks in a row that may find the service's process not listening.
  uint32_t listen_limit_checks() const;
  void send_check_req(int32_t conn_id);
  bool answer_is_from_service(asyncpp::NetConnect* conn);
  void handle_answer(const char* body, int32_t len);
  void arm_check(uint32_t seconds);
  void arm_deadline(int32_t conn_id);
  void end_deadline();
  void on_deadline(uint64_t conn_id);

  const AuSettings& settings_;
  SharedVersions& versions_;
  WatchdogActions actions_;
  uint32_t check_timer_ = 0;
  bool timer_armed_ = false;
  bool answered_ = false;
  bool keep_open_ = false;  // the answer was not usable: the connection stays
  uint32_t unanswered_ = 0;
  uint32_t failed_starts_ = 0;  // starts since the service last stayed up
  uint32_t answered_in_row_ = 0;  // checks answered since the last failed connect
  uint32_t start_wait_ = 0;     // checks to let pass before the next start
  uint32_t not_listening_ = 0;  // checks in a row that found its process up but not listening
  bool answered_since_start_ = false;
  uint32_t deadline_timer_ = 0;
  bool deadline_armed_ = false;
  uint32_t deadline_serial_ = 0;  // the check connection the deadline is for
};

}  // namespace vantorel
