// The wire frame: golden packages, cutting packages from a receive buffer,
// taking them apart, and the protocol errors that close a connection.
#include "client/transfer/wireframe.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/common/littleendian.h"
#include "lib/common/logger.h"
#include "protobuf/common.pb.h"
#include "protobuf/ctrlnode.pb.h"
#include "protobuf/datanode.pb.h"

namespace vantorel {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes out, so a result stays valid when the same WireBuffer is handed to the next
// wire_build_package call, as the stream test does.
Bytes to_bytes(const WireBuffer& b) { return Bytes(b.data.get(), b.data.get() + b.size); }

// A header (and optionally the body head) with the given fields; the rest zero.
Bytes header(uint32_t length, size_t total, uint32_t message_len = 0) {
  Bytes b(total, 0);
  // Each field is written only when the buffer can hold it: the length ends at byte 12, the
  // message length at byte 18. Shorter totals stay all zero, which lets the tables ask for 0, 11
  // or 17 bytes without writing past the end. Sequence (offset 4) and command (offset 12) stay
  // zero in every case.
  if (total >= 12) {
    store_le32(&b[0], WIRE_VERSION);
    store_le32(&b[8], length);
  }
  if (total >= 18) store_le32(&b[14], message_len);
  return b;
}

class WireFrame : public ::testing::Test {
 protected:
  // The refusals log a WARN each; keep the test output to the verdicts.
  void SetUp() override {
    // The logger outlives the test, so its level is kept here and put back in TearDown, which
    // gtest also runs after a failed ASSERT.
    saved_ = logger.level.load();
    logger.level = LOG_LEVEL_NONE;
  }
  void TearDown() override { logger.level = saved_; }
  int saved_ = 0;
};

TEST_F(WireFrame, AuthorizeGoldenBytes) {
  Authorize auth;
  auth.set_userid(258);
  auth.set_deviceid("dev");
  auth.set_token("tk");
  WireBuffer out;
  ASSERT_EQ(wire_build_package(DN_CMD_AUTHORIZE, 0, auth, nullptr, 0, WIRE_RAW_COPY, &out), 0);
  // The message is 3 + 5 + 4 = 12 bytes. User id 258 takes two varint bytes, low seven bits first:
  // 0x82 carries 2 and the continuation bit, 0x02 carries 2 << 7 = 256.
  Bytes expect = {0x01, 0x00, 0x00, 0x00,  // version
                  0x00, 0x00, 0x00, 0x00,  // sequence
                  0x12, 0x00, 0x00, 0x00,  // length 6 + 12
                  0x04, 0x00,              // command
                  0x0c, 0x00, 0x00, 0x00,  // message length
                  0x08, 0x82, 0x02, 0x12, 0x03, 'd', 'e', 'v', 0x1a, 0x02, 't', 'k'};
  EXPECT_EQ(to_bytes(out), expect);
}

TEST_F(WireFrame, RawBytesCopiedOrCountedForASecondWrite) {
  SaveTaskMeta meta;
  meta.set_filename("T");
  meta.set_content_len(3);
  WireBuffer out;
  ASSERT_EQ(wire_build_package(DN_CMD_SAVE_TASK_META, 7, meta, "abc", 3, WIRE_RAW_COPY, &out), 0);
  // Length 0x0e is 14: body head 6, message 5, raw bytes 3. The message length field holds 5
  // alone, so the reader finds the start of "abc" by subtraction.
  Bytes expect = {0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x0e, 0x00, 0x00, 0x00,
                  0x05, 0x00, 0x05, 0x00, 0x00, 0x00, 0x0a, 0x01, 'T',  0x10, 0x03, 'a',
                  'b',  'c'};
  EXPECT_EQ(to_bytes(out), expect);

  // The chunk's bytes stay with the caller: the buffer ends at the message,
  // yet its length announces them.
  SaveFile file;
  file.set_taskid(0);
  file.set_tasktype(0);
  file.set_filename(std::string(40, 'A'));
  file.set_content_len(5);
  ASSERT_EQ(wire_build_package(DN_CMD_SAVE_FILE, 1, file, "12345", 5, WIRE_RAW_SEPARATE, &out), 0);
  uint32_t m = static_cast<uint32_t>(file.ByteSizeLong());
  EXPECT_EQ(out.size, WIRE_MESSAGE_OFFSET + m);
  // Offset 8 holds the body length, which counts the 5 raw bytes not in the buffer; offset 14
  // holds the message length, which leaves them out. A sender that skipped the second write would
  // leave the receiver waiting for 5 more bytes.
  EXPECT_EQ(load_le32(out.data.get() + 8), WIRE_BODY_HEAD_SIZE + m + 5);
  EXPECT_EQ(load_le32(out.data.get() + 14), m);
}

TEST_F(WireFrame, BuildRefusesIncompleteOrOversizeMessages) {
  KeepAlive keep;
  keep.set_userid(1);  // deviceid missing
  WireBuffer out;
  EXPECT_EQ(wire_build_package(CN_CMD_KEEP_ALIVE, 0, keep, nullptr, 0, WIRE_RAW_COPY, &out),
            WIRE_ERR_BAD_ARGUMENT);
  EXPECT_EQ(out.data, nullptr);
  // WIRE_PARTIAL lets the same incomplete message through. Only the user id is encoded, one tag
  // byte and one value byte, hence the 2 below.
  EXPECT_EQ(wire_build_package(CN_CMD_KEEP_ALIVE, 0, keep, nullptr, 0, WIRE_RAW_COPY, &out, WIRE_PARTIAL), 0);
  EXPECT_EQ(out.size, WIRE_MESSAGE_OFFSET + 2);

  // Raw bytes that would take the length past what a receiver accepts.
  BatDelDataResp resp;
  resp.set_ret(0);
  static const char byte = 0;
  // The raw length alone equals the limit, so the body head already takes the sum past it. Only
  // one byte really exists behind the pointer, so the refusal has to rest on the count, without
  // reading the data.
  EXPECT_EQ(wire_build_package(0, 0, resp, &byte, WIRE_MAX_LENGTH, WIRE_RAW_SEPARATE, &out),
            WIRE_ERR_BAD_ARGUMENT);
  // A count of 1 with no pointer is refused as well; null goes only with a count of 0.
  EXPECT_EQ(wire_build_package(0, 0, resp, nullptr, 1, WIRE_RAW_SEPARATE, &out), WIRE_ERR_BAD_ARGUMENT);
}

TEST_F(WireFrame, FrameCutsCompletePartialAndRefusesBadLengths) {
  struct Case {
    const char* what;
    uint32_t length;
    size_t received;
    int32_t result;
    uint32_t needed;
  };
  // A positive result is the size of the first complete package, 12 + length; 0 means wait until
  // needed bytes are there; a negative one is the error code. Length 10 gives 22, whether 20 bytes
  // (wait) or 30 (cut 22, leave 8) have arrived. For 0xffffffff, adding 12 in 32 bits would wrap
  // to 11, and 40 received bytes would look like a complete package.
  const Case cases[] = {
      {"nothing yet", 0, 0, 0, 12},
      {"11 bytes", 6, 11, 0, 12},
      {"header of an empty body", 6, 12, 0, 18},
      {"empty body complete", 6, 18, 18, 0},
      {"partial message", 10, 20, 0, 22},
      {"complete with the next package's start behind it", 10, 30, 22, 0},
      {"limit accepted, waiting", WIRE_MAX_LENGTH, 12, 0, WIRE_MAX_LENGTH + 12},
      {"limit + 1", WIRE_MAX_LENGTH + 1, 12, -WIRE_ERR_PROTOCOL, 0},
      {"top bit set", 0x80000000u, 12, -WIRE_ERR_PROTOCOL, 0},
      {"all ones", 0xffffffffu, 40, -WIRE_ERR_PROTOCOL, 0},
      {"below the body head", 5, 40, -WIRE_ERR_PROTOCOL, 0},
      {"zero length", 0, 12, -WIRE_ERR_PROTOCOL, 0},
  };
  for (const Case& c : cases) {
    Bytes b = header(c.length, c.received);
    uint32_t needed = 0;
    EXPECT_EQ(wire_frame(b.data(), b.size(), 3, &needed), c.result) << c.what;
    // The needed column is meaningful only for a wait; in the other rows its 0 is a filler.
    if (c.result == 0) {
      EXPECT_EQ(needed, c.needed) << c.what;
    }
  }
}

TEST_F(WireFrame, ReadPackageRefusesWhatDoesNotFit) {
  struct Case {
    const char* what;
    uint32_t length;
    size_t size;
    uint32_t message_len;
    int result;
  };
  // The size must be exactly 12 + length, and the message may take at most length - 6: with length
  // 16 that is 28 bytes and a message of up to 10. For 0xfffffffc, adding the 6 in 32 bits would
  // wrap to 2 and seem to fit.
  const Case cases[] = {
      {"empty body", 6, 18, 0, 0},
      {"message and raw bytes", 16, 28, 4, 0},
      {"message fills the body", 16, 28, 10, 0},
      {"message longer than the body", 16, 28, 11, WIRE_ERR_PROTOCOL},
      {"message length near 2^32", 16, 28, 0xfffffffcu, WIRE_ERR_PROTOCOL},
      {"truncated last package", 16, 27, 4, WIRE_ERR_PROTOCOL},
      {"more bytes than announced", 16, 29, 4, WIRE_ERR_PROTOCOL},
      {"length below the body head", 4, 16, 0, WIRE_ERR_PROTOCOL},
      {"shorter than a body head", 6, 17, 0, WIRE_ERR_PROTOCOL},
  };
  for (const Case& c : cases) {
    Bytes b = header(c.length, c.size, c.message_len);
    WirePackage pkg;
    EXPECT_EQ(wire_read_package(b.data(), b.size(), &pkg), c.result) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(pkg.raw_len, c.length - 6 - c.message_len) << c.what;
      // The pointer is compared, not the content: raw points into the caller's buffer, so b has to
      // outlive pkg. When the message fills the body, raw_len is 0 and raw is one past the end.
      EXPECT_EQ(pkg.raw, b.data() + 18 + c.message_len) << c.what;
    }
  }

