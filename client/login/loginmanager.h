// vantorel::LoginManager: the one thread that talks to the account web
// service. A thread of group 0 (in practice the local control thread) sends
// it a ready form body in message 119 with the reply id it wants the answer
// under (ctx) and its request id (ctx_extra); the login manager resolves the
// [LoginSrv] host through the DNS thread, opens one connection per request
// to port 80 of the address, POSTs the body to /index.php/clientaccess and
// hands the answer body back unread. When a request cannot be carried out
// it answers with a JSON error text of the service's own shape
// ({"code","msg","data":{}}), so every request ends in exactly one answer.
//
// An answer is matched by the connection it arrives on, never by what the
// server writes in its X-Zerva-Seq header, and only a whole answer counts:
// one cut short by the close is the close's 124. A connection that never
// came up answers 105, however late the refusal is seen; 124 tells of one
// that was up and closed. Bodies are never logged: the
// method name, the body length and the answer's code only.
#pragma once
#include <cstdint>
#include <string>

#include "lib/asyncpp/multiplexnetthread.h"

namespace vantorel {

constexpr uint16_t kLoginSrvPort = 80;
constexpr uint32_t kLoginWaitSec = 60;
constexpr int32_t kLmgrDnsTimerType = 1;
constexpr int32_t kLmgrAnswerTimerType = 2;

// Codes of the error answers the login manager makes itself.
constexpr int32_t kLmgrDnsBusy = 104;
constexpr int32_t kLmgrTimeout = 123;
constexpr int32_t kLmgrConnectFailed = 105;
constexpr int32_t kLmgrClosed = 124;

extern const char* const kLmgrMsgDnsBusy;
extern const char* const kLmgrMsgDnsTimeout;
extern const char* const kLmgrMsgConnectFailed;
extern const char* const kLmgrMsgAnswerTimeout;
extern const char* const kLmgrMsgClosed;

// The record of one request in flight.
class LoginMgrMsgCtx : public asyncpp::MsgContext {
 public:
  int32_t timer_id = -1;
  int32_t request_id = 0;
  int32_t reply_id = 0;
  uint16_t requester_thread = 0;
  ThreadMsg request;          // message 119; its payload leaves with the send
  int32_t conn_id = -1;       // the connection once it is open
  uint32_t conn_serial = 0;
  bool connected = false;     // the connect completed
};

// {"code":<code>,"msg":<msg>,"data":{}} as the JSON writer makes it (UTF-8).
std::string login_error_answer(int32_t code, const char* msg);

// The header block of the POST for body_len bytes (ends with the blank line).
std::string login_request_head(const std::string& host, uint32_t body_len, int32_t request_id, int32_t reply_id);

// The method name of a form body ("method=<name>&..."), cut at 64 bytes,
// with anything but letters, digits, '.' and '_' shown as '?'.
std::string form_method_name(const uint8_t* body, size_t len);

class LoginManager : public asyncpp::MultiplexNetThread<asyncpp::SelSelector> {
 public:
  // port: the service's port; tests use another one.
  explicit LoginManager(uint16_t port = kLoginSrvPort);
  ~LoginManager() override;

  void process_msg(ThreadMsg* msg) override;
  void on_timer(uint32_t timerid, int32_t type, uint64_t data, uint32_t value) override;
  void on_connect(asyncpp::NetConnect* conn) override;
  void on_close(asyncpp::NetConnect* conn) override;
  void process_net_msg(asyncpp::NetConnect* conn) override;

  std::string server_addr;  // dotted IPv4 of the latest DNS answer

 private:
  void process_local_requst(ThreadMsg* msg);
  void process_dns_response(ThreadMsg* msg);
  void make_http_request(LoginMgrMsgCtx* rec);
  bool do_post(asyncpp::NetConnect* conn, LoginMgrMsgCtx* rec);
  void process_dns_timeout(uint64_t seq);
  void process_login_timeout(int32_t conn_id, uint32_t request_id);

  // A request_seq (1000..9999) that no record holds; 0 when none was found.
  uint64_t make_request_seq();
  LoginMgrMsgCtx* find_record(uint64_t key);
  // Frees the record under key (its timer must already be gone).
  void drop_record(uint64_t key);
  // Sends the requester the error answer.
  void answer_error(const LoginMgrMsgCtx& rec, int32_t code, const char* msg);
  void answer_error(uint16_t thread, int32_t request_id, int32_t reply_id, int32_t code, const char* msg);

  uint16_t port_;
};

}  // namespace vantorel
