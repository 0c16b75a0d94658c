/*
 * Carries account registration, login and account queries between the console and the login
 * manager. A command's parse_url checks the parameters; its process parks the request under a
 * fresh id and sends a form body together with that id. The answer arrives later as a thread
 * message with the same id, and its handler finds the parked context, parses the JSON and writes
 * the reply. A successful registration or login updates system_info first and then the
 * configuration file. Automatic login takes the same path without a browser connection, so it
 * removes its parked entry instead of answering it.
 */
#include "client/console/localctrlaccount.h"

#include <climits>
#include <cstring>
#include <vector>

#include "client/console/localctrldevice.h"
#include "client/console/localctrlparams.h"
#include "client/console/localctrlthread.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "client/core/version.h"
#include "lib/common/ciphertable.h"
#include "lib/common/inifile.h"
#include "lib/common/jsonreader.h"
#include "lib/common/logger.h"
#include "lib/common/strconv.h"
#include "lib/common/urlcode.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

const char* const kLcMsgAlreadyRegistered = "[注册]: 设备已经注册，请勿重复注册同一设备.";
const char* const kLcMsgRegisterBadAnswer = "内部错误，响应格式异常!";

namespace {

constexpr int32_t kAnswerSessionEnded = 5;

std::string hex_of(const void* data, size_t n) {
  std::string out(2 * n + 1, '\0');
  out.resize(bin_to_hex(data, n, &out[0]));
  return out;
}

// "&key=<hex key>&email=<hex>&password=<hex>"
std::string credentials(const uint8_t key[16], const std::string& email, const std::string& password) {
  return "&key=" + hex_of(key, 16) + "&email=" + encipher_hex(email, key) + "&password=" +
         encipher_hex(password, key);
}

std::string device_fields() {
  return "&device_id=" + url_encode(system_info.device_id) + "&device_name=" + url_encode(system_info.computer_name);
}

// Parks the request of a browser for an account answer; 0 when no id was free.
uint64_t park_account_request(LocalCtrlThread& thread, asyncpp::NetConnect& conn, const std::string& email,
                              const std::string& password) {
  const uint64_t id = thread.make_request_id();
  if (id == 0) return 0;
  // text1 keeps the cookie host, text2 and text3 the email and password; account_session_answer
  // reads them back and stores the last two only when the answer's code is 0.
  auto* ctx = new LocalCtrlAccountMsgCtx(conn);
  ctx->method = thread.req.method;
  ctx->text1 = thread.req_cookie_host();
  ctx->text2 = email;
  ctx->text3 = password;
  ctx->holder = thread.req_holder;
  thread.park_request(id, ctx, kAccountAnswerTimeout);
  return id;
}

// Only the device's own account may log in from a peer that is not trusted.
bool account_allowed(const LocalCtrlThread& thread, const std::string& email) {
  if (thread.req_trusted) return true;
  // An untrusted peer cannot log in while no account is stored, and the email must match exactly,
  // letter case included.
  const std::string stored = system_info.get_register_id();
  return !stored.empty() && stored == email;
}

// Leaves the inner data object open so that a caller can add fields to it; write_reply_tail must
// follow to close both objects, as in {"code":0,"msg":"","data":{}}.
void write_reply_head(JsonWriter* w, const AccountAnswer& a) {
  json_begin_object(w);
  json_write_key_int(w, "code", a.code);
  json_write_key_string(w, "msg", a.msg.data(), static_cast<uint32_t>(a.msg.size()));
  json_write_key(w, "data", 4);
  json_begin_object(w);
}

void write_reply_tail(JsonWriter* w) {
  json_end_object(w);
  json_end_object(w);
}

void write_bad_answer(JsonWriter* w, const char* text) { write_common_reply(w, 255, text); }

// Both are kept in the configuration file after a login.
bool account_params_ok(const std::string& email, const std::string& password) {
  return !email.empty() && !password.empty() && email.size() <= kMailBoxCap && password.size() <= kPasswordCap;
}

// The session values of a successful registration or login.
void store_session(const AccountAnswer& a, const std::string& email, const std::string& password) {
  // The signed number from the answer is kept as unsigned and cast back to signed wherever it is
  // written, so -1 comes out again as -1.
  system_info.user_id.store(static_cast<uint64_t>(a.data_int("user_id")), std::memory_order_relaxed);
  system_info.set_session_token(a.data_text("token"));
  system_info.set_register_id(email);
  system_info.set_private_key(password);
}

int32_t clamp_code(int64_t v) {
  // Limits the value instead of truncating it: 4294967296 cut to 32 bits would be 0 and pass for
  // success, while the limit turns it into 2147483647, still an error.
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

std::string encipher_hex(const std::string& text, const uint8_t key[16]) {
  // Room for the next multiple of 16 above the text length, even when the length is a multiple
  // itself: 20 bytes give 32, 16 give 32 and an empty text gives 16.
  std::vector<uint8_t> out((text.size() & ~static_cast<size_t>(15)) + 16);
  uint32_t out_len = static_cast<uint32_t>(out.size());
  if (cipher_table.encrypt(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                           out.data(), &out_len, key, 128) != 0) {
    return std::string();
  }
  return hex_of(out.data(), out_len);
}

std::string user_create_body(const uint8_t key[16], const std::string& email, const std::string& password) {
  return "method=zrv.user.create&channel=" + url_encode(system_info.channel_id) +
         "&agency_system=" + std::to_string(system_info.get_os_type()) + device_fields() +
         credentials(key, email, password);
}

std::string user_login_body(const uint8_t key[16], const std::string& email, const std::string& password) {
  return "method=zrv.user.login&agency_system=" + std::to_string(system_info.get_os_type()) +
         "&osname=" + url_encode(system_info.os_text) + "&version=" + kVersionText + device_fields() +
         credentials(key, email, password);
}

std::string user_info_body(const uint8_t key[16], int32_t rq_type, const std::string& email,
                           const std::string& password) {
  // Any non-zero rq_type identifies the user by the stored token and user id, and email and
  // password are ignored; 0 sends the given credentials instead.
  if (rq_type != 0) {
    return "method=zrv.user.info&token=" + url_encode(system_info.get_session_token()) +
           "&user_id=" + std::to_string(static_cast<int64_t>(system_info.user_id.load(std::memory_order_relaxed))) +
           "&device_id=" + url_encode(system_info.device_id);
  }
  return "method=zrv.user.info&device_id=" + url_encode(system_info.device_id) + credentials(key, email, password);
}

bool send_web_request(LocalCtrlThread& thread, const std::string& body, uint32_t reply_id, uint64_t request_id) {
  // The copy includes the terminating NUL, but the length passed on does not count it. request_id
  // travels in the message as a 32-bit word, and the answer must bring it back, since parked_of
  // looks the request up by msg_extra_word.
  auto* data = static_cast<uint8_t*>(malloc(body.size() + 1));
  if (data == nullptr) return false;
  memcpy(data, body.c_str(), body.size() + 1);
  return thread.frame()->send_msg(MSG_TYPE_LMGR_WEB_REQUEST, data, static_cast<int32_t>(body.size()), MSG_OWN_FREE,
                                  MSG_OWN_NONE, 0, loginmanager_thread_id, &thread, true, ctx_from_word(reply_id),
                                  static_cast<int32_t>(request_id));
}

std::string AccountAnswer::data_text(const char* name) const {
  const JsonValue& v = root["data"][name];
  return v.type == JSON_STRING ? std::string(v.text(), v.len) : std::string();
}

int64_t AccountAnswer::data_int(const char* name) const { return json_value_to_int64(root["data"][name]); }

void read_account_answer(const uint8_t* body, int32_t len, AccountAnswer* out) {
  // A null body or a length of zero or less is treated as empty text. The copy in out->buf ends in
  // a NUL, gives json_parse a writable buffer and lives as long as out->root.
  const size_t n = body != nullptr && len > 0 ? static_cast<size_t>(len) : 0;
  out->buf.assign(reinterpret_cast<const char*>(body), n);
  out->buf.push_back('\0');
  char* cursor = &out->buf[0];
  out->json = json_parse(&out->root, &cursor, static_cast<int32_t>(n));
  // On a parse failure code and msg are left untouched, so callers must test json before they read
  // either.
  if (!out->json) return;
  const JsonValue& code = out->root["code"];
  // true counts as 1 and false as 0, numbers and strings are converted and limited to 32 bits, and
  // a code of another type stays 0.
  out->code = 0;
  if (code.type == JSON_BOOL) {
    out->code = code.len > 0 && code.text()[0] == 't' ? 1 : 0;
  } else if (code.type == JSON_NUMBER || code.type == JSON_STRING) {
    out->code = clamp_code(json_value_to_int64(code));
  }
  const JsonValue& msg = out->root["msg"];
  if (msg.type == JSON_STRING) out->msg.assign(msg.text(), msg.len);
}

// ---------------------------------------------------------------- commands

namespace {

// Parks the browser's request and hands body to the login manager; 112, or
// 0 with code 1 when no request id was free. A refused message ends at the
// parked request's time-out.
int32_t park_and_send(LocalCtrlCmd& cmd, LocalCtrlThread& thread, asyncpp::NetConnect& conn, const std::string& email,
                      const std::string& password, const std::string& body, uint32_t reply_id) {
  // Parked before the send, because the message carries the id by which the answer finds this
  // entry.
  const uint64_t id = park_account_request(thread, conn, email, password);
  if (id == 0) {
    cmd.code = 1;
    cmd.msg = kLcMsgSendFail;
    return 0;
  }
  send_web_request(thread, body, reply_id, id);
  return plat::err::kCrtInProgress;
}

}  // namespace

int32_t LocalCtrlUserRegisterCmd::parse_url(LocalCtrlParams& params) {
  email = params.get_param_string("email");
  password = unscramble_password_param(params.get_param_string("password"));
  return account_params_ok(email, password) ? 0 : kLcParamError;
}

int32_t LocalCtrlUserRegisterCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) {
  const std::string stored = system_info.get_register_id();
  // Registration needs a trusted peer, and a device that already has an account accepts only the
  // same email again. A refusal gets code 1 at once; nothing is parked or sent.
  if (!thread.req_trusted || (!stored.empty() && stored != email)) {
    code = 1;
    msg = kLcMsgAlreadyRegistered;
    return 0;
  }
  return park_and_send(*this, thread, conn, email, password, user_create_body(thread.session_key, email, password),
                       MSG_TYPE_LMGR_USER_REGISTER_RESP);
}

int32_t LocalCtrlUserLoginCmd::parse_url(LocalCtrlParams& params) {
  email = params.get_param_string("email");
  password = unscramble_password_param(params.get_param_string("password"));
  return account_params_ok(email, password) ? 0 : kLcParamError;
}

int32_t LocalCtrlUserLoginCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) {
  if (!account_allowed(thread, email)) {
    code = 1;
    msg = kLcMsgAlreadyRegistered;
    return 0;
  }
  return park_and_send(*this, thread, conn, email, password, user_login_body(thread.session_key, email, password),
                       MSG_TYPE_LMGR_USER_LOGIN_RESP);
}

