#include "client/console/localctrlsyscmd.h"

#include <cstring>

#include "client/catalogue/taskdbcopy.h"
#include "client/console/localctrlmigrate.h"
#include "client/console/localctrlparams.h"
#include "client/console/localctrlthread.h"
#include "client/core/msgtypes.h"
#include "client/core/keyflags.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "client/core/version.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

namespace {

constexpr uint32_t kHoldOffRounds = 10;
constexpr size_t kDeviceIdCap = 128;

void write_success_head(JsonWriter* w) {
  json_begin_object(w);
  json_write_key_int(w, "code", 0);
  json_write_key_string(w, "msg", "success.", 8);
  json_write_key(w, "data", 4);
  json_begin_object(w);
}

// Parks the request and sends the scheduler a message whose answer carries
// the request id back; false (nothing left parked) when it could not be sent.
bool park_and_ask_scheduler(LocalCtrlThread& thread, asyncpp::NetConnect& conn, uint32_t type, uint32_t ctx_word) {
  uint64_t id = thread.make_request_id();
  if (id == 0) return false;
  thread.park_request(id, new LocalCtrlTaskMsgCtx(conn), kSchedulerAnswerTimeout);
  if (thread.send_to_thread(type, taskschedular_thread_id, ctx_from_word(ctx_word), MSG_OWN_NONE,
                            static_cast<uint32_t>(id))) {
    return true;
  }
  thread.remove_pending_request(id);
  return false;
}

}  // namespace

bool device_id_ok(const std::string& id) {
  if (id.empty() || id.size() > kDeviceIdCap) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

void write_status_answer(JsonWriter* w, uint32_t status) {
  write_success_head(w);
  json_write_key_string(w, "version", kVersionText, static_cast<uint32_t>(strlen(kVersionText)));
  json_write_key_uint(w, "status", status);
  json_end_object(w);
  json_end_object(w);
}

void write_switch_back_answer(JsonWriter* w) {
  write_success_head(w);
  json_end_object(w);
  json_end_object(w);
}

int32_t LocalCtrlSystemInfoGetCmd::parse_url(LocalCtrlParams& params) {
  m_version = kVersionText;
  std::string nver = params.get_param_string("nver");
  m_need_pending = !nver.empty() && nver != m_version;
  // The peer's text goes into the log line without its control bytes.
  std::string shown = nver.substr(0, 64);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  LOG_DEBUG("m_need_pending = %d, nver = %s, m_version = %s", m_need_pending ? 1 : 0, shown.c_str(),
            m_version.c_str());
  return 0;
}

int32_t LocalCtrlSystemInfoGetCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) {
  // Every local account may ask; only a trusted one or the administrator
  // may make the scheduler hold new runs off for an update. The update
  // service runs as root and asks from 127.0.0.2, an address the white
  // list need not name.
  const bool hold_off = m_need_pending && (thread.req_trusted || thread.req_owner_ok);
  if (park_and_ask_scheduler(thread, conn, MSG_TYPE_TS_GET_STATUS, hold_off ? kHoldOffRounds : 0)) {
    return plat::err::kCrtInProgress;
  }
  code = 1;
  msg = kLcMsgSendFail;
  return 0;
}

void LocalCtrlSystemInfoGetCmd::to_json(JsonWriter* w) {
  json_begin_object(w);
  json_write_key_int(w, "code", code);
  json_write_key_string(w, "msg", msg.data(), static_cast<uint32_t>(msg.size()));
  json_write_key(w, "data", 4);
  json_begin_object(w);
  json_write_key_string(w, "version", m_version.data(), static_cast<uint32_t>(m_version.size()));
  json_write_key_int(w, "status", 255);
  json_end_object(w);
  json_end_object(w);
}

// The other device's key must be a whole data key: 16 bytes are handed on,
// and a shorter text would leave some of them undefined.
int32_t LocalCtrlLegacyLoadCmd::parse_url(LocalCtrlParams& params) {
  dev_id = params.get_param_string("deviceID");
  dev_key = params.get_param_string("key");
  // Only an id the scheduler takes is answered with success.
  if (dev_id.empty() || dev_key.size() < 16 || !device_id_ok(dev_id) ||
      !other_device_id_ok(dev_id, system_info.device_id)) {
    return kLcParamError;
  }
  return 0;
}

int32_t LocalCtrlLegacyLoadCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect&) {
  auto* ctx = new TaskSchedularDownloadTaskDBCtx;
  ctx->device_id = dev_id;
  memcpy(ctx->data_key, dev_key.data(), sizeof ctx->data_key);
  forget_failed_load();
  // A refused message releases its context.
  if (!thread.send_to_thread(MSG_TYPE_TS_DOWNLOAD_TASKDB, taskschedular_thread_id,
                             static_cast<asyncpp::MsgContext*>(ctx), MSG_OWN_VIRTUAL, 0)) {
    code = 1;
    msg = kLcMsgSendFail;
    return 0;
  }
  // Asked for, not done: whether the other catalogue opened is the
  // scheduler's to say (key_flags), and the migration routes ask it.
  thread.device_mode = 2;
  thread.migrate_state = 1;
  thread.req_dev_id = dev_id;
  thread.req_psw = dev_key;
  return 0;
}

int32_t LocalCtrlSysInfoLoadCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) {
  thread.device_mode = 1;
  thread.migrate_state = 0;
  if ((system_info.key_flags.load(std::memory_order_relaxed) & kKeyFlagOtherCatalogue) == 0) return 0;
  if (park_and_ask_scheduler(thread, conn, MSG_TYPE_TS_SWITCH_DEVICE_BACK, 0)) return plat::err::kCrtInProgress;
  code = 1;
  msg = kLcMsgSendFail;
  return 0;
}

}  // namespace vantorel
