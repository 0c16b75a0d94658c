// The scheduler's backup runs.
#include "client/service/taskschedular.h"
#include "lib/common/logger.h"

namespace vantorel {

void TaskSchedular::process_MSG_TYPE_TS_START_BACKUP(ThreadMsg*) { LOG_DEBUG("backup runs not built yet: 123"); }

void TaskSchedular::process_MSG_TYPE_TS_RUN_BACKUP(ThreadMsg*) {
  run_pending = 0;
  LOG_DEBUG("backup runs not built yet: 124");
}

void TaskSchedular::process_MSG_TYPE_DP_RUN_TASK_BACKUP_RESP(ThreadMsg*) { LOG_DEBUG("backup runs not built yet: 161"); }

void TaskSchedular::process_MSG_TYPE_DP_REPORT_TASK_STAT(ThreadMsg*) { LOG_DEBUG("backup runs not built yet: 164"); }

int TaskSchedular::run_task(uint8_t, uint8_t, bool) {
  LOG_DEBUG("backup runs not built yet: run_task");
  return 0;
}

int TaskSchedular::send_smallfile_to_nettransmittergroup(const std::string&) {
  LOG_DEBUG("backup runs not built yet: task-database upload");
  return 0;
}

void TaskSchedular::process_MSG_TYPE_NTG_PUT_SMALL_FILE_RESP(ThreadMsg*) {
  LOG_DEBUG("backup runs not built yet: 190");
}

}  // namespace vantorel
