// Small files (the task-database copy) through a real transmitter against
// the simulated data node.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "client/transfer/nettransmittergroupmsgctx.h"
#include "tests/client/transfer/ntgfixture.h"

namespace ntgtest {
namespace {

using vantorel::NetTransmitterGroupGetSmallFileMsgCtx;
using vantorel::NetTransmitterGroupGetSmallFileRespMsgCtx;
using vantorel::NetTransmitterGroupPutSmallFileMsgCtx;
using vantorel::NetTransmitterGroupPutSmallFileRespMsgCtx;

// The tests ask through put and get, wait until enough answers have come, then read them by index
// with put_resp and get_resp. Indexes run in order of arrival, not of asking, so a request refused
// at once can come before an older one the node still holds.
class SmallFileTest : public NtgTest {
 protected:
  // A put names a task but no device; the tests find its file under DEV-1 on the node. The extra
  // value comes back in the answer's ctx_extra.
  bool put(const std::string& name, const std::string& bytes, int32_t extra = 5) {
    auto* ctx = new NetTransmitterGroupPutSmallFileMsgCtx;
    ctx->servertaskid = 77;
    ctx->filename = name;
    // The spare byte keeps the size passed to malloc above zero, since malloc(0) may return null.
    // The length sent stays bytes.size().
    auto* data = static_cast<uint8_t*>(std::malloc(bytes.size() + 1));
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    return request(MSG_TYPE_NTG_PUT_SMALL_FILE, static_cast<asyncpp::MsgContext*>(ctx), MSG_OWN_VIRTUAL, extra, data,
                   static_cast<int32_t>(bytes.size()));
  }
  bool get(const std::string& device, const std::string& name) {
    auto* ctx = new NetTransmitterGroupGetSmallFileMsgCtx;
    ctx->deviceid = device;
    ctx->filename = name;
    return request(MSG_TYPE_NTG_GET_SMALL_FILE, static_cast<asyncpp::MsgContext*>(ctx), MSG_OWN_VIRTUAL);
  }
  // Wait for more than i answers before calling this. The cast goes back through MsgContext, the
  // type the requests are handed over as, because an untyped pointer must not be cast straight to
  // a derived class.
  NetTransmitterGroupPutSmallFileRespMsgCtx* put_resp(size_t i) {
    return static_cast<NetTransmitterGroupPutSmallFileRespMsgCtx*>(
        static_cast<asyncpp::MsgContext*>(all(MSG_TYPE_NTG_PUT_SMALL_FILE_RESP)[i]->ctx));
  }
  NetTransmitterGroupGetSmallFileRespMsgCtx* get_resp(size_t i) {
    return static_cast<NetTransmitterGroupGetSmallFileRespMsgCtx*>(
        static_cast<asyncpp::MsgContext*>(all(MSG_TYPE_NTG_GET_SMALL_FILE_RESP)[i]->ctx));
  }
};

TEST_F(SmallFileTest, TaskDatabaseCopyRoundTripAndMissingFile) {
  std::string bytes(200000, '\0');
  // 31 is odd, so each run of 256 bytes holds every byte value once, zero included: 7, 38, 69 and
  // so on. A copy that stopped at a zero byte would not compare equal.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
  ASSERT_TRUE(put("TASKDB.BAK", bytes, 9));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_SMALL_FILE_RESP) == 1; }));
  EXPECT_EQ(put_resp(0)->result, 0);
  EXPECT_EQ(put_resp(0)->filename, "TASKDB.BAK");
  EXPECT_EQ(all(MSG_TYPE_NTG_PUT_SMALL_FILE_RESP)[0]->ctx_extra, 9);
  std::ifstream in(node_->store() + "/meta/DEV-1/TASKDB.BAK", std::ios::binary);
  std::ostringstream stored;
  stored << in.rdbuf();
  EXPECT_EQ(stored.str(), bytes);

  ASSERT_TRUE(get("DEV-1", "TASKDB.BAK"));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_GET_SMALL_FILE_RESP) == 1; }));
  ThreadMsg* got = all(MSG_TYPE_NTG_GET_SMALL_FILE_RESP)[0];
  EXPECT_EQ(get_resp(0)->result, 0);
  EXPECT_EQ(get_resp(0)->deviceid, "DEV-1");
  // Must stop the test on a mismatch: the memcmp below reads bytes.size() bytes from the answer.
  ASSERT_EQ(got->data_len, static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(std::memcmp(got->data, bytes.data(), bytes.size()), 0);

  // Same name, other device: a file is looked up by both.
  ASSERT_TRUE(get("DEV-9", "TASKDB.BAK"));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_GET_SMALL_FILE_RESP) == 2; }));
  EXPECT_EQ(get_resp(1)->result, plat::err::kFileNotFound);
  EXPECT_TRUE(get_resp(1)->no_copy) << "the node's own answer that it keeps no such file";
  EXPECT_FALSE(get_resp(0)->no_copy);
  EXPECT_EQ(all(MSG_TYPE_NTG_GET_SMALL_FILE_RESP)[1]->data_len, 0);
}

