// The scheduler's restore runs.
#include "client/service/taskschedular.h"
#include "lib/common/logger.h"

namespace vantorel {

void TaskSchedular::process_MSG_TYPE_TS_START_RESTORE(ThreadMsg*) { LOG_DEBUG("restore runs not built yet: 126"); }

void TaskSchedular::process_MSG_TYPE_TS_RUN_RESTORE(ThreadMsg*) { LOG_DEBUG("restore runs not built yet: 127"); }

void TaskSchedular::process_MSG_TYPE_DP_RUN_TASK_RESTORE_RESP(ThreadMsg*) {
  LOG_DEBUG("restore runs not built yet: 163");
}

void TaskSchedular::process_MSG_TYPE_DBP_DB_RESTORE_RESP(ThreadMsg*) { LOG_DEBUG("restore runs not built yet: 159"); }

}  // namespace vantorel
