/*
 * Brings the two services into the state an action asks for, going through the service-control
 * layer and logging failure codes. An install queries first, then creates or repairs the
 * definition and starts it; a stop asks, polls and kills as the last resort; a removal stops both
 * before it deletes their definitions. wait_state() serves both the stop and the verified start,
 * and the latter is the one public action that returns its outcome.
 */
#include "loader/loaderservices.h"

#include <cstdio>

#include "autoupdate/startzervasrv.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_time.h"

namespace vantorel {

namespace {

// Creation and repair both take the definition from here, so they cannot drift apart. The path is
// joined without a separator: install_dir must end in "/".
plat::ServiceDefinition update_service_definition(const AuSettings& s) {
  plat::ServiceDefinition def;
  def.name = kUpdateServiceName;
  def.display_name = "Zerva Auto Update Service";
  def.description = s.product_name + "客户端自动升级与监控服务";
  def.exe_path = s.install_dir + "zervaautoupdate";
  // The loader it starts for an update stops it: stopping it must not end
  // the loader.
  def.stop_main_process_only = true;
  return def;
}

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

}  // namespace

void LoaderServices::install_update_service() {
  plat::ServiceState state = plat::ServiceState::stopped;
  int rc = sc_.query(kUpdateServiceName, &state);
  // A missing service is an answer, not a failure: it leads to sc_.create() below.
  if (rc != 0 && rc != plat::kServiceDoesNotExist) {
    log_.line("installService OpenService fail: %d\n", rc);
    return;
  }
  bool exists = rc == 0;
  // On its way up counts as running.
  if (!exists || (state != plat::ServiceState::running && state != plat::ServiceState::start_pending)) {
    plat::ServiceDefinition def = update_service_definition(settings_);
    if (exists) {
      // The definition is rewritten before the start, so the service comes up with the current
      // path; if that fails it is not started.
      rc = sc_.change_config(def);
      if (rc != 0) {
        log_.line("installService change service %s config fail:%d\n", quoted(def.exe_path).c_str(), rc);
      } else {
        start_update_service();
      }
    } else {
      rc = sc_.create(def);
      if (rc != 0) {
        log_.line("installService create service %s fail:%d\n", quoted(def.exe_path).c_str(), rc);
        return;
      }
      start_update_service();
    }
  }
  // No handle to close here; the line keeps the trail of every install.
  log_.line("installService close sc:%s\n", kUpdateServiceName);
}

void LoaderServices::start_update_service() {
  int rc = sc_.start(kUpdateServiceName);
  if (rc == 0) {
    log_.line("success\n");
  } else {
    log_.line("installService StartService fail:%d\n", rc);
  }
  printf("Success\n");
}

void LoaderServices::stop_services() {
  stop_services_quietly();
  printf("Stopped\n");
}

void LoaderServices::stop_services_quietly() {
  stop_service(kUpdateServiceName);
  stop_service(kBackupServiceName);
}

void LoaderServices::stop_running_services() {
  for (const char* name : {kUpdateServiceName, kBackupServiceName}) {
    plat::ServiceState state = plat::ServiceState::stopped;
    if (sc_.query(name, &state) == 0 && state != plat::ServiceState::stopped) stop_service(name);
  }
}

void LoaderServices::stop_service(const char* name) {
  plat::ServiceState state = plat::ServiceState::stopped;
  int rc = sc_.query(name, &state);
  if (rc == plat::kServiceDoesNotExist) return;
  if (rc != 0) {
    log_.line("OpenService %s fail: %d\n", name, rc);
    return;
  }
  rc = sc_.stop(name);
  if (rc != 0) log_.line("StopService %s fail: %d\n", name, rc);
  // Waited for even after a refused stop request, since the state decides: the service may have
  // ended by itself.
  rc = wait_stopped(name);
  if (rc == 0) return;
  log_.line("StopService %s fail: %d\n", name, rc);
  // Only the recorded process of the service is killed, never others that
  // run the same program.
  rc = sc_.kill(name);
  // kServiceNotActive means the process ended between the last check and the kill.
  if (rc != 0 && rc != plat::kServiceNotActive) log_.line("kill %s fail: %d\n", name, rc);
  wait_stopped(name);
}

int LoaderServices::wait_state(const char* name, plat::ServiceState want) {
  for (int i = 0; i < kStopChecks; ++i) {
    // Sleeping before each query gives the request time to act; 50 checks of 200 ms make a wait of
    // at least 10 s.
    plat::sleep_ms(kStopCheckMs);
    plat::ServiceState state = plat::ServiceState::start_pending;
    int rc = sc_.query(name, &state);
    if (rc != 0) return rc;
    if (state == want) return 0;
  }
  return plat::err::kServiceRequestTimeout;
}

bool LoaderServices::start_update_service_verified() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Harmless to repeat: a service that runs or is still starting by the second attempt is left
    // alone.
    install_update_service();
    int rc = wait_state(kUpdateServiceName, plat::ServiceState::running);
    if (rc == 0) return true;
    log_.line("%s not running after its start: %d\n", kUpdateServiceName, rc);
  }
  return false;
}

void LoaderServices::remove_services() {
  stop_services();
  sc_.remove(kUpdateServiceName);
  sc_.remove(kBackupServiceName);
  printf("Removed\n");
}

}  // namespace vantorel
