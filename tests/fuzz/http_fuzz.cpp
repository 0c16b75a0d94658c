// Feeds arbitrary bytes to the HTTP framing and request parsers the way a
// connection would: in pieces of varying size into a buffer that grows as
// the framing asks, cutting and parsing each complete message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/common/httpframe.h"
#include "lib/common/httprequest.h"

namespace {

void parse_message(char* msg, int32_t head_len, int32_t body_len, uint8_t kind) {
  // A private copy with the slack the parsers write their end marks into.
  std::vector<char> copy(msg, msg + head_len + body_len);
  copy.resize(copy.size() + 32, '\0');
  char* head = copy.data();
  const char* value = nullptr;
  uint32_t value_len = 0;
  if (http_find_header(head, static_cast<uint32_t>(head_len), "Cookie", 6, &value, &value_len) == 0) {
    const char* cookie = nullptr;
    uint32_t cookie_len = 0;
    http_find_cookie(value, value_len, "sessionid", 9, &cookie, &cookie_len);
  }
  if (kind != HTTP_KIND_GET && kind != HTTP_KIND_POST && kind != HTTP_KIND_POST_CHUNKED) return;
  char* target = static_cast<char*>(memchr(head, ' ', static_cast<size_t>(head_len)));
  if (target == nullptr) return;
  ++target;
  char* end = static_cast<char*>(memchr(target, ' ', static_cast<size_t>(head + head_len - target)));
  if (end == nullptr) return;
  HttpTarget t;
  http_parse_target(t, target, static_cast<uint32_t>(end - target));
  if (body_len > 0) http_parse_query(t, head + head_len, static_cast<uint32_t>(body_len));
  // Every value lies inside the copy and ends at a NUL (values may hold
  // NUL bytes of their own: nothing is decoded).
  const char* limit = copy.data() + copy.size();
  for (const HttpParam& p : t.params) {
    if (p.value_len < 0 || p.value < copy.data() || p.value + p.value_len >= limit) abort();
    if (p.value[p.value_len] != '\0') abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte sets the piece size, the second the body cap.
  const size_t piece = static_cast<size_t>(data[0] % 64) + 1;
  HttpFrameState st;
  st.body_cap = 64u << (data[1] % 12);
  data += 2;
  size -= 2;

  std::vector<char> buf(64 + 32);
  int32_t cap = 64;
  size_t pos = 0;
  while (pos < size) {
    size_t n = size - pos < piece ? size - pos : piece;
    if (st.recv_len + static_cast<int32_t>(n) > cap) {
      cap = st.recv_len + static_cast<int32_t>(n);
      buf.resize(static_cast<size_t>(cap) + 32);
    }
    memcpy(buf.data() + st.recv_len, data + pos, n);
    st.recv_len += static_cast<int32_t>(n);
    pos += n;
    st.buf = buf.data();
    for (;;) {
      int32_t c = http_frame(st);
      if (c <= 0) return 0;  // the connection would be closed
      if (c > st.recv_len) {
        if (c > cap) {
          cap = c;
          buf.resize(static_cast<size_t>(cap) + 32);
          st.buf = buf.data();
        }
        break;
      }
      if (st.head_len + st.body_len > c && st.http_kind != HTTP_KIND_UNKNOWN) abort();
      parse_message(st.buf, st.head_len, st.http_kind == HTTP_KIND_UNKNOWN ? 0 : st.body_len, st.http_kind);
      memmove(st.buf, st.buf + c, static_cast<size_t>(st.recv_len - c));
      st.recv_len -= c;
      st.head_len = 0;
      st.body_len = 0;
      st.head_scanned = 0;
      st.http_kind = HTTP_KIND_UNKNOWN;
      if (st.recv_len == 0) break;
    }
  }
  return 0;
}
