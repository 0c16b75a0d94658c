// Answers a requester's full inbox does not take in time: they wait in the
// transmitter, but only the stalled requester's answers should wait. Another
// requester of the same transmitter thread gets its answers, and the
// transmitter does not fetch without limit what it cannot hand on.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "client/backup/chunk.h"
#include "tests/client/transfer/ntgfixture.h"

namespace ntgtest {
namespace {

class AnswerQueueTest : public NtgTest {
 protected:
  // The fake at chunk processor 1 stops taking messages: its own inbox is
  // filled to the brim and never pumped.
  testsupport::FakeThread* stall_second_requester() {
    testsupport::FakeThread* stalled = kit_->fake(vantorel::chunkprocessor_group_id, 1);
    size_t pushed = 0;
    while (kit_->send(req_, vantorel::chunkprocessor_group_id, 1, MSG_TYPE_TS_CANCEL_TASK, nullptr, MSG_OWN_NONE,
                      true)) {
      if (++pushed > 1000000) break;
    }
    EXPECT_GT(pushed, 0u);
    return stalled;
  }
  bool get_from(testsupport::FakeThread* from, vantorel::Chunk* c) {
    return kit_->frame().send_msg(MSG_TYPE_NTG_GET_CHUNK, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE,
                                  vantorel::nettransmitter_group_id, kNoAddress, from, false, c, 7);
  }
};

TEST_F(AnswerQueueTest, AStalledRequesterDoesNotHoldBackTheAnswersOfAnother) {
  constexpr size_t kChunks = 40;
  std::vector<std::unique_ptr<vantorel::Chunk>> chunks;
  for (size_t i = 0; i < kChunks; ++i) chunks.push_back(random_chunk(64 * 1024, 500 + static_cast<uint32_t>(i)));
  connect_with(MSG_TYPE_NTG_PUT_CHUNK, chunks[0].get());
  for (size_t i = 1; i < kChunks; ++i) ASSERT_TRUE(request(MSG_TYPE_NTG_PUT_CHUNK, chunks[i].get()));
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == kChunks; }));

  testsupport::FakeThread* stalled = stall_second_requester();
  auto probe = random_chunk(16, 499);
  ASSERT_TRUE(get_from(stalled, probe.get()));  // its answer finds no room
  ASSERT_TRUE(until([&] { return node_->count(1) == 1; }));
  // The requester that works asks for every chunk it stored.
  for (auto& c : chunks) ASSERT_TRUE(request(MSG_TYPE_NTG_GET_CHUNK, c.get()));
  testsupport::wait_until(
      [&] {
        step();
        return answers(MSG_TYPE_NTG_GET_CHUNK_RESP) == kChunks;
      },
      std::chrono::seconds(30));
  EXPECT_EQ(node_->count(1), kChunks + 1) << "precondition: the node answered every request";
  EXPECT_EQ(answers(MSG_TYPE_NTG_GET_CHUNK_RESP), kChunks)
      << "the answers (" << kChunks * 64 << " KiB fetched) to a working requester wait behind one to a stalled "
      << "requester, for as long as it stalls";
  // Nor does a cancel of the run wait for the stalled requester.
  ASSERT_TRUE(kit_->send(req_, vantorel::nettransmitter_group_id, 0, MSG_TYPE_TS_CANCEL_TASK));
  testsupport::wait_until(
      [&] {
        step();
        return answers(MSG_TYPE_TS_CANCEL_TASK_COMPLETE) == 1;
      },
      std::chrono::seconds(5));
  EXPECT_EQ(answers(MSG_TYPE_TS_CANCEL_TASK_COMPLETE), 1u)
      << "the transmitter's cancel is not confirmed while another requester stalls";
}

}  // namespace
}  // namespace ntgtest
