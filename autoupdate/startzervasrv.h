// Installing, repairing, starting and restarting the backup service for the
// watchdog, through the service-control layer. Runs on the watchdog thread.
#pragma once
#include "autoupdate/ausettings.h"
#include "lib/platform/plat_servicecontrol.h"

namespace vantorel {

constexpr const char* kBackupServiceName = "zervasrv";

// Makes sure the backup service exists, is configured and runs. 0,
// kServiceAlreadyRunning when it runs or is on its way up (nothing was
// done), or the code of a failed query or creation (logged); a failed
// reconfiguration or start is logged and gives 0, and the watchdog tries
// again later.
int startzervasrv(plat::ServiceControl& sc, const AuSettings& s);

// A backup service that runs but does not answer: asked to stop, killed by
// its recorded pid when it has not stopped after 10 s, then started again.
int restartzervasrv(plat::ServiceControl& sc, const AuSettings& s);

// The stop of restartzervasrv alone: asked to stop, killed by its recorded
// pid when it has not stopped after 10 s.
void stopzervasrv(plat::ServiceControl& sc);

}  // namespace vantorel