TEST_F(SmallFileTest, SecondRequestForAFileInTransferGets17AndTheFirstCompletes) {
  // Answered before the hold starts, so a working connection is already there. It also takes
  // answer 0 and the first count of command 5.
  ASSERT_TRUE(put("MASTERDB.BAK", "warm-up"));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_SMALL_FILE_RESP) == 1; }));
  ASSERT_EQ(node_->cmd("hold on"), "ok");
  ASSERT_TRUE(put("TASKDB.BAK", "first copy"));
  // Warm-up plus first copy make 2. Only now is the first copy known to be in transfer, which the
  // refusals below depend on.
  ASSERT_TRUE(until([&] { return node_->count(5) == 2; }));
  ASSERT_TRUE(put("TASKDB.BAK", "second copy"));
  // Another device and another direction, yet refused too: the name alone decides.
  ASSERT_TRUE(get("DEV-2", "TASKDB.BAK"));
  // Both refusals arrive while the node still holds the first copy, so they are put answer 1 and
  // get answer 0, and the first copy's own answer becomes put answer 2.
  ASSERT_TRUE(until([&] {
    return answers(MSG_TYPE_NTG_PUT_SMALL_FILE_RESP) == 2 && answers(MSG_TYPE_NTG_GET_SMALL_FILE_RESP) == 1;
  }));
  EXPECT_EQ(put_resp(1)->result, plat::err::kCrtExists);
  EXPECT_EQ(get_resp(0)->result, plat::err::kCrtExists);
  EXPECT_EQ(all(MSG_TYPE_NTG_GET_SMALL_FILE_RESP)[0]->data_len, 0);
  ASSERT_EQ(node_->cmd("hold off"), "ok");
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_SMALL_FILE_RESP) == 3; }));
  EXPECT_EQ(put_resp(2)->result, 0);
  // Still the warm-up and the first copy: the refused put never reached the node.
  EXPECT_EQ(node_->count(5), 2u);
}

// With two transmitter threads a second copy could go on the other's
// connection and reach the node first: the older copy would then be the
// one kept.
class SmallFileTwoThreadsTest : public SmallFileTest {
 protected:
  // Set in the constructor because googletest runs it before SetUp.
  SmallFileTwoThreadsTest() { net_threads_ = 2; }
};

TEST_F(SmallFileTwoThreadsTest, ASecondCopyOnAnotherThreadIsRefusedWhileTheFirstIsInTransfer) {
  auto* other = kit_->install(vantorel::nettransmitter_group_id, 1, new vantorel::NetTransmitterGroup2);
  ASSERT_EQ(node_->cmd("hold 5"), "ok");
  ASSERT_TRUE(put("TASKDB.BAK", "older copy"));
  ASSERT_TRUE(until([&] { return node_->count(5) == 1; }));
  ASSERT_TRUE(put("TASKDB.BAK", "newer copy"));
  // Ends on either outcome, a refusal or a second copy at the node, so a wrong one fails at the
  // assert below instead of waiting out the time limit.
  ASSERT_TRUE(testsupport::wait_until([&] {
    other->run_once();
    kit_->pump(req_);
    return answers(MSG_TYPE_NTG_PUT_SMALL_FILE_RESP) == 1 || node_->count(5) == 2;
  }));
  ASSERT_EQ(answers(MSG_TYPE_NTG_PUT_SMALL_FILE_RESP), 1u) << "the newer copy went out beside the older one";
  EXPECT_EQ(put_resp(0)->result, plat::err::kCrtExists);
  ASSERT_EQ(node_->cmd("hold off"), "ok");
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_SMALL_FILE_RESP) == 2; }));
  EXPECT_EQ(put_resp(1)->result, 0);
  // Answered and gone: the name may go again, on either thread.
  ASSERT_TRUE(put("TASKDB.BAK", "newer copy"));
  ASSERT_TRUE(testsupport::wait_until([&] {
    other->run_once();
    kit_->pump(req_);
    return answers(MSG_TYPE_NTG_PUT_SMALL_FILE_RESP) == 3;
  }));
  EXPECT_EQ(put_resp(2)->result, 0);
}

