/*
 * Posts chunk requests from a worker thread into the process-wide request rings, then pops them
 * back to check what each message carries and who owns it. Put and get requests lend a chunk
 * pointer and can spill into a caller's overflow queue, while a subscription carries a heap
 * context that points to a batch of ids. No transmitter thread runs here, so a ring keeps its
 * messages until a test or the fixture drains it.
 */
#include "client/core/ntgrings.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "client/core/msgtypes.h"
#include "client/core/threadaddresses.h"
#include "lib/asyncpp/asyncframe.h"

namespace {

using vantorel::NtgRequestRing;

class Worker : public asyncpp::BaseThread {};

// The rings are process-wide: every case starts and ends with them empty
// (a subscription left behind would keep its batch alive, as in service).
class NtgRingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    group = frame.add_group();
    frame.group(group)->add_thread(worker = new Worker);
    frame.group(group)->add_thread(new Worker);
    saved_group = vantorel::nettransmitter_group_id;
    // A value the tests can recognise: subscriptions are expected to carry 7 as their target
    // group, put and get requests no address at all. The id is a global, so TearDown puts the old
    // one back.
    vantorel::nettransmitter_group_id = 7;
  }
  void TearDown() override {
    for (NtgRequestRing* ring : {&vantorel::ntg_put_chunk_ring, &vantorel::ntg_get_chunk_ring}) drain(*ring);
    // Releasing a message frees its context but not the batch, so the batch is deleted here while
    // the drained messages still hold their contexts. The void pointer must go back through
    // MsgContext, the type it was stored as, before the downcast.
    for (ThreadMsg& msg : drain(vantorel::ntg_sub_chunk_ring)) {
      delete static_cast<vantorel::NetTransmitterGroupSubChunkMsgCtx*>(static_cast<asyncpp::MsgContext*>(msg.ctx))
          ->batch;
    }
    vantorel::nettransmitter_group_id = saved_group;
  }
  static std::vector<ThreadMsg> drain(NtgRequestRing& ring) {
    // Sized for a full ring so that one pop can empty it; the resize then cuts the vector to the
    // number of messages taken.
    std::vector<ThreadMsg> out(NtgRequestRing::capacity());
    out.resize(ring.pop(out.data(), static_cast<uint32_t>(out.size())));
    return out;
  }

  asyncpp::AsyncFrame frame;
  uint16_t group = 0;
  Worker* worker = nullptr;
  uint16_t saved_group = 0;
};

TEST_F(NtgRingsTest, ChunkRequestsCarryTheLentChunkAndOverflowWhenFull) {
  struct Case {
    const char* name;
    bool (*post)(asyncpp::BaseThread*, vantorel::Chunk*, std::deque<ThreadMsg>*);
    NtgRequestRing* ring;
    uint32_t type;
  } cases[] = {
      {"put", vantorel::post_put_chunk_to_ntg, &vantorel::ntg_put_chunk_ring, MSG_TYPE_NTG_PUT_CHUNK},
      {"get", vantorel::post_get_chunk_to_ntg, &vantorel::ntg_get_chunk_ring, MSG_TYPE_NTG_GET_CHUNK},
  };
  for (const Case& c : cases) {
    // Only the addresses matter: 0 to 14 fill the ring, 15 goes to the overflow queue and 16 is
    // refused.
    std::vector<int> chunks(17);  // stand-ins: a lent chunk is never touched on the way
    std::deque<ThreadMsg> overflow;
    for (int i = 0; i < 15; ++i) {
      EXPECT_TRUE(c.post(worker, reinterpret_cast<vantorel::Chunk*>(&chunks[i]), &overflow)) << c.name;
    }
    EXPECT_TRUE(overflow.empty()) << c.name;
    // The 16th finds the ring full: kept in the overflow queue, still true.
    EXPECT_TRUE(c.post(worker, reinterpret_cast<vantorel::Chunk*>(&chunks[15]), &overflow)) << c.name;
    ASSERT_EQ(overflow.size(), 1u) << c.name;
    EXPECT_EQ(overflow.front().ctx, &chunks[15]) << c.name;
    // Without a queue a full ring refuses.
    EXPECT_FALSE(c.post(worker, reinterpret_cast<vantorel::Chunk*>(&chunks[16]), nullptr)) << c.name;

    std::vector<ThreadMsg> taken = drain(*c.ring);
    ASSERT_EQ(taken.size(), 15u) << c.name;
    for (size_t i = 0; i < taken.size(); ++i) {
      const ThreadMsg& m = taken[i];
      EXPECT_EQ(m.type, c.type) << c.name;
      EXPECT_EQ(m.ctx, &chunks[i]) << c.name << " in posting order";
      EXPECT_EQ(m.ctx_kind, MSG_OWN_NONE) << c.name;
      EXPECT_EQ(m.data_kind, MSG_OWN_NONE) << c.name;
      EXPECT_EQ(m.from_group, group) << c.name;
      EXPECT_EQ(m.from_thread, worker->index) << c.name;
      EXPECT_EQ(m.to_group, kNoAddress) << c.name;
      EXPECT_EQ(m.to_thread, kNoAddress) << c.name;
    }
  }
}

TEST_F(NtgRingsTest, SubscriptionHandsTheBatchOverOnlyWhenTaken) {
  std::vector<std::vector<std::string>*> batches;
  for (int i = 0; i < 15; ++i) {
    batches.push_back(new std::vector<std::string>{std::string(40, 'A' + static_cast<char>(i))});
    // The first post has no sending thread, so its message must show kNoAddress as its sender
    // group.
    ASSERT_TRUE(vantorel::post_sub_chunk_to_ntg(i == 0 ? nullptr : worker, batches.back()));
  }
  // A refused post deletes its context but leaves the batch with the caller.
  std::vector<std::string> kept{"still mine"};
  // The batch lives on the stack, so a refused post that deleted it would be an invalid free.
  EXPECT_FALSE(vantorel::post_sub_chunk_to_ntg(worker, &kept));
  EXPECT_EQ(kept[0], "still mine");

  std::vector<ThreadMsg> taken = drain(vantorel::ntg_sub_chunk_ring);
  ASSERT_EQ(taken.size(), 15u);
  for (size_t i = 0; i < taken.size(); ++i) {
    const ThreadMsg& m = taken[i];
    EXPECT_EQ(m.type, MSG_TYPE_NTG_SUB_CHUNK);
    EXPECT_EQ(m.ctx_kind, MSG_OWN_VIRTUAL);
    EXPECT_EQ(m.to_group, 7);
    EXPECT_EQ(m.to_thread, kNoAddress);
    EXPECT_EQ(m.from_group, i == 0 ? kNoAddress : group);
    auto* ctx = dynamic_cast<vantorel::NetTransmitterGroupSubChunkMsgCtx*>(static_cast<asyncpp::MsgContext*>(m.ctx));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->batch, batches[i]);
  }
  // The transmitter frees the batches; the contexts go with the messages.
  for (auto* b : batches) delete b;
}

}  // namespace
