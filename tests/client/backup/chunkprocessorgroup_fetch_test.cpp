// The chunk processor's fetch path (where a chunk is read from, the fall-back
// to the data node, verification of what comes back), its cancel, its
// back-pressure, and the whole group on real threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "lib/platform/plat_errcodes.h"
#include "tests/client/backup/chunkprocessorgroup_fixture.h"
#include "tests/support/boundedwait.h"
#include "tests/support/logcapture.h"

namespace cpgtest {
namespace {

using vantorel::taskstore::BlockRecord;

constexpr size_t k64K = 65536;

class ChunkFetchTest : public ChunkGroupTest {
 protected:
  // Stores bytes by the route of driver and returns the block row.
  BlockRecord stored(const std::vector<uint8_t>& bytes, uint8_t driver) {
    vantorel::system_info.driver_type.store(driver);
    auto chunk = chunk_of(bytes);
    put(chunk.get());
    pump();
    EXPECT_EQ(only_answer().result, 0);
    answers.clear();
    stored_form = data_of(*chunk);
    return row_of(*chunk);
  }
  std::vector<uint8_t> stored_form;  // the last stored chunk's bytes as kept
};

TEST_F(ChunkFetchTest, AStoredChunkComesBackVerifiedToEveryWaiter) {
  for (uint8_t driver : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(driver));
    const auto bytes = text_bytes(k64K + 123, 500 + driver);
    const BlockRecord row = stored(bytes, driver);
    const uint32_t gets_before = ntg->taken(MSG_TYPE_NTG_GET_CHUNK);
    auto first = chunk_from_row(row);
    auto second = chunk_from_row(row);
    get(first.get(), 5);
    get(second.get(), 6);
    cp->run_round();  // asks for the first
    cp->run_round();  // the second waits for the same answer
    pump();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].chunk, first.get());
    EXPECT_EQ(answers[0].extra, 5);
    EXPECT_EQ(answers[1].chunk, second.get());
    EXPECT_EQ(answers[1].extra, 6);
    for (const Answer& a : answers) {
      EXPECT_EQ(a.type, MSG_TYPE_CPG_GET_CHUNK_RESP);
      EXPECT_EQ(a.result, 0);
    }
    EXPECT_EQ(answers[0].transferred, static_cast<uint32_t>(row.blocksize));
    EXPECT_EQ(data_of(*first), bytes);
    EXPECT_EQ(data_of(*second), bytes);
    // One request for both, from where the block lies.
    EXPECT_EQ(ntg->taken(MSG_TYPE_NTG_GET_CHUNK), gets_before + (driver ? 0u : 1u));
    answers.clear();
  }
}

TEST_F(ChunkFetchTest, AFailedLocalReadFallsBackToTheDataNode) {
  const auto bytes = text_bytes(k64K, 510);
  BlockRecord row = stored(bytes, 0);  // on the fake data node
  row.flag |= vantorel::kChunkFlagLocal;
  row.storageid = (int64_t{6} << 32) | 3;  // a block file that does not exist
  row.storageoffset = 41;
  vantorel::system_info.driver_type.store(1);
  testsupport::LogCapture log;
  auto chunk = chunk_from_row(row);
  get(chunk.get());
  pump();
  EXPECT_TRUE(log.contains("get chunk(" + chunk->hex_id() + ") from localstorage failed("));
  EXPECT_EQ(only_answer().result, 0);
  EXPECT_EQ(data_of(*chunk), bytes);
  EXPECT_EQ(ntg->taken(MSG_TYPE_NTG_GET_CHUNK), 1u);
}

std::vector<std::string> files_below(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().string());
  return out;
}

// Flips the middle byte of the first copy of `needle` in a file below dir.
bool flip_in_files(const std::string& dir, const std::vector<uint8_t>& needle) {
  for (const std::string& path : files_below(dir)) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto at = std::search(content.begin(), content.end(), needle.begin(), needle.end());
    if (at == content.end()) continue;
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    const auto pos = static_cast<std::streamoff>((at - content.begin()) + needle.size() / 2);
    char c = static_cast<char>(content[static_cast<size_t>(pos)] ^ 0x01);
    out.seekp(pos);
    out.write(&c, 1);
    return out.good();
  }
  return false;
}

