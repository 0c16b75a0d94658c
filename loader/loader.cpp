#include "loader/loader.h"

#include <cstdio>
#include <memory>
#include <string>

#include "autoupdate/ausettings.h"
#include "autoupdate/installfailure.h"
#include "autoupdate/installjournal.h"
#include "autoupdate/servicebackend.h"
#include "client/core/version.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_limits.h"
#include "lib/platform/plat_process.h"
#include "lib/platform/plat_processguard.h"
#include "lib/platform/plat_service.h"
#include "lib/platform/plat_signals.h"
#include "lib/platform/plat_sysinfo.h"
#include "lib/platform/plat_time.h"
#include "loader/loaderlog.h"
#include "loader/loaderservices.h"
#include "loader/updateinstaller.h"

namespace vantorel {

namespace {

enum class Action { install, stop, restart, remove, update, version, unknown_letter, not_an_option, nothing };

Action action_of(const char* arg) {
  if (arg == nullptr) return Action::install;
  if (arg[0] != '-' && arg[0] != '/') return Action::not_an_option;
  switch (arg[1]) {
    case 'i':
    case 's':
      return Action::install;
    case 'h':
      return Action::stop;
    case 'r':
      return Action::restart;
    case 'd':
      return Action::remove;
    case 'u':
      return Action::update;
    case 'v':
      return Action::version;
    default:
      return Action::unknown_letter;
  }
}

// The actions that end with the update service started.
bool starts_services(Action action) {
  return action == Action::install || action == Action::restart || action == Action::update;
}

bool pause_asked(int argc, char** argv) {
  if (argc < 3) return false;
  std::string second = argv[2];
  return second == "-I" || second == "/I";
}

// Waits for Enter; a closed or empty standard input ends the wait at once.
void pause_for_key() {
  printf("Press Enter to continue . . .\n");
  fflush(stdout);
  for (int c = getchar(); c != EOF && c != '\n'; c = getchar()) {
  }
}

// Prints the refusal of an argument the loader does not know; true when
// the argument was one.
bool refused_argument(const char* first, Action action) {
  if (action == Action::unknown_letter) {
    printf("error: %s\n", first + 1);
  } else if (action == Action::not_an_option) {
    printf("error: %s\n", first);
  } else {
    return false;
  }
  return true;
}

// "-u": what can fail is checked with both services still running; only an
// install that can go ahead stops them. A failure, before or after the
// stop, is recorded so that the update service does not try this release
// again before its retry time; a success removes the record.
int run_update(UpdateInstaller& installer, LoaderServices& services, const std::string& install_dir, LoaderLog& log) {
  int rc = installer.check();
  if (rc == 0) {
    services.stop_services();
    rc = installer.install();
  } else {
    log.line("update %s not started, nothing stopped\n", installer.version().c_str());
  }
  if (rc == 0) {
    clear_install_failure(install_dir);
    return 0;
  }
  // A record without a version would hold back every release.
  if (installer.nothing_staged()) return rc;
  InstallFailure f;
  int wrc = record_install_failure(install_dir, installer.version(), rc, installer.reason(), plat::wall_time_sec(), &f);
  if (wrc != 0) {
    log.line("write %s fail: %d\n", kInstallFailureName, wrc);
  } else {
    log.line("install of %s failed %u time(s) in a row (%d): %s\n", f.version.c_str(), f.failures, rc,
             f.reason.c_str());
  }
  return rc;
}

// Finishes or rolls back an install a kill interrupted (the caller holds
// the install lock). When that changed the files in place, the services may
// run programs of either version: they are stopped, and started again by
// what follows from the files now in place. Leftovers alone stop nothing.
Recovery recover_interrupted_install(const AuSettings& settings, LoaderServices& services, LoaderLog& log) {
  std::string version;
  Recovery r = recover_install(
      settings.install_dir, [&log](const std::string& line) { log.line("%s\n", line.c_str()); }, &version);
  if (r == Recovery::finished || r == Recovery::rolled_back) services.stop_services_quietly();
  return r;
}

// An update whose loader ended before it unpacked anything left neither
// staging nor journal, so no recovery records it; it is recorded here all
// the same, or a cause that ends every loader (the out-of-memory killer)
// would stop and start both services at every check with no back-off.
void record_interrupted_update(const std::string& install_dir, LoaderLog& log) {
  const std::string version = staged_version(install_dir);
  // A record without a version would hold back every release.
  if (version.empty()) return;
  InstallFailure f;
  int rc = record_install_failure(install_dir, version, plat::err::kProcessAborted,
                                  "the install was interrupted (the loader ended before it unpacked)",
                                  plat::wall_time_sec(), &f);
  if (rc != 0) {
    log.line("write %s fail: %d\n", kInstallFailureName, rc);
  } else {
    log.line("install of %s failed %u time(s) in a row (%d): %s\n", f.version.c_str(), f.failures, f.code,
             f.reason.c_str());
  }
}

// The work of the guard of a loader that stops the services and ended
// before it started the update service again (killed, say): the stop it may
// have begun is finished (a service still on its way down would otherwise
// pass for running), what it began to install is finished or rolled back
// and recorded, and the update service is started, which starts the backup
// service. A guard ended in the middle is followed by another that does it
// all again, so every step bears a rerun.
void take_over_from_ended_loader(const AuSettings& settings, LoaderServices& services, LoaderLog& log,
                                 bool updating) {
  log.line("the loader ended before the services ran again, its guard takes over\n");
  services.stop_running_services();
  plat::InstanceLock install_lock;
  int rc = install_lock.acquire(settings.install_dir + kInstallLockName);
  if (rc == plat::kInstanceLockHeld) {
    // That loader starts the services once its files are in place.
    log.line("%s held: %d, another loader installs an update, nothing started\n", kInstallLockName, rc);
    return;
  }
  if (rc != 0) {
    // No loader can take it either, so none installs: the services still
    // come up, only the recovery waits for a lock.
    log.line("%s cannot be taken: %d, nothing recovered\n", kInstallLockName, rc);
  } else if (recover_interrupted_install(settings, services, log) == Recovery::none && updating) {
    record_interrupted_update(settings.install_dir, log);
  }
  // Held through the start, so no install runs under the update service
  // started here.
  services.start_update_service_verified();
}

}  // namespace

int loader_main(int argc, char** argv, const char* pubkey_hex) {
  const char* first = argc > 1 ? argv[1] : nullptr;
  bool may_pause = first != nullptr && (first[0] == '-' || first[0] == '/');
  Action action = action_of(first);
  // An argument the loader does not know acts on nothing: no recovery, no
  // stop, no log line.
  if (refused_argument(first, action)) {
    if (may_pause && pause_asked(argc, argv)) pause_for_key();
    return plat::err::kInvalidParameter;
  }
  if (action == Action::version) {
    printf("zervaloader %s\n", kVersionText);
    return 0;
  }
  plat::set_private_umask();
  plat::reopen_closed_std_fds();
  plat::ignore_sigpipe();
  LoaderLog log;
  // Opened before the move to the installation directory: a loader started
  // from elsewhere logs where it was started.
  int rc = log.open("au.log");
  if (rc != 0) fprintf(stderr, "zervaloader: cannot open au.log (%d), logging to standard error\n", rc);

  AuSettings settings;
  std::string exe;
  rc = plat::executable_path(exe);
  if (rc == 0) {
    settings.install_dir = exe.substr(0, exe.rfind('/') + 1);
    rc = plat::set_current_dir(settings.install_dir);
  }
  if (rc != 0) {
    log.line("GetModuleFileName Fail:%d\n", rc);
    return rc;
  }
  if (!plat::running_as_administrator()) {
    log.line("OpenSCManager fail: %d\n", plat::err::kAccessDenied);
    fprintf(stderr, "zervaloader: must be run as root to install and control the services\n");
    return plat::err::kAccessDenied;
  }
  load_au_config(settings);
  std::unique_ptr<plat::ServiceControl> sc = make_service_control(settings);
  int status = load_au_lang(settings);

  LoaderServices services(*sc, settings, log);
  // Actions that stop the services and start the update service again leave
  // a guard behind, so that a loader killed in between (by the out-of-memory
  // killer while it unpacks, say) does not leave both services down for
  // good. Forked before the install lock is taken, so it never holds it.
  plat::ProcessGuard guard;
  if (action == Action::update || action == Action::restart) {
    const bool updating = action == Action::update;
    rc = guard.start(
        [&settings, &services, &log, updating] { take_over_from_ended_loader(settings, services, log, updating); },
        "zervaguard");
    if (rc != 0) log.line("start the loader's guard fail: %d\n", rc);
  }
  // An install a kill interrupted is finished or rolled back first, whatever
  // the action; the lock keeps out a loader that installs right now.
  plat::InstanceLock install_lock;
  int lock_rc = install_lock.acquire(settings.install_dir + kInstallLockName);
  if (lock_rc == 0) {
    recover_interrupted_install(settings, services, log);
  } else if (lock_rc == plat::kInstanceLockHeld) {
    log.line("%s held: %d, another loader installs an update\n", kInstallLockName, lock_rc);
  } else {
    log.line("%s cannot be taken: %d, nothing recovered\n", kInstallLockName, lock_rc);
  }
  // Another loader installs right now: it stopped the services and starts
  // them once its files are in place. A start from here would run the old
  // programs in the middle of that install, so nothing is started.
  if (lock_rc == plat::kInstanceLockHeld && starts_services(action)) {
    log.line("%s held: nothing started, the installing loader starts the services\n", kInstallLockName);
    guard.dismiss();
    status = lock_rc;
    action = Action::nothing;
  }
  // An action that stops and starts the services holds it to its end: an
  // install that ran between its stop and its start would have the old
  // update service started in its middle. The update service this run
  // starts then finds it held and leaves the recovery, done here, alone.
  if (!starts_services(action)) install_lock.release();
  switch (action) {
    case Action::install:
      services.install_update_service();
      break;
    case Action::stop:
      services.stop_services();
      break;
    case Action::restart:
      services.stop_services();
      services.install_update_service();
      guard.dismiss();
      break;
    case Action::remove:
      services.remove_services();
      break;
    case Action::update: {
      // Nothing installs without the lock; the update service still runs.
      if (lock_rc != 0) {
        log.line("update not started: %s cannot be taken (%d)\n", kInstallLockName, lock_rc);
        status = lock_rc;
      } else {
        UpdateInstaller installer(settings.install_dir, pubkey_hex, kVersionText, log);
        status = run_update(installer, services, settings.install_dir, log);
      }
      services.install_update_service();
      guard.dismiss();
      break;
    }
    case Action::version:
    case Action::unknown_letter:
    case Action::not_an_option:
    case Action::nothing:
      break;
  }
  sc.reset();
  log.close();
  if (may_pause && pause_asked(argc, argv)) pause_for_key();
  return status;
}

}  // namespace vantorel
