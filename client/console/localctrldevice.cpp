/*
 * Answers local control requests for the device key, mail notice, speed limits, local storage
 * settings and one text setting of a task. In a command that takes parameters, parse_url checks
 * them and fills the members, process works on those members, and to_json, where there is one,
 * writes the result, so they have to run in that order. The settings live twice, in the
 * configuration file and in the shared system_info. A setter loads the whole file, changes its own
 * keys and writes everything back through flush_config. Task settings go to the task catalogue
 * instead, and a mail notice change is also sent to the account service, whose answer completes
 * the request.
 */
#include "client/console/localctrldevice.h"

#include <cstring>

#include "client/catalogue/dberror.h"
#include "client/catalogue/taskrecord.h"
#include "client/catalogue/taskstore.h"
#include "client/console/localctrlaccount.h"
#include "client/console/localctrlparams.h"
#include "client/console/localctrltaskcommon.h"
#include "client/console/localctrlthread.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "lib/asyncpp/asyncframe.h"
#include "lib/asyncpp/netbasethread.h"
#include "lib/common/inifile.h"
#include "lib/common/logger.h"
#include "lib/common/strconv.h"
#include "lib/common/urlcode.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_textfile.h"

namespace vantorel {

const char* const kLcMsgKeyFixed = "密钥已经生成，不支持更改!";
const char* const kLcMsgSpeedWordBad = "参数异常，请检查后重试.";
// Answers a configuration file that could not be loaded, and also a failed write of the device key
// or of the local storage settings.
const char* const kLcMsgConfigUnreadable = "[LoadConfig]: Read cfg failed!";

namespace {

constexpr int32_t kRecordKeyCreated = 5;

// CR, LF or NUL in a value would change the structure of the file.
bool config_text_ok(const std::string& v, size_t cap) {
  // The explicit length 3 puts the NUL into the search set; built from the bare literal, the set
  // would end before it and hold only CR and LF.
  return v.size() <= cap && v.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// Writes the file when start-up could read it back; else the ERROR line and
// kCrtFileTooBig.
int flush_config(IniFile& ini) {
  if (!config_size_ok(ini)) {
    LOG_ERROR("%s would grow beyond what start-up reads; not written", system_info.ini_path.c_str());
    return plat::err::kCrtFileTooBig;
  }
  return ini.ini_flush();
}

bool has_dotdot(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return true;
    // Steps over the separator. After the last part start becomes size + 1, which ends the loop.
    start = end + 1;
  }
  return false;
}

// Loads the configuration file into ini; false (with the ERROR line) when it
// holds something that was not read, so it must not be written back.
bool load_config(IniFile* ini) {
  const int rc = ini->ini_load(system_info.ini_path.c_str());
  // A file that does not exist counts as loaded, so settings can be stored before there is one.
  // With other read errors the caller must stop, because writing back a partly read file would
  // drop the entries that were missed.
  if (rc == 0 || rc == plat::err::kFileNotFound || rc == plat::err::kCrtBadArgument) return true;
  LOG_ERROR("[LoadConfig]: Read cfg failed!");
  return false;
}

int32_t config_int(const IniFile& ini, const char* section, const char* key) {
  return dec_to_int(ini.ini_get(section, key).c_str());
}

std::string hex_of(const uint8_t* data, size_t n) {
  // One byte more than the digits need, as room for a terminator; the resize then cuts the string
  // to the length bin_to_hex reports. A 16-byte key needs 32 digits, so the buffer starts at 33.
  std::string out(2 * n + 1, '\0');
  out.resize(bin_to_hex(data, n, &out[0]));
  return out;
}

// Opens the answer object and the "data" object inside it and leaves both open. The caller adds
// its keys and must finish with write_tail, which closes the two; without it the JSON is
// incomplete. The 4 is the length of "data".
void write_head(JsonWriter* w, int32_t code, const std::string& msg) {
  json_begin_object(w);
  json_write_key_int(w, "code", code);
  json_write_key_string(w, "msg", msg.data(), static_cast<uint32_t>(msg.size()));
  json_write_key(w, "data", 4);
  json_begin_object(w);
}

void write_tail(JsonWriter* w) {
  json_end_object(w);
  json_end_object(w);
}

// Sets the send budget of the first thread in the group only. A group that is missing or empty, or
// whose first thread is no NetBaseThread, is passed over silently. The budget is an atomic, so it
// can be changed while that thread runs.
void set_first_budget(asyncpp::AsyncFrame& frame, uint16_t group_id, uint32_t bytes_per_sec) {
  ThreadGroup* group = frame.group(group_id);
  if (group == nullptr || group->threads.empty()) return;
  auto* net = dynamic_cast<asyncpp::NetBaseThread*>(group->threads[0]);
  if (net != nullptr) net->send_budget.store(bytes_per_sec, std::memory_order_relaxed);
}

}  // namespace

// Estimates the size of the written file: 3 bytes per section for the brackets and line end, 2 per
// entry for the equals sign and line end. Section "General" with WorkMode=1 adds 10 and 11 to the
// initial 3, giving 24. The total may reach half of kSmallTextLimit, which leaves a reserve below
// the limit itself.
bool config_size_ok(const IniFile& ini) {
  size_t total = 3;  // a byte-order mark
  for (const auto& section : ini.sections()) {
    total += section.first.size() + 3;
    for (const auto& kv : section.second) total += kv.first.size() + kv.second.size() + 2;
  }
  return total <= plat::kSmallTextLimit / 2;
}

// Zero, a negative number and a value above the maximum all become kMaxUploadSpeed, so 0 means the
// highest speed, not a stop. The check comes before the cast, which would otherwise cut a large
// 64-bit value down to an arbitrary smaller one.
uint32_t speed_param(int64_t kbps) {
  if (kbps <= 0 || kbps > kMaxUploadSpeed) return kMaxUploadSpeed;
  return static_cast<uint32_t>(kbps);
}

// ---------------------------------------------------------------- device key

int32_t LocalCtrlDeviceGetCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect&) {
  uint8_t key[16];
  system_info.get_data_key(key);
  // Until a key is stored every call proposes a fresh one; none is kept.
  if (key[0] == 0) gen_random_key(key);
  // The key is raw bytes without a terminator, so the length is passed along; the stack copy is
  // then cleared.
  key_shown.assign(reinterpret_cast<const char*>(key), sizeof key);
  memset(key, 0, sizeof key);
  // Keeps the device ID and the key just shown, one per line, on the control thread. It is
  // replaced on every call, so it matches the key of the latest answer.
  thread.key_text = system_info.device_id + "\r\n" + key_shown + "\r\n";
  return 0;
}

