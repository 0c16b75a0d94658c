// The chunk processor's store path: deduplication against the block rows,
// joining a chunk in flight, the compression skip rule, and the three routes
// (local block store, data node, striping ring) with the rows and the upload
// queue they leave behind.
#include <gtest/gtest.h>

#include "client/backup/chunkprocessorgroup_store.h"
#include "client/core/chunksinflight.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/client/backup/chunkprocessorgroup_fixture.h"
#include "tests/support/catalogueschema.h"
#include "tests/support/logcapture.h"

namespace cpgtest {
namespace {

using vantorel::FileNode;
using vantorel::taskstore::BlockRecord;

constexpr size_t k64K = 65536;

TEST_F(ChunkGroupTest, AStoredBlockIsAnsweredAtOnceAndTheChunkTakesTheWholeRow) {
  struct Case {
    int32_t flag;
    bool stored;
  } cases[] = {{0x08 | 0x02 | 0x01, true}, {0x04 | 0x02, true}, {0x02, false}};
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    answers.clear();
    auto chunk = chunk_of(text_bytes(5000, seed++));
    Chunk probe;
    probe.attach_data(static_cast<uint8_t*>(std::malloc(chunk->data_len)), chunk->data_len);
    std::memcpy(probe.data, chunk->data, chunk->data_len);
    probe.compute_id();
    BlockRecord row;
    std::memcpy(row.blockhash, probe.id, vantorel::kChunkIdSize);
    row.blocksize = 1234;
    row.originbsize = 5000;
    row.flag = c.flag;
    row.storageid = (int64_t{3} << 32) | 17;
    row.storageoffset = 99;
    int one = 1;
    ASSERT_EQ(store.add_block(&row, &one), 0);

    testsupport::LogCapture log;
    const uint32_t puts_before = ntg->taken(MSG_TYPE_NTG_PUT_CHUNK);
    put(chunk.get(), 31);
    pump();
    Answer a = only_answer();
    EXPECT_EQ(a.type, MSG_TYPE_CPG_PUT_CHUNK_RESP);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.extra, 31);
    EXPECT_EQ(a.chunk, chunk.get());
    if (c.stored) {
      EXPECT_EQ(a.changed, 0u);
      EXPECT_EQ(ntg->taken(MSG_TYPE_NTG_PUT_CHUNK), puts_before);
      EXPECT_EQ(chunk->flags, static_cast<uint32_t>(c.flag));
      EXPECT_EQ(chunk->data_len, 1234u);
      EXPECT_EQ(chunk->origin_size, 5000u);
      EXPECT_EQ(chunk->storage_id, (uint64_t{3} << 32) | 17);
      EXPECT_EQ(chunk->storage_offset, 99u);
      EXPECT_EQ(chunk->data, nullptr);
    } else {
      // Stored again, and the row now tells where.
      EXPECT_TRUE(log.contains("block " + chunk->hex_id() + " flag=2"));
      EXPECT_EQ(a.changed, 5000u);
      EXPECT_EQ(ntg->taken(MSG_TYPE_NTG_PUT_CHUNK), puts_before + 1);
      const BlockRecord now = row_of(*chunk);
      EXPECT_EQ(static_cast<uint32_t>(now.flag), chunk->flags);
      EXPECT_TRUE(chunk->flags & vantorel::kChunkFlagCloud);
      EXPECT_EQ(static_cast<uint32_t>(now.blocksize), chunk->data_len);
      EXPECT_EQ(now.storageid, -1);
    }
  }
}

