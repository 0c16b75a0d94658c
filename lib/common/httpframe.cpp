#include "lib/common/httpframe.h"

#include <strings.h>

#include <cstring>

namespace {

// Longest chunk-size line (with extensions) accepted before its CRLF.
constexpr int32_t kChunkLineCap = 1024;

bool starts_with(const char* buf, int32_t len, const char* word) {
  int32_t n = static_cast<int32_t>(strlen(word));
  return len >= n && memcmp(buf, word, static_cast<size_t>(n)) == 0;
}

// Index of the first "\r\n" in buf[from, len), or -1.
int32_t find_crlf(const char* buf, int32_t from, int32_t len) {
  for (int32_t i = from; i + 1 < len; ++i) {
    if (buf[i] == '\r' && buf[i + 1] == '\n') return i;
  }
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A Content-Length value: decimal digits, optionally followed by blanks.
// -1 for anything else or a value above cap.
int64_t parse_length(const char* v, uint32_t len, uint32_t cap) {
  while (len > 0 && is_blank(v[len - 1])) --len;
  if (len == 0) return -1;
  int64_t n = 0;
  for (uint32_t i = 0; i < len; ++i) {
    if (v[i] < '0' || v[i] > '9') return -1;
    n = n * 10 + (v[i] - '0');
    if (n > cap) return -1;
  }
  return n;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_chunked(const char* v, uint32_t len) {
  while (len > 0 && is_blank(v[len - 1])) --len;
  static const char kChunked[] = "chunked";
  if (len != sizeof kChunked - 1) return false;
  for (uint32_t i = 0; i < len; ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kChunked[i]) return false;
  }
  return true;
}

// The decoded body ends at w and the bytes not decoded yet begin at r:
// moves those down once, when a call stops, so the rest of the buffer is not
// moved again for every chunk (a peer chooses how small its chunks are).
void close_gap(HttpFrameState& st, int32_t w, int32_t r) {
  if (r <= w) return;
  memmove(st.buf + w, st.buf + r, static_cast<size_t>(st.recv_len - r));
  st.recv_len -= r - w;
}

// Position after the first "\r\n\r\n" that begins at or after from in
// buf[0, len); 0 when there is none.
uint32_t header_end(const char* buf, uint32_t from, uint32_t len) {
  if (len < 4) return 0;
  for (uint32_t i = from; i <= len - 4; ++i) {
    if (buf[i] == '\r' && buf[i + 1] == '\n' && buf[i + 2] == '\r' && buf[i + 3] == '\n') return i + 4;
  }
  return 0;
}

// "Need more" with room for at least one more byte.
int32_t need_more(const HttpFrameState& st, int32_t want) {
  return want > st.recv_len ? want : st.recv_len + 1;
}

int32_t frame_body(HttpFrameState& st) {
  const char* value = nullptr;
  uint32_t value_len = 0;
  const uint32_t head = static_cast<uint32_t>(st.head_len);
  int rc = http_find_header(st.buf, head, "Content-Length", 14, &value, &value_len);
  if (rc == 0) {
    int64_t n = parse_length(value, value_len, st.body_cap);
    if (n < 0) return -1;
    st.body_len = static_cast<int32_t>(n);
    return st.head_len + st.body_len;
  }
  if (rc != 2) return -1;
  rc = http_find_header(st.buf, head, "Transfer-Encoding", 17, &value, &value_len);
  if (rc == 2) {
    // A request without a stated length has no body; a response of this
    // kind runs until the peer closes, within the body cap.
    if (st.http_kind == HTTP_KIND_POST) return st.head_len;
    if (static_cast<uint32_t>(st.recv_len - st.head_len) > st.body_cap) return -1;
    return need_more(st, st.recv_len * 2);
  }
  if (rc != 0) return -1;
  if (!is_chunked(value, value_len)) return st.recv_len;
  if (st.http_kind == HTTP_KIND_POST) st.http_kind = HTTP_KIND_POST_CHUNKED;
  if (st.http_kind == HTTP_KIND_RESPONSE) st.http_kind = HTTP_KIND_RESPONSE_CHUNKED;
  return http_dechunk(st);
}

int32_t frame_inner(HttpFrameState& st) {
  if (st.head_len == 0) {
    if (st.recv_len < 4) return 4;
    if (starts_with(st.buf, st.recv_len, "GET")) st.http_kind = HTTP_KIND_GET;
    else if (starts_with(st.buf, st.recv_len, "POST")) st.http_kind = HTTP_KIND_POST;
    else if (starts_with(st.buf, st.recv_len, "HTTP")) st.http_kind = HTTP_KIND_RESPONSE;
    else return st.recv_len;
    uint32_t scan = static_cast<uint32_t>(st.recv_len);
    if (scan > kHttpHeadCap) scan = kHttpHeadCap;
    // The blank line may have begun in the last three bytes searched.
    const uint32_t from = st.head_scanned > 3 ? static_cast<uint32_t>(st.head_scanned) - 3 : 0;
    st.head_len = static_cast<int32_t>(header_end(st.buf, from, scan));
    if (st.head_len == 0) {
      st.head_scanned = static_cast<int32_t>(scan);
      if (static_cast<uint32_t>(st.recv_len) >= kHttpHeadCap) return -1;
      int32_t want = st.recv_len * 2;
      return want > static_cast<int32_t>(kHttpHeadCap) ? static_cast<int32_t>(kHttpHeadCap) : want;
    }
  }
  if (st.body_len != 0) {
    if (st.http_kind == HTTP_KIND_POST_CHUNKED || st.http_kind == HTTP_KIND_RESPONSE_CHUNKED) {
      return http_dechunk(st);
    }
    return st.head_len + st.body_len;
  }
  if (st.http_kind == HTTP_KIND_GET) return st.head_len;
  return frame_body(st);
}

}  // namespace

uint32_t http_header_length(const char* buf, uint32_t len) { return header_end(buf, 0, len); }

int http_find_header(const char* head, uint32_t head_len, const char* name, uint32_t name_len,
                     const char** value, uint32_t* value_len) {
  for (uint32_t line = 0; line < head_len;) {
    if (head_len - line >= name_len && strncasecmp(head + line, name, name_len) == 0) {
      uint32_t i = line + name_len;
      // "Name : v" is malformed, not a header of that name: the framing and
      // every lookup must read the same head alike, so neither takes it.
      if (i >= head_len || is_blank(head[i]) || head[i] == '\r' || head[i] == '\n') return 134;
      if (head[i] == ':') {
        ++i;
        while (i < head_len && (is_blank(head[i]))) ++i;
        uint32_t end = i;
        while (end < head_len && head[end] != '\r' && head[end] != '\n') ++end;
        *value = head + i;
        *value_len = end - i;
        return 0;
      }
      // A longer name that begins with this one.
    }
    const void* nl = memchr(head + line, '\n', head_len - line);
    if (nl == nullptr) break;
    line = static_cast<uint32_t>(static_cast<const char*>(nl) - head) + 1;
  }
  return 2;
}

int32_t http_dechunk(HttpFrameState& st) {
  int32_t w = st.head_len + st.body_len;
  if (st.recv_len < w) return w;
  // One pass: each chunk's data moves down over the framing before it, and
  // whatever is left undecoded is moved once on the way out, so a call does
  // work in proportion to the bytes it looks at.
  for (int32_t r = w;;) {
    int32_t p = r;
    if (st.body_len > 0) {
      // The CRLF that ends the previous chunk's data.
      if (st.recv_len - p < 2) {
        close_gap(st, w, r);
        return need_more(st, w + 2);
      }
      if (st.buf[p] != '\r' || st.buf[p + 1] != '\n') {
        close_gap(st, w, r);
        return -1;
      }
      p += 2;
    }
    int32_t line_end = find_crlf(st.buf, p, st.recv_len);
    if (line_end < 0) {
      const bool too_long = st.recv_len - p > kChunkLineCap;
      close_gap(st, w, r);
      return too_long ? -1 : need_more(st, st.recv_len * 2);
    }
    if (line_end - p > kChunkLineCap) {
      close_gap(st, w, r);
      return -1;
    }
    int64_t size = 0;
    int32_t digits = 0;
    for (int32_t i = p; i < line_end; ++i, ++digits) {
      int h = hex_value(st.buf[i]);
      if (h < 0) break;
      size = size * 16 + h;
      if (size + st.body_len > static_cast<int64_t>(st.body_cap)) {
        close_gap(st, w, r);
        return -1;
      }
    }
    if (digits == 0) {
      close_gap(st, w, r);
      return -1;
    }
    if (size == 0) {
      // The last chunk: its line and the empty line that closes the body.
      // The framing between the joined body and the end stays and is cut
      // with the message: closing that gap would move every message queued
      // behind this one, once per message.
      int32_t end = line_end + 4;
      if (st.recv_len < end) {
        close_gap(st, w, r);
        return need_more(st, end - (r - w));
      }
      return end;
    }
    const int32_t data = line_end + 2;
    st.body_len += static_cast<int32_t>(size);
    if (data + size >= st.recv_len) {
      // The chunk's data is not all here (or its CRLF is not): what came
      // joins the body, and later reads land in place after it.
      close_gap(st, w, data);
      return st.head_len + st.body_len + 32;
    }
    if (data != w) memmove(st.buf + w, st.buf + data, static_cast<size_t>(size));
    w += static_cast<int32_t>(size);
    r = data + static_cast<int32_t>(size);
  }
}

int32_t http_frame(HttpFrameState& st) {
  if (st.body_cap > kHttpBodyCapMax) st.body_cap = kHttpBodyCapMax;
  int32_t c = frame_inner(st);
  if (c <= 0 || c <= st.recv_len) return c;
  // An incomplete message never asks for more room than the caps allow.
  int64_t limit = static_cast<int64_t>(kHttpHeadCap) + st.body_cap + 2 * kChunkLineCap + 64;
  if (st.recv_len >= limit) return -1;
  return c > limit ? static_cast<int32_t>(limit) : c;
}