void LocalCtrlDeviceGetCmd::to_json(JsonWriter* w) {
  write_head(w, code, msg);
  json_write_key_string(w, "deviceID", system_info.device_id.data(), static_cast<uint32_t>(system_info.device_id.size()));
  json_write_key_string(w, "deviceName", system_info.computer_name.data(),
                        static_cast<uint32_t>(system_info.computer_name.size()));
  json_write_key_string(w, "encrptKey", key_shown.data(), static_cast<uint32_t>(key_shown.size()));
  write_tail(w);
}

int32_t LocalCtrlDeviceSetCmd::parse_url(LocalCtrlParams& params) {
  encrpt_key = params.get_param_string("encrptKey");
  // The lower bound is what lets process copy 16 bytes out of the string without reading past its
  // end.
  return encrpt_key.size() < 16 ? kLcParamError : 0;
}

int32_t LocalCtrlDeviceSetCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect&) {
  IniFile ini;
  uint8_t in_use[16];
  system_info.get_data_key(in_use);
  // A first byte of 0 stands for "no key set", the same test LocalCtrlDeviceGetCmd uses before it
  // proposes a key.
  const bool key_in_memory = in_use[0] != 0;
  const bool same = encrpt_key == std::string(reinterpret_cast<const char*>(in_use), sizeof in_use);
  memset(in_use, 0, sizeof in_use);
  // The key in use decides, not the file: a file emptied or replaced under
  // the service never lets another key in.
  if (key_in_memory) {
    // Sending the key already in use again is answered as a success and writes nothing; a
    // different one is refused.
    if (!same) {
      code = 1;
      msg = kLcMsgKeyFixed;
    }
  } else if (!load_config(&ini)) {
    code = 1;
    msg = kLcMsgConfigUnreadable;
  } else if (!ini.ini_get("General", "EncryptionKey").empty()) {
    code = 1;
    msg = kLcMsgKeyFixed;
  } else {
    uint8_t key[16];
    memcpy(key, encrpt_key.data(), sizeof key);
    // A login stored before the key was enciphered with the empty key: it is
    // kept with the new one, or the next automatic login would find none.
    const std::string password = system_info.get_private_key().empty() ? std::string() : system_info.get_passwd();
    ini.ini_set("General", "EncryptionKey", hex_of(key, sizeof key));
    int rc = flush_config(ini);
    if (rc == 0) {
      // The key goes into use only after the file holds it, so a failed write leaves the service
      // without a key and the request can be repeated. It must also come before set_private_key,
      // which is meant to store the login under the new key.
      system_info.set_data_key(key);
      if (!password.empty()) {
        system_info.set_private_key(password);
        ini.ini_set("General", "PrivateKey", system_info.get_private_key());
        rc = flush_config(ini);
        if (rc != 0) LOG_ERROR("LocalCtrlDeviceSetCmd::process: write %s error: %d", system_info.ini_path.c_str(), rc);
      }
    } else {
      LOG_ERROR("LocalCtrlDeviceSetCmd::process: write %s error: %d", system_info.ini_path.c_str(), rc);
      code = 1;
      msg = kLcMsgConfigUnreadable;
    }
    memset(key, 0, sizeof key);
  }
  // The service hears of the key in every case and its answer is not awaited.
  const uint64_t id = thread.make_request_id();
  const std::string body = "method=zrv.user.recordxtlogs&device_id=" + url_encode(system_info.device_id) +
                           "&type=" + std::to_string(kRecordKeyCreated);
  // Without a request id the notice is skipped; the answer to the browser stays the same.
  if (id != 0) send_web_request(thread, body, MSG_TYPE_LMGR_DEVICE_SET_RESP, id);
  return 0;
}