int32_t LocalCtrlUserLoginCmd::process(LocalCtrlThread& thread) {
  const uint64_t id = thread.make_request_id();
  if (id == 0) return 0;
  // No connection belongs to this request and text1 stays unset, as no cookies are made for it;
  // email and password are kept for store_session.
  auto* ctx = new LocalCtrlAccountMsgCtx;
  ctx->text2 = email;
  ctx->text3 = password;
  // No time-out: the login manager always answers.
  thread.pending.emplace(id, ctx);
  if (!send_web_request(thread, user_login_body(thread.session_key, email, password), MSG_TYPE_LMGR_AUTO_LOGIN_RESP,
                        id)) {
    LOG_ERROR("[lc_auto_login_srv]: send_thread_msg() failed");
    // This entry has no time-out to clear it when the message was not sent, whereas park_and_send
    // can leave its entry to expire.
    thread.remove_pending_request(id);
  }
  return plat::err::kCrtInProgress;
}

int32_t LocalCtrlUserInfoGetCmd::parse_url(LocalCtrlParams& params) {
  email = params.get_param_string("email");
  rq_type = params.get_param_int("rqType");
  password = unscramble_password_param(params.get_param_string("password"));
  // Credentials are required only for rqType 0, where user_info_body sends them; other types use
  // the stored session.
  return rq_type == 0 && (email.empty() || password.empty()) ? kLcParamError : 0;
}

