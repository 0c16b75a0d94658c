/*
 * Builds outgoing packages in one heap buffer each and takes incoming ones apart in place, without
 * copying. Received bytes go through wire_frame first, which needs just the 12 header bytes to
 * tell how long the package is. The whole package then goes to wire_read_package, which checks the
 * lengths again for itself and sets pointers into the same bytes, and wire_parse_message decodes
 * the message part. The receive buffer must therefore stay unchanged for as long as the
 * WirePackage is in use.
 */
#include "client/transfer/wireframe.h"

#include <google/protobuf/message_lite.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "lib/common/littleendian.h"
#include "lib/common/logger.h"

namespace vantorel {

const WireCmdInfo kDataNodeCmds[10] = {
    {DN_CMD_SAVE_FILE, "SaveFile", "SaveFileResp", true, false},
    {DN_CMD_GET_FILE, "GetFile", "GetFileResp", false, true},
    {DN_CMD_SAVE_INDEX, "SaveIndex", "SaveIndexResp", true, false},
    {DN_CMD_GET_INDEX, "GetIndex", "GetIndexResp", false, true},
    {DN_CMD_AUTHORIZE, "Authorize", "AuthorizeResp", false, false},
    {DN_CMD_SAVE_TASK_META, "SaveTaskMeta", "SaveTaskMetaResp", true, false},
    {DN_CMD_GET_TASK_META, "GetTaskMeta", "GetTaskMetaResp", false, true},
    {DN_CMD_BAT_DEL_DATA, "BatDelData", "BatDelDataResp", false, false},
    {DN_CMD_BAT_DEL_INDEX, "BatDelIndex", "BatDelIndexResp", false, false},
    {DN_CMD_BAT_SUB_DATA, "BatSubData", "BatSubDataResp", false, false},
};

const WireCmdInfo kCtrlNodeCmds[7] = {
    {CN_CMD_AUTHORIZE, "Authorize", "AuthorizeResp", false, false},
    {CN_CMD_KEEP_ALIVE, "KeepAlive", "KeepAliveResp", false, false},
    {CN_CMD_QUERY_RESOURCE, "QueryResource", "QueryResourceResp", false, false},
    {CN_CMD_UPDATE_TASK_PROGRESS, "UpdateTaskProgress", "UpdateTaskProgressResp", false, false},
    {CN_CMD_TASK_CMD, "TaskCmd", "TaskCmdResp", false, false},
    {CN_CMD_TASK_SEND_EMAIL, "TaskSendEmail", "TaskSendEmailResp", false, false},
    {CN_CMD_USER_DEL_RESULT, "UserDelResult", "UserDelResultResp", false, false},
};

namespace {

template <size_t N>
const WireCmdInfo* find_cmd(const WireCmdInfo (&table)[N], uint16_t cmd) {
  // Folds a reply onto its request's row: 129 becomes 1, which is GetFile in the data-node table.
  // The 128 is taken off once only, so 256 becomes 128 and matches no row.
  uint16_t request = cmd >= WIRE_REPLY_BIT ? static_cast<uint16_t>(cmd - WIRE_REPLY_BIT) : cmd;
  for (const WireCmdInfo& row : table) {
    if (row.cmd == request) return &row;
  }
  return nullptr;
}

}  // namespace

// The two tables use the same numbers for different commands (4 is Authorize here, TaskCmd on the
// control node), so the caller must pick the lookup that fits the connection.
const WireCmdInfo* datanode_cmd_info(uint16_t cmd) { return find_cmd(kDataNodeCmds, cmd); }
const WireCmdInfo* ctrlnode_cmd_info(uint16_t cmd) { return find_cmd(kCtrlNodeCmds, cmd); }

int32_t wire_frame(const uint8_t* data, size_t received, uint32_t conn, uint32_t* needed, bool trace) {
  if (received < WIRE_HEADER_SIZE) {
    if (needed) *needed = WIRE_HEADER_SIZE;
    return 0;
  }
  uint32_t length = load_le32(data + 8);
  if (trace) {
    LOG_TRACE("conn=%u, ver=%d, seq=%d, len=%d, recved_len=%d", conn,
              static_cast<int>(load_le32(data)), static_cast<int>(load_le32(data + 4)),
              static_cast<int>(length), static_cast<int>(received));
  }
  // A body shorter than its own head cannot be read: refused like an oversize one.
  if (length > WIRE_MAX_LENGTH || length < WIRE_BODY_HEAD_SIZE) {
    LOG_WARN("recv unexpected len=%d, conn=%u is going to be closed...", static_cast<int>(length), conn);
    return -WIRE_ERR_PROTOCOL;
  }
  // The length was bounded above, so the sum is at most 104857612 and fits both uint32_t and the
  // int32_t result. With length 20 the total is 32; if 30 bytes have arrived, *needed becomes 32
  // and the result is 0.
  uint32_t total = WIRE_HEADER_SIZE + length;
  if (received < total) {
    if (needed) *needed = total;
    return 0;
  }
  return static_cast<int32_t>(total);
}

int wire_read_package(const uint8_t* data, size_t size, WirePackage* out) {
  // Guarantees that the reads up to offset 17 below stay inside the buffer.
  if (size < WIRE_MESSAGE_OFFSET) return WIRE_ERR_PROTOCOL;
  uint32_t length = load_le32(data + 8);
  // The size must match exactly, so pass the count wire_frame returned, not all bytes received:
  // the start of a following package would make this fail. The upper limit is tested before the
  // addition, which therefore cannot wrap.
  if (length < WIRE_BODY_HEAD_SIZE || length > WIRE_MAX_LENGTH || size != WIRE_HEADER_SIZE + length) {
    return WIRE_ERR_PROTOCOL;
  }
  uint32_t message_len = load_le32(data + 14);
  // The subtraction cannot go below zero because length is at least 6 here. With length 30, a
  // message of up to 24 bytes passes; one of 20 leaves raw_len 4, starting at offset 38.
  if (message_len > length - WIRE_BODY_HEAD_SIZE) return WIRE_ERR_PROTOCOL;
  // Written only after every check has passed, so a refused package leaves *out as it was.
  out->version = load_le32(data);
  out->sequence = load_le32(data + 4);
  out->length = length;
  out->command = load_le16(data + 12);
  out->message_len = message_len;
  out->message = data + WIRE_MESSAGE_OFFSET;
  out->raw = data + WIRE_MESSAGE_OFFSET + message_len;
  out->raw_len = length - WIRE_BODY_HEAD_SIZE - message_len;
  return 0;
}

// An empty message parses successfully if its type has no required fields. After a failure msg may
// hold some of the fields, so its contents must not be used.
int wire_parse_message(const WirePackage& pkg, google::protobuf::MessageLite* msg) {
  // message_len <= WIRE_MAX_LENGTH, so it fits the library's int size.
  if (!msg->ParseFromArray(pkg.message, static_cast<int>(pkg.message_len))) return WIRE_ERR_PROTOCOL;
  return 0;
}

int wire_build_package(uint16_t cmd, uint32_t seq, const google::protobuf::MessageLite& msg,
                       const void* raw, uint32_t raw_len, WireRawMode mode, WireBuffer* out,
                       WireSerialize ser) {
  // Checked here because the serialising call further down does not look for missing required
  // fields itself.
  if (ser == WIRE_COMPLETE && !msg.IsInitialized()) {
    LOG_ERROR("cmd %u: %s lacks required fields: %s", static_cast<unsigned>(cmd), msg.GetTypeName().c_str(),
              msg.InitializationErrorString().c_str());
    return WIRE_ERR_BAD_ARGUMENT;
  }
  if (raw_len > 0 && raw == nullptr) return WIRE_ERR_BAD_ARGUMENT;
  // This call also caches the sizes that SerializeWithCachedSizesToArray relies on, so msg must
  // not change between the two.
  size_t message_len = msg.ByteSizeLong();
  // Summed in 64 bits so that a raw_len near 2^32 is caught by the limit instead of wrapping to a
  // small length.
  uint64_t length = uint64_t{WIRE_BODY_HEAD_SIZE} + message_len + raw_len;
  if (length > WIRE_MAX_LENGTH) {
    LOG_ERROR("cmd %u: package length %llu above the limit", static_cast<unsigned>(cmd),
              static_cast<unsigned long long>(length));
    return WIRE_ERR_BAD_ARGUMENT;
  }
  // With a 10-byte message and 100 raw bytes, the length field is 116 in both modes. The buffer is
  // 128 bytes when copying but 28 when separate, and the caller must then send exactly the other
  // 100 bytes next, or the receiver loses the package boundary.
  size_t size = WIRE_MESSAGE_OFFSET + message_len + (mode == WIRE_RAW_COPY ? raw_len : 0);
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size]);
  if (!buf) {
    LOG_ERROR("out of memory!!! program will be terminated...");
    std::abort();
  }
  uint8_t* p = buf.get();
  store_le32(p, WIRE_VERSION);
  store_le32(p + 4, seq);
  store_le32(p + 8, static_cast<uint32_t>(length));
  store_le16(p + 12, cmd);
  store_le32(p + 14, static_cast<uint32_t>(message_len));
  // The size was just taken, so the message fits exactly.
  msg.SerializeWithCachedSizesToArray(p + WIRE_MESSAGE_OFFSET);
  if (mode == WIRE_RAW_COPY && raw_len > 0) {
    std::memcpy(p + WIRE_MESSAGE_OFFSET + message_len, raw, raw_len);
  }
  // Ownership passes to *out on success only; each error return above leaves it untouched.
  out->data = std::move(buf);
  out->size = static_cast<uint32_t>(size);
  return 0;
}

}  // namespace vantorel
