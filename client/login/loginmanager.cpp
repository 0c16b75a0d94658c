/*
 * Relays web requests from threads of group 0 to the account service over HTTP and sends each
 * answer back to the requesting thread. A request first waits in the pending map under a random
 * sequence number while the host name is resolved, then under its own request id while its
 * connection is open. Each of the two waits has its own timer. An answer, a timeout or a closed
 * connection ends the request, and whichever comes first removes the record, so that the later
 * ones find nothing and send no second answer.
 */
#include "client/login/loginmanager.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "lib/common/httpframe.h"
#include "lib/common/jsonreader.h"
#include "lib/common/jsonwriter.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_sysinfo.h"

namespace vantorel {

const char* const kLmgrMsgDnsBusy = "DNS服务器忙，请稍后重试!";
const char* const kLmgrMsgDnsTimeout = "DNS服务器响应超时!";
const char* const kLmgrMsgConnectFailed = "创建网络连接失败，请检查您的网络是否正常!";
const char* const kLmgrMsgAnswerTimeout = "登录超时，服务器无响应!";
const char* const kLmgrMsgClosed = "服务连接已经关闭，请稍后重试!";

namespace {

// Sequence numbers run from 1000 to 9999. As they start above 0, make_request_seq can use 0 for
// failure, and process_dns_response can reject tags of 10000 and more.
constexpr uint32_t kSeqBase = 1000;
constexpr uint32_t kSeqRange = 9000;
constexpr int kSeqTries = 64;
constexpr size_t kMethodShown = 64;

// Going through uint32_t keeps a negative id from being sign-extended: -1 becomes 4294967295.
// process_login_timeout gets the id back as a uint32_t and must arrive at the same key.
uint64_t key_of(int32_t request_id) { return static_cast<uint64_t>(static_cast<uint32_t>(request_id)); }

// The allocator has to match the ownership kind, because the receiver releases the buffer by that
// kind: new[] for MSG_OWN_DELETE_ARRAY, malloc otherwise. Returns nullptr when memory runs out,
// which callers must check.
uint8_t* copy_bytes(const void* data, size_t n, uint8_t kind) {
  // A zero-length answer still travels as a (one-byte) buffer, so the
  // requester tells "empty body" from "no payload" by the length alone.
  uint8_t* out = kind == MSG_OWN_DELETE_ARRAY ? new (std::nothrow) uint8_t[n == 0 ? 1 : n]
                                               : static_cast<uint8_t*>(malloc(n == 0 ? 1 : n));
  if (out != nullptr && n > 0) memcpy(out, data, n);
  return out;
}

// The "code" of an answer body, for the log line only; "-" when it is not
// a JSON object with a code.
std::string answer_code_text(const char* body, uint32_t len) {
  // The parser takes a mutable cursor, so it works on a terminated copy and the receive buffer
  // stays as it was.
  std::vector<char> copy(body, body + len);
  copy.push_back('\0');
  char* cursor = copy.data();
  JsonValue root;
  if (!json_parse(&root, &cursor, static_cast<int32_t>(len)) || root.type != JSON_OBJECT) return "-";
  const JsonValue& code = root["code"];
  if (code.type != JSON_NUMBER && code.type != JSON_STRING && code.type != JSON_BOOL) return "-";
  return std::to_string(json_value_to_int64(code));
}

}  // namespace

std::string login_error_answer(int32_t code, const char* msg) {
  JsonWriter w(256, 1);
  json_begin_object(&w);
  json_write_key_int(&w, "code", code);
  json_write_key_string(&w, "msg", msg, static_cast<uint32_t>(strlen(msg)));
  json_write_key(&w, "data", 4);
  json_begin_object(&w);
  json_end_object(&w);
  json_end_object(&w);
  return std::string(w.text());
}

// Builds only the head; do_post queues the body separately, so body_len must equal the bytes
// queued there. The closing empty line separates the two. Request 12 with reply id 7 is marked
// "12,7", the text process_net_msg compares with the answer.
std::string login_request_head(const std::string& host, uint32_t body_len, int32_t request_id, int32_t reply_id) {
  std::string head = "POST /index.php/clientaccess HTTP/1.1\r\n";
  head += "Host: " + host + "\r\n";
  head += "Content-Type: application/x-www-form-urlencoded\r\n";
  head += "Content-Length:" + std::to_string(body_len) + "\r\n";
  head += "X-Zerva-Seq:" + std::to_string(request_id) + "," + std::to_string(reply_id) + "\r\n";
  head += "\r\n";
  return head;
}

// Serves the log line of do_post: "method=user.login&x=1" gives "user.login", and nothing behind
// the '&' is shown. Other characters become '?', so a line break in the body cannot split the log
// line. The body needs no terminator, as len bounds every read.
std::string form_method_name(const uint8_t* body, size_t len) {
  static const char kPrefix[] = "method=";
  const size_t plen = sizeof kPrefix - 1;
  if (body == nullptr || len < plen || memcmp(body, kPrefix, plen) != 0) return "?";
  std::string name;
  for (size_t i = plen; i < len && body[i] != '&' && name.size() < kMethodShown; ++i) {
    const char c = static_cast<char>(body[i]);
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_';
    name += ok ? c : '?';
  }
  return name;
}

LoginManager::LoginManager(uint16_t port) : port_(port) {}

// Records still in the map go with the base thread's pending map.
LoginManager::~LoginManager() = default;

void LoginManager::process_msg(ThreadMsg* msg) {
  switch (msg->type) {
    case MSG_TYPE_LMGR_WEB_REQUEST:
      LOG_DEBUG("process_local_requst call");
      process_local_requst(msg);
      break;
    case asyncpp::NET_QUERY_DNS_RESP:
      LOG_DEBUG("process_dns_response call");
      process_dns_response(msg);
      break;
    default: MultiplexNetThread::process_msg(msg); break;
  }
}

// Draws until a number is free in the pending map, which also holds request ids, so those count as
// taken too. A draw of 12345 gives 1000 + 3345 = 4345. Returns 0 when random bytes fail or 64
// draws all hit used keys.
uint64_t LoginManager::make_request_seq() {
  for (int i = 0; i < kSeqTries; ++i) {
    uint32_t r = 0;
    if (plat::random_bytes(&r, sizeof r) != 0) return 0;
    const uint64_t seq = kSeqBase + r % kSeqRange;
    if (pending.find(seq) == pending.end()) return seq;
  }
  return 0;
}

LoginMgrMsgCtx* LoginManager::find_record(uint64_t key) {
  auto it = pending.find(key);
  return it == pending.end() ? nullptr : static_cast<LoginMgrMsgCtx*>(it->second);
}

// Deletes the record as well as its entry, so pointers from find_record are dead afterwards. A
// missing key is ignored.
void LoginManager::drop_record(uint64_t key) {
  auto it = pending.find(key);
  if (it == pending.end()) return;
  delete it->second;
  pending.erase(it);
}

void LoginManager::answer_error(uint16_t thread, int32_t request_id, int32_t reply_id, int32_t code,
                                const char* msg) {
  const std::string text = login_error_answer(code, msg);
  uint8_t* data = copy_bytes(text.data(), text.size(), MSG_OWN_FREE);
  if (data == nullptr) {
    LOG_ERROR("out of memory, malloc(%u)", static_cast<unsigned>(text.size()));
    return;
  }
  LOG_INFO("[LMGR_RESP]: request %d ends with code %d", request_id, code);
  // The reply id serves as the message type and also travels as a number in the context, with the
  // request id beside it, which is the form the request came in. MSG_OWN_NONE keeps that number
  // from being released as a pointer.
  frame()->send_msg(static_cast<uint32_t>(reply_id), data, static_cast<int32_t>(text.size()), MSG_OWN_FREE,
                    MSG_OWN_NONE, 0, thread, this, true, ctx_from_word(static_cast<uint32_t>(reply_id)), request_id);
}

void LoginManager::answer_error(const LoginMgrMsgCtx& rec, int32_t code, const char* msg) {
  answer_error(rec.requester_thread, rec.request_id, rec.reply_id, code, msg);
}

void LoginManager::process_local_requst(ThreadMsg* msg) {
  LOG_DEBUG("********process_local_requst begin********");
  // The reply id travels as a number, and answers go to a thread of group 0.
  if (msg->ctx_kind != MSG_OWN_NONE || msg->from_group != 0) {
    LOG_WARN("web request from %hu:%hu with context kind %u dropped", msg->from_group, msg->from_thread,
             static_cast<unsigned>(msg->ctx_kind));
    return;
  }
  const int32_t reply_id = static_cast<int32_t>(word_from_ctx(msg->ctx));
  const int32_t request_id = msg->ctx_extra;
  msg->ctx = nullptr;  // a number, not a context
  const uint64_t seq = make_request_seq();
  if (seq == 0) {
    LOG_ERROR("no free request sequence among %u requests", static_cast<unsigned>(pending.size()));
    answer_error(msg->from_thread, request_id, reply_id, kLmgrDnsBusy, kLmgrMsgDnsBusy);
    return;
  }
  // Started before the query is posted and keyed by seq, so a lookup that never answers still ends
  // the request.
  const uint32_t timer = add_timer(kLoginWaitSec, kLmgrDnsTimerType, seq, 0);
  const std::string& host = system_info.login_srv_host;
  uint8_t* host_copy = copy_bytes(host.c_str(), host.size() + 1, MSG_OWN_FREE);
  auto* query = new asyncpp::QueryDnsCtx;
  query->tag = static_cast<int32_t>(seq);
  const bool posted = host_copy != nullptr &&
                      frame()->send_msg(asyncpp::NET_QUERY_DNS, host_copy, static_cast<int32_t>(host.size() + 1),
                                        MSG_OWN_FREE, MSG_OWN_VIRTUAL, frame()->dns_group_id,
                                        frame()->dns_thread_id, this, true, query, 0);
  if (!posted) {
    // The query is deleted here only if send_msg was never called; once called, it has been handed
    // the context under MSG_OWN_VIRTUAL.
    if (host_copy == nullptr) delete query;
    del_timer(timer);
    answer_error(msg->from_thread, request_id, reply_id, kLmgrDnsBusy, kLmgrMsgDnsBusy);
    LOG_DEBUG("********process_local_requst end********");
    return;
  }
  auto* rec = new LoginMgrMsgCtx;
  rec->timer_id = static_cast<int32_t>(timer);
  rec->request_id = request_id;
  rec->reply_id = reply_id;
  rec->requester_thread = msg->from_thread;
  // Moves the whole message, so the body lives on in the record until do_post passes it to the
  // connection. Fields of msg are read before this point.
  rec->request = static_cast<ThreadMsg&&>(*msg);
  pending.emplace(seq, rec);
  LOG_DEBUG("********process_local_requst end********");
}

void LoginManager::process_dns_response(ThreadMsg* msg) {
  LOG_DEBUG("********process_dns_response begin********");
  asyncpp::QueryDnsCtx* ctx = nullptr;
  if (msg->ctx != nullptr && msg->ctx_kind == MSG_OWN_VIRTUAL) {
    ctx = dynamic_cast<asyncpp::QueryDnsCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
  }
  if (ctx == nullptr || dynamic_cast<asyncpp::AddConnectorCtx*>(ctx) != nullptr) {
    // Not one of ours: the runtime resolves for its own connect requests.
    MultiplexNetThread::process_msg(msg);
    return;
  }
  server_addr = ctx->result == 0 ? std::string(ctx->addr) : std::string();
  const uint64_t seq = static_cast<uint64_t>(static_cast<uint32_t>(ctx->tag));
  LoginMgrMsgCtx* rec = find_record(seq);
  // The record may be gone after a timeout, and the same number may now be another request's id. A
  // conn_id below 0 means the record still waits for its address, and the range check rejects tags
  // that make_request_seq cannot have drawn.
  if (rec != nullptr && rec->conn_id < 0 && seq < kSeqBase + kSeqRange) {
    if (rec->timer_id >= 0) del_timer(static_cast<uint32_t>(rec->timer_id));
    rec->timer_id = -1;
    // Erases the entry without deleting the record, since make_http_request takes it over and
    // files it under its request id.
    pending.erase(seq);
    make_http_request(rec);
  }
  LOG_DEBUG("********process_dns_response end********");
}

// Takes the record over: it ends in the map under its request id, or with
// an error answer.
void LoginManager::make_http_request(LoginMgrMsgCtx* rec) {
  LOG_DEBUG("make_http_request begin********");
  const uint64_t key = key_of(rec->request_id);
  int sock = -1;
  int rc = plat::err::kCrtBadArgument;
  // The key must be free: emplace leaves an existing entry alone, so a second record with the same
  // id would end up without an owner. That request gets the connect-failed answer, and the one in
  // flight goes on.
  if (pending.find(key) != pending.end()) {
    LOG_ERROR("request id %d is already in flight", rec->request_id);
  } else {
    rc = create_connect_socket(server_addr.c_str(), port_, true, rec->request_id, &sock);
  }
  asyncpp::NetConnect* conn = rc == 0 ? find_conn(sock) : nullptr;
  if (conn == nullptr) {
    LOG_ERROR("connect to the account service at \"%s\" failed: %d", server_addr.c_str(), rc);
    answer_error(*rec, kLmgrConnectFailed, kLmgrMsgConnectFailed);
    delete rec;
    LOG_DEBUG("make_http_request end********");
    return;
  }
  conn->user_word = 0;
  rec->conn_id = sock;
  // The system reuses socket numbers, so the serial is kept too; later events must match both
  // before they touch this record.
  rec->conn_serial = conn->serial;
  rec->timer_id = static_cast<int32_t>(add_timer(kLoginWaitSec, kLmgrAnswerTimerType, static_cast<uint64_t>(sock),
                                                 static_cast<uint32_t>(rec->request_id)));
  // Filed before the post, because on_close looks the record up by request id and needs it there
  // if the connection is closed right away.
  pending.emplace(key, rec);
  if (!do_post(conn, rec)) close_now(conn);
  LOG_DEBUG("make_http_request end********");
}

bool LoginManager::do_post(asyncpp::NetConnect* conn, LoginMgrMsgCtx* rec) {
  LOG_DEBUG("********do_post begin********");
  ThreadMsg& req = rec->request;
  const uint32_t body_len = req.data != nullptr && req.data_len > 0 ? static_cast<uint32_t>(req.data_len) : 0;
  const std::string head = login_request_head(system_info.login_srv_host, body_len, rec->request_id, rec->reply_id);
  LOG_INFO("[LMGR_QEST]: %s", head.c_str());
  LOG_INFO("[LMGR_QEST]: method %s, %u bytes", form_method_name(req.data, body_len).c_str(), body_len);
  uint8_t* head_copy = copy_bytes(head.data(), head.size(), MSG_OWN_FREE);
  // A refused send leaves the buffer with the caller, so it is freed here; free accepts the
  // nullptr of a failed copy.
  if (head_copy == nullptr || send(*conn, head_copy, static_cast<int32_t>(head.size()), MSG_OWN_FREE) != 0) {
    free(head_copy);
    LOG_ERROR("cannot queue the request head");
    return false;
  }
  if (body_len > 0) {
    // Queued without a copy and under its original ownership kind. After a failure the request
    // keeps the body; after success its pointer is cleared below, so that it has one owner.
    if (send(*conn, req.data, static_cast<int32_t>(body_len), req.data_kind) != 0) {
      LOG_ERROR("cannot queue the request body");
      return false;
    }
    req.data = nullptr;  // the connection owns it now
    req.data_len = 0;
  }
  LOG_DEBUG("********do_post end********");
  return true;
}

void LoginManager::process_net_msg(asyncpp::NetConnect* conn) {
  const char* head = conn->recv_buf;
  const uint32_t head_len = static_cast<uint32_t>(conn->head_len);
  const char* body = conn->recv_buf + conn->head_len;
  const uint32_t body_len = static_cast<uint32_t>(conn->body_len);
  const char* seq = nullptr;
  uint32_t seq_len = 0;
  if (http_find_header(head, head_len, "X-Zerva-Seq", 11, &seq, &seq_len) != 0) {
    LOG_ERROR("RESP Format Error: can not find the X-Zerva-Seq.");
    return;
  }
  const uint64_t key = key_of(conn->tag);
  LoginMgrMsgCtx* rec = find_record(key);
  // An event from a connection this record no longer belongs to is ignored. The tag finds the
  // record, and socket and serial confirm that it is the same connection.
  if (rec == nullptr || rec->conn_id != conn->sock || rec->conn_serial != conn->serial) return;
  const std::string expected = std::to_string(rec->request_id) + "," + std::to_string(rec->reply_id);
  if (std::string(seq, seq_len) != expected) {
    // The connection names the request; the server's numbers choose nothing.
    LOG_WARN("X-Zerva-Seq of the answer does not match request %d, %u bytes", rec->request_id,
             static_cast<unsigned>(seq_len));
  }
  uint8_t* copy = copy_bytes(body, body_len, MSG_OWN_DELETE_ARRAY);
  if (copy == nullptr) {
    LOG_ERROR("out of memory!!! malloc(%u)", body_len);
    return;
  }
  if (rec->timer_id >= 0) del_timer(static_cast<uint32_t>(rec->timer_id));
  LOG_INFO("LOG_MSG: answer of request %d, %u bytes, code %s", rec->request_id, body_len,
           answer_code_text(body, body_len).c_str());
  frame()->send_msg(static_cast<uint32_t>(rec->reply_id), copy, static_cast<int32_t>(body_len),
                    MSG_OWN_DELETE_ARRAY, MSG_OWN_NONE, 0, rec->requester_thread, this, true,
                    ctx_from_word(static_cast<uint32_t>(rec->reply_id)), rec->request_id);
  // The record goes before the connection is closed, so on_close finds none and does not report a
  // closed connection after the answer.
  drop_record(key);
  close_graceful(conn);
}

void LoginManager::on_timer(uint32_t timerid, int32_t type, uint64_t data, uint32_t value) {
  if (type == kLmgrDnsTimerType) {
    // Joins the sequence from the timer's two values; process_local_requst passes 0 as the upper
    // half, so the result is data itself.
    process_dns_timeout(data | (static_cast<uint64_t>(value) << 32));
    return;
  }
  if (type == kLmgrAnswerTimerType) {
    process_login_timeout(static_cast<int32_t>(data), value);
    return;
  }
  NetBaseThread::on_timer(timerid, type, data, value);
}

void LoginManager::process_dns_timeout(uint64_t seq) {
  LoginMgrMsgCtx* rec = find_record(seq);
  // A record with a connection is past the lookup: the number is then a request id, and its answer
  // timer is in charge.
  if (rec == nullptr || rec->conn_id >= 0) return;
  rec->timer_id = -1;
  answer_error(*rec, kLmgrTimeout, kLmgrMsgDnsTimeout);
  drop_record(seq);
}

void LoginManager::process_login_timeout(int32_t conn_id, uint32_t request_id) {
  const uint64_t key = request_id;
  LoginMgrMsgCtx* rec = find_record(key);
  if (rec == nullptr || rec->conn_id != conn_id) return;
  rec->timer_id = -1;
  // Copied out because drop_record deletes the record, while the serial is still needed to tell
  // whether the socket number belongs to the same connection.
  const uint32_t serial = rec->conn_serial;
  answer_error(*rec, kLmgrTimeout, kLmgrMsgAnswerTimeout);
  drop_record(key);
  asyncpp::NetConnect* conn = find_conn(conn_id);
  if (conn != nullptr && conn->serial == serial) close_graceful(conn);
}

void LoginManager::on_connect(asyncpp::NetConnect* conn) {
  LoginMgrMsgCtx* rec = find_record(key_of(conn->tag));
  // The flag decides which error on_close reports if the connection ends before an answer.
  if (rec != nullptr && rec->conn_id == conn->sock && rec->conn_serial == conn->serial) rec->connected = true;
}

void LoginManager::on_close(asyncpp::NetConnect* conn) {
  const uint64_t key = key_of(conn->tag);
  LoginMgrMsgCtx* rec = find_record(key);
  if (rec == nullptr || rec->conn_id != conn->sock || rec->conn_serial != conn->serial) return;
  if (rec->timer_id >= 0) del_timer(static_cast<uint32_t>(rec->timer_id));
  rec->timer_id = -1;
  // Reached only while the request is still unanswered. A connection that was established counts
  // as closed by the service, one that never was as a failed connect.
  if (rec->connected) {
    answer_error(*rec, kLmgrClosed, kLmgrMsgClosed);
  } else {
    LOG_ERROR("connect to the account service at \"%s\" failed", server_addr.c_str());
    answer_error(*rec, kLmgrConnectFailed, kLmgrMsgConnectFailed);
  }
  drop_record(key);
}

}  // namespace vantorel
