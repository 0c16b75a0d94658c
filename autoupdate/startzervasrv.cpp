/*
 * Brings the backup service up or down through a service control that the caller passes in. A
 * start queries first, then creates the service or checks its configuration, then starts it,
 * timing each step; a restart puts a bounded stop in front of the same path. All waiting sleeps on
 * the calling thread, so a stop that needs the kill can hold it for about 20 s.
 */
#include "autoupdate/startzervasrv.h"

#include "lib/common/logger.h"
#include "lib/platform/plat_time.h"

namespace vantorel {

namespace {

plat::ServiceDefinition backup_service_definition(const AuSettings& s) {
  plat::ServiceDefinition def;
  def.name = kBackupServiceName;
  def.display_name = "Zerva Backup Service";
  def.description = s.product_name + "数据备份与恢复服务";
  // Plain concatenation, so install_dir has to end with a slash.
  def.exe_path = s.install_dir + "zervasrv";
  return def;
}

// 50 checks 200 ms apart, as the loader waits for a stop.
constexpr int kStopChecks = 50;
constexpr int kStopCheckMs = 200;

// The watchdog's checks wait behind a start, so a step of it that takes
// this long says which one it was and for how long.
constexpr uint64_t kSlowStepMs = 1000;

// Rounds down to whole milliseconds: 1999 us counts as 1.
unsigned long long ms_since(uint64_t begun_us) { return (plat::monotonic_us() - begun_us) / 1000; }

template <typename Step>
int timed_step(const char* what, Step step) {
  uint64_t begun = plat::monotonic_us();
  int rc = step();
  unsigned long long ms = ms_since(begun);
  if (ms >= kSlowStepMs) LOG_WARN("zervasrv %s took %llu ms, result %d", what, ms, rc);
  return rc;
}

// Separate from timed_step because a slow start also reports its parts, which the control keeps
// for the latest start only.
int timed_start(plat::ServiceControl& sc) {
  uint64_t begun = plat::monotonic_us();
  int rc = sc.start(kBackupServiceName);
  unsigned long long ms = ms_since(begun);
  if (ms >= kSlowStepMs) {
    plat::StartTimes parts = sc.last_start_times();
    LOG_WARN("zervasrv start took %llu ms (program start %llu ms, pid record %llu ms), result %d", ms,
             static_cast<unsigned long long>(parts.launch_ms), static_cast<unsigned long long>(parts.record_ms), rc);
  }
  return rc;
}

}  // namespace

int startzervasrv(plat::ServiceControl& sc, const AuSettings& s) {
  plat::ServiceState state = plat::ServiceState::stopped;
  int rc = timed_step("query", [&] { return sc.query(kBackupServiceName, &state); });
  // On its way up counts as running: a second start would only queue.
  if (rc == 0 && (state == plat::ServiceState::running || state == plat::ServiceState::start_pending)) {
    return plat::kServiceAlreadyRunning;
  }
  // A missing service is the one query failure that goes on, to be created below.
  if (rc != 0 && rc != plat::kServiceDoesNotExist) {
    LOG_WARN("OpenService fail: %d", rc);
    return rc;
  }
  plat::ServiceDefinition def = backup_service_definition(s);
  if (rc == plat::kServiceDoesNotExist) {
    rc = timed_step("create", [&] { return sc.create(def); });
    if (rc != 0) {
      LOG_WARN("create service %s fail:%d", def.exe_path.c_str(), rc);
      return rc;
    }
  } else {
    // Runs before every start of an existing service, so its definition follows the current
    // settings.
    rc = timed_step("config check", [&] { return sc.change_config(def); });
    if (rc != 0) {
      LOG_WARN("change service %s config fail:%d", def.exe_path.c_str(), rc);
      return 0;
    }
  }
  rc = timed_start(sc);
  if (rc != 0) LOG_WARN("StartService fail:%d", rc);
  return 0;
}

int restartzervasrv(plat::ServiceControl& sc, const AuSettings& s) {
  // The outcome of the stop is not passed on; the query in startzervasrv decides what happens
  // next.
  stopzervasrv(sc);
  return startzervasrv(sc, s);
}

void stopzervasrv(plat::ServiceControl& sc) {
  int rc = sc.stop(kBackupServiceName);
  if (rc != 0 && rc != plat::kServiceNotActive) LOG_WARN("StopService zervasrv fail: %d", rc);
  // Starts as running, so the kill is skipped only once a query has reported stopped.
  plat::ServiceState state = plat::ServiceState::running;
  for (int i = 0; i < kStopChecks; ++i) {
    // Sleeps before asking, so even an immediate stop costs 200 ms.
    plat::sleep_ms(kStopCheckMs);
    if (sc.query(kBackupServiceName, &state) != 0 || state == plat::ServiceState::stopped) break;
  }
  if (state != plat::ServiceState::stopped) {
    LOG_WARN("zervasrv did not stop, kill it");
    rc = sc.kill(kBackupServiceName);
    if (rc != 0 && rc != plat::kServiceNotActive) LOG_WARN("kill zervasrv fail:%d", rc);
    // After the kill the wait is bounded in the same way, and the function returns even if stopped
    // was never seen.
    for (int i = 0; i < kStopChecks && state != plat::ServiceState::stopped; ++i) {
      plat::sleep_ms(kStopCheckMs);
      if (sc.query(kBackupServiceName, &state) != 0) break;
    }
  }
}

}  // namespace vantorel
