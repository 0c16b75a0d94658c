// task/restore with names that are no UTF-8: the target and the files by
// their bytes, as the listings give them, over the real local control thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/console/localctrltaskrestore.h"
#include "lib/common/urlcode.h"
#include "tests/client/console/taskconsoleharness.h"
#include "tests/support/filebytes.h"

namespace testsupport {
namespace {

using vantorel::TaskSchedularRestoreMsgCtx;

using TaskRestoreBytesTest = TaskConsoleTest;

TEST_F(TaskRestoreBytesTest, TargetAndFilesGoByTheirBytes) {
  const uint64_t id = add_task(0, 0, {"/d"});
  const std::string base = "/task/restore?taskId=" + std::to_string(id) + "&backupTime=1700000000";
  // The request runs in the background because its reply comes only after the scheduler's answer,
  // which this same test sends further down. In restoreFilesHex the paths are separated by "|"
  // (%7C), and the expected list puts the plain restoreFiles entry first, then the hex ones in
  // their order.
  auto child = curl_async(base + "&restoreFiles=%2Fd%2Fok&restoreFilesHex=" + hex_upper("/d/bad\xff") + "%7C" +
                          hex_upper("/d/\xc0\xafover") + "&restorePathHex=" + hex_upper("/r/t\xfe"));
  // The message carries its context as an untyped pointer, and dynamic_cast can't start from
  // void*, so it goes back to the MsgContext base first and is then checked for the restore type.
  auto* ctx = dynamic_cast<TaskSchedularRestoreMsgCtx*>(
      static_cast<asyncpp::MsgContext*>(scheduler_wait(MSG_TYPE_TS_START_RESTORE)->ctx));
  ASSERT_NE(nullptr, ctx);
  EXPECT_EQ((std::vector<std::string>{"/d/ok", "/d/bad\xff", "/d/\xc0\xafover"}), ctx->files);
  EXPECT_EQ("/r/t\xfe", ctx->restore_path);
  // The context's request_id ties this answer to the waiting HTTP request.
  ASSERT_TRUE(scheduler_answer(MSG_TYPE_TS_RUN_RESTORE_RESP, 0, static_cast<uint32_t>(ctx->request_id)));
  EXPECT_EQ(common_reply(0, "操作成功"), finish(*child).body);

  // Bytes go through the checks of a plain target; malformed bytes are refused.
  const std::string refused = common_reply(100, "请求参数错误!");
  // In order: a ".." component, a relative target, a target given both in hex and plain, an odd
  // number of digits, a NUL byte (2F00), the separator inside a name (2F7C is "/|"), and a list
  // holding only the separator. The std::string wrappers give the braced list a single element
  // type, which the loop needs.
  for (const std::string& q : {"&restoreFilesHex=" + hex_upper("/d/x") + "&restorePathHex=" + hex_upper("/x/../etc"),
                               "&restoreFilesHex=" + hex_upper("/d/x") + "&restorePathHex=" + hex_upper("rel"),
                               "&restoreFilesHex=" + hex_upper("/d/x") + "&restorePathHex=2F72&restorePath=%2Fr",
                               "&restoreFilesHex=" + hex_upper("/d/x") + "&restorePathHex=2F7",
                               std::string("&restoreFilesHex=2F00"), std::string("&restoreFilesHex=2F7C"),
                               std::string("&restoreFilesHex=%7C")}) {
    EXPECT_EQ(refused, curl(base + q).body) << q;
  }
}

// The scheduler's answer with a refusal's reason: the reply says it in
// place of "internal error"; codes with a text of their own keep it.
TEST_F(TaskRestoreBytesTest, ARefusalSaysWhy) {
  const uint64_t id = add_task(1, 0, {"shop"});
  // The moment is the request's backupTime: 1700000000 is 2023-11-14 22:13:20 UTC.
  const std::string why = "no full backup of the task had finished by 2023-11-14 22:13:20 UTC: no version covers "
                          "that moment";
  // Code 2 shows the reason, or its generic text when the reason is empty; code 16 keeps its own
  // text although a reason comes along.
  const struct {
    uint32_t code;
    std::string reason;
    std::string reply;
  } cases[] = {
      {2, why, common_reply(2, why)},
      {2, "", common_reply(2, "内部错误")},
      {16, "task 7 has a run waiting or in progress", common_reply(16, "系统忙，请稍后重试")},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    auto child = curl_async("/task/restore?taskId=" + std::to_string(id) + "&backupTime=1700000000&isRTBackup=1");
    // The count rises with each case, so the wait is for this case's message and not one left from
    // an earlier round.
    ThreadMsg* sent = scheduler_wait(MSG_TYPE_TS_START_RESTORE, ++n);
    ASSERT_NE(nullptr, sent);
    auto* ctx = dynamic_cast<TaskSchedularRestoreMsgCtx*>(static_cast<asyncpp::MsgContext*>(sent->ctx));
    ASSERT_NE(nullptr, ctx);
    void* text = nullptr;
    if (!c.reason.empty()) {
      // The block must come from malloc because it is sent as MSG_OWN_FREE. It has no terminating
      // NUL: the length sent with it marks its end. An empty reason goes as a null pointer with
      // length 0 and nothing to free.
      text = malloc(c.reason.size());
      memcpy(text, c.reason.data(), c.reason.size());
    }
    // The result code travels in the context word and the request id in the last argument, which
    // leaves the payload for the reason alone.
    ASSERT_TRUE(kit.frame().send_msg(MSG_TYPE_TS_RUN_RESTORE_RESP, text, static_cast<int32_t>(c.reason.size()),
                                     text != nullptr ? MSG_OWN_FREE : MSG_OWN_NONE, MSG_OWN_NONE, 0,
                                     vantorel::localctrl_thread_id, scheduler, true, ctx_from_word(c.code),
                                     static_cast<int32_t>(ctx->request_id)));
    EXPECT_EQ(c.reply, finish(*child).body) << c.code;
  }
}

}  // namespace
}  // namespace testsupport
