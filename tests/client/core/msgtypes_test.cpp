#include "client/core/msgtypes.h"

#include <gtest/gtest.h>

#include "lib/asyncpp/threadmsg.h"

namespace {

// A restore request owns heap text; the message that carries it must release
// all of it through the base class (the sanitizer build reports a leak or a
// mismatched delete otherwise).
TEST(MsgTypes, RestoreContextIsReleasedByTheMessage) {
  auto* ctx = new vantorel::TaskSchedularRestoreMsgCtx;
  ctx->taskid = 7;
  ctx->request_id = 0xFFFFFFFFu;
  ctx->restore_path = std::string(100, 'r');
  ctx->files.assign(3, std::string(100, 'f'));
  ThreadMsg msg;
  msg.type = MSG_TYPE_TS_START_RESTORE;
  msg.ctx = static_cast<asyncpp::MsgContext*>(ctx);
  msg.ctx_kind = MSG_OWN_VIRTUAL;
  ThreadMsg moved(std::move(msg));
  EXPECT_EQ(moved.ctx, static_cast<void*>(static_cast<asyncpp::MsgContext*>(ctx)));
  EXPECT_EQ(msg.ctx, nullptr);
  moved.release();
  EXPECT_EQ(moved.ctx, nullptr);
}

}  // namespace
