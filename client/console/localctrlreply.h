// What the local control thread writes back: JSON answers (plain or JSONP,
// with their HTTP head), the canned 403, 404 and 500 answers and raw byte
// strings. The builders are pure so that tests compare exact bytes; the
// senders queue on a connection of the network thread and never block.
//
// JSON answers carry nosniff and no-store; a JSONP name that is not a plain
// JavaScript name (see jsonp_callback_ok) gives the plain JSON answer, so a
// request cannot make the port serve script text of its choosing.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "lib/common/jsonwriter.h"

namespace asyncpp {
class NetBaseThread;
class NetConnect;
}  // namespace asyncpp

namespace vantorel {

class LocalCtrlMsgCtx;

extern const char kCanned403[];
extern const char kCanned404[];
extern const char kCanned500[];

// ^[A-Za-z_$][A-Za-z0-9_$.]{0,63}$
bool jsonp_callback_ok(const std::string& name);

// Head and body of a JSON answer of json_len bytes of JSON text. method 1 is
// GET (JSONP form "cb(...)"), any other method POST (the <script> form);
// an empty or refused callback gives plain JSON.
struct JsonReplyFrame {
  std::string head;    // ends with the JSONP opening, if any
  std::string suffix;  // to append after the JSON text
};
JsonReplyFrame json_reply_frame(uint32_t json_len, const std::string& callback, uint8_t method,
                                const std::vector<std::string>& cookies, int64_t now);

// Queues a copy of bytes on conn: 0, or the send's code (kCrtTryAgain queue
// full, kCrtBusy connection not open, kCrtNoMemory).
int32_t send_bytes_copy(asyncpp::NetBaseThread& net, asyncpp::NetConnect& conn, const std::string& bytes);

// Sends the writer's text as a 200 answer on the context's connection, when
// that connection is still the one the context was made for (same socket,
// same serial, open). 0, kCrtTryAgain when the send queue is full, kCrtBusy
// when the connection is not open, kCrtBadArgument when it is gone or was
// replaced. The writer is
// left empty.
int32_t send_json_response(asyncpp::NetBaseThread& net, JsonWriter* w, const LocalCtrlMsgCtx& ctx,
                           const std::vector<std::string>& cookies);

// Sends a canned answer (kCanned403 ...) and closes the connection once it is out.
void send_canned_and_close(asyncpp::NetBaseThread& net, asyncpp::NetConnect& conn, const char* canned);

}  // namespace vantorel