// The second request for a chunk in flight joins the first; with either
// route it ends up describing the block the first one stored.
TEST_F(ChunkGroupTest, TwoIdenticalChunksInFlightAreStoredOnceAndBothDescribeTheStoredBlock) {
  for (uint8_t driver : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(driver));
    vantorel::system_info.driver_type.store(driver);
    answers.clear();
    const auto bytes = text_bytes(k64K, 40 + driver);
    auto first = chunk_of(bytes);
    auto second = chunk_of(bytes);
    put(first.get(), 1);
    put(second.get(), 2);
    cp->run_round();  // takes both: sends the first, joins the second
    EXPECT_EQ(second->data, nullptr);
    pump();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].chunk, first.get());
    EXPECT_EQ(answers[0].extra, 1);
    EXPECT_EQ(answers[1].chunk, second.get());
    EXPECT_EQ(answers[1].extra, 2);
    for (const Answer& a : answers) {
      EXPECT_EQ(a.result, 0);
      EXPECT_EQ(a.changed, bytes.size());
    }
    EXPECT_EQ(answers[0].transferred, first->data_len);
    EXPECT_EQ(second->flags, first->flags);
    EXPECT_EQ(second->data_len, first->data_len);
    EXPECT_EQ(second->storage_id, first->storage_id);
    EXPECT_EQ(second->storage_offset, first->storage_offset);
    const BlockRecord row = row_of(*first);
    ASSERT_EQ(row_result, 0);
    EXPECT_EQ(static_cast<uint32_t>(row.flag), first->flags);
    EXPECT_EQ(static_cast<uint32_t>(row.blocksize), first->data_len);
    EXPECT_EQ(static_cast<uint64_t>(row.storageid), first->storage_id);
  }
  EXPECT_EQ(ntg->taken(MSG_TYPE_NTG_PUT_CHUNK), 1u);
}

// Large store requests are taken two at a time and get the ids they would get
// one by one; small ones are taken one per round, for the group's other threads.
TEST_F(ChunkGroupTest, LargeStoreRequestsAreTakenInPairsWithTheirOwnIds) {
  struct Case {
    size_t first, second;
    uint32_t taken_in_one_round;
  };
  const Case cases[] = {{k64K, k64K + 3, 2}, {vantorel::kPairIdMinBytes, 200000, 2},
                        {vantorel::kPairIdMinBytes - 1, k64K, 1}, {k64K, 100, 2}};
  uint32_t seed = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " and " + std::to_string(c.second));
    answers.clear();
    const auto a_bytes = random_bytes(c.first, ++seed), b_bytes = random_bytes(c.second, ++seed);
    auto a = chunk_of(a_bytes), b = chunk_of(b_bytes);
    auto a_alone = chunk_of(a_bytes), b_alone = chunk_of(b_bytes);
    a_alone->compute_id();
    b_alone->compute_id();
    put(a.get(), 1);
    put(b.get(), 2);
    cp->run_round();
    EXPECT_EQ(cp->group->inbox.count(), 2 - c.taken_in_one_round);
    pump();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(a->hex_id(), a_alone->hex_id());
    EXPECT_EQ(b->hex_id(), b_alone->hex_id());
    for (const Answer& answer : answers) {
      EXPECT_EQ(answer.result, 0);
      EXPECT_EQ(answer.changed, answer.chunk == a.get() ? c.first : c.second);
    }
    for (const Chunk* stored : {a.get(), b.get()}) {
      row_of(*stored);
      EXPECT_EQ(row_result, 0);
    }
  }
}

