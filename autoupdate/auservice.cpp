#include "autoupdate/auservice.h"

#include <csignal>
#include <cstdio>

#include "autoupdate/checknewversion.h"
#include "autoupdate/checkzervasrv.h"
#include "autoupdate/installfailure.h"
#include "autoupdate/installjournal.h"
#include "autoupdate/loguploader.h"
#include "autoupdate/startzervasrv.h"
#include "client/core/version.h"
#include "lib/asyncpp/asyncframe.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_crashdump.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_limits.h"
#include "lib/platform/plat_process.h"
#include "lib/platform/plat_service.h"
#include "lib/platform/plat_signals.h"
#include "lib/platform/plat_sysinfo.h"
#include "lib/platform/plat_time.h"

namespace vantorel {

AuSettings au_settings;
SharedVersions au_versions;
uint16_t checkzervasrv_thread_id = 0;
uint16_t checknewversion_thread_id = 0;
uint16_t loguploader_thread_id = 0;
std::string update_pubkey_hex;

namespace {

plat::ControlSignalReader& control_signals() {
  static plat::ControlSignalReader reader;
  return reader;
}

plat::InstanceLock& instance_lock() {
  static plat::InstanceLock lock;
  return lock;
}

// Used only by the watchdog thread once the threads run.
std::unique_ptr<plat::ServiceControl>& service_control() {
  static std::unique_ptr<plat::ServiceControl> sc;
  return sc;
}

void on_control_signal(int signo) {
  if (signo == SIGTERM) {
    plat::service_status_stopping();
    stopsrv(0);
  } else if (signo == SIGINT) {
    stopsrv(signo);
  } else {
    LOG_WARN("signal:%d (%s) received, the service goes on", signo, plat::signal_name(signo));
  }
}

void start_loader() {
  int pid = -1;
  std::string exe = au_settings.install_dir + "zervaloader";
  int rc = plat::spawn_detached({exe, "-u"}, au_settings.install_dir, &pid);
  if (rc != 0) LOG_WARN("start %s fail:%d", exe.c_str(), rc);
}

// Named as the backup service names its threads, so a stack dump or top
// tells them apart.
uint16_t add_to_group0(asyncpp::BaseThread* t, const char* name) {
  t->thread_name = name;
  return asyncpp::async_frame.group(0)->add_thread(t);
}

std::string failure_line(const InstallFailure& f) {
  return "the install of " + (f.version.empty() ? std::string("an unnamed release") : f.version) + " failed " +
         std::to_string(f.failures) + " time(s) in a row (" + std::to_string(f.code) + "): " + f.reason;
}

// The last failed install, said once at start so the log tells why a staged
// release is not installed.
void log_last_failure() {
  InstallFailure f;
  int rc = read_install_failure(au_settings.install_dir, &f);
  if (rc == plat::err::kInvalidData) LOG_WARN("%s damaged, not read", kInstallFailureName);
  if (rc != 0) return;
  int64_t wait = install_retry_at(f, au_settings.install_retry_seconds) - plat::wall_time_sec();
  LOG_WARN("%s; tried again in %lld s at the earliest", failure_line(f).c_str(),
           static_cast<long long>(wait > 0 ? wait : 0));
}

// The watchdog's gate before it starts the loader; says why once per failure.
bool may_install(const std::string& version) {
  static int64_t said_at = -1;  // the watchdog thread alone calls it
  InstallFailure f;
  if (read_install_failure(au_settings.install_dir, &f) != 0) return true;
  int64_t now = plat::wall_time_sec();
  if (!install_held_back(f, version, now, au_settings.install_retry_seconds)) return true;
  if (said_at != f.at) {
    said_at = f.at;
    LOG_WARN("update to %s held back: %s; tried again in %lld s", version.c_str(), failure_line(f).c_str(),
             static_cast<long long>(install_retry_at(f, au_settings.install_retry_seconds) - now));
  }
  return false;
}

// True when the program file this process runs is no longer the one at
// its name (replaced or put back since it started).
bool program_file_replaced() {
  std::string exe;
  if (plat::executable_path(exe) != 0) return true;
  return exe != au_settings.install_dir + "zervaautoupdate";
}

// An install a kill interrupted (the loader's journal left behind) is
// finished or rolled back before anything else runs. When that changed the
// files in place, the backup service may run a program of another version:
// it is stopped (the watchdog starts it again), and when this process's own
// program file was replaced it starts again from the new one, under the
// same pid. A recovery that changed nothing (only leftovers it cannot
// remove) restarts nothing, or each start would find them again.
void recover_interrupted_install() {
  plat::InstanceLock install_lock;
  int rc = install_lock.acquire(au_settings.install_dir + kInstallLockName);
  if (rc == plat::kInstanceLockHeld) {
    LOG_WARN("%s held (%d): a loader installs an update, nothing to recover here", kInstallLockName, rc);
    return;
  }
  if (rc != 0) {
    LOG_ERROR("%s cannot be taken: %d[%s], nothing recovered", kInstallLockName, rc, plat::error_text(rc).c_str());
    return;
  }
  std::string version;
  Recovery r = recover_install(
      au_settings.install_dir, [](const std::string& line) { LOG_WARN("%s", line.c_str()); }, &version);
  if (r != Recovery::finished && r != Recovery::rolled_back) return;
  stopzervasrv(*service_control());
  if (!program_file_replaced()) return;
  install_lock.release();
  instance_lock().release();
  std::string exe = au_settings.install_dir + "zervaautoupdate";
  LOG_WARN("start again from %s", exe.c_str());
  rc = plat::exec_program({exe});
  LOG_ERROR("exec %s fail:%d[%s], this process goes on", exe.c_str(), rc, plat::error_text(rc).c_str());
  instance_lock().acquire(au_settings.install_dir + "zervaautoupdate.lock");
}

}  // namespace

int initialize() {
  std::string exe;
  int rc = plat::executable_path(exe);
  if (rc != 0) {
    LOG_WARN("GetModuleFileName Fail:%d", rc);
    return rc;
  }
  au_settings.install_dir = exe.substr(0, exe.rfind('/') + 1);
  rc = plat::set_current_dir(au_settings.install_dir);
  if (rc != 0) LOG_WARN("chdir %s fail:%d", au_settings.install_dir.c_str(), rc);
  return rc;
}

int initSrv() {
  plat::install_crash_dump((au_settings.install_dir + "zervaautoupdate.dmp").c_str());
  logger.fallback_path = au_settings.install_dir + "zervaautoupdate.log";
  log_load_config(logger, au_settings.log_cfg_path().c_str());
  std::string lock_path = au_settings.install_dir + "zervaautoupdate.lock";
  int rc = instance_lock().acquire(lock_path);
  if (rc != 0) {
    LOG_FATAL("another zervaautoupdate runs in this installation directory or %s cannot be locked:%d",
              lock_path.c_str(), rc);
    fprintf(stderr, "zervaautoupdate: %s is locked or cannot be opened (%d)\n", lock_path.c_str(), rc);
    return rc;
  }
  load_au_config(au_settings);
  // A missing language file only leaves the default product name.
  load_au_lang(au_settings);
  LOG_WARN("=== start, pid:%d ===", static_cast<int>(plat::current_process_id()));
  service_control() = make_service_control(au_settings);
  recover_interrupted_install();

  WatchdogActions actions;
  actions.start_service = [] { return startzervasrv(*service_control(), au_settings); };
  actions.restart_service = [] { return restartzervasrv(*service_control(), au_settings); };
  actions.start_loader = start_loader;
  actions.may_install = may_install;
  log_last_failure();
  auto* watchdog = new CheckZervasrv(au_settings, au_versions, actions);
  watchdog->check_seconds = au_settings.watchdog_seconds;
  checkzervasrv_thread_id = add_to_group0(watchdog, "watchdog");
  checknewversion_thread_id =
      add_to_group0(new CheckNewVersion(au_settings, au_versions, update_pubkey_hex), "versioncheck");
  loguploader_thread_id = add_to_group0(new LogUploader(au_settings), "logupload");

  rc = control_signals().start(on_control_signal);
  if (rc != 0) {
    LOG_FATAL("signal thread start fail:%d[%s]", rc, plat::error_text(rc).c_str());
    return rc;
  }
  return 0;
}

int ServiceMain() {
  int rc = plat::service_status_running();
  if (rc != 0) LOG_WARN("SetServiceStatus fail:%d", rc);
  asyncpp::async_frame_run();
  return 0;
}

void stopsrv(int signal) {
  LOG_WARN("stop, signal:%d", signal);
  asyncpp::async_frame.request_stop();
}

int autoupdate_program_main(int argc, char**, const char* pubkey_hex) {
  update_pubkey_hex = pubkey_hex;
  if (argc > 1) {
    printf("zervaautoupdate %s\n", kVersionText);
    return 0;
  }
  plat::set_private_umask();
  plat::reopen_closed_std_fds();
  plat::ignore_sigpipe();
  plat::block_control_signals();
  initialize();
  int rc = initSrv();
  if (rc != 0) return rc >= 0 && rc <= 255 ? rc : 1;
  return ServiceMain();
}

}  // namespace vantorel
