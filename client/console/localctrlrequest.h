// LocalCtrlRequest: one request of the local control port as the framing
// delivered it (request line, headers, and for POST the body), taken apart:
// method, target, the headers the access check and the replies read, and
// the parameters. Pure parsing, no connection and no thread state, so the
// fuzzer and the tests drive it directly. Used on the local control thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "client/console/localctrlparams.h"

namespace vantorel {

// Request heads longer than this are refused by the local control port.
constexpr uint32_t kLocalCtrlHeadCap = 16 * 1024;

// Method bytes of a request (the framing's kinds; a response counts as GET).
enum : uint8_t {
  LC_METHOD_NONE = 0,
  LC_METHOD_GET = 1,
  LC_METHOD_POST = 2,
  LC_METHOD_POST_CHUNKED = 3,
};

struct HeaderText {
  bool present = false;
  std::string text;
};

class LocalCtrlRequest {
 public:
  // Reads the request of head_len + body_len bytes at buf, framed as
  // http_kind. 0; kCrtProtocol when the target is missing, an absolute
  // target has no path or a header it reads is malformed ("Host : x"); the
  // request is then answered 404 and closed.
  int parse(const char* buf, int32_t head_len, int32_t body_len, uint8_t http_kind);

  bool is_post() const { return method == LC_METHOD_POST || method == LC_METHOD_POST_CHUNKED; }

  uint8_t method = LC_METHOD_NONE;
  bool absolute = false;
  std::string authority;  // host[:port] of an absolute-form target
  HeaderText host;
  HeaderText cookie;
  HeaderText content_type;
  HeaderText origin;
  HeaderText referer;
  HeaderText sec_fetch_site;
  LocalCtrlParams params;
};

// The value of the first header line whose name is `name` (any letter
// case, the whole name), without the blanks around it: 0, kCrtNoEntry when
// there is none, kCrtProtocol when that line is malformed (http_find_header
// reads it).
int find_header_value(std::string_view head, std::string_view name, std::string* value);

}  // namespace vantorel
