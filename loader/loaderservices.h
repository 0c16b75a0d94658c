// The loader's actions on the two services through the service-control
// layer: install (or repair) and start the update service, stop both
// services, remove both. Failures go to the loader's log with their code and
// the action goes on with its next step; the console gets "Success",
// "Stopped" or "Removed" as the installer expects. Used by the loader's one
// thread.
#pragma once
#include <string>

#include "autoupdate/ausettings.h"
#include "lib/platform/plat_servicecontrol.h"
#include "loader/loaderlog.h"

namespace vantorel {

constexpr const char* kUpdateServiceName = "zervaautoupdate";

class LoaderServices {
 public:
  LoaderServices(plat::ServiceControl& sc, const AuSettings& settings, LoaderLog& log)
      : sc_(sc), settings_(settings), log_(log) {}

  // Creates the update service or repairs its definition, and starts it,
  // unless it runs already.
  void install_update_service();
  // The update service first, then the backup service: asked to stop, then
  // waited for 50 x 200 ms, then killed by their recorded pid.
  void stop_services();
  // The same without the console line.
  void stop_services_quietly();
  // Stops what still runs of both services, as stop_services_quietly does;
  // a service that does not run is left without a line.
  void stop_running_services();
  // stop_services, then both definitions are deleted.
  void remove_services();
  // install_update_service, then waits (as a stop is waited for) until the
  // update service runs, starting it once more when it does not: true when
  // it runs.
  bool start_update_service_verified();

  // Checks and their spacing while a stop is awaited.
  static constexpr int kStopChecks = 50;
  static constexpr int kStopCheckMs = 200;

 private:
  void stop_service(const char* name);
  // Polls until the service is in the state: 0, 1053 after all checks, or
  // the code of a failed query.
  int wait_state(const char* name, plat::ServiceState want);
  int wait_stopped(const char* name) { return wait_state(name, plat::ServiceState::stopped); }
  void start_update_service();

  plat::ServiceControl& sc_;
  const AuSettings& settings_;
  LoaderLog& log_;
};

}  // namespace vantorel