TEST_F(ChunkGroupTest, FivePoorChunksInARowStopCompressionForTheRestOfTheFile) {
  for (uint8_t method : {vantorel::kChunkCompressLz4, vantorel::kChunkCompressZlib}) {
    SCOPED_TRACE(static_cast<int>(method));
    vantorel::system_info.compress_method = method;
    testsupport::LogCapture log;
    FileNode poor("/data", "random.bin", "");
    FileNode reset("/data", "mixed.bin", "");
    poor.compute_hashes();
    reset.compute_hashes();
    std::vector<std::unique_ptr<Chunk>> chunks;
    auto store_one = [&](FileNode& file, const std::vector<uint8_t>& bytes) {
      chunks.push_back(chunk_of(bytes, &file));
      put(chunks.back().get());
      pump();
      return chunks.back().get();
    };
    const uint32_t seed = 100u * method;
    // Four poor chunks, then one that compresses: the count starts again.
    for (uint32_t i = 0; i < 4; ++i) store_one(reset, random_bytes(k64K, seed + i));
    EXPECT_EQ(reset.poor_compress_count.load(), 4);
    EXPECT_TRUE(store_one(reset, text_bytes(k64K, seed + 10))->flags & vantorel::kChunkFlagCompressed);
    EXPECT_EQ(reset.poor_compress_count.load(), 0);

    for (uint32_t i = 0; i < 5; ++i) {
      Chunk* c = store_one(poor, random_bytes(k64K, seed + 20 + i));
      EXPECT_FALSE(c->flags & vantorel::kChunkFlagCompressed);
      EXPECT_EQ(c->data_len, k64K + 16);  // kept plain, then enciphered
    }
    EXPECT_EQ(poor.poor_compress_count.load(), 5);
    // From now on the file's chunks are not even tried, however well they
    // would compress; another file's are.
    Chunk* skipped = store_one(poor, text_bytes(k64K, seed + 30));
    EXPECT_FALSE(skipped->flags & vantorel::kChunkFlagCompressed);
    EXPECT_EQ(skipped->data_len, k64K + 16);
    store_one(poor, random_bytes(k64K, seed + 31));
    EXPECT_TRUE(store_one(reset, text_bytes(k64K, seed + 32))->flags & vantorel::kChunkFlagCompressed);

    const std::string warn = "compress will be skipped on file[" + std::to_string(poor.filehash) + "]";
    const std::string text = log.text();
    EXPECT_NE(text.find(warn), std::string::npos);
    EXPECT_EQ(text.find(warn), text.rfind(warn));  // once
    EXPECT_EQ(text.find("compress will be skipped on file[" + std::to_string(reset.filehash) + "]"),
              std::string::npos);
    for (const Answer& a : answers) EXPECT_EQ(a.result, 0);
    answers.clear();
  }
}

// Which way a new chunk goes is decided by the settings alone.
TEST_F(ChunkGroupTest, TheRouteFollowsTheDriverTypeAndTheArchiveMode) {
  struct Case {
    uint8_t driver;
    bool archive;
    bool local;
  } cases[] = {{0, false, false}, {1, false, true}, {1, true, false}, {0, true, false}};
  uint32_t seed = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "driver " << int(c.driver) << " archive " << c.archive);
    vantorel::system_info.driver_type.store(c.driver);
    set_archive_mode(c.archive);
    answers.clear();
    const uint32_t puts_before = ntg->taken(MSG_TYPE_NTG_PUT_CHUNK);
    auto chunk = chunk_of(text_bytes(k64K, seed++));
    put(chunk.get());
    pump();
    ASSERT_EQ(only_answer().result, 0);
    EXPECT_EQ(only_answer().transferred, chunk->data_len);
    const BlockRecord row = row_of(*chunk);
    ASSERT_EQ(row_result, 0);
    EXPECT_EQ(static_cast<uint32_t>(row.flag), chunk->flags);
    EXPECT_EQ(static_cast<uint32_t>(row.blocksize), chunk->data_len);
    EXPECT_EQ(static_cast<uint32_t>(row.originbsize), static_cast<uint32_t>(k64K));
    uint8_t queued[vantorel::taskstore::kBlockHashLen * 4];
    int64_t rowids[4];
    int count = 4;
    store.get_swap_blocks(queued, rowids, &count, 0);
    if (c.local) {
      EXPECT_EQ(ntg->taken(MSG_TYPE_NTG_PUT_CHUNK), puts_before);
      EXPECT_EQ(chunk->flags & 0x0C, vantorel::kChunkFlagLocal);
      EXPECT_NE(chunk->storage_id, UINT64_MAX);
      EXPECT_EQ(static_cast<uint64_t>(row.storageid), chunk->storage_id);
      EXPECT_EQ(static_cast<uint64_t>(row.storageoffset), chunk->storage_offset);
      // Queued for the synchroniser's upload.
      ASSERT_EQ(count, 1);
      EXPECT_EQ(std::memcmp(queued, chunk->id, vantorel::kChunkIdSize), 0);
      store.del_swap_block(rowids[0]);
    } else {
      EXPECT_EQ(ntg->taken(MSG_TYPE_NTG_PUT_CHUNK), puts_before + 1);
      EXPECT_EQ(chunk->flags & 0x0C, vantorel::kChunkFlagCloud);
      EXPECT_EQ(row.storageid, -1);
      EXPECT_EQ(row.storageoffset, -1);
      std::vector<uint8_t> kept;
      ASSERT_TRUE(ntg->stored_chunk(chunk->hex_id(), &kept));
      EXPECT_EQ(kept, data_of(*chunk));
      EXPECT_EQ(count, 0);
    }
  }
}