  // A body of length 6 with an empty message: all fields at their defaults,
  // but a reply without its required fields does not count as read.
  Bytes empty = header(6, 18);
  WirePackage pkg;
  ASSERT_EQ(wire_read_package(empty.data(), empty.size(), &pkg), 0);
  // Protobuf logs a missing required field itself; this holds that back until the end of the
  // scope.
  google::protobuf::LogSilencer quiet;
  BatDelData batch;
  EXPECT_EQ(wire_parse_message(pkg, &batch), 0);
  AuthorizeResp resp;
  EXPECT_EQ(wire_parse_message(pkg, &resp), WIRE_ERR_PROTOCOL);
}

TEST_F(WireFrame, ParseFailuresAreProtocolErrors) {
  google::protobuf::LogSilencer quiet;
  KeepAliveResp no_expiry;  // ret only: expiretime is required
  no_expiry.set_ret(0);
  WireBuffer out;
  ASSERT_EQ(wire_build_package(wire_reply_cmd(CN_CMD_KEEP_ALIVE), 0, no_expiry, nullptr, 0, WIRE_RAW_COPY, &out,
                               WIRE_PARTIAL),
            0);
  WirePackage pkg;
  // The frame is sound, so this step succeeds and the missing field is left for wire_parse_message
  // to find.
  ASSERT_EQ(wire_read_package(out.data.get(), out.size, &pkg), 0);
  KeepAliveResp got;
  EXPECT_EQ(wire_parse_message(pkg, &got), WIRE_ERR_PROTOCOL);

  // A varint that never ends, and a length-delimited field running past the message.
  for (Bytes msg : {Bytes{0x08, 0xff, 0xff}, Bytes{0x08, 0x00, 0x12, 0x05, 'x'}}) {
    // All lengths agree and there are no raw bytes, 9 and 21 for the three-byte message, so only
    // the protobuf parser can refuse it.
    Bytes b = header(static_cast<uint32_t>(6 + msg.size()), 18 + msg.size(), static_cast<uint32_t>(msg.size()));
    std::copy(msg.begin(), msg.end(), b.begin() + 18);
    ASSERT_EQ(wire_read_package(b.data(), b.size(), &pkg), 0);
    AuthorizeResp resp;
    EXPECT_EQ(wire_parse_message(pkg, &resp), WIRE_ERR_PROTOCOL);
  }
}

