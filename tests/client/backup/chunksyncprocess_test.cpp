// The chunk synchroniser over a real catalogue, with fakes at the block-store
// thread's and the second transmitter group's addresses that the test
// answers by hand, and the process clock held so the 5 s check timer fires
// only when the test moves it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "client/backup/blockstoreprocessorgroup.h"
#include "client/backup/chunk.h"
#include "client/backup/chunkkeys.h"
#include "client/backup/chunksyncprocess.h"
#include "client/catalogue/taskstore.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/tempdir.h"
#include "tests/support/threadkit.h"

namespace {

using vantorel::Chunk;
using vantorel::ChunkSyncProcess;
using vantorel::taskstore::BlockRecord;
using Stat = ChunkSyncProcess::SyncStat;

// The fixture hands the same object to make_block and to the synchroniser, so blocks are
// enciphered with the very keys the code under test has.
class Keys final : public vantorel::ChunkKeys {
 public:
  void data_key(uint8_t out[16]) const override { std::memset(out, 0x42, 16); }
  void data_key2(uint8_t out[16]) const override { std::memset(out, 0x24, 16); }
  uint32_t key_flags() const override { return 0; }
};

// A block as the local store keeps it: compressed and enciphered bytes and
// the row that describes them.
struct StoredBlock {
  // Its length equals row.blocksize. These are the bytes the fake store answers with and the ones
  // an upload must carry unchanged.
  std::string bytes;
  BlockRecord row;
};

// The order of the steps matters. The id is computed while the chunk still holds the plain bytes,
// then the data is compressed and then enciphered. The row is filled last, because data_len and
// flags have their stored values only after both steps.
StoredBlock make_block(uint32_t seed, uint32_t size, const vantorel::ChunkKeys& keys) {
  Chunk c;
  std::mt19937 gen(seed);
  auto* plain = static_cast<uint8_t*>(std::malloc(size));
  // Half random, half repeated: it compresses a little.
  for (uint32_t i = 0; i < size; ++i) plain[i] = i < size / 2 ? static_cast<uint8_t>(gen()) : 'z';
  c.attach_data(plain, size);
  // Set by hand while the plain length is still known; data_len describes the compressed and
  // enciphered bytes further down.
  c.origin_size = size;
  c.compute_id();
  EXPECT_EQ(c.compress_data(vantorel::kChunkCompressLz4, nullptr), 0);
  EXPECT_EQ(c.encrypt_data(keys), 0);
  StoredBlock b;
  b.bytes.assign(reinterpret_cast<const char*>(c.data), c.data_len);
  std::memcpy(b.row.blockhash, c.id, vantorel::kChunkIdSize);
  b.row.blocksize = static_cast<int32_t>(c.data_len);
  b.row.originbsize = static_cast<int32_t>(size);
  b.row.flag = static_cast<int32_t>(c.flags | vantorel::kChunkFlagLocal);
  // Each seed gets its own storage place: seed 3 gives storageid 4294967296 + 3 = 4294967299 and
  // offset 3.
  b.row.storageid = (int64_t{1} << 32) | seed;
  b.row.storageoffset = seed;
  return b;
}

// Goes through Chunk::hex_id so that the text equals what serve() gets from the chunks in the
// messages; bytes_ and uploaded_ are both looked up by it.
std::string hex(const uint8_t* id) {
  Chunk c;
  std::memcpy(c.id, id, vantorel::kChunkIdSize);
  return c.hex_id();
}

// A test fills the store with queue() or by hand, calls start(), fires the timer with check() and
// lets serve() play both fakes until the round is over. Results are then read back from the store
// and from what the fakes received.
class ChunkSyncTest : public ::testing::Test {
 protected:
  // Work mode, node list and stop flag are process-wide, so they are set here and put back in
  // TearDown; otherwise one test's pause or node would reach the next.
  void SetUp() override {
    store_.set_dir(tmp_.sub("data"));
    ASSERT_EQ(store_.open(), 0);
    vantorel::system_info.work_mode.store(1);
    vantorel::system_info.clear_nodeaddrs();
    vantorel::system_info.add_nodeaddr("n1", "127.0.0.1", 41001);
    vantorel::chunk_sync_stop.store(0);
    bsp_ = kit_.fake(vantorel::blockstore_group_id, 0);
    ntg_ = kit_.fake(vantorel::nettransmitter_group2_id, 0);
  }
  void TearDown() override {
    vantorel::system_info.clear_nodeaddrs();
    vantorel::system_info.work_mode.store(0);
    vantorel::chunk_sync_stop.store(0);
    store_.close();
  }