int32_t LocalCtrlUserInfoGetCmd::process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) {
  // The parked email and password are empty because lc_process_userinfo_resp reads neither; the
  // given ones go only into the body.
  return park_and_send(*this, thread, conn, std::string(), std::string(),
                       user_info_body(thread.session_key, rq_type, email, password), MSG_TYPE_LMGR_USER_INFO_RESP);
}

// ---------------------------------------------------------------- answers

namespace {

// The parked request of an answer, or null (timed out, connection gone):
// the answer is then dropped.
LocalCtrlAccountMsgCtx* parked_of(LocalCtrlThread& thread, const ThreadMsg& msg) {
  // The cast also gives null when the id belongs to a parked request of another context type.
  return dynamic_cast<LocalCtrlAccountMsgCtx*>(thread.find_pending_request(msg_extra_word(msg)));
}

void log_bad_answer(const char* tag, const ThreadMsg& msg) {
  // The body may carry what the user typed or a token: its length only.
  LOG_ERROR("%s:json parse fail at: %d bytes\n\n", tag, msg.data_len);
}

}  // namespace

// Registration and login share everything but the log tag and the text.
static void account_session_answer(LocalCtrlThread& thread, ThreadMsg* msg, const char* tag, const char* bad_text) {
  LocalCtrlAccountMsgCtx* ctx = parked_of(thread, *msg);
  if (ctx == nullptr) return;
  const uint64_t id = msg_extra_word(*msg);
  AccountAnswer a;
  read_account_answer(msg->data, msg->data_len, &a);
  if (!a.json) {
    log_bad_answer(tag, *msg);
    thread.answer_parked(id, [bad_text](JsonWriter* w) { write_bad_answer(w, bad_text); });
    return;
  }
  LOG_INFO("%s: code %d", tag, a.code);
  // A refused registration or login passes the answer's code and text to the browser and leaves
  // the stored session as it was.
  if (a.code != 0) {
    thread.answer_parked(id, [&a](JsonWriter* w) {
      write_reply_head(w, a);
      write_reply_tail(w);
    });
    return;
  }
  // Copied out of ctx, as the reply lambda uses it and ctx belongs to the parked request that
  // answer_parked ends.
  const std::string email = ctx->text2;
  store_session(a, email, ctx->text3);
  if (system_info.get_notify_mailbox().empty()) {
    system_info.set_notify_mailbox(email);
    system_info.email_notify.store(1, std::memory_order_relaxed);
  }
  const std::string cookie_host = ctx->text1.empty() ? std::string("localhost") : ctx->text1;
  const std::vector<std::string> cookies = thread.session_cookies(ctx->holder, cookie_host, true);
  thread.answer_parked(
      id,
      [&a, &email](JsonWriter* w) {
        write_reply_head(w, a);
        json_write_key_string(w, "email", email.data(), static_cast<uint32_t>(email.size()));
        write_reply_tail(w);
      },
      cookies);
  // Reads the new values back from system_info, so it must come after store_session. A failed
  // write is only logged; the reply has been handed over by then.
  thread.lc_flush_config();
  thread.lc_notify_ts_srv();
}