// Whatever damaged the stored bytes, the requester gets an error and no data.
TEST_F(ChunkFetchTest, DamagedStoredBytesAreAnErrorAnswerNeverData) {
  stored(text_bytes(k64K, 520), 0);
  const std::vector<uint8_t> other_form = stored_form;
  enum Damage { kLocalFlip, kNodeFlip, kNodeOtherChunk, kNodeTruncated };
  for (Damage damage : {kLocalFlip, kNodeFlip, kNodeOtherChunk, kNodeTruncated}) {
    SCOPED_TRACE(static_cast<int>(damage));
    const BlockRecord row = stored(text_bytes(k64K, 530 + damage), damage == kLocalFlip ? 1 : 0);
    std::vector<uint8_t> kept = stored_form;
    auto chunk = chunk_from_row(row);
    switch (damage) {
      case kLocalFlip: ASSERT_TRUE(flip_in_files(tmp.sub("blocks"), kept)); break;
      case kNodeFlip: kept[kept.size() / 2] ^= 0x01; break;
      case kNodeOtherChunk: kept = other_form; break;
      case kNodeTruncated: kept.resize(kept.size() - 16); break;
    }
    if (damage != kLocalFlip) ntg->store_chunk(chunk->hex_id(), kept);
    get(chunk.get());
    pump();
    EXPECT_NE(only_answer().result, 0);
    EXPECT_EQ(chunk->data, nullptr);
    answers.clear();
  }
}

TEST_F(ChunkFetchTest, SizesBeyondTheLimitsAreErrorAnswers) {
  // A block row that claims more than a chunk can hold: nothing is fetched.
  auto huge = std::make_unique<Chunk>();
  huge->id[0] = 1;
  huge->origin_size = vantorel::kChunkMaxOriginSize + 1;
  get(huge.get());
  pump();
  EXPECT_EQ(only_answer().result, plat::err::kCrtBadArgument);
  EXPECT_EQ(ntg->taken(MSG_TYPE_NTG_GET_CHUNK), 0u);
  answers.clear();

  // A data node answer larger than any block.
  auto chunk = std::make_unique<Chunk>();
  chunk->id[0] = 2;
  chunk->origin_size = 100;
  ntg->store_chunk(chunk->hex_id(), std::vector<uint8_t>(vantorel::kBlockMaxDataLen + 1, 7));
  get(chunk.get());
  pump();
  EXPECT_EQ(only_answer().result, plat::err::kCrtBadArgument);
  EXPECT_EQ(chunk->data, nullptr);
}

// The cancel drops every queued request, answers 139 with the scheduler's
// word, and answers of the cancelled run that come later are dropped without
// looking at their chunks, which the file processor has freed by then.
TEST_F(ChunkFetchTest, ACancelDropsTheRunAndLateAnswersAreDroppedUnread) {
  ntg->hold_answers();
  std::vector<std::unique_ptr<Chunk>> chunks;
  for (uint32_t i = 0; i < 3; ++i) {
    chunks.push_back(chunk_of(text_bytes(k64K, 600 + i)));
    put(chunks.back().get());
  }
  pump();
  EXPECT_EQ(ntg->held(), 3u);
  // One more in flight at the block store, and two not yet taken.
  vantorel::system_info.driver_type.store(1);
  auto local = chunk_of(text_bytes(k64K, 610));
  put(local.get());
  cp->run_round();
  for (uint32_t i = 0; i < 2; ++i) {
    chunks.push_back(chunk_of(text_bytes(k64K, 620 + i)));
    put(chunks.back().get());
  }
  EXPECT_EQ(frame.group(cp_group)->inbox.count(), 2u);

  testsupport::LogCapture log;
  ASSERT_TRUE(frame.send_msg(MSG_TYPE_TS_CANCEL_TASK, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE, cp_group, cp->index,
                             requester, true, nullptr, 42));
  cp->run_round();
  collect();
  Answer done = only_answer();
  EXPECT_EQ(done.type, MSG_TYPE_TS_CANCEL_TASK_COMPLETE);
  EXPECT_EQ(done.extra, 42);
  EXPECT_EQ(frame.group(cp_group)->inbox.count(), 0u);
  EXPECT_TRUE(log.contains("cancelling cpg ..."));
  EXPECT_TRUE(log.contains("complete!"));
  answers.clear();

  // The block store and the data node answer what they had taken, and only
  // then does the file processor's reset free the chunks.
  bsp->run_once();
  ntg->release_answers();
  ntg->pump();
  EXPECT_EQ(ntg->held(), 0u);
  chunks.clear();
  local.reset();
  pump();
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(log.contains("late answer 184 of generation 1 dropped (now 2)"));
  EXPECT_TRUE(log.contains("late answer 177 of generation 1 dropped (now 2)"));

  // The next run works as usual.
  vantorel::system_info.driver_type.store(0);
  auto next = chunk_of(text_bytes(k64K, 600));
  put(next.get(), 77);
  pump();
  EXPECT_EQ(only_answer().result, 0);
  EXPECT_EQ(only_answer().extra, 77);
  EXPECT_EQ(only_answer().changed, k64K);
}

