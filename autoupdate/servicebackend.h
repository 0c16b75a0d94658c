// The service-control backend of an installation, chosen the same way by the
// update service and the loader so both drive the same services: the one
// `[Autoupdate] ServiceControl` names, else systemd when it runs the machine,
// else the process backend with its records in "services/".
#pragma once
#include <memory>

#include "autoupdate/ausettings.h"
#include "lib/platform/plat_servicecontrol.h"

namespace vantorel {

std::unique_ptr<plat::ServiceControl> make_service_control(const AuSettings& s);

}  // namespace vantorel