void LocalCtrlThread::lc_process_userregister_resp(ThreadMsg* msg) {
  account_session_answer(*this, msg, "[REGISTER_RESP]", kLcMsgRegisterBadAnswer);
}

void LocalCtrlThread::lc_process_login_resp(ThreadMsg* msg) {
  account_session_answer(*this, msg, "[LOGIN_RESP]", kLcMsgBadAnswer);
}

void LocalCtrlThread::lc_process_auto_login_resp(ThreadMsg* msg) {
  LocalCtrlAccountMsgCtx* ctx = parked_of(*this, *msg);
  if (ctx == nullptr) return;
  const uint64_t id = msg_extra_word(*msg);
  AccountAnswer a;
  read_account_answer(msg->data, msg->data_len, &a);
  // No browser waits for this answer: the entry is dropped and the stored token stays as it was.
  if (!a.json) {
    log_bad_answer("[AUTO_LOGIN_RESP]", *msg);
    remove_pending_request(id);
    return;
  }
  LOG_INFO("[AUTO_LOGIN_RESP]: code %d", a.code);
  if (a.code != 0) {
    // A refused automatic login clears the token in memory only, as lc_flush_config is not reached
    // for a non-zero code.
    system_info.set_session_token("");
  } else {
    store_session(a, ctx->text2, ctx->text3);
  }
  // Must follow store_session, which still reads the email and password from ctx.
  remove_pending_request(id);
  if (a.code != 0) return;
  lc_flush_config();
  lc_notify_ts_srv();
}