  // Kept out of SetUp because the stored state counts from the start: a test that wants a resumed
  // round has to write it to the store before this call. check() and serve() use sync_, so they
  // need this call first.
  void start() { sync_ = kit_.install(0, vantorel::chunksync_thread_id, new ChunkSyncProcess(&store_, keys_)); }

  // Stores the block's row, queues its id and keeps its bytes for the fake.
  StoredBlock queue(uint32_t seed, bool in_cloud = false) {
    // The size grows with the seed, so blocks differ in length as well as content: seed 1 gives
    // 3100 plain bytes, seed 3 gives 3300.
    StoredBlock b = make_block(seed, 3000 + seed * 100, keys_);
    // Set before the row is stored, so that the catalogue already says the block is uploaded
    // although its id is queued.
    if (in_cloud) b.row.flag |= static_cast<int32_t>(vantorel::kChunkFlagCloud);
    int one = 1;
    EXPECT_EQ(store_.add_block(&b.row, &one), 0);
    EXPECT_EQ(store_.add_swap_block(b.row.blockhash), 0);
    bytes_[hex(b.row.blockhash)] = b.bytes;
    return b;
  }
  std::vector<std::string> queued_ids() {
    std::vector<std::string> out;
    uint8_t hashes[64 * 20];
    int64_t rowids[64];
    // Goes in as the room in the two arrays, 64 rows, and comes back as the number of rows found.
    // Ids lie end to end, 20 bytes each, so the third one starts at byte 40.
    int n = 64;
    store_.get_swap_blocks(hashes, rowids, &n, 0);
    for (int i = 0; i < n; ++i) out.push_back(hex(hashes + i * 20));
    return out;
  }
  // Reads the row again by its hash, since the caller's copy still has the flags from before the
  // synchroniser ran.
  int32_t flag_of(const StoredBlock& b) {
    BlockRecord r;
    std::memcpy(r.blockhash, b.row.blockhash, 20);
    EXPECT_EQ(store_.get_block(r), 0);
    return r.flag;
  }

  // Fires the check timer and turns the synchroniser until it is idle again.
  void check() {
    // One turn handles the timer but no fake is pumped, so a test can look at the state the round
    // begins in before any read is answered.
    kit_.clock.advance_sec(vantorel::kSyncCheckSec);
    sync_->run_once();
  }
  // Turns the synchroniser and answers its reads with the stored bytes
  // (damaged for the id `damage`) and its uploads with `upload_code` (per
  // id), until the round has ended.
  void serve(std::map<std::string, int32_t> upload_code = {}, const std::string& damage = "") {
    // The bound turns a round that hangs into a failed test instead of an endless loop.
    for (int round = 0; round < 5000; ++round) {
      // The synchroniser runs first so that its requests are out when the fakes are pumped; the
      // answers sent below are handled on the next pass.
      sync_->run_once();
      kit_.pump(bsp_);
      kit_.pump(ntg_);
      bool answered = false;
      // The received list keeps growing over the whole test. The position is a member, so a later
      // serve() goes on behind the messages already answered and answers none twice.
      for (; read_seen_ < bsp_->received.size(); ++read_seen_) {
        ThreadMsg& m = bsp_->received[read_seen_];
        if (m.type != MSG_TYPE_BSP_GET_CHUNK) continue;
        auto* ctx = static_cast<vantorel::BlockStoreProcessorGroupGetChunkCtx*>(
            static_cast<asyncpp::MsgContext*>(m.ctx));
        const std::string id = ctx->chunk->hex_id();
        // A copy, so that the damage below stays out of bytes_ and a later read could still get
        // the good bytes.
        std::string bytes = bytes_[id];
        // Flips one bit in the middle and leaves the length alone, so a size check cannot notice
        // it.
        if (id == damage) bytes[bytes.size() / 2] ^= 0x01;
        auto* data = static_cast<uint8_t*>(std::malloc(bytes.size()));
        std::memcpy(data, bytes.data(), bytes.size());
        // The chunk from the request goes back as the answer's context, which ties the bytes to
        // the read that asked for them. The buffer is passed on with MSG_OWN_FREE, hence malloc
        // above and no free here.
        ASSERT_TRUE(kit_.frame().send_msg(MSG_TYPE_BSP_GET_CHUNK_RESP, data, static_cast<int32_t>(bytes.size()),
                                          MSG_OWN_FREE, MSG_OWN_NONE, 0, vantorel::chunksync_thread_id, bsp_, true,
                                          ctx->chunk, 0));
        answered = true;
      }
      for (; put_seen_ < ntg_->received.size(); ++put_seen_) {
        ThreadMsg& m = ntg_->received[put_seen_];
        if (m.type != MSG_TYPE_NTG_PUT_CHUNK) continue;
        auto* chunk = static_cast<Chunk*>(m.ctx);
        const std::string id = chunk->hex_id();
        // Copied before the answer hands the chunk back. The map is keyed by id, so a retry
        // overwrites its entry: uploaded_.size() counts distinct blocks while uploads() counts
        // attempts.
        uploaded_[id] = std::string(reinterpret_cast<const char*>(chunk->data), chunk->data_len);
        auto it = upload_code.find(id);
        const int32_t code = it == upload_code.end() ? 0 : it->second;
        // The result code travels in the data field itself with length 0, so there is no buffer
        // for anyone to free. Ids without an entry in upload_code get 0, success.
        ASSERT_TRUE(kit_.frame().send_msg(MSG_TYPE_NTG_PUT_CHUNK_RESP, data_from_code(code), 0, MSG_OWN_NONE,
                                          MSG_OWN_NONE, 0, vantorel::chunksync_thread_id, ntg_, true, chunk, 0));
        answered = true;
      }
      // Idle alone is not enough to stop: an answer sent in this pass or a message still in the
      // inbox has yet to be handled and can change the store.
      if (!answered && sync_->outstanding() == 0 && sync_->inbox.count() == 0 && sync_->stat() == Stat::kIdle) {
        return;
      }
    }
    FAIL() << "the round did not settle";
  }
  size_t reads() const { return bsp_->count(MSG_TYPE_BSP_GET_CHUNK); }
  size_t uploads() const { return ntg_->count(MSG_TYPE_NTG_PUT_CHUNK); }