// Packages arriving a byte at a time are cut exactly where they end, and the
// raw bytes come back with their length taken from the frame.
TEST_F(WireFrame, StreamOfPackagesRoundTrips) {
  WireSequence seq;
  GetFileResp chunk;
  chunk.set_ret(0);
  chunk.set_taskid(0);
  chunk.set_tasktype(0);
  chunk.set_filename(std::string(40, 'F'));
  chunk.set_content_len(999);  // not what travels: the frame decides
  BatDelDataResp done;
  done.set_ret(0);
  Bytes stream;
  WireBuffer out;
  ASSERT_EQ(wire_build_package(wire_reply_cmd(DN_CMD_GET_FILE), seq.take(), chunk, "chunk", 5, WIRE_RAW_COPY, &out),
            0);
  // Taken before out is built again for the second package.
  Bytes first = to_bytes(out);
  ASSERT_EQ(wire_build_package(wire_reply_cmd(DN_CMD_BAT_DEL_DATA), seq.take(), done, nullptr, 0, WIRE_RAW_COPY,
                               &out),
            0);
  Bytes second = to_bytes(out);
  stream = first;
  stream.insert(stream.end(), second.begin(), second.end());

  Bytes buf;
  std::vector<Bytes> cut;
  for (uint8_t byte : stream) {
    buf.push_back(byte);
    int32_t n;
    // Loops until nothing complete is left at the front. It ends with n at 0 (wait for more) or
    // negative (bad length), which the assertion after it tells apart.
    while ((n = wire_frame(buf.data(), buf.size(), 1)) > 0) {
      cut.emplace_back(buf.begin(), buf.begin() + n);
      buf.erase(buf.begin(), buf.begin() + n);
    }
    ASSERT_EQ(n, 0);
  }
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0], first);
  EXPECT_EQ(cut[1], second);
  EXPECT_TRUE(buf.empty());

  WirePackage pkg;
  ASSERT_EQ(wire_read_package(cut[0].data(), cut[0].size(), &pkg), 0);
  EXPECT_EQ(pkg.sequence, 0u);
  EXPECT_EQ(pkg.command, 129);
  // The lookup takes the reply's number as well as the request's and gives the row that describes
  // both.
  const WireCmdInfo* info = datanode_cmd_info(pkg.command);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->raw_in_reply);
  GetFileResp got;
  ASSERT_EQ(wire_parse_message(pkg, &got), 0);
  EXPECT_EQ(got.filename(), chunk.filename());
  // raw_len comes from the frame, length - 6 - message length = 5, although content_len says 999.
  // raw still points into cut[0], which must stay unchanged until here.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pkg.raw), pkg.raw_len), "chunk");

  ASSERT_EQ(wire_read_package(cut[1].data(), cut[1].size(), &pkg), 0);
  EXPECT_EQ(pkg.sequence, 1u);
  EXPECT_EQ(pkg.raw_len, 0u);
}