void LocalCtrlThread::lc_process_userinfo_resp(ThreadMsg* msg) {
  if (parked_of(*this, *msg) == nullptr) return;
  const uint64_t id = msg_extra_word(*msg);
  AccountAnswer a;
  read_account_answer(msg->data, msg->data_len, &a);
  if (!a.json) {
    log_bad_answer("[LOGIN_RESP]", *msg);
    answer_parked(id, [](JsonWriter* w) { write_bad_answer(w, kLcMsgBadAnswer); });
    return;
  }
  // Only the copy in memory is cleared here; this handler does not call lc_flush_config.
  if (a.code == kAnswerSessionEnded) system_info.set_session_token("");
  const int32_t mode = device_mode;
  const int32_t stage = migrate_state;
  answer_parked(id, [&a, mode, stage](JsonWriter* w) {
    write_reply_head(w, a);
    if (a.code == 0) {
      for (const char* name : {"cur_size", "free_size", "backupflow_cur_size", "backupflow_free_size"}) {
        json_write_key(w, name, static_cast<uint32_t>(strlen(name)));
        json_write_int64_quoted(w, a.data_int(name));
      }
      json_write_key_int(w, "client_mode", mode);
      json_write_key_int(w, "migrate_stage", stage);
    }
    write_reply_tail(w);
  });
}

void LocalCtrlThread::lc_process_setting_update_resp(ThreadMsg* msg) {
  if (parked_of(*this, *msg) == nullptr) return;
  const uint64_t id = msg_extra_word(*msg);
  AccountAnswer a;
  read_account_answer(msg->data, msg->data_len, &a);
  if (!a.json) {
    log_bad_answer("[UPDATE_SETTINGS]", *msg);
    answer_parked(id, [](JsonWriter* w) { write_bad_answer(w, kLcMsgBadAnswer); });
    return;
  }
  answer_parked(id, [&a](JsonWriter* w) {
    write_reply_head(w, a);
    write_reply_tail(w);
  });
}

// ---------------------------------------------------------------- upkeep

void LocalCtrlThread::lc_flush_config() {
  IniFile ini;
  // The file is loaded first so that keys not set below survive the rewrite. A missing file does
  // not stop the write.
  const int rc = ini.ini_load(system_info.ini_path.c_str());
  if (rc != 0 && rc != plat::err::kFileNotFound && rc != plat::err::kCrtBadArgument) {
    // Writing now would lose the settings that could not be read.
    LOG_ERROR("[LoadConfig]: Read cfg failed!");
    return;
  }
  const std::string email = system_info.get_register_id();
  const std::string token = system_info.get_session_token();
  ini.ini_set("General", "UserID",
              std::to_string(static_cast<int64_t>(system_info.user_id.load(std::memory_order_relaxed))));
  ini.ini_set("General", "RegisterID", hex_of(email.data(), email.size()));
  // The Password key holds the session token in hexadecimal, while the login password that
  // store_session passed to set_private_key goes under PrivateKey.
  ini.ini_set("General", "Password", hex_of(token.data(), token.size()));
  ini.ini_set("General", "PrivateKey", system_info.get_private_key());
  system_info.trim_white_list();
  ini.ini_set("GrantIP", "WhiteList", system_info.white_list);
  // Checked with every key set and before the flush, so a result that is too large leaves the old
  // file in place.
  if (!config_size_ok(ini)) {
    LOG_ERROR("[lc_flush_config]: %s would grow beyond what start-up reads; not written", system_info.ini_path.c_str());
    return;
  }
  const int wrc = ini.ini_flush();
  if (wrc != 0) LOG_ERROR("[lc_flush_config]: write %s error: %d", system_info.ini_path.c_str(), wrc);
}

void LocalCtrlThread::lc_notify_ts_srv() {
  if (!send_to_thread(MSG_TYPE_TS_CONNECT_CTRL_SRV, taskschedular_thread_id, nullptr, MSG_OWN_NONE, 0)) {
    LOG_ERROR("[lc_notify_ts_srv]: send_thread_msg() failed");
  }
}

void LocalCtrlThread::lc_auto_login_srv() {
  // Set before the early return, so a login that is skipped or fails is tried again after the
  // interval.
  add_timer(kAutoLoginIntervalSec, kAutoLoginTimerType, 0, 0);
  const std::string password = system_info.get_passwd();
  if (password.empty()) {
    LOG_WARN("[WARN]:User information isn't completed, skip auto login");
    system_info.set_session_token("");
    return;
  }
  LocalCtrlUserLoginCmd cmd(system_info.get_register_id(), password);
  // process copies the email and password into its context, so cmd may go out of scope before the
  // answer comes.
  cmd.process(*this);
}

}  // namespace vantorel
