/*
 * Encodes and cuts packages byte by byte, so the result does not depend on the byte order or
 * alignment rules of the machine. encode_frame builds on encode_header and the put functions, and
 * cut_frame reads the same offsets back with the get functions. A reader calls cut_frame on its
 * buffer repeatedly, adding bytes after kNeedMore and dropping *needed bytes after kFrame.
 */
#include "tests/peers/common/peerframe.h"

namespace peers {

void put_u16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>((v >> 8) & 0xff));
}

void put_u32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get_u32(const uint8_t* p) {
  // Each byte is widened to unsigned first, as shifting a promoted int by 24 could reach its sign
  // bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

std::string encode_header(uint32_t version, uint32_t seq, uint32_t length) {
  std::string out;
  put_u32(&out, version);
  put_u32(&out, seq);
  put_u32(&out, length);
  return out;
}

std::string encode_frame(uint32_t seq, uint16_t cmd, const std::string& message, const std::string& raw) {
  const uint32_t length = static_cast<uint32_t>(kFrameBodyHead + message.size() + raw.size());
  std::string out = encode_header(1, seq, length);
  put_u16(&out, cmd);
  put_u32(&out, static_cast<uint32_t>(message.size()));
  out += message;
  out += raw;
  return out;
}

Cut cut_frame(const uint8_t* data, size_t size, size_t* needed, Frame* out, std::string* why) {
  if (size < kFrameHeader) {
    *needed = kFrameHeader;
    return Cut::kNeedMore;
  }
  const uint32_t length = get_u32(data + 8);
  // Both bounds are checked before the size is worked out, so a broken length is refused from the
  // header alone instead of making the reader wait for a body.
  if (length > kFrameMaxLength) {
    *why = "length " + std::to_string(length) + " above the limit";
    return Cut::kBad;
  }
  if (length < kFrameBodyHead) {
    *why = "length " + std::to_string(length) + " below the body head";
    return Cut::kBad;
  }
  *needed = kFrameHeader + static_cast<size_t>(length);
  if (size < *needed) return Cut::kNeedMore;
  const uint32_t msg_len = get_u32(data + 14);
  // The subtraction cannot wrap, as length is at least 6 here. With length 8, a message length of
  // 3 exceeds the 2 bytes left and is refused.
  if (msg_len > length - kFrameBodyHead) {
    *why = "message length " + std::to_string(msg_len) + " beyond the frame";
    return Cut::kBad;
  }
  // *out is written only from here on; the other results leave it as it was.
  out->version = get_u32(data);
  out->seq = get_u32(data + 4);
  out->length = length;
  out->cmd = get_u16(data + 12);
  const char* body = reinterpret_cast<const char*>(data) + kFrameHeader + kFrameBodyHead;
  out->message.assign(body, msg_len);
  out->raw.assign(body + msg_len, length - kFrameBodyHead - msg_len);
  return Cut::kFrame;
}

}  // namespace peers
