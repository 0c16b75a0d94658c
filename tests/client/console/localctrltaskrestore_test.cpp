// task/restore with names that are no UTF-8: the target and the files by
// their bytes, as the listings give them, over the real local control thread.
#include <gtest/gtest.h>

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
  auto child = curl_async(base + "&restoreFiles=%2Fd%2Fok&restoreFilesHex=" + hex_upper("/d/bad\xff") + "%7C" +
                          hex_upper("/d/\xc0\xafover") + "&restorePathHex=" + hex_upper("/r/t\xfe"));
  auto* ctx = dynamic_cast<TaskSchedularRestoreMsgCtx*>(
      static_cast<asyncpp::MsgContext*>(scheduler_wait(MSG_TYPE_TS_START_RESTORE)->ctx));
  ASSERT_NE(nullptr, ctx);
  EXPECT_EQ((std::vector<std::string>{"/d/ok", "/d/bad\xff", "/d/\xc0\xafover"}), ctx->files);
  EXPECT_EQ("/r/t\xfe", ctx->restore_path);
  ASSERT_TRUE(scheduler_answer(MSG_TYPE_TS_RUN_RESTORE_RESP, 0, static_cast<uint32_t>(ctx->request_id)));
  EXPECT_EQ(common_reply(0, "操作成功"), finish(*child).body);

  // Bytes go through the checks of a plain target; malformed bytes are refused.
  const std::string refused = common_reply(100, "请求参数错误!");
  for (const std::string& q : {"&restoreFilesHex=" + hex_upper("/d/x") + "&restorePathHex=" + hex_upper("/x/../etc"),
                               "&restoreFilesHex=" + hex_upper("/d/x") + "&restorePathHex=" + hex_upper("rel"),
                               "&restoreFilesHex=" + hex_upper("/d/x") + "&restorePathHex=2F72&restorePath=%2Fr",
                               "&restoreFilesHex=" + hex_upper("/d/x") + "&restorePathHex=2F7",
                               std::string("&restoreFilesHex=2F00"), std::string("&restoreFilesHex=2F7C"),
                               std::string("&restoreFilesHex=%7C")}) {
    EXPECT_EQ(refused, curl(base + q).body) << q;
  }
}

}  // namespace
}  // namespace testsupport