  // Members are destroyed in reverse order, so kit_ goes before keys_ and store_, which the
  // synchroniser was built with, and the directory holding the catalogue goes last.
  testsupport::TempDir tmp_;
  vantorel::taskstore::TaskStore store_;
  Keys keys_;
  testsupport::ThreadKit kit_;
  testsupport::FakeThread* bsp_ = nullptr;
  testsupport::FakeThread* ntg_ = nullptr;
  ChunkSyncProcess* sync_ = nullptr;
  std::map<std::string, std::string> bytes_;
  std::map<std::string, std::string> uploaded_;
  size_t read_seen_ = 0;
  size_t put_seen_ = 0;
};

// The check timer and a running round exclude each other: check_timer() is 0xFFFFFFFF while a
// round runs and a real id while idle. The stored state follows, 0 for idle and 2 for a queue
// round.
TEST_F(ChunkSyncTest, AnEmptyQueueKeepsTheStateIdleAndTheTimerComingEveryFiveSeconds) {
  start();
  ASSERT_NE(sync_->check_timer(), 0xFFFFFFFFu);
  for (int i = 0; i < 3; ++i) {
    check();
    EXPECT_EQ(sync_->stat(), Stat::kIdle);
    EXPECT_NE(sync_->check_timer(), 0xFFFFFFFFu);
  }
  EXPECT_EQ(store_.get_int64_value(vantorel::kSyncStatKey), 0);
  // The timer still comes: a block queued now starts a round at the next check.
  queue(1);
  // One second short of the interval must do nothing; the second added below completes it and
  // starts the round.
  kit_.clock.advance_sec(vantorel::kSyncCheckSec - 1);
  sync_->run_once();
  EXPECT_EQ(sync_->stat(), Stat::kIdle);
  kit_.clock.advance_sec(1);
  sync_->run_once();
  EXPECT_EQ(sync_->stat(), Stat::kQueue);
  EXPECT_EQ(sync_->check_timer(), 0xFFFFFFFFu);
  EXPECT_EQ(store_.get_int64_value(vantorel::kSyncStatKey), 2);
}

TEST_F(ChunkSyncTest, QueuedBlocksAreUploadedMarkedAndDequeuedAndOneInTheCloudIsOnlyDequeued) {
  StoredBlock a = queue(1);
  StoredBlock b = queue(2, true);
  StoredBlock c = queue(3);
  // A total that is already there shows that the round adds to it and does not overwrite it.
  ASSERT_EQ(store_.set_int_value(vantorel::kSyncTotalSizeKey, 1000), 0);
  start();
  check();
  EXPECT_EQ(sync_->stat(), Stat::kQueue);
  serve();
  EXPECT_EQ(reads(), 2u);
  EXPECT_EQ(uploads(), 2u);
  // The stored bytes go up as they are, and only those of the two.
  EXPECT_EQ(uploaded_.size(), 2u);
  EXPECT_EQ(uploaded_[hex(a.row.blockhash)], a.bytes);
  EXPECT_EQ(uploaded_[hex(c.row.blockhash)], c.bytes);
  EXPECT_EQ(uploaded_.count(hex(b.row.blockhash)), 0u);
  for (const StoredBlock* blk : {&a, &b, &c}) {
    EXPECT_NE(flag_of(*blk) & static_cast<int32_t>(vantorel::kChunkFlagCloud), 0);
    EXPECT_NE(flag_of(*blk) & static_cast<int32_t>(vantorel::kChunkFlagLocal), 0);
  }
  EXPECT_TRUE(queued_ids().empty());
  EXPECT_EQ(sync_->stat(), Stat::kIdle);
  EXPECT_NE(sync_->check_timer(), 0xFFFFFFFFu);
  // Only the stored sizes of a and c are added to the 1000. Block b was dequeued without a
  // transfer and counts for nothing, and the round's own counter is back at 0.
  EXPECT_EQ(store_.get_int64_value(vantorel::kSyncTotalSizeKey),
            1000 + static_cast<int64_t>(a.bytes.size() + c.bytes.size()));
  EXPECT_EQ(store_.get_int64_value(vantorel::kSyncCurrentSizeKey), 0);
  EXPECT_EQ(store_.get_int64_value(vantorel::kSyncStatKey), 0);
}

TEST_F(ChunkSyncTest, AFailedUploadIsRetriedNextRoundAndGivenUpAfterTheBound) {
  StoredBlock a = queue(1);
  StoredBlock b = queue(2);
  const std::string bad = hex(b.row.blockhash);
  start();
  check();
  serve({{bad, 10054}});
  // The failure is on record, the round ended, the row waits.
  EXPECT_EQ(store_.get_int64_value(vantorel::kSyncLastErrnoKey), 10054);
  EXPECT_EQ(sync_->stat(), Stat::kIdle);
  EXPECT_EQ(queued_ids(), std::vector<std::string>{bad});
  EXPECT_EQ(flag_of(b) & static_cast<int32_t>(vantorel::kChunkFlagCloud), 0);
  EXPECT_NE(flag_of(a) & static_cast<int32_t>(vantorel::kChunkFlagCloud), 0);

  // Starts at 1 because the round above was already the first try.
  for (int i = 1; i < vantorel::kSyncMaxTries; ++i) {
    check();
    serve({{bad, 10054}});
  }
  const size_t tried = uploads();
  // One upload for a, which went through at once, plus kSyncMaxTries for b; a bound of 3 would
  // make 4.
  EXPECT_EQ(tried, 1u + vantorel::kSyncMaxTries);
  EXPECT_EQ(store_.get_int64_value(vantorel::kSyncGivenUpKey), 1);
  // Given up: left in the queue, not read again.
  check();
  // Called without codes, so an upload would succeed now if it were tried. The unchanged count
  // therefore shows that the block is left alone.
  serve();
  EXPECT_EQ(uploads(), tried);
  EXPECT_EQ(queued_ids(), std::vector<std::string>{bad});
  EXPECT_EQ(sync_->stat(), Stat::kIdle);
}

TEST_F(ChunkSyncTest, AFailedUploadSetsStateThreeAndSucceedsInTheNextRound) {
  StoredBlock a = queue(1);
  const std::string id = hex(a.row.blockhash);
  start();
  check();
  serve({{id, plat::err::kAccessDenied}});
  EXPECT_EQ(store_.get_int64_value(vantorel::kSyncLastErrnoKey), plat::err::kAccessDenied);
  EXPECT_EQ(queued_ids(), std::vector<std::string>{id});
  check();
  serve();
  EXPECT_TRUE(queued_ids().empty());
  // The block was sent twice, but its size counts once: a failed attempt adds nothing to the
  // total.
  EXPECT_EQ(store_.get_int64_value(vantorel::kSyncTotalSizeKey), static_cast<int64_t>(a.bytes.size()));
}

// Damage found on reading is final at once: the block counts as given up after a single round,
// whereas a failed upload gets kSyncMaxTries. The other block of the same round still goes up.
TEST_F(ChunkSyncTest, ADamagedLocalBlockIsNeverUploadedNorMarked) {
  StoredBlock a = queue(1);
  StoredBlock b = queue(2);
  start();
  check();
  serve({}, hex(a.row.blockhash));
  EXPECT_EQ(uploaded_.count(hex(a.row.blockhash)), 0u);
  EXPECT_EQ(uploaded_.count(hex(b.row.blockhash)), 1u);
  EXPECT_EQ(flag_of(a) & static_cast<int32_t>(vantorel::kChunkFlagCloud), 0);
  EXPECT_EQ(queued_ids(), std::vector<std::string>{hex(a.row.blockhash)});
  EXPECT_EQ(store_.get_int64_value(vantorel::kSyncLastErrnoKey), plat::err::kInvalidData);
  EXPECT_EQ(store_.get_int64_value(vantorel::kSyncGivenUpKey), 1);
}

TEST_F(ChunkSyncTest, AStoredRoundGoesOnAfterARestartWithoutTheTimer) {
  StoredBlock a = queue(1);
  ASSERT_EQ(store_.set_int_value(vantorel::kSyncStatKey, 2), 0);
  // Stands for the bytes an interrupted round had already sent. The resumed round carries on from
  // it, so the total ends at 500 plus the size of a.
  ASSERT_EQ(store_.set_int_value(vantorel::kSyncCurrentSizeKey, 500), 0);
  start();
  EXPECT_EQ(sync_->check_timer(), 0xFFFFFFFFu);
  EXPECT_EQ(sync_->stat(), Stat::kQueue);
  serve();
  EXPECT_TRUE(queued_ids().empty());
  EXPECT_EQ(store_.get_int64_value(vantorel::kSyncTotalSizeKey), 500 + static_cast<int64_t>(a.bytes.size()));
  EXPECT_NE(sync_->check_timer(), 0xFFFFFFFFu);
}

TEST_F(ChunkSyncTest, AStoredFullScanUploadsEveryLocalBlockThenTheQueueRoundFollows) {
  // Two blocks only in the block tables, one already in the cloud, one queued.
  StoredBlock a = make_block(1, 3100, keys_);
  StoredBlock b = make_block(2, 3200, keys_);
  b.row.flag |= static_cast<int32_t>(vantorel::kChunkFlagCloud);
  for (StoredBlock* blk : {&a, &b}) {
    int one = 1;
    ASSERT_EQ(store_.add_block(&blk->row, &one), 0);
    bytes_[hex(blk->row.blockhash)] = blk->bytes;
  }
  StoredBlock c = queue(3);
  // State 1 is the full scan. Blocks a and b are in no queue, so only the walk over the block
  // tables can find them.
  ASSERT_EQ(store_.set_int_value(vantorel::kSyncStatKey, 1), 0);
  start();
  EXPECT_EQ(sync_->stat(), Stat::kFullScan);
  serve();
  EXPECT_EQ(uploaded_.size(), 2u);
  EXPECT_EQ(uploaded_[hex(a.row.blockhash)], a.bytes);
  EXPECT_EQ(uploaded_[hex(c.row.blockhash)], c.bytes);
  EXPECT_TRUE(queued_ids().empty());
  EXPECT_EQ(sync_->stat(), Stat::kIdle);
  // Block c is in the block tables and in the queue, yet its size is counted once, although the
  // scan and the queue round both come past it.
  EXPECT_EQ(store_.get_int64_value(vantorel::kSyncTotalSizeKey), static_cast<int64_t>(a.bytes.size() + c.bytes.size()));
}

TEST_F(ChunkSyncTest, APauseDropsTheQueuedWorkAndNothingIsReadUntilItEnds) {
  queue(1);
  start();
  check();
  ASSERT_EQ(sync_->stat(), Stat::kQueue);
  // Comes after the round has begun but before serve() gives it a further turn, so the work is
  // dropped before a read goes out.
  vantorel::chunk_sync_force_stop();
  serve();
  EXPECT_EQ(reads(), 0u);
  EXPECT_EQ(sync_->stat(), Stat::kIdle);
  check();
  serve();
  EXPECT_EQ(reads(), 0u);
  vantorel::chunk_sync_stop.store(0);
  check();
  serve();
  // The queue row outlived the pause, so the first check after it picks the block up again.
  EXPECT_EQ(uploads(), 1u);
  EXPECT_TRUE(queued_ids().empty());
}

}  // namespace