TEST_F(ChunkGroupTest, AStorageErrorReachesEveryWaiterAndWritesNoRow) {
  for (uint8_t driver : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(driver));
    vantorel::system_info.driver_type.store(driver);
    answers.clear();
    // The local store refuses what no block holds; the fake data node is told to fail.
    const auto bytes = driver ? random_bytes(vantorel::kBlockMaxDataLen, 300) : text_bytes(k64K, 301);
    auto first = chunk_of(bytes);
    auto second = chunk_of(bytes);
    ntg->set_chunk_result(first->compute_id(), plat::err::kIoDevice);
    put(first.get());
    put(second.get());
    cp->run_round();
    cp->run_round();
    pump();
    ASSERT_EQ(answers.size(), 2u);
    for (const Answer& a : answers) EXPECT_EQ(a.result, driver ? plat::err::kCrtBadArgument : plat::err::kIoDevice);
    row_of(*first);
    EXPECT_EQ(row_result, plat::err::kFileNotFound);
  }
}

TEST_F(ChunkGroupTest, AChunkWithoutItsDataIsRefused) {
  Chunk empty;
  empty.data_len = 100;
  empty.origin_size = 100;
  put(&empty);
  pump();
  EXPECT_EQ(only_answer().result, plat::err::kCrtBadArgument);
  EXPECT_EQ(ntg->taken(MSG_TYPE_NTG_PUT_CHUNK), 0u);
}

// With striping the chunk goes through the put ring, a full ring spills into
// the thread's overflow queue, and the block row is the striping code's.
TEST_F(ChunkGroupTest, StripingSendsThroughTheRingAndLeavesTheRowToTheTransmitter) {
  vantorel::system_info.enable_cloud5 = 1;
  ntg->pause_taking(true);
  for (int i = 0; i < 15; ++i) {
    ThreadMsg filler;
    filler.type = 999;
    ASSERT_TRUE(ntg->put_ring.push(filler));
  }
  auto chunk = chunk_of(text_bytes(k64K, 400));
  put(chunk.get());
  cp->run_round();
  EXPECT_EQ(ntg->put_ring.count(), 15u);  // the request waits in the overflow
  ntg->pause_taking(false);
  pump();
  EXPECT_EQ(ntg->taken_from_rings(), 1u);
  EXPECT_EQ(ntg->taken(MSG_TYPE_NTG_PUT_CHUNK), 1u);
  ASSERT_EQ(only_answer().result, 0);
  row_of(*chunk);
  EXPECT_EQ(row_result, plat::err::kFileNotFound);
}

// A full striping ring holds new requests back in the group inbox: past the
// ring a thread keeps one request of its own, however many wait, so what a
// slow striped upload or download holds in memory does not grow with the tree.
TEST_F(ChunkGroupTest, AFullStripingRingHoldsBackNewRequests) {
  vantorel::system_info.enable_cloud5 = 1;
  constexpr uint32_t kRequests = 40;
  for (const bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "uploads" : "downloads");
    answers.clear();
    ntg->pause_taking(true);
    std::vector<std::unique_ptr<Chunk>> chunks;
    for (uint32_t i = 0; i < kRequests; ++i) {
      if (upload) {
        chunks.push_back(chunk_of(text_bytes(4096, 500 + i)));
        put(chunks.back().get());
      } else {
        chunks.push_back(std::make_unique<Chunk>());
        std::memcpy(chunks.back()->id, &i, sizeof i);
        chunks.back()->flags = vantorel::kChunkFlagCloud | vantorel::kChunkFlagStriped;
        chunks.back()->origin_size = 100;
        chunks.back()->data_len = 100;
        get(chunks.back().get());
      }
    }
    for (uint32_t round = 0; round < 4 * kRequests; ++round) cp->run_round();
    EXPECT_EQ((upload ? ntg->put_ring : ntg->get_ring).count(), 15u);
    EXPECT_EQ(frame.group(cp_group)->inbox.count(), kRequests - 15 - 1);
    ntg->pause_taking(false);
    pump();
    EXPECT_EQ(answers.size(), kRequests);
  }
}

