/*
 * The machine is probed only when the setting is automatic, so a named process backend is honoured
 * even where systemd runs.
 */
#include "autoupdate/servicebackend.h"

namespace vantorel {

std::unique_ptr<plat::ServiceControl> make_service_control(const AuSettings& s) {
  bool systemd = s.backend == ServiceBackend::systemd ||
                 (s.backend == ServiceBackend::automatic && plat::systemd_running());
  if (systemd) return plat::make_systemd_service_control("/etc/systemd/system");
  return plat::make_process_service_control(s.service_state_dir());
}

}  // namespace vantorel
