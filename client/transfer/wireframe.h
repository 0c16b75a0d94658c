// The wire frame: the package format of every connection to the control node
// and the data nodes, in both directions.
//
//   offset  width  field
//        0      4  version (1 on sending; only logged on receipt)
//        4      4  sequence (the sender's package number on this connection)
//        8      4  length (bytes after the 12-byte header)
//       12      2  command
//       14      4  message length
//       18      m  serialised protocol-buffer message
//     18+m      r  raw bytes (six data-node commands only); r = length - 6 - m
//
// All integers are little-endian and are read and written byte by byte
// (lib/common/littleendian.h).
//
// Callers: the transmitters (data-node connections) and the scheduler's
// control-node session build packages with wire_build_package, cut them from
// a receive buffer with wire_frame, then take a complete package apart with
// wire_read_package and wire_parse_message. The functions keep no state and may be
// called from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "lib/platform/plat_errcodes.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace vantorel {

constexpr uint32_t WIRE_VERSION = 1;
constexpr uint32_t WIRE_HEADER_SIZE = 12;
constexpr uint32_t WIRE_BODY_HEAD_SIZE = 6;  // command + message length
constexpr uint32_t WIRE_MESSAGE_OFFSET = WIRE_HEADER_SIZE + WIRE_BODY_HEAD_SIZE;
// Largest length a receiver takes (100 MiB); longer packages close the connection.
constexpr uint32_t WIRE_MAX_LENGTH = 104857600;
// A reply's command is its request's command plus this.
constexpr uint16_t WIRE_REPLY_BIT = 128;

// A package that breaks the frame gives plat::err::kInvalidData (the caller
// closes the connection); a request the codec cannot build gives
// plat::err::kCrtBadArgument. The wire tests name them by these aliases.
constexpr int WIRE_ERR_PROTOCOL = plat::err::kInvalidData;
constexpr int WIRE_ERR_BAD_ARGUMENT = plat::err::kCrtBadArgument;

// Commands of a data-node connection (client to node; the reply is +128).
enum DataNodeCmd : uint16_t {
  DN_CMD_SAVE_FILE = 0,
  DN_CMD_GET_FILE = 1,
  DN_CMD_SAVE_INDEX = 2,
  DN_CMD_GET_INDEX = 3,
  DN_CMD_AUTHORIZE = 4,
  DN_CMD_SAVE_TASK_META = 5,
  DN_CMD_GET_TASK_META = 6,
  DN_CMD_BAT_DEL_DATA = 7,
  DN_CMD_BAT_DEL_INDEX = 8,
  DN_CMD_BAT_SUB_DATA = 9,
};

// Commands of the control-node connection. All go from the client to the node
// except CN_CMD_TASK_CMD, which the node sends and the client answers (+128).
enum CtrlNodeCmd : uint16_t {
  CN_CMD_AUTHORIZE = 0,
  CN_CMD_KEEP_ALIVE = 1,
  CN_CMD_QUERY_RESOURCE = 2,
  CN_CMD_UPDATE_TASK_PROGRESS = 3,
  CN_CMD_TASK_CMD = 4,
  CN_CMD_TASK_SEND_EMAIL = 5,
  CN_CMD_USER_DEL_RESULT = 6,
};

constexpr uint16_t wire_reply_cmd(uint16_t cmd) { return static_cast<uint16_t>(cmd + WIRE_REPLY_BIT); }

// One row of a node's command table. Names serve the logs only.
struct WireCmdInfo {
  uint16_t cmd;
  const char* request;
  const char* reply;
  bool raw_in_request;  // raw bytes follow the request's message
  bool raw_in_reply;    // raw bytes follow the reply's message
};

extern const WireCmdInfo kDataNodeCmds[10];
extern const WireCmdInfo kCtrlNodeCmds[7];

// Row of a request command, or of a reply command (request + 128); nullptr
// for a command that the node's table does not have.
const WireCmdInfo* datanode_cmd_info(uint16_t cmd);
const WireCmdInfo* ctrlnode_cmd_info(uint16_t cmd);

// The per-connection package counter: 0 when the connection comes up (the
// Authorize package), then one more for each package; wraps at 2^32.
class WireSequence {
 public:
  void reset() { next_ = 0; }
  uint32_t take() { return next_++; }
  uint32_t peek() const { return next_; }

 private:
  uint32_t next_ = 0;
};

// Cuts the first package out of the `received` bytes at `data`.
//   > 0  a whole package of that many bytes is at the head of the buffer;
//     0  more bytes are needed: *needed (when given) is the package's total
//        size as far as known, 12 until the header is in, then 12 + length;
//   < 0  the header breaks the frame (-WIRE_ERR_PROTOCOL): length above
//        WIRE_MAX_LENGTH or below the 6-byte body head. Close the connection.
// An incomplete package never counts as whole, also when the peer closed.
// `conn` only names the connection in the log; `trace` writes the header of
// each cut package at TRACE level (the transmitters do, the scheduler not).
int32_t wire_frame(const uint8_t* data, size_t received, uint32_t conn, uint32_t* needed = nullptr,
                   bool trace = true);

// A complete package taken apart; pointers point into the caller's buffer.
struct WirePackage {
  uint32_t version = 0;
  uint32_t sequence = 0;
  uint32_t length = 0;
  uint16_t command = 0;
  uint32_t message_len = 0;
  const uint8_t* message = nullptr;
  const uint8_t* raw = nullptr;
  uint32_t raw_len = 0;
};

// Reads the header and body head of the package of `size` bytes at `data`.
// Returns 0, or WIRE_ERR_PROTOCOL when size is not 12 + length, the length is
// below 6 or above WIRE_MAX_LENGTH, or the message length runs past the package.
int wire_read_package(const uint8_t* data, size_t size, WirePackage* out);

// Parses the package's message into msg. Returns 0, or WIRE_ERR_PROTOCOL when
// the bytes are no valid encoding or a required field is missing.
int wire_parse_message(const WirePackage& pkg, google::protobuf::MessageLite* msg);

// How raw bytes travel behind the message.
enum WireRawMode {
  WIRE_RAW_COPY,      // copied into the package buffer behind the message
  WIRE_RAW_SEPARATE,  // counted in the length, written by the caller's second send
};

// Whether a message may be built without all of its required fields.
enum WireSerialize {
  WIRE_COMPLETE,  // a missing required field is a programming error (22)
  WIRE_PARTIAL,   // only for a message that is sent incomplete on purpose
};

// An outgoing package: one heap buffer, handed to the connection's send with
// ownership "delete[]" through release().
struct WireBuffer {
  std::unique_ptr<uint8_t[]> data;
  uint32_t size = 0;
  uint8_t* release() { return data.release(); }
};

// Builds the package of command `cmd` with sequence `seq`: header, body head,
// message and, with WIRE_RAW_COPY, the raw_len bytes at raw. The length field
// counts raw_len in either mode. Returns 0, or WIRE_ERR_BAD_ARGUMENT when a
// required field is missing (WIRE_COMPLETE), raw is null with raw_len > 0, or
// the package would be longer than a receiver takes. A buffer that cannot be
// allocated ends the process.
int wire_build_package(uint16_t cmd, uint32_t seq, const google::protobuf::MessageLite& msg,
                       const void* raw, uint32_t raw_len, WireRawMode mode, WireBuffer* out,
                       WireSerialize ser = WIRE_COMPLETE);

}  // namespace vantorel