class ConfirmedStoresTest : public ChunkGroupTest {
 protected:
  // Puts the chunks and leaves the answers of storage in the chunk
  // processor's inbox, all at once, before the chunk processor looks at them.
  void confirm_all(const std::vector<std::unique_ptr<Chunk>>& chunks, bool local) {
    if (!local) ntg->hold_answers();
    for (const auto& c : chunks) put(c.get());
    pump(false);
    if (local) {
      while (bsp->run_once() != 0) {
      }
    } else {
      ASSERT_EQ(ntg->held(), chunks.size());
      // On the node and without a row: no deletion may name them now.
      for (const auto& c : chunks) EXPECT_TRUE(vantorel::chunk_upload_in_flight(c->id));
      ntg->release_answers();
      ntg->pump();
    }
    ASSERT_EQ(cp->inbox.count(), chunks.size());
  }
};

// Stores confirmed together are answered only once their rows (and, stored
// locally, their upload-queue rows) are written: a file processor never hears
// of a stored chunk whose block the catalogue does not know yet.
TEST_F(ConfirmedStoresTest, StoresConfirmedTogetherAreAnsweredAfterTheirRows) {
  for (uint8_t driver : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(driver));
    vantorel::system_info.driver_type.store(driver);
    answers.clear();
    std::vector<std::unique_ptr<Chunk>> chunks;
    for (uint32_t i = 0; i < 4; ++i) chunks.push_back(chunk_of(text_bytes(k64K, 900 + 10 * driver + i)));
    confirm_all(chunks, driver == 1);
    for (int round = 0; round < 20 && answers.size() < chunks.size(); ++round) {
      cp->run_round();
      const size_t before = answers.size();
      collect();
      for (size_t i = before; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].result, 0);
        const BlockRecord row = row_of(*answers[i].chunk);
        ASSERT_EQ(row_result, 0) << "answered before its row";
        EXPECT_FALSE(vantorel::chunk_upload_in_flight(answers[i].chunk->id)) << "its row answers for it now";
        EXPECT_EQ(static_cast<uint32_t>(row.blocksize), answers[i].chunk->data_len);
        EXPECT_EQ(static_cast<uint64_t>(row.storageid), answers[i].chunk->storage_id);
        EXPECT_EQ(static_cast<uint64_t>(row.storageoffset), answers[i].chunk->storage_offset);
      }
    }
    ASSERT_EQ(answers.size(), chunks.size());
    std::vector<uint8_t> queued(8 * vantorel::kChunkIdSize);
    int64_t rowids[8];
    int n = 8;
    store.get_swap_blocks(queued.data(), rowids, &n, 0);
    EXPECT_EQ(n, driver == 1 ? 4 : 0);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(std::memcmp(queued.data() + i * vantorel::kChunkIdSize, chunks[static_cast<size_t>(i)]->id,
                            vantorel::kChunkIdSize),
                0);
      store.del_swap_block(rowids[i]);
    }
  }
}

// Lines of the log that begin with tag and hold needle.
size_t lines_with(const std::string& text, const std::string& tag, const std::string& needle) {
  size_t n = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.rfind(tag, 0) == 0 && line.find(needle) != std::string::npos) ++n;
    at = end + 1;
  }
  return n;
}

