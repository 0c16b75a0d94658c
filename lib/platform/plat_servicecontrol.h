// ServiceControl: installing, starting, stopping and removing the system's
// services (the backup service and the update service) as the update service
// and the loader need it. Two backends sit behind the one interface:
//
//  - the process backend runs a service as a detached process. Its state
//    directory holds per service a record "<name>.service" (the definition)
//    and, while it was started, "<name>.pid". A service runs when the
//    recorded pid is a live process of the recorded executable; stop and kill
//    signal that pid (SIGTERM, SIGKILL), never a process found by name. Used
//    by tests, CI and machines without systemd.
//  - the systemd backend writes unit files into a unit directory and drives
//    systemctl by argument vector. Used in production. A unit is written
//    when it is missing; afterwards only the lines the service itself
//    manages (ExecStart, WorkingDirectory, KillMode) are changed, in place,
//    and only when they differ, so an administrator's other lines (User=,
//    Environment=, ...) and drop-ins stay, and nothing is reloaded when
//    nothing changed.
//
// Results are 0 or the Windows service-manager codes the callers expect
// (1060 no such service, 1056 already running, 1062 not active, 1073
// exists), or another Windows code. An object is used by one thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace plat {

constexpr int kServiceAlreadyRunning = 1056;
constexpr int kServiceDoesNotExist = 1060;
constexpr int kServiceNotActive = 1062;
constexpr int kServiceExists = 1073;

// The Windows numbers of the states the callers tell apart. The process
// backend knows only stopped and running; systemd also reports a service on
// its way up ("activating": start_pending) or down ("deactivating":
// stop_pending).
enum class ServiceState { stopped = 1, start_pending = 2, stop_pending = 3, running = 4 };

struct ServiceDefinition {
  std::string name;          // letters, digits, '-', '_' and '.' only
  std::string display_name;
  std::string description;
  std::string exe_path;      // absolute; the service starts without arguments in its directory
  // Stopping the service ends only its main process, not the programs it
  // started (the update service's loader must outlive it).
  bool stop_main_process_only = false;
};

// How long the parts of the last start took, in milliseconds, for a caller
// that tells which part of a slow start was slow: starting the program (until
// it runs, or its start failed) and recording its process. Zero for a part
// that did not run or that the backend does not have.
struct StartTimes {
  uint64_t launch_ms = 0;
  uint64_t record_ms = 0;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Registers a new service (automatic start): 0, kServiceExists, or a code.
  virtual int create(const ServiceDefinition& def) = 0;
  // Changes the executable (and the stop rule) of an existing service; its
  // description and everything else stays. Nothing is written when nothing
  // differs. 0, kServiceDoesNotExist, or a code.
  virtual int change_config(const ServiceDefinition& def) = 0;
  // 0 with *state, or kServiceDoesNotExist.
  virtual int query(const std::string& name, ServiceState* state) = 0;
  // 0 once the process was started, kServiceAlreadyRunning, kServiceDoesNotExist.
  virtual int start(const std::string& name) = 0;
  // Asks the service to stop (SIGTERM) without waiting: 0, kServiceNotActive ...
  virtual int stop(const std::string& name) = 0;
  // Ends the service at once (SIGKILL): 0, kServiceNotActive ...
  virtual int kill(const std::string& name) = 0;
  // Deletes the service's definition (it must be stopped first by the caller).
  virtual int remove(const std::string& name) = 0;
  virtual StartTimes last_start_times() const { return StartTimes(); }
};

// state_dir is created (0700) when missing.
std::unique_ptr<ServiceControl> make_process_service_control(const std::string& state_dir);
// unit_dir is usually /etc/systemd/system; systemctl the program's path.
std::unique_ptr<ServiceControl> make_systemd_service_control(const std::string& unit_dir,
                                                             const std::string& systemctl = "/bin/systemctl");

// True when systemd runs this machine (/run/systemd/system exists).
bool systemd_running();

// A name the backends accept.
bool valid_service_name(const std::string& name);

}  // namespace plat
