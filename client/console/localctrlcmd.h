// The command framework of the local control interface. Every route is a
// class derived from LocalCtrlCmd; the local control thread constructs the
// route's command for one request and calls parse_url (read the
// parameters), process (do the work: 0, the reply is written now, or
// plat::err::kCrtInProgress, the request is parked and answered later) and to_json (write the reply
// object). A parked request is a LocalCtrlMsgCtx (or LocalCtrlTaskMsgCtx)
// in the thread's pending map under a request id; other threads see only
// the id. Everything here runs on the local control thread.
#pragma once
#include <cstdint>
#include <string>

#include "lib/asyncpp/msgcontext.h"
#include "lib/common/jsonwriter.h"

namespace asyncpp {
class NetConnect;
}

namespace vantorel {

class LocalCtrlParams;
class LocalCtrlThread;

// Texts of the framework's own answers.
extern const char* const kLcMsgSuccess;      // code 0
extern const char* const kLcMsgParamError;   // code 100
extern const char* const kLcMsgTimeout;      // code 123
extern const char* const kLcMsgBadAnswer;    // code 255
extern const char* const kLcMsgSendFail;     // code 1: a thread message was refused

constexpr int32_t kLcParamError = 100;
constexpr int32_t kLcTimeout = 123;
// Codes of the commands' own refusals, which the console tells apart.
constexpr int32_t kLcNotReady = 2;   // the task is not set up and on, or no valid backup was found
constexpr int32_t kLcWrongMode = 3;  // refused in the catalogue mode now loaded
constexpr int32_t kLcUnavailable = 4;  // no migration progress yet, or the key opens no catalogue

class LocalCtrlCmd {
 public:
  LocalCtrlCmd() = default;
  virtual ~LocalCtrlCmd() = default;
  LocalCtrlCmd(const LocalCtrlCmd&) = delete;
  LocalCtrlCmd& operator=(const LocalCtrlCmd&) = delete;

  // Reads "v"; 0, or 100 when a required parameter is missing or empty.
  virtual int32_t parse_url(LocalCtrlParams& params);
  // 0 (reply now) or plat::err::kCrtInProgress (parked).
  virtual int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn);
  // {"code":<code>}
  virtual void to_json(JsonWriter* w);

  int32_t v = 0;
  int32_t code = 0;
  std::string msg = kLcMsgSuccess;
};

// A command whose reply is the common object {"code","msg","data":{}}.
class LocalCtrlCommonCmd : public LocalCtrlCmd {
 public:
  void to_json(JsonWriter* w) override;
};

// {"code":<code>,"msg":<msg>,"data":{}}: the common reply, the failure object
// of refused parameters and the answers of parked requests.
void write_common_reply(JsonWriter* w, int32_t code, const std::string& msg);

// The record of a parked request. Tied to its connection by socket and by
// the connection's serial, so an answer never reaches a later connection
// that got the same descriptor.
class LocalCtrlMsgCtx : public asyncpp::MsgContext {
 public:
  LocalCtrlMsgCtx() = default;  // no connection (automatic login)
  explicit LocalCtrlMsgCtx(const asyncpp::NetConnect& conn);

  std::string callback;    // JSONP name; empty for every parked request
  int32_t conn_sock = -1;
  uint32_t conn_serial = 0;
  int32_t timer_id = -1;
  std::string text1;
  std::string text2;
  std::string text3;
  uint8_t method = 1;      // 1 GET, 2 or 3 POST
  // What the time-out answers (code 123); null: kLcMsgTimeout.
  const char* timeout_msg = nullptr;
};

class LocalCtrlTaskMsgCtx : public LocalCtrlMsgCtx {
 public:
  using LocalCtrlMsgCtx::LocalCtrlMsgCtx;

  uint64_t task_id = 0;
  int32_t task_type = 0;
  std::string task_text[11];
  int32_t task_port = 0;
  int32_t task_db_type = 0;
  int32_t task_stype = 0;
};

// The password the console sends in scrambled form (see the .cpp); a short
// or malformed text gives a text no real password equals.
std::string unscramble_password_param(const std::string& s);
// Standard Base64 of the bytes; empty for empty.
std::string base64_encode_string(const std::string& text);
// True when text holds '|' and the number before the first '|' is 0.
bool limit_text_is_zero(const std::string& text);

}  // namespace vantorel