TEST_F(WireFrame, CommandTables) {
  EXPECT_STREQ(datanode_cmd_info(DN_CMD_AUTHORIZE)->reply, "AuthorizeResp");
  EXPECT_STREQ(datanode_cmd_info(wire_reply_cmd(DN_CMD_BAT_SUB_DATA))->request, "BatSubData");
  EXPECT_TRUE(datanode_cmd_info(DN_CMD_SAVE_INDEX)->raw_in_request);
  EXPECT_FALSE(datanode_cmd_info(DN_CMD_GET_INDEX)->raw_in_request);
  // 10 belongs to no request, and 138 is 10 + 128, so neither direction finds a row.
  EXPECT_EQ(datanode_cmd_info(10), nullptr);
  EXPECT_EQ(datanode_cmd_info(138), nullptr);
  EXPECT_STREQ(ctrlnode_cmd_info(CN_CMD_AUTHORIZE)->request, "Authorize");
  EXPECT_STREQ(ctrlnode_cmd_info(132)->reply, "TaskCmdResp");
  EXPECT_EQ(ctrlnode_cmd_info(135), nullptr);
  int raw_rows = 0;
  // Each flag adds 0 or 1, so a row with raw bytes both ways counts twice. Giving a command raw
  // bytes in either table means changing the total expected below.
  for (const WireCmdInfo& row : kDataNodeCmds) raw_rows += row.raw_in_request + row.raw_in_reply;
  for (const WireCmdInfo& row : kCtrlNodeCmds) raw_rows += row.raw_in_request + row.raw_in_reply;
  EXPECT_EQ(raw_rows, 6);
}

}  // namespace
}  // namespace vantorel
