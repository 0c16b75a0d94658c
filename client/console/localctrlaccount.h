// The account commands of the local control API: user/register,
// user/login and user/getinfo. Each enciphers what the user typed with the
// thread's session key, builds the form body of its account web method,
// hands it to the login manager (message 119) and parks the browser's
// request; the answers (107, 104, 102, and 105 for the automatic login) are
// handled by LocalCtrlThread in localctrlaccount.cpp, which also keeps the
// account session: the settings written back, the scheduler told, and the
// login repeated every 10 hours.
//
// A peer that is neither 127.0.0.1 nor white-listed may log in only with
// the account the device already holds, and may not register at all.
#pragma once
#include <cstdint>
#include <string>

#include "client/console/localctrlcmd.h"
#include "lib/common/jsonvalue.h"

namespace vantorel {

// Seconds an account request stays parked.
constexpr uint32_t kAccountAnswerTimeout = 30;

extern const char* const kLcMsgAlreadyRegistered;
extern const char* const kLcMsgRegisterBadAnswer;  // "内部错误，响应格式异常!"

// A parked account request; holder is whom the session cookie of a
// successful login belongs to (session_holder of the browser's connection).
class LocalCtrlAccountMsgCtx : public LocalCtrlMsgCtx {
 public:
  using LocalCtrlMsgCtx::LocalCtrlMsgCtx;
  std::string holder;
};

class LocalCtrlUserRegisterCmd : public LocalCtrlCommonCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;

  std::string email;
  std::string password;
};

class LocalCtrlUserLoginCmd : public LocalCtrlCommonCmd {
 public:
  LocalCtrlUserLoginCmd() = default;
  // The automatic login's.
  LocalCtrlUserLoginCmd(std::string e, std::string p) : email(std::move(e)), password(std::move(p)) {}
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  // The automatic login: no browser, no time-out, answer 105.
  int32_t process(LocalCtrlThread& thread);

  std::string email;
  std::string password;
  std::string unused1;
  std::string unused2;
};

class LocalCtrlUserInfoGetCmd : public LocalCtrlCommonCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;

  int32_t rq_type = 0;
  std::string email;
  std::string password;
};

// What the commands share with the settings commands: the text enciphered
// with key as upper-case hex (AES-128 ECB, PKCS#7), the form bodies, and
// message 119 to the login manager (false when refused).
std::string encipher_hex(const std::string& text, const uint8_t key[16]);
std::string user_create_body(const uint8_t key[16], const std::string& email, const std::string& password);
std::string user_login_body(const uint8_t key[16], const std::string& email, const std::string& password);
std::string user_info_body(const uint8_t key[16], int32_t rq_type, const std::string& email,
                           const std::string& password);
bool send_web_request(LocalCtrlThread& thread, const std::string& body, uint32_t reply_id, uint64_t request_id);

// The answer of the account web service (or the login manager's error
// answer) as the handlers read it.
struct AccountAnswer {
  bool json = false;
  int32_t code = 0;
  std::string msg;
  // Members of "data" by name; empty text or 0 when missing or of another type.
  std::string data_text(const char* name) const;
  int64_t data_int(const char* name) const;

  std::string buf;  // the parsed copy of the body; root points into it
  JsonValue root;
};
void read_account_answer(const uint8_t* body, int32_t len, AccountAnswer* out);

}  // namespace vantorel