// Rows another request wrote while the node stored the blocks: each chunk
// takes the row that holds, and a run names only the first hundred of them
// at WARN (six lines each), the rest at DEBUG, however many there are.
TEST_F(ConfirmedStoresTest, BlocksStoredFirstByAnotherRequestAreNamedWithinTheRunsBound) {
  FileNode file("/data", "equal-blocks.bin", "");
  file.taskid = 41;
  file.backuptime = 1700000041;
  constexpr uint32_t kBatch = 8;
  constexpr uint32_t kChunks = 13 * kBatch;
  testsupport::LogCapture log;
  std::vector<std::unique_ptr<Chunk>> all;  // the answers point at them
  for (uint32_t first = 0; first < kChunks; first += kBatch) {
    std::vector<std::unique_ptr<Chunk>> chunks;
    for (uint32_t i = first; i < first + kBatch; ++i) chunks.push_back(chunk_of(text_bytes(4096, 1300 + i), &file));
    confirm_all(chunks, false);
    for (uint32_t i = 0; i < kBatch; ++i) {
      BlockRecord row;
      std::memcpy(row.blockhash, chunks[i]->id, vantorel::kChunkIdSize);
      row.blocksize = static_cast<int32_t>(chunks[i]->data_len);
      row.originbsize = 4096;
      row.flag = static_cast<int32_t>(vantorel::kChunkFlagLocal | vantorel::kChunkFlagCloud);
      row.storageid = 5;
      row.storageoffset = first + i;
      int one = 1;
      ASSERT_EQ(store.add_block(&row, &one), 0);
      // Written as another thread writes rows, so the chunk processors see it.
      ASSERT_EQ(vantorel::clear_cloud_copy_of_block(store, chunks[i]->id), 0);
    }
    pump();
    for (auto& c : chunks) all.push_back(std::move(c));
  }
  ASSERT_EQ(answers.size(), kChunks);
  for (const Answer& a : answers) {
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.chunk->storage_id, 5u);
    EXPECT_EQ(a.chunk->flags, vantorel::kChunkFlagLocal);
  }
  const std::string text = log.text();
  for (const char* line : {"saved before !", "] flag ", "] datasize ", "] originsize ", "] storageid 0x", "] storageoffset 0x"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(lines_with(text, "[WARN]", line), 100u);
    EXPECT_EQ(lines_with(text, "[DEBUG]", line), kChunks - 100);
  }
  EXPECT_EQ(lines_with(text, "[WARN]", "they are named at debug level only"), 1u);
}

// A row that cannot be written fails its own chunk only, though it was
// written together with the others.
TEST_F(ConfirmedStoresTest, ARowThatCannotBeWrittenFailsOnlyItsOwnChunk) {
  std::vector<std::unique_ptr<Chunk>> chunks;
  for (uint32_t i = 0; i < 3; ++i) chunks.push_back(chunk_of(text_bytes(k64K, 950 + i)));
  auto place = [](const Chunk& c) {
    const uint32_t h = vantorel::taskstore::block_hash32(c.id, vantorel::kChunkIdSize);
    return std::make_pair(vantorel::taskstore::block_file_of(h), vantorel::taskstore::block_table_of(h));
  };
  for (auto& c : chunks) c->compute_id();
  ASSERT_NE(place(*chunks[1]), place(*chunks[0]));
  ASSERT_NE(place(*chunks[1]), place(*chunks[2]));
  {
    testsupport::RawDb b(tmp.sub("data") + "/b" + std::to_string(place(*chunks[1]).first));
    ASSERT_EQ(b.exec("drop table t" + std::to_string(place(*chunks[1]).second)), 0);
  }
  confirm_all(chunks, false);
  pump();
  ASSERT_EQ(answers.size(), 3u);
  for (const Answer& a : answers) {
    const bool bad = a.chunk == chunks[1].get();
    EXPECT_EQ(a.result, bad ? SQLITE_ERROR : 0);
    row_of(*a.chunk);
    if (!bad) {
      EXPECT_EQ(row_result, 0);
    }
  }
}

// A cancel behind confirmed stores: their rows are written and they are
// answered before the cancel is, as when each was written on its own.
TEST_F(ConfirmedStoresTest, ACancelComesAfterTheConfirmedStoresRowsAndAnswers) {
  std::vector<std::unique_ptr<Chunk>> chunks;
  for (uint32_t i = 0; i < 2; ++i) chunks.push_back(chunk_of(text_bytes(k64K, 970 + i)));
  confirm_all(chunks, false);
  ASSERT_TRUE(frame.send_msg(MSG_TYPE_TS_CANCEL_TASK, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE, cp_group, cp->index,
                             requester, true, nullptr, 42));
  pump();
  ASSERT_EQ(answers.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(answers[i].type, MSG_TYPE_CPG_PUT_CHUNK_RESP);
    EXPECT_EQ(answers[i].result, 0);
    row_of(*answers[i].chunk);
    EXPECT_EQ(row_result, 0);
  }
  EXPECT_EQ(answers[2].type, MSG_TYPE_TS_CANCEL_TASK_COMPLETE);
  EXPECT_EQ(vantorel::chunk_uploads_in_flight(), 0u);
}

}  // namespace
}  // namespace cpgtest