// A copy whose answer timed out may still be stored by the node from the
// connection it went on, after a newer copy: that connection is closed, and
// only then may the name go again.
TEST_F(SmallFileTwoThreadsTest, ACopyWhoseAnswerTimedOutHasItsConnectionClosed) {
  auto* other = kit_->install(vantorel::nettransmitter_group_id, 1, new vantorel::NetTransmitterGroup2);
  ASSERT_EQ(node_->cmd("hold 5"), "ok");
  ASSERT_TRUE(put("TASKDB.BAK", "older copy"));
  ASSERT_TRUE(until([&] { return node_->count(5) == 1; }));
  // Answered requests keep the connection from idling out meanwhile.
  auto probe = random_chunk(10, 3);
  // Stops short of the answer timeout, and the tick after the loop reaches it. With a limit of 300
  // the loop ticks at 100 and 200, and the last tick makes 300. Only command 5 is held, so the
  // chunk probes are still answered.
  for (int64_t t = 100; t < vantorel::kNtgAnswerTimeoutSec; t += 100) {
    tick(100);
    const size_t before = answers(MSG_TYPE_NTG_GET_CHUNK_RESP);
    ASSERT_TRUE(request(MSG_TYPE_NTG_GET_CHUNK, probe.get()));
    ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_GET_CHUNK_RESP) == before + 1; }));
  }
  tick(100);
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_SMALL_FILE_RESP) == 1; }));
  EXPECT_EQ(put_resp(0)->result, vantorel::kNtgTimedOut);
  // Must come before the hold is lifted and the name is used again, or the older copy could still
  // be stored last.
  ASSERT_TRUE(until([&] { return record() != nullptr && record()->conn == nullptr; }))
      << "the connection that still carries the older copy stays open";
  ASSERT_EQ(node_->cmd("hold off"), "ok");
  ASSERT_TRUE(put("TASKDB.BAK", "newer copy"));
  ASSERT_TRUE(testsupport::wait_until([&] {
    other->run_once();
    kit_->pump(req_);
    return answers(MSG_TYPE_NTG_PUT_SMALL_FILE_RESP) == 2;
  }));
  EXPECT_EQ(put_resp(1)->result, 0);
  // The answer alone would not show which copy was kept, so the node's file is read.
  std::ifstream in(node_->store() + "/meta/DEV-1/TASKDB.BAK", std::ios::binary);
  std::ostringstream stored;
  stored << in.rdbuf();
  EXPECT_EQ(stored.str(), "newer copy");
}

TEST_F(SmallFileTest, FileAboveThePackageLimitIsRefusedWithoutSending) {
  ASSERT_TRUE(put("MASTERDB.BAK", "warm-up"));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_SMALL_FILE_RESP) == 1; }));
  // One byte over the limit, the smallest size that is refused.
  ASSERT_TRUE(put("TASKDB.BAK", std::string(vantorel::kNtgSmallFileMax + 1, 'x')));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_SMALL_FILE_RESP) == 2; }));
  EXPECT_EQ(put_resp(1)->result, plat::err::kFileTooLarge);
  // Only the warm-up was counted.
  EXPECT_EQ(node_->count(5), 1u);
}

TEST_F(SmallFileTest, GetTaskMetaCutShortByTheCloseIsNeverASuccess) {
  std::string bytes(40000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + 1);
  ASSERT_TRUE(put("TASKDB.BAK", bytes));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_SMALL_FILE_RESP) == 1; }));
  ASSERT_EQ(node_->cmd("cut 6 1000"), "ok");
  ASSERT_TRUE(get("DEV-1", "TASKDB.BAK"));
  ASSERT_TRUE(until_ticking([&] { return answers(MSG_TYPE_NTG_GET_SMALL_FILE_RESP) == 1; }));
  // The requester gets a single answer, the connection error, after the node has seen the get
  // kNtgMaxRetries times. The bytes that did arrive are not passed on, hence the length of 0.
  EXPECT_EQ(get_resp(0)->result, plat::err::kWsaConnReset);
  EXPECT_EQ(all(MSG_TYPE_NTG_GET_SMALL_FILE_RESP)[0]->data_len, 0);
  EXPECT_EQ(node_->count(6), static_cast<uint64_t>(vantorel::kNtgMaxRetries));
}

}  // namespace
}  // namespace ntgtest