// ---------------------------------------------------------------- notice and speed

void LocalCtrlGlobalSettingGetCmd::to_json(JsonWriter* w) {
  write_head(w, code, msg);
  const std::string mailbox = system_info.get_notify_mailbox();
  const std::string word = system_info.get_speed_ctrl_word();
  json_write_key_string(w, "notifyMailBox", mailbox.data(), static_cast<uint32_t>(mailbox.size()));
  json_write_key_string(w, "speedCtrlWord", word.data(), static_cast<uint32_t>(word.size()));
  json_write_key_uint(w, "uploadSpeed", system_info.upload_speed.load(std::memory_order_relaxed));
  json_write_key_uint(w, "downloadSpeed",
                      static_cast<uint32_t>(system_info.download_speed.load(std::memory_order_relaxed)));
  json_write_key(w, "notifyEnable", 12);
  // The flag is kept as a number in memory and becomes a JSON boolean here. The length given with
  // the key, 12, has to match "notifyEnable".
  json_write_bool(w, system_info.email_notify.load(std::memory_order_relaxed) != 0);
  write_tail(w);
}

int32_t LocalCtrlGlobalSettingSetCmd::parse_url(LocalCtrlParams& params) {
  std::string raw;
  // One command serves two forms: a request that carries the mailbox parameter changes the mail
  // notice, any other changes the speeds. In the first case the speed parameters are not even
  // read.
  email_mode = params.find_param_notify_mailbox(&raw);
  if (email_mode) {
    notify_mailbox = url_decode(raw);
    notify_enable = params.get_param_bool(param_hash("notifyEnable"));
    // Checked after decoding, since a line break can arrive as %0A and would pass unnoticed in the
    // raw text.
    return config_text_ok(notify_mailbox, kMailBoxCap) ? 0 : kLcParamError;
  }
  speed_ctrl_word = params.get_param_string("speedCtrlWord");
  // A missing or unusable speed does not fail the request: speed_param turns a value outside the
  // range into the maximum, and its result is then kept as a signed number.
  upload_speed = static_cast<int32_t>(speed_param(params.get_param_int64("uploadSpeed")));
  download_speed = static_cast<int32_t>(speed_param(params.get_param_int64("downloadSpeed")));
  return config_text_ok(speed_ctrl_word, kSpeedCtrlWordCap) ? 0 : kLcParamError;
}

int32_t LocalCtrlGlobalSettingSetCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) {
  return email_mode ? process_email(thread, conn) : process_speed(thread);
}

int32_t LocalCtrlGlobalSettingSetCmd::process_email(LocalCtrlThread& thread, asyncpp::NetConnect& conn) {
  IniFile ini;
  if (!load_config(&ini)) {
    code = 1;
    msg = kLcMsgConfigUnreadable;
    return 0;
  }
  ini.ini_set("Settings", "EmailNotifyEnable", notify_enable ? "1" : "0");
  ini.ini_set("Settings", "NotifyMailBox", notify_mailbox);
  system_info.email_notify.store(notify_enable ? 1 : 0, std::memory_order_relaxed);
  system_info.set_notify_mailbox(notify_mailbox);
  const int rc = flush_config(ini);
  if (rc != 0) LOG_ERROR("LocalCtrlGlobalSettingSetCmd::process: write %s error: %d", system_info.ini_path.c_str(), rc);

  const uint64_t id = thread.make_request_id();
  // The local values are already in force here; code 1 tells the browser only that the account
  // service could not be told.
  if (id == 0) {
    code = 1;
    msg = kLcMsgSendFail;
    return 0;
  }
  auto* ctx = new LocalCtrlAccountMsgCtx(conn);
  ctx->method = thread.req.method;
  // Parked under the id before the web request goes out, so an answer carrying that id finds its
  // request. If none comes, kSettingAnswerTimeout bounds the wait.
  thread.park_request(id, ctx, kSettingAnswerTimeout);
  const std::string body = "method=zrv.settings.email&token=" + url_encode(system_info.get_session_token()) +
                           "&device_id=" + url_encode(system_info.device_id) +
                           "&email_notice=" + (notify_enable ? "1" : "0") +
                           "&email_address=" + url_encode(notify_mailbox);
  send_web_request(thread, body, MSG_TYPE_LMGR_SETTING_UPDATE_RESP, id);
  // Signals that the answer is still pending; the response message sent for this id completes it
  // later.
  return plat::err::kCrtInProgress;
}

int32_t LocalCtrlGlobalSettingSetCmd::process_speed(LocalCtrlThread& thread) {
  IniFile ini;
  if (!load_config(&ini)) {
    code = 1;
    msg = kLcMsgConfigUnreadable;
    return 0;
  }
  system_info.download_speed.store(download_speed, std::memory_order_relaxed);
  system_info.upload_speed.store(static_cast<uint32_t>(upload_speed), std::memory_order_relaxed);
  SpeedCtrlWindow window;
  // An empty word is valid and skips the parser, so the window keeps its default state and
  // replaces whichever one was set before.
  if (!speed_ctrl_word.empty() && !parse_speed_ctrl_word(speed_ctrl_word, window)) {
    code = 1;
    msg = kLcMsgSpeedWordBad;
    LOG_ERROR("[SPEED_CTRL]: speed ctrl word in unknown format!");
    return 0;
  }
  system_info.set_speed_ctrl(speed_ctrl_word, window);
  ini.ini_set("Settings", "DownloadSpeed", std::to_string(download_speed));
  ini.ini_set("Settings", "UploadSpeed", std::to_string(upload_speed));
  // The file gets the word in its encrypted form, while system_info receives the text as the
  // request gave it.
  ini.ini_set("Settings", "SpeedCtrlWord", system_info.encrypt_config_value(speed_ctrl_word));
  const int rc = flush_config(ini);
  if (rc != 0) LOG_ERROR("LocalCtrlGlobalSettingSetCmd::process: write %s error: %d", system_info.ini_path.c_str(), rc);
  // Has to follow set_speed_ctrl and the stored upload speed, because it reads both back from
  // system_info to work out the limit.
  apply_upload_limit(*thread.frame());
  return 0;
}

