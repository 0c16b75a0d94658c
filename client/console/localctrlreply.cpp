/*
 * Builds the HTTP answers of the local control port and queues them on a connection. A JSON answer
 * goes out as two buffers: the head with any callback opening, then the JSON text with the
 * matching suffix. Both pass through send_bytes_copy, which gives the network thread a heap copy,
 * so the caller's strings may go at once. Canned answers are sent in place and followed by a
 * graceful close.
 */
#include "client/console/localctrlreply.h"

#include <cstdlib>
#include <cstring>

#include "client/console/localctrlcmd.h"
#include "client/console/localctrlsession.h"
#include "lib/asyncpp/netbasethread.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

const char kCanned403[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: Close\r\n\r\n";
const char kCanned404[] = "HTTP/1.1 404 Not found\r\nContent-Length: 0\r\nConnection: Close\r\n\r\n";
const char kCanned500[] = "HTTP/1.1 500 Internal error\r\nContent-Length: 0\r\nConnection: Close\r\n\r\n";

namespace {

constexpr char kPostPrefix[] = "<script>document.domain='localhost';";

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$'; }

}  // namespace

bool jsonp_callback_ok(const std::string& name) {
  // The first character may be neither a digit nor a dot, later ones may be both: "app.cb1"
  // passes, while "1cb" and "cb(x" are refused.
  if (name.empty() || name.size() > 64 || !name_start(name[0])) return false;
  for (size_t i = 1; i < name.size(); ++i) {
    char c = name[i];
    if (!name_start(c) && !(c >= '0' && c <= '9') && c != '.') return false;
  }
  return true;
}

JsonReplyFrame json_reply_frame(uint32_t json_len, const std::string& callback, uint8_t method,
                                const std::vector<std::string>& cookies, int64_t now) {
  JsonReplyFrame f;
  const std::string date = http_date(now);
  f.head = "HTTP/1.1 200 OK\r\nDate: " + date + "\r\nLast-Modified: " + date +
           "\r\nServer: vantorel\r\nConnection: keep-alive\r\nContent-Type: application/json;charset=UTF-8\r\n"
           "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n";
  for (const std::string& c : cookies) f.head += "Set-Cookie: " + c + "\r\n";
  std::string prefix;
  if (jsonp_callback_ok(callback)) {
    if (method == 1) {
      prefix = callback + "(";
      f.suffix = ")";
    } else {
      prefix = kPostPrefix + callback + "(";
      f.suffix = ")</script>";
    }
  }
  // The prefix is stored at the end of the head but belongs to the body, so it has to be counted.
  // For a GET with callback "cb" and 10 bytes of JSON that is 3 + 10 + 1 = 14.
  const size_t length = prefix.size() + json_len + f.suffix.size();
  f.head += "Content-Length: " + std::to_string(length) + "\r\n\r\n" + prefix;
  return f;
}

int32_t send_bytes_copy(asyncpp::NetBaseThread& net, asyncpp::NetConnect& conn, const std::string& bytes) {
  if (bytes.empty()) return 0;
  void* copy = malloc(bytes.size());
  if (copy == nullptr) return plat::err::kCrtNoMemory;
  memcpy(copy, bytes.data(), bytes.size());
  int32_t rc = net.send(conn, copy, static_cast<int32_t>(bytes.size()), MSG_OWN_FREE);
  // A refused send leaves the buffer with this function; after a successful one it must not be
  // touched, as MSG_OWN_FREE has passed it on.
  if (rc != 0) free(copy);
  return rc;
}

int32_t send_json_response(asyncpp::NetBaseThread& net, JsonWriter* w, const LocalCtrlMsgCtx& ctx,
                           const std::vector<std::string>& cookies) {
  std::string json(w->text());
  // The writer is emptied before the connection is looked up, so every return path leaves it
  // without a buffer to free again.
  free(w->data);
  w->data = nullptr;
  w->capacity = 0;
  w->length = 0;
  asyncpp::NetConnect* conn = net.find_conn(ctx.conn_sock);
  // The system reuses socket numbers, so the serial is compared too; without it a late answer
  // could reach another client's connection.
  if (conn == nullptr || conn->serial != ctx.conn_serial || conn->state == asyncpp::CONN_CLOSED) {
    LOG_WARN("conn %d not found", ctx.conn_sock);
    return plat::err::kCrtBadArgument;
  }
  const int64_t now = now_sec.load(std::memory_order_relaxed);
  JsonReplyFrame f = json_reply_frame(static_cast<uint32_t>(json.size()), ctx.callback, ctx.method, cookies, now);
  int32_t rc = send_bytes_copy(net, *conn, f.head);
  if (rc == 0) rc = send_bytes_copy(net, *conn, json + f.suffix);
  return rc;
}

void send_canned_and_close(asyncpp::NetBaseThread& net, asyncpp::NetConnect& conn, const char* canned) {
  // The canned texts are static arrays that outlive the send, so no copy is made and nothing is to
  // be freed.
  net.send(conn, const_cast<char*>(canned), static_cast<int32_t>(strlen(canned)), MSG_OWN_NONE);
  net.close_graceful(&conn);
}

}  // namespace vantorel
