// A restore's chunk requests against a node that falls silent: more of them
// than a connection carries, so that some wait in the chunk processor's own
// queue while the first ones are on the wire. Every one is answered with the
// time-out within one answer deadline of when the chunk processor took it,
// not a deadline later for those that reached the transmitter late. The
// real chunk processor and transmitter, driven on the test's thread, and
// the simulated node program; the clock is held and moved by the test.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "client/backup/chunk.h"
#include "client/backup/chunkprocessorgroup.h"
#include "lib/common/processclock.h"
#include "tests/client/transfer/ntgfixture.h"

namespace ntgtest {
namespace {

class FetchDeadlineTest : public NtgTest {
 protected:
  void SetUp() override {
    NtgTest::SetUp();
    saved_driver_ = vantorel::system_info.driver_type.load();
    vantorel::system_info.driver_type.store(0);
    cpg_ = kit_->install(vantorel::chunkprocessor_group_id, 1, new vantorel::ChunkProcessorGroup);
    fp_ = kit_->fake(vantorel::fileprocessor_group_id, 0);
  }
  void TearDown() override {
    NtgTest::TearDown();
    vantorel::system_info.driver_type.store(saved_driver_);
  }
  // A file processor's request for chunk c, to the real chunk processor's
  // own inbox (the fake beside it would take it from the group's), turning
  // the threads while that is full.
  bool ask(vantorel::Chunk* c) {
    return testsupport::wait_until([&] {
      if (kit_->frame().send_msg(MSG_TYPE_CPG_GET_CHUNK, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE,
                                 vantorel::chunkprocessor_group_id, 1, fp_, true, c, 5)) {
        return true;
      }
      turn();
      return false;
    });
  }
  // One turn of every thread; what the real ones did.
  uint32_t turn() {
    uint32_t did = cpg_->run_round();
    did += step();
    kit_->pump(fp_);
    return did;
  }

  uint8_t saved_driver_ = 0;
  vantorel::ChunkProcessorGroup* cpg_ = nullptr;
  testsupport::FakeThread* fp_ = nullptr;
};

TEST_F(FetchDeadlineTest, EveryRequestFailsWithinOneDeadlineOfWhenItWasTaken) {
  // The connection is up and the node has answered once.
  auto warm = random_chunk(16, 70);
  connect_with(MSG_TYPE_NTG_PUT_CHUNK, warm.get());
  ASSERT_TRUE(until([&] { return answers(MSG_TYPE_NTG_PUT_CHUNK_RESP) == 1; }));
  ASSERT_EQ(node_->cmd("hold on"), "ok");

  constexpr size_t kChunks = vantorel::kNtgMaxInFlight + 40;
  std::vector<std::unique_ptr<vantorel::Chunk>> chunks;
  for (size_t i = 0; i < kChunks; ++i) {
    chunks.push_back(sealed_chunk(64, 1000 + static_cast<uint32_t>(i)));
    chunks.back()->release_data();
    ASSERT_TRUE(ask(chunks.back().get()));
  }
  const int64_t asked = process_clock_mono_sec();
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const uint32_t did = turn();
        if (fp_->count(MSG_TYPE_CPG_GET_CHUNK_RESP) == kChunks) return true;
        // The node answers nothing: only the clock moves things on once
        // the threads have nothing left to do. (It keeps the packages of
        // requests that timed out, so waits_for_the_clock would not tell.)
        if (did == 0 && cpg_->inbox.count() == 0) tick(5);
        return false;
      },
      std::chrono::seconds(120)))
      << fp_->count(MSG_TYPE_CPG_GET_CHUNK_RESP) << " of " << kChunks << " answered";
  const int64_t took = process_clock_mono_sec() - asked;
  EXPECT_GE(node_->count(1), vantorel::kNtgMaxInFlight) << "the connection was not filled";
  for (ThreadMsg& m : fp_->received) {
    if (m.type != MSG_TYPE_CPG_GET_CHUNK_RESP) continue;
    EXPECT_EQ(msg_result(m), plat::err::kCrtTimedOut);
  }
  EXPECT_LE(took, vantorel::kNtgAnswerTimeoutSec + 15) << "the last answer came " << took << " s after the ask";
  ASSERT_EQ(node_->cmd("hold off"), "ok");
}

}  // namespace
}  // namespace ntgtest