// Puts the current upload limit into force and returns it in KB/s. Inside the speed control window
// the window's own speed counts, outside it the general upload speed; 0 in either becomes the
// maximum. Both transmitter groups get the full value in bytes per second, so 100 KB/s sets 102400
// on each.
uint32_t apply_upload_limit(asyncpp::AsyncFrame& frame) {
  const bool in_window = system_info.in_speed_ctrl_window();
  const uint32_t kbps = in_window ? system_info.get_speed_window().window_speed
                                  : system_info.upload_speed.load(std::memory_order_relaxed);
  const uint32_t limited = speed_param(kbps);
  set_first_budget(frame, nettransmitter_group_id, limited * 1024u);
  set_first_budget(frame, nettransmitter_group2_id, limited * 1024u);
  if (in_window) {
    LOG_INFO("execute_upspeed:%dKB/s", static_cast<int>(limited));
  } else {
    LOG_INFO("upload_speed:%dKB/s", static_cast<int>(limited));
  }
  return limited;
}

// ---------------------------------------------------------------- local storage

// The settings are fixed once a local mode is stored, so nothing that could
// not work is stored: a mode that is neither cloud (0) nor mixed (1), a
// drive type that is no non-negative 32-bit number, a data path that is not
// absolute.
int32_t LocalCtrlLocalBackupSetCmd::parse_url(LocalCtrlParams& params) {
  uint64_t mode = 0;
  uint64_t drive = 0;
  if (params.get_param_uint("modeType", kLastWorkMode, &mode) != 0 ||
      params.get_param_uint("driveType", 0x7FFFFFFF, &drive) != 0) {
    return kLcParamError;
  }
  mode_type = static_cast<int32_t>(mode);
  drive_type = static_cast<int32_t>(drive);
  data_path = params.get_param_string("dataPath");
  // Mixed mode needs a data path, while cloud mode may leave it empty. A path that is given has to
  // pass the checks below in either mode.
  if (mode_type == 1 && data_path.empty()) return kLcParamError;
  if (!data_path.empty() && data_path[0] != '/') return kLcParamError;
  return config_text_ok(data_path, kDataPathCap) && !has_dotdot(data_path) ? 0 : kLcParamError;
}

int32_t LocalCtrlLocalBackupSetCmd::process(LocalCtrlThread&, asyncpp::NetConnect&) {
  IniFile ini;
  if (!load_config(&ini)) {
    code = 1;
    msg = kLcMsgConfigUnreadable;
    return 0;
  }
  // The local-storage settings are fixed once a local mode was chosen.
  if (config_int(ini, "LocalStorage", "Inalterable") != 0) return 0;
  ini.ini_set("LocalStorage", "DriverType", std::to_string(drive_type));
  ini.ini_set("LocalStorage", "DataPath", data_path);
  ini.ini_set("General", "WorkMode", std::to_string(mode_type));
  // Cloud mode leaves the mark unset, so the settings can be changed again later; storing mode 1
  // fixes them from the next request on.
  if (mode_type != 0) ini.ini_set("LocalStorage", "Inalterable", "1");
  const int rc = flush_config(ini);
  if (rc != 0) {
    LOG_ERROR("LocalCtrlLocalBackupSetCmd::process: write %s error: %d", system_info.ini_path.c_str(), rc);
    code = 1;
    msg = kLcMsgConfigUnreadable;
    return 0;
  }
  // Memory follows only after the file was written, so a failed write leaves the running service
  // on its former settings.
  system_info.set_data_path(data_path);
  system_info.work_mode.store(mode_type, std::memory_order_relaxed);
  system_info.driver_type.store(mode_type != 0 ? 1 : 0, std::memory_order_relaxed);
  return 0;
}