// While the transmitters' inbox holds more than 8 requests an upload waits in
// the thread's queue, and the thread takes no new chunk until it is sent.
TEST_F(ChunkFetchTest, AFullTransmitterInboxHoldsBackNewChunks) {
  ntg->pause_taking(true);
  ThreadGroup* ntg_group = frame.group(ntg->group_id());
  for (int i = 0; i < 9; ++i)
    ASSERT_TRUE(frame.send_msg(999, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE, ntg->group_id(), kNoAddress, requester,
                               false, nullptr, 0));
  auto a = chunk_of(text_bytes(k64K, 700));
  auto b = chunk_of(text_bytes(k64K, 701));
  put(a.get());
  cp->run_round();
  EXPECT_EQ(ntg_group->inbox.count(), 9u);  // queued, not sent
  put(b.get());
  cp->run_round();
  cp->run_round();
  EXPECT_EQ(frame.group(cp_group)->inbox.count(), 1u);  // not taken

  ThreadMsg filler;
  ASSERT_EQ(ntg_group->inbox.pop(&filler, 1), 1u);
  cp->run_round();  // sends the first, then takes the second
  EXPECT_EQ(ntg_group->inbox.count(), 9u);
  EXPECT_EQ(frame.group(cp_group)->inbox.count(), 0u);

  ntg->pause_taking(false);
  pump();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].chunk, a.get());
  EXPECT_EQ(answers[1].chunk, b.get());
  EXPECT_EQ(ntg->taken(999), 8u);
}

// Collects answers on its own thread, as a file processor would.
class Collector : public asyncpp::BaseThread {
 public:
  void process_msg(ThreadMsg* msg) override {
    if (msg->type != MSG_TYPE_CPG_PUT_CHUNK_RESP) return;
    auto* ctx = static_cast<vantorel::ChunkProcessorGroupPutChunkRespCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
    std::lock_guard<std::mutex> lk(mu);
    results.emplace_back(ctx->chunk, msg_result(*msg));
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(mu);
    return results.size();
  }
  std::mutex mu;
  std::vector<std::pair<Chunk*, int32_t>> results;
};

// Several threads store the same blocks at once: every request is answered
// once, each block has one row, and every chunk describes the block its row
// names, whichever thread stored it first.
TEST_F(ChunkFetchTest, ThreadsStoringTheSameBlocksAgreeOnOneRowPerBlock) {
  for (int i = 0; i < 2; ++i) frame.group(cp_group)->add_thread(new vantorel::ChunkProcessorGroup);
  auto* collector = new Collector;
  frame.group(frame.add_group())->add_thread(collector);
  std::thread main_loop([this] { frame.run(); });
  struct StopFrame {
    asyncpp::AsyncFrame& frame;
    std::thread& loop;
    ~StopFrame() {
      frame.request_stop();
      loop.join();
    }
  } stop_frame{frame, main_loop};
  ASSERT_TRUE(testsupport::wait_until([&] { return collector->running.load() != 0; }));

  // The local route first (two threads may write the same block twice; the
  // later one adopts the row), then the data-node route.
  std::vector<std::unique_ptr<Chunk>> chunks;
  for (uint8_t driver : {1, 0}) {
    SCOPED_TRACE(static_cast<int>(driver));
    vantorel::system_info.driver_type.store(driver);
    constexpr uint32_t kBlocks = 12, kCopies = 20;
    const size_t first = chunks.size();
    for (uint32_t i = 0; i < kBlocks * kCopies; ++i)
      chunks.push_back(chunk_of(text_bytes(4096, 800 + 100 * driver + i % kBlocks)));
    for (size_t i = first; i < chunks.size(); ++i) {
      // Senders keep the group inbox short, as the file processors do.
      ASSERT_TRUE(testsupport::wait_until([&] { return frame.group(cp_group)->inbox.count() < 64; }));
      ASSERT_TRUE(frame.send_msg(MSG_TYPE_CPG_PUT_CHUNK, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE, cp_group,
                                 kNoAddress, collector, false, chunks[i].get(), 0));
    }
    ASSERT_TRUE(testsupport::wait_until([&] { return collector->count() == chunks.size(); }))
        << collector->count();
  }

  std::lock_guard<std::mutex> lk(collector->mu);
  std::set<Chunk*> seen;
  for (const auto& r : collector->results) {
    EXPECT_EQ(r.second, 0);
    EXPECT_TRUE(seen.insert(r.first).second);
  }
  for (const auto& c : chunks) {
    const BlockRecord row = row_of(*c);
    ASSERT_EQ(row_result, 0);
    EXPECT_EQ(static_cast<uint32_t>(row.flag), c->flags);
    EXPECT_EQ(static_cast<uint32_t>(row.blocksize), c->data_len);
    EXPECT_EQ(static_cast<uint64_t>(row.storageid), c->storage_id);
    EXPECT_EQ(static_cast<uint64_t>(row.storageoffset), c->storage_offset);
  }
}

}  // namespace
}  // namespace cpgtest
