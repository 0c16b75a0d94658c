// The log server's message: a 12-byte header (version 1, sequence 1, the
// length of what follows), the command (u16), the tag length (u32), the tag
// text and the data; every integer little-endian. Free functions without
// state, for the log uploader's thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace vantorel {

constexpr uint32_t kLogMsgHeadLen = 18;
constexpr uint16_t kLogCmdHello = 0;
constexpr uint16_t kLogCmdUpload = 1;
constexpr uint16_t kLogCmdHelloAck = 128;
constexpr uint16_t kLogCmdLogData = 129;
// The server sends commands without data; anything longer is refused.
constexpr uint32_t kLogServerMsgCap = 64 * 1024;

// Bytes a message with this tag and data length needs.
inline size_t log_msg_size(size_t tag_len, size_t data_len) { return kLogMsgHeadLen + tag_len + data_len; }

// Writes the header and the tag into out (room for log_msg_size bytes); the
// data follows at out + kLogMsgHeadLen + tag length.
void log_msg_write_head(uint8_t* out, uint16_t cmd, const std::string& tag, size_t data_len);

// Length of the first complete server message in buf[0, len), a result
// above len when more bytes are needed, or 0 when the bytes cannot be a
// message (a length below the 6 bytes of command and tag length, above
// kLogServerMsgCap, or a tag longer than the message).
int32_t log_msg_frame(const uint8_t* buf, int32_t len);

}  // namespace vantorel
