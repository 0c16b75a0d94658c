// The request that starts a rebuild of the live catalogue (message 208 to
// the task-store rebuild thread) and the way the catalogue makes it without
// knowing the service: start-up installs the sender once the rebuild thread
// exists. A request made before that (the catalogue opens before the
// workers are created) is remembered and sent when the sender comes.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "lib/asyncpp/msgcontext.h"

namespace vantorel {

// Context of message 208; the rebuild thread owns and deletes it. It carries
// no copy of the data key: the rebuild thread reads the key from the
// settings when it deciphers the downloaded task database.
class TaskStoreProcessorStartCtx : public asyncpp::MsgContext {
 public:
  std::string device_id;      // names the rebuild directory and goes with the download
  std::string data_dir_name;  // the live catalogue's directory ("data")
  uint8_t manual = 0;         // 1: wait for the rebuild-index request before walking
  uint8_t reopen = 0;         // 1: reopen task_store in the rebuilt directory
};

namespace taskstore {

// Sends one rebuild request for the catalogue directory named; returns
// whether the send was accepted.
using RebuildRequestSender = std::function<bool(const std::string& data_dir_name)>;

// Installs (or, with an empty sender, removes) the sender. A remembered
// request is sent at once through the new sender; returns false only when
// that send was refused.
bool set_rebuild_request_sender(RebuildRequestSender sender);

// Asks for a rebuild of data_dir_name: sent now when a sender is installed,
// else remembered (one request at most) until set_rebuild_request_sender.
// Returns false when the sender refused it.
bool request_taskstore_rebuild(const std::string& data_dir_name);

}  // namespace taskstore
}  // namespace vantorel
