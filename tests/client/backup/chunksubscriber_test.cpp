// The chunk subscriber over a real catalogue, posting into the real
// subscription ring, which the test drains in place of the transmitters.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "client/backup/chunk.h"
#include "client/backup/chunksubscriber.h"
#include "client/catalogue/taskstore.h"
#include "client/core/msgtypes.h"
#include "client/core/ntgrings.h"
#include "tests/support/boundedwait.h"
#include "tests/support/tempdir.h"

namespace {

using vantorel::ntg_sub_chunk_ring;
using vantorel::taskstore::BlockRecord;
using vantorel::taskstore::FileRecord;

constexpr uint64_t kRoot = 9;
constexpr uint64_t kTime = 1700000000;

std::string id_text(uint32_t n) {
  vantorel::Chunk c;
  std::memcpy(c.id, &n, sizeof n);
  return c.hex_id();
}

// Takes every request out of the ring; returns their batches.
std::vector<std::vector<std::string>> drain_ring() {
  std::vector<std::vector<std::string>> out;
  ThreadMsg msg;
  while (ntg_sub_chunk_ring.pop(&msg, 1) == 1) {
    auto* ctx = static_cast<vantorel::NetTransmitterGroupSubChunkMsgCtx*>(static_cast<asyncpp::MsgContext*>(msg.ctx));
    EXPECT_EQ(msg.type, MSG_TYPE_NTG_SUB_CHUNK);
    out.push_back(*ctx->batch);
    delete ctx->batch;
    ctx->batch = nullptr;
    msg.release();
  }
  return out;
}

// Fills the ring with one-id requests until it refuses.
size_t fill_ring() {
  size_t n = 0;
  for (;;) {
    auto* batch = new std::vector<std::string>{"X"};
    if (!vantorel::post_sub_chunk_to_ntg(nullptr, batch)) {
      delete batch;
      return n;
    }
    ++n;
  }
}

class SubscriberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.set_dir(tmp_.sub("data"));
    ASSERT_EQ(store_.open(), 0);
    add_row(kRoot, 1, "root");
  }
  void TearDown() override {
    vantorel::stop_subscriber_threads();
    drain_ring();
    store_.close();
  }

  void add_row(uint64_t hash, int32_t type, const std::string& name) {
    FileRecord r;
    r.filehash = hash;
    r.name = name;
    r.filetype = type;
    r.backuptime = kTime;
    int one = 1;
    ASSERT_EQ(store_.add_file(&r, &one), 0);
  }
  // Files under the root, each with `chunks` chunks numbered from first_id;
  // with a missing block, that id has no block row.
  void add_files(int n, int chunks, uint32_t first_id, uint32_t missing = 0) {
    std::vector<uint64_t> children;
    uint32_t id = first_id;
    for (int f = 0; f < n; ++f) {
      const uint64_t hash = 1000 + static_cast<uint64_t>(f);
      add_row(hash, 0, "f" + std::to_string(f));
      children.push_back(hash);
      std::vector<uint8_t> ids;
      for (int c = 0; c < chunks; ++c, ++id) {
        BlockRecord b;
        std::memcpy(b.blockhash, &id, sizeof id);
        ids.insert(ids.end(), b.blockhash, b.blockhash + 20);
        int one = 1;
        if (id != missing) {
          ASSERT_EQ(store_.add_block(&b, &one), 0);
        }
      }
      int count = chunks;
      if (chunks > 0) {
        ASSERT_EQ(store_.add_fileindex(hash, ids.data(), &count, kTime, 0), 0);
      }
    }
    int count = static_cast<int>(children.size());
    ASSERT_EQ(store_.add_dirfile(kRoot, kTime, children.data(), &count), 0);
  }
  vantorel::SubscribeThread* version_record() {
    auto* rec = new vantorel::SubscribeThread;
    rec->kind = 1;
    rec->version.taskid = kRoot;
    rec->version.finishtime = kTime;
    rec->store = &store_;
    return rec;
  }

  testsupport::TempDir tmp_;
  vantorel::taskstore::TaskStore store_;
};

TEST_F(SubscriberTest, TwoHundredFiftyOneChunkFilesGoOutInBatchesOfHundredHundredAndFifty) {
  add_files(250, 1, 1);
  vantorel::subscriber_thread_main(version_record(), nullptr);
  const auto batches = drain_ring();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 100u);
  EXPECT_EQ(batches[1].size(), 100u);
  EXPECT_EQ(batches[2].size(), 50u);
  EXPECT_EQ(batches[0][0], id_text(1));
  EXPECT_EQ(batches[2][49], id_text(250));
}

TEST_F(SubscriberTest, SmallVersionsEmptyVersionsAndMissingBlocks) {
  struct Case {
    const char* what;
    int files, chunks;
    uint32_t missing;
    std::vector<size_t> batches;
  } cases[] = {
      {"one file of three chunks", 1, 3, 0, {3}},
      {"no chunks at all", 2, 0, 0, {}},
      // The second chunk of the first file is unknown: its third is skipped,
      // the next file is announced.
      {"a missing block", 2, 3, 2, {4}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_.close();
    store_.set_dir(tmp_.sub("case" + std::to_string(n++)));
    ASSERT_EQ(store_.open(), 0);
    add_row(kRoot, 1, "root");
    add_files(c.files, c.chunks, 1, c.missing);
    vantorel::subscriber_thread_main(version_record(), nullptr);
    std::vector<size_t> sizes;
    for (const auto& b : drain_ring()) sizes.push_back(b.size());
    EXPECT_EQ(sizes, c.batches);
  }
}

TEST_F(SubscriberTest, AFullRingIsRetriedAndAStopEndsTheWait) {
  add_files(1, 1, 7);
  const size_t room = fill_ring();
  ASSERT_GT(room, 0u);
  ASSERT_EQ(vantorel::start_subscriber_thread(version_record()), 0);
  // One slot freed: the waiting batch takes it.
  ThreadMsg one;
  ASSERT_EQ(ntg_sub_chunk_ring.pop(&one, 1), 1u);
  delete static_cast<vantorel::NetTransmitterGroupSubChunkMsgCtx*>(static_cast<asyncpp::MsgContext*>(one.ctx))->batch;
  one.release();
  ASSERT_TRUE(testsupport::wait_until([] { return vantorel::subscriber_threads_running() == 0; }));
  const auto batches = drain_ring();
  ASSERT_EQ(batches.size(), room);
  EXPECT_EQ(batches.back(), std::vector<std::string>{id_text(7)});

  // With the ring full for good, a stop ends the thread and its batch goes.
  fill_ring();
  ASSERT_EQ(vantorel::start_subscriber_thread(version_record()), 0);
  vantorel::stop_subscriber_threads();
  EXPECT_EQ(vantorel::subscriber_threads_running(), 0u);
  EXPECT_EQ(drain_ring().size(), room);
}

}  // namespace
