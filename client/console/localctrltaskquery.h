// The base of the task queries that read the live catalogue and answer at
// once (task/get_list, task/get_progress, task/get_info). Only the own
// device's catalogue (device mode 1) holds the tasks they show; with
// another device's catalogue open they refuse with code 3.
#pragma once
#include <cstdint>

#include "client/catalogue/taskstore.h"
#include "client/console/localctrlcmd.h"

namespace vantorel {

class LocalCtrlTaskQueryCmd : public LocalCtrlCmd {
 public:
  // Reads "v" and "taskId"; never refuses.
  int32_t parse_url(LocalCtrlParams& params) override;
  // run on the live catalogue with the thread's device mode.
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;

  // process on a given catalogue and device mode (1: the own device's).
  virtual void run(taskstore::TaskStore& store, int32_t device_mode) = 0;

  int32_t taskId = 0;

 protected:
  // Forgets the last catalogue error; false, with code 3 and refusal as
  // the message, when device_mode is not the own device's.
  bool start_run(int32_t device_mode, const char* refusal);
};

}  // namespace vantorel
