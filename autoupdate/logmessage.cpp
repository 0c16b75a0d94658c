/*
 * Writes the head of outgoing log server messages and finds the length of incoming ones, keeping
 * no state between calls.
 */
#include "autoupdate/logmessage.h"

#include <cstring>

#include "lib/common/littleendian.h"

namespace vantorel {

void log_msg_write_head(uint8_t* out, uint16_t cmd, const std::string& tag, size_t data_len) {
  store_le32(out, 1);
  store_le32(out + 4, 1);
  store_le32(out + 8, static_cast<uint32_t>(6 + tag.size() + data_len));
  store_le16(out + 12, cmd);
  store_le32(out + 14, static_cast<uint32_t>(tag.size()));
  if (!tag.empty()) memcpy(out + kLogMsgHeadLen, tag.data(), tag.size());
}

int32_t log_msg_frame(const uint8_t* buf, int32_t len) {
  if (len < 12) return 12;
  uint32_t body = load_le32(buf + 8);
  if (body < 6 || body > kLogServerMsgCap) return 0;
  // The tag length can be read only once 18 bytes are there; body is at least 6 here, so body - 6
  // cannot wrap.
  if (len >= static_cast<int32_t>(kLogMsgHeadLen) && load_le32(buf + 14) > body - 6) return 0;
  return static_cast<int32_t>(12 + body);
}

}  // namespace vantorel
