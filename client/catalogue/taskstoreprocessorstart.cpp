#include "client/catalogue/taskstoreprocessorstart.h"

#include "client/service/msgtypes.h"
#include "client/service/systeminfo.h"
#include "client/service/threadaddresses.h"
#include "lib/asyncpp/asyncframe.h"

namespace vantorel {

bool send_taskstore_processor_start(const std::string& device_id, const std::string& data_dir_name) {
  auto* ctx = new TaskStoreProcessorStartCtx;
  ctx->device_id = device_id.empty() ? system_info.device_id : device_id;
  ctx->data_dir_name = data_dir_name;
  system_info.get_data_key(ctx->key);
  ctx->manual = 0;
  ctx->reopen = 1;
  return asyncpp::async_frame.send_msg(MSG_TYPE_TSR_START, nullptr, 0, MSG_OWN_NONE, MSG_OWN_VIRTUAL, 0,
                                       tsrprocessor_thread_id, nullptr, true,
                                       static_cast<asyncpp::MsgContext*>(ctx), 0);
}

}  // namespace vantorel
