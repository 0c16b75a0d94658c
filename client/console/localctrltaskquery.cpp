/*
 * Takes a task query from its URL parameters to the live catalogue, where the derived class's run
 * does the reading.
 */
#include "client/console/localctrltaskquery.h"

#include "client/console/localctrlmigrate.h"
#include "client/console/localctrlparams.h"
#include "client/console/localctrltaskreads.h"
#include "client/console/localctrlthread.h"

namespace vantorel {

int32_t LocalCtrlTaskQueryCmd::parse_url(LocalCtrlParams& params) {
  v = params.get_param_int("v");
  taskId = params.get_param_int("taskId");
  return 0;
}

int32_t LocalCtrlTaskQueryCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect&) {
  leave_failed_load(thread);
  run(taskstore::task_store, thread.device_mode);
  return 0;
}

bool LocalCtrlTaskQueryCmd::start_run(int32_t device_mode, const char* refusal) {
  // Cleared before the mode check, so an error left by an earlier request on this thread cannot be
  // copied into this reply.
  clear_catalogue_error();
  if (device_mode == 1) return true;
  code = kLcWrongMode;
  msg = refusal;
  return false;
}

}  // namespace vantorel