// Reads the file rather than system_info, because the mark that decides editable is looked up
// there.
int32_t LocalCtrlLocalBackupGetCmd::process(LocalCtrlThread&, asyncpp::NetConnect&) {
  IniFile ini;
  load_config(&ini);
  mode_type = config_int(ini, "General", "WorkMode");
  drive_type = config_int(ini, "LocalStorage", "DriverType");
  data_path = ini.ini_get("LocalStorage", "DataPath");
  editable = config_int(ini, "LocalStorage", "Inalterable") == 0;
  return 0;
}

void LocalCtrlLocalBackupGetCmd::to_json(JsonWriter* w) {
  write_head(w, code, msg);
  json_write_key_int(w, "modeType", mode_type);
  json_write_key_int(w, "driveType", drive_type);
  json_write_key_string(w, "dataPath", data_path.data(), static_cast<uint32_t>(data_path.size()));
  json_write_key(w, "Editable", 8);
  json_write_bool(w, editable);
  write_tail(w);
}

// ---------------------------------------------------------------- task setting

namespace {

// 0 with the task read, else the catalogue's code (and msg from its text).
int32_t read_task(int32_t task_id, taskstore::TaskRecord* rec, int32_t* code, std::string* msg, const char* fn) {
  // The id set in the record is the lookup key; get_task fills in the rest of the same record.
  rec->taskid = static_cast<uint32_t>(task_id);
  const int rc = taskstore::task_store.get_task(*rec);
  if (rc == 0) return 0;
  *code = taskstore::last_db_error.code;
  *msg = taskstore::last_db_error.text;
  LOG_ERROR("[FILE_TASK_UPDATE_SETTING]: get_task() calling failed (%s)", fn);
  return rc;
}

}  // namespace

int32_t LocalCtrlTaskSettingGetCmd::parse_url(LocalCtrlParams& params) {
  task_type = params.get_param_int("taskType");
  return params.get_task_id("taskId", &task_id);
}

int32_t LocalCtrlTaskSettingGetCmd::process(LocalCtrlThread&, asyncpp::NetConnect&) {
  taskstore::TaskRecord rec;
  // A failed read still returns 0: code and msg already carry the catalogue's error, and legacycwd
  // stays empty in the answer.
  if (read_task(task_id, &rec, &code, &msg, "LocalCtrlTaskSettingGetCmd::process") == 0) legacycwd = rec.backuplimit;
  return 0;
}

void LocalCtrlTaskSettingGetCmd::to_json(JsonWriter* w) {
  write_head(w, code, msg);
  json_write_key_string(w, "legacycwd", legacycwd.data(), static_cast<uint32_t>(legacycwd.size()));
  write_tail(w);
}

int32_t LocalCtrlTaskSettingSetCmd::parse_url(LocalCtrlParams& params) {
  task_type = params.get_param_int("taskType");
  legacycwd = params.get_param_string("legacycwd");
  if (legacycwd.size() > kTaskSettingTextCap) return kLcParamError;
  return params.get_task_id("taskId", &task_id);
}

int32_t LocalCtrlTaskSettingSetCmd::process(LocalCtrlThread&, asyncpp::NetConnect&) {
  taskstore::TaskRecord rec;
  // The whole record is read first because update_task takes a complete one; only backuplimit is
  // then replaced and the other fields go back as they were read.
  if (read_task(task_id, &rec, &code, &msg, "LocalCtrlTaskSettingSetCmd::process") != 0) return 0;
  rec.backuplimit = legacycwd;
  // Clears the last catalogue error, so that a text left by an earlier call is not taken for the
  // outcome of this update.
  taskstore::set_last_db_error(0, "");
  if (const int rc = taskstore::task_store.update_task(rec); rc != 0) {
    write_catalogue_failure(rc, &code, &msg);
    LOG_ERROR("[TASK_SETTING_SET]: update_task() calling failed: %d", rc);
  }
  return 0;
}

}  // namespace vantorel
