#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "lib/asyncpp/msgcontext.h"
#include "lib/asyncpp/threadmsg.h"
#include "lib/asyncpp/threadmsgring.h"
#include "lib/common/processclock.h"

namespace {

// Counts destructions, so a test sees every context released exactly once.
struct CountingCtx : asyncpp::MsgContext {
  explicit CountingCtx(int* counter) : counter_(counter) {}
  ~CountingCtx() override { ++*counter_; }
  int* counter_;
};

ThreadMsg numbered(uint32_t type) {
  ThreadMsg msg;
  msg.type = type;
  return msg;
}

TEST(ThreadMsgRing, HoldsNMinusOneAndLeavesARefusedMessageOwningItsParts) {
  ThreadMsgRing<64> ring;
  for (uint32_t i = 0; i < 63; ++i) {
    ThreadMsg msg = numbered(i);
    ASSERT_TRUE(ring.push(msg)) << i;
  }
  EXPECT_EQ(ring.count(), 63u);

  int released = 0;
  ThreadMsg extra = numbered(99);
  extra.ctx = static_cast<asyncpp::MsgContext*>(new CountingCtx(&released));
  extra.ctx_kind = MSG_OWN_VIRTUAL;
  extra.data = static_cast<uint8_t*>(malloc(8));
  extra.data_kind = MSG_OWN_FREE;
  extra.data_len = 8;
  void* ctx = extra.ctx;
  uint8_t* data = extra.data;
  EXPECT_FALSE(ring.push(extra));
  EXPECT_EQ(extra.ctx, ctx);
  EXPECT_EQ(extra.data, data);
  EXPECT_EQ(extra.data_len, 8);
  EXPECT_EQ(released, 0);
  extra.release();
  EXPECT_EQ(released, 1);
}

// A taker counts a request's age from its push: the oldest goes only once
// it was pushed by the second asked, and nothing behind it overtakes it.
TEST(ThreadMsgRing, TellsEachMessagesPushSecondAndTakesTheOldestOnlyOnceItIsThatOld) {
  ThreadMsgRing<4> ring;
  // The stamps follow the monotonic clock, whatever the wall clock does.
  now_sec.store(5);
  now_mono_us.store(1000 * 1000000ull);
  const int64_t t0 = process_clock_mono_sec();
  for (uint32_t i = 0; i < 3; ++i) {
    ThreadMsg msg = numbered(i);
    ASSERT_TRUE(ring.push(msg));
    now_mono_us.store((1000 + 10 * (i + 1)) * 1000000ull);  // pushed at t0, t0+10, t0+20
  }
  ThreadMsg out[3];
  int64_t pushed[3] = {};
  EXPECT_FALSE(ring.pop_pushed_by(t0 - 1, &out[0], &pushed[0]));
  EXPECT_EQ(ring.count(), 3u);
  ASSERT_TRUE(ring.pop_pushed_by(t0 + 15, &out[0], &pushed[0]));
  EXPECT_EQ(out[0].type, 0u);
  EXPECT_EQ(pushed[0], t0);
  EXPECT_FALSE(ring.pop_pushed_by(t0 + 5, &out[1], &pushed[1])) << "the next one is younger";
  ASSERT_EQ(ring.pop(out, 3, pushed), 2u);
  EXPECT_EQ(out[0].type, 1u);
  EXPECT_EQ(pushed[0], t0 + 10);
  EXPECT_EQ(out[1].type, 2u);
  EXPECT_EQ(pushed[1], t0 + 20);
  EXPECT_FALSE(ring.pop_pushed_by(t0 + 5000, &out[2], &pushed[2])) << "empty";
  now_sec.release();
  now_mono_us.release();
}

TEST(ThreadMsgRing, KeepsPushOrderAcrossTheWrap) {
  ThreadMsgRing<4> ring;
  ThreadMsg out[4];
  uint32_t next_in = 0, next_out = 0;
  // Enough rounds to wrap both indices several times with varying fill.
  for (int round = 0; round < 50; ++round) {
    for (int k = 0; k < 1 + round % 3; ++k) {
      ThreadMsg msg = numbered(next_in);
      if (!ring.push(msg)) break;
      ++next_in;
    }
    uint32_t n = ring.pop(out, 1 + round % 2);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(out[i].type, next_out++);
  }
  uint32_t n = ring.pop(out, 4);
  for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(out[i].type, next_out++);
  EXPECT_EQ(next_in, next_out);
  EXPECT_EQ(ring.count(), 0u);
}

TEST(ThreadMsgRing, CountIsRightWhenTheWriteIndexHasWrappedBelowTheReadIndex) {
  ThreadMsgRing<8> ring;
  ThreadMsg out[8];
  for (int i = 0; i < 5; ++i) {
    ThreadMsg msg = numbered(1);
    ring.push(msg);
  }
  ring.pop(out, 5);  // read and write now both at 2
  for (int i = 0; i < 7; ++i) {
    ThreadMsg msg = numbered(2);
    ASSERT_TRUE(ring.push(msg));
  }
  EXPECT_EQ(ring.count(), 7u);
  ThreadMsg msg = numbered(3);
  EXPECT_FALSE(ring.push(msg));
}

TEST(ThreadMsgRing, PopOfNothingChangesNothing) {
  ThreadMsgRing<8> ring;
  ThreadMsg out[2];
  EXPECT_EQ(ring.pop(out, 2), 0u);
  ThreadMsg msg = numbered(7);
  ring.push(msg);
  EXPECT_EQ(ring.pop(out, 0), 0u);
  EXPECT_EQ(ring.count(), 1u);
  EXPECT_EQ(ring.pop(out, 2), 1u);
  EXPECT_EQ(out[0].type, 7u);
}

TEST(ThreadMsg, ReleasesEachOwnershipKindOnceAndNothingElse) {
  int released = 0;
  {
    ThreadMsg msg;
    msg.data = static_cast<uint8_t*>(malloc(16));
    msg.data_kind = MSG_OWN_FREE;
    msg.ctx = new uint8_t[4];
    msg.ctx_kind = MSG_OWN_DELETE_ARRAY;
  }
  {
    ThreadMsg msg;
    msg.data = new uint8_t[16];
    msg.data_kind = MSG_OWN_DELETE_ARRAY;
    msg.ctx = static_cast<asyncpp::MsgContext*>(new CountingCtx(&released));
    msg.ctx_kind = MSG_OWN_VIRTUAL;
  }
  EXPECT_EQ(released, 1);
  {
    // A result code in data and a null virtual context release nothing.
    ThreadMsg msg;
    msg.data = data_from_code(-5);
    msg.ctx_kind = MSG_OWN_VIRTUAL;
    EXPECT_EQ(msg_result(msg), -5);
  }
  {
    // Kind 0 never releases: the object stays with whoever made it.
    CountingCtx keep(&released);
    ThreadMsg msg;
    msg.ctx = &keep;
    msg.ctx_kind = MSG_OWN_NONE;
  }
  EXPECT_EQ(released, 2);  // only `keep` going out of its own scope
}

TEST(ThreadMsg, MoveTransfersOwnershipAndSelfMoveIsHarmless) {
  int released = 0;
  ThreadMsg a;
  a.ctx = static_cast<asyncpp::MsgContext*>(new CountingCtx(&released));
  a.ctx_kind = MSG_OWN_VIRTUAL;
  a.ctx_extra = 42;
  a.type = 9;
  a.to_group = 3;
  ThreadMsg& alias = a;
  a = std::move(alias);
  EXPECT_NE(a.ctx, nullptr);
  EXPECT_EQ(released, 0);

  ThreadMsg b;
  b.ctx = static_cast<asyncpp::MsgContext*>(new CountingCtx(&released));
  b.ctx_kind = MSG_OWN_VIRTUAL;
  b = std::move(a);  // b's own context is released first
  EXPECT_EQ(released, 1);
  EXPECT_EQ(b.ctx_extra, 42);
  EXPECT_EQ(b.type, 9u);
  EXPECT_EQ(b.to_group, 3);
  EXPECT_EQ(a.ctx, nullptr);
  EXPECT_EQ(a.ctx_extra, 0);
  EXPECT_EQ(a.type, 9u);  // kinds, type and addresses stay in the source
  b.release();
  EXPECT_EQ(released, 2);
}

TEST(ThreadMsg, IntegersInPointerFieldsNeverSignExtend) {
  ThreadMsg msg;
  const uint64_t values[] = {0, 1, 0xFFFFFFFFull, 0x80000000ull, 0x123456789ABCDEF0ull, ~0ull};
  for (uint64_t v : values) {
    msg_set_u64(msg, v);
    EXPECT_EQ(msg_get_u64(msg), v);
  }
  msg.ctx = ctx_from_word(0xFFFFFFFFu);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(msg.ctx), 0xFFFFFFFFu);
  EXPECT_EQ(word_from_ctx(msg.ctx), 0xFFFFFFFFu);
  msg.ctx = nullptr;
  const int32_t codes[] = {0, 11, 112, -1, INT32_MIN, INT32_MAX};
  for (int32_t c : codes) EXPECT_EQ(code_from_data(data_from_code(c)), c);
}

}  // namespace
