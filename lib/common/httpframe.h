// Cutting complete HTTP messages out of a connection's receive buffer. The
// network threads call http_frame after every read; it finds the head, reads
// the body's length from Content-Length or removes the chunk framing in
// place, and says how long the first complete message is or how much room
// the buffer needs before it can be complete.
//
// The peer is never trusted with memory: a head must end within
// kHttpHeadCap bytes and a body may not exceed the owner's body cap; a
// negative, non-numeric or over-cap length, a malformed chunk size or a head
// that does not end in time make the data unframeable (result <= 0), and
// the owner closes the connection.
#pragma once
#include <cstdint>

constexpr uint32_t kHttpHeadCap = 64 * 1024;
constexpr uint32_t kHttpBodyCapDefault = 1024 * 1024;
// Largest body cap an owner may set: keeps every size in 32 bits.
constexpr uint32_t kHttpBodyCapMax = 1024u * 1024u * 1024u;

// Message kinds found by http_frame.
enum : uint8_t {
  HTTP_KIND_UNKNOWN = 0,
  HTTP_KIND_GET = 1,
  HTTP_KIND_POST = 2,
  HTTP_KIND_POST_CHUNKED = 3,
  HTTP_KIND_RESPONSE = 4,
  HTTP_KIND_RESPONSE_CHUNKED = 5,
};

// The connection fields the framing reads and writes. buf must have room
// for recv_len bytes; http_dechunk may shrink recv_len.
struct HttpFrameState {
  char* buf = nullptr;
  int32_t recv_len = 0;
  int32_t head_len = 0;   // head including the blank line; 0 = not found yet
  int32_t body_len = 0;   // body bytes; 0 = not known yet
  // Bytes already searched for the head's end, which was not among them: a
  // head that comes a byte at a time is searched once, not once per byte.
  // 0 for a new message (whoever cuts one clears it with head_len).
  int32_t head_scanned = 0;
  uint8_t http_kind = HTTP_KIND_UNKNOWN;
  uint32_t body_cap = kHttpBodyCapDefault;
};

// Bytes the first complete message takes in buf when not above recv_len: its
// head and body, and for a chunked body the framing of its last chunk, left
// in place behind the joined body so the messages after it are not moved. A
// result above recv_len: incomplete, room for that many bytes is wanted;
// 0 or less: the data cannot be framed. Data that does not begin like HTTP
// is one message of everything buffered.
int32_t http_frame(HttpFrameState& st);
// Removes the chunk framing of a chunked body in place (called by http_frame).
int32_t http_dechunk(HttpFrameState& st);

// Position after the first "\r\n\r\n" in buf[0, len); 0 when not found. The
// search starts at the first byte, so the shortest request ("GET / HTTP/1.0"
// and a blank line) is found too.
uint32_t http_header_length(const char* buf, uint32_t len);

// Finds the first header line of the field name (in any letter case, the
// whole name: "Content-Length" never matches "Content-Length2"). 0 with
// *value/*value_len set (the value after ':' and white space, up to the line
// end or the end of the head), 2 when no line matches, 134 when the matching
// line holds the name and no ':' right after it ("Name : v" included). The
// one reader of header lines: the framing and the request's lookups use it,
// so a message is never framed by a header its reader does not see.
int http_find_header(const char* head, uint32_t head_len, const char* name, uint32_t name_len,
                     const char** value, uint32_t* value_len);
