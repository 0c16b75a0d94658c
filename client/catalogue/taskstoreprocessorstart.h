// The request that starts a rebuild of the live catalogue: message 208 to
// the task-store rebuild thread, sent by the task store's error hook when the
// catalogue turns out to be corrupt. The rebuild thread owns and deletes the
// context.
#pragma once
#include <cstdint>
#include <string>

#include "lib/asyncpp/msgcontext.h"

namespace vantorel {

class TaskStoreProcessorStartCtx : public asyncpp::MsgContext {
 public:
  std::string device_id;      // names the rebuild directory and goes with the download
  std::string data_dir_name;  // the live catalogue's directory ("data")
  uint8_t key[16] = {};       // key of the task-database copy
  uint8_t manual = 0;         // 1: wait for the rebuild-index request before walking
  uint8_t reopen = 0;         // 1: reopen task_store in the rebuilt directory
};

// Sends 208 once to (0, tsrprocessor_thread_id) without a sender: the device
// id given (system_info's when empty), the directory name, system_info's
// data key, manual 0, reopen 1. Returns whether the send was accepted.
bool send_taskstore_processor_start(const std::string& device_id, const std::string& data_dir_name);

}  // namespace vantorel
