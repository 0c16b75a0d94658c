// The chunk processor tests' world: one frame that never runs, with a chunk
// processor, the real block-store thread over a temporary directory, a fake
// transmitter group at the transmitters' address and a requester standing
// for the file processor, plus a real catalogue. Every thread is driven by
// hand on the test's thread (pump), so the order of events is the test's.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/backup/blockstoreprocessorgroup.h"
#include "client/backup/chunk.h"
#include "client/backup/chunkprocessorgroup.h"
#include "client/backup/filenode.h"
#include "client/catalogue/localstore.h"
#include "client/catalogue/taskstore.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "lib/asyncpp/asyncframe.h"
#include "tests/support/faketransmitter.h"
#include "tests/support/tempdir.h"

namespace cpgtest {

using vantorel::Chunk;

// What one answer 173, 175 or 139 told the requester.
struct Answer {
  // Carries the message type; for types other than the put and get responses, collect leaves the
  // chunk null and both byte counts at zero.
  uint32_t type = 0;
  int32_t result = 0;
  int32_t extra = 0;
  Chunk* chunk = nullptr;
  uint32_t changed = 0;
  uint32_t transferred = 0;
};

// The same seed gives the same bytes, so a test can build two equal chunks or, by moving the seed
// on, data that hardly compresses and is new to the store.
inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// Words that compress well, different for every seed.
inline std::vector<uint8_t> text_bytes(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"backup ", "chunk ", "store ", "restore ", "file ", "block ", "catalogue "};
  std::mt19937 gen(seed);
  // The seed leads the text so that equal lengths still differ between seeds. A very small n cuts
  // this away: with n = 4 each seed yields just "seed".
  std::string text = "seed " + std::to_string(seed) + ": ";
  while (text.size() < n) text += kWords[gen() % 7];
  return std::vector<uint8_t>(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

inline std::unique_ptr<Chunk> chunk_of(const std::vector<uint8_t>& bytes, vantorel::FSEntry* owner = nullptr) {
  auto c = std::make_unique<Chunk>();
  // An empty input still gets one byte, because malloc(0) may return null and a chunk with a null
  // data pointer would look like one without data.
  auto* buf = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
  c->attach_data(buf, static_cast<uint32_t>(bytes.size()));
  c->origin_size = static_cast<uint32_t>(bytes.size());
  c->owner = owner;
  return c;
}

// A restore's chunk as the file processor makes it from a block row.
inline std::unique_ptr<Chunk> chunk_from_row(const vantorel::taskstore::BlockRecord& row) {
  // No buffer is attached: data_len tells the stored size while data has yet to be fetched. A
  // storageid of -1 in the row becomes UINT64_MAX here.
  auto c = std::make_unique<Chunk>();
  std::memcpy(c->id, row.blockhash, vantorel::kChunkIdSize);
  c->data_len = static_cast<uint32_t>(row.blocksize);
  c->origin_size = static_cast<uint32_t>(row.originbsize);
  c->flags = static_cast<uint32_t>(row.flag);
  c->storage_id = static_cast<uint64_t>(row.storageid);
  c->storage_offset = static_cast<uint64_t>(row.storageoffset);
  return c;
}

// Returns a copy, empty both for a null data pointer and for a length of zero, so it cannot tell
// these two apart.
inline std::vector<uint8_t> data_of(const Chunk& c) {
  return c.data ? std::vector<uint8_t>(c.data, c.data + c.data_len) : std::vector<uint8_t>();
}

class ChunkGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These settings are global to the process. They are saved before anything that can fail,
    // since googletest runs TearDown even after a fatal failure in SetUp, and it would otherwise
    // write back defaults.
    saved_ntg_ = vantorel::nettransmitter_group_id;
    saved_bsp_ = vantorel::blockstore_group_id;
    saved_store_ = vantorel::taskstore::current_task_store.load();
    saved_compress_ = vantorel::system_info.compress_method;
    saved_cloud5_ = vantorel::system_info.enable_cloud5;
    saved_driver_ = vantorel::system_info.driver_type.load();
    saved_key_flags_ = vantorel::system_info.key_flags.load();
    saved_run_ = vantorel::system_info.get_current_run();
    vantorel::system_info.get_data_key(saved_key_);

    const uint8_t key[16] = {'c', 'h', 'u', 'n', 'k', 'k', 'e', 'y', 1, 2, 3, 4, 5, 6, 7, 8};
    vantorel::system_info.set_data_key(key);
    vantorel::system_info.compress_method = vantorel::kChunkCompressLz4;
    vantorel::system_info.enable_cloud5 = 0;
    vantorel::system_info.driver_type.store(0);
    vantorel::system_info.key_flags.store(0);
    set_archive_mode(false);

    vantorel::localstore::local_store.close();
    store.set_dir(tmp.sub("data"));
    // On failure SetUp returns here with the thread pointers still null; googletest then skips the
    // test body.
    ASSERT_EQ(store.open(), 0);
    vantorel::taskstore::current_task_store.store(&store);

    // Must exist before the chunk processor below, which is given pointers to its two rings.
    ntg = std::make_unique<testsupport::FakeTransmitterGroup>(frame);
    vantorel::nettransmitter_group_id = ntg->group_id();
    const std::string blocks = tmp.sub("blocks");
    // The lambda holds its own copy of the path, because the local string is gone once SetUp
    // returns and the thread may ask for the directory later.
    bsp = new vantorel::BlockStoreProcessorGroup([blocks] { return blocks; });
    vantorel::blockstore_group_id = frame.add_group();
    frame.group(vantorel::blockstore_group_id)->add_thread(bsp);
    // A plain thread that pump never runs: its inbox just gathers answers until collect empties
    // it.
    requester = new asyncpp::BaseThread;
    frame.group(frame.add_group())->add_thread(requester);
    cp_group = frame.add_group();
    cp = new vantorel::ChunkProcessorGroup({&ntg->put_ring, &ntg->get_ring});
    frame.group(cp_group)->add_thread(cp);
  }

  void TearDown() override {
    // The global pointer is moved off this store before the store closes, so it does not point at
    // a closed catalogue.
    vantorel::taskstore::current_task_store.store(saved_store_);
    store.close();
    vantorel::localstore::local_store.close();
    vantorel::nettransmitter_group_id = saved_ntg_;
    vantorel::blockstore_group_id = saved_bsp_;
    vantorel::system_info.compress_method = saved_compress_;
    vantorel::system_info.enable_cloud5 = saved_cloud5_;
    vantorel::system_info.driver_type.store(saved_driver_);
    vantorel::system_info.key_flags.store(saved_key_flags_);
    vantorel::system_info.set_task_status_snapshot(saved_run_);
    vantorel::system_info.set_data_key(saved_key_);
  }

  void set_archive_mode(bool on) {
    // Replaces the whole run snapshot, not one bit of it: the other fields go back to their
    // defaults. TearDown restores the saved run.
    vantorel::taskstore::TaskLegacyRecord run;
    run.flag = on ? 0x08 : 0;
    vantorel::system_info.set_task_status_snapshot(run);
  }

  // A request from the requester to the chunk processor group's inbox.
  void send(uint32_t type, Chunk* chunk, int32_t extra = 7) {
    // The chunk travels as a bare pointer, so the caller keeps it alive until its answer has been
    // collected. A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_TRUE(frame.send_msg(type, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE, cp_group, kNoAddress, requester, false,
                               chunk, extra));
  }
  void put(Chunk* chunk, int32_t extra = 7) { send(MSG_TYPE_CPG_PUT_CHUNK, chunk, extra); }
  void get(Chunk* chunk, int32_t extra = 7) { send(MSG_TYPE_CPG_GET_CHUNK, chunk, extra); }

  // Takes what reached the requester's inbox.
  uint32_t collect() {
    uint32_t n = 0;
    ThreadMsg msg;
    while (requester->inbox.pop(&msg, 1) == 1) {
      Answer a;
      a.type = msg.type;
      a.result = msg_result(msg);
      a.extra = msg.ctx_extra;
      if (msg.type == MSG_TYPE_CPG_PUT_CHUNK_RESP) {
        // The cast goes through the base type first, so that the compiler can apply any offset
        // between base and derived context.
        auto* ctx = static_cast<vantorel::ChunkProcessorGroupPutChunkRespCtx*>(
            static_cast<asyncpp::MsgContext*>(msg.ctx));
        a.chunk = ctx->chunk, a.changed = ctx->changed_bytes, a.transferred = ctx->transferred_bytes;
      } else if (msg.type == MSG_TYPE_CPG_GET_CHUNK_RESP) {
        auto* ctx = static_cast<vantorel::ChunkProcessorGroupGetChunkRespCtx*>(
            static_cast<asyncpp::MsgContext*>(msg.ctx));
        a.chunk = ctx->chunk, a.changed = ctx->changed_bytes, a.transferred = ctx->transferred_bytes;
      }
      answers.push_back(a);
      // Released only after the fields were copied into the answer, as the context is not to be
      // read afterwards.
      msg.release();
      ++n;
    }
    return n;
  }

  // Runs every thread, round by round, until a whole round does nothing.
  void pump(bool with_blockstore = true) {
    // The bound turns threads that keep each other busy for ever into a test failure instead of a
    // hang.
    for (int round = 0; round < 10000; ++round) {
      // The counts are added, not joined with a short-circuiting "or", so each of them gets its
      // turn in every round. Work done late in a round makes the sum non-zero and so earns another
      // round, in which the others can react to it.
      uint32_t done = cp->run_round() + ntg->pump() + collect();
      // Without this step local store requests stay waiting in the block-store thread, and a test
      // can run that thread by itself to let several confirmations pile up.
      if (with_blockstore) done += bsp->run_once();
      if (done == 0) return;
    }
    ADD_FAILURE() << "the threads never came to rest";
  }

  // The only answer, or a failure when there is not exactly one.
  Answer only_answer() {
    // Not fatal: with two answers the test is marked failed but still gets the last one, and with
    // none it gets a default Answer whose result is 0.
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? Answer() : answers.back();
  }

  vantorel::taskstore::BlockRecord row_of(const Chunk& c) {
    vantorel::taskstore::BlockRecord row;
    std::memcpy(row.blockhash, c.id, vantorel::kChunkIdSize);
    // The outcome goes into row_result, not the return value. Check it before relying on the row:
    // when the lookup fails, the row need not describe a stored block.
    row_result = store.get_block(row);
    return row;
  }

  // Members are destroyed in reverse order, so the directory outlasts the store whose files lie in
  // it, and the frame outlasts the transmitter group built on it.
  testsupport::TempDir tmp;
  vantorel::taskstore::TaskStore store;
  asyncpp::AsyncFrame frame;
  std::unique_ptr<testsupport::FakeTransmitterGroup> ntg;
  // This and the next two pointers are handed to their groups by add_thread; the fixture keeps
  // them only to drive the threads and never deletes them.
  vantorel::BlockStoreProcessorGroup* bsp = nullptr;
  asyncpp::BaseThread* requester = nullptr;
  vantorel::ChunkProcessorGroup* cp = nullptr;
  uint16_t cp_group = 0;
  std::vector<Answer> answers;
  int row_result = -1;

 private:
  uint16_t saved_ntg_ = 0;
  uint16_t saved_bsp_ = 0;
  vantorel::taskstore::TaskStore* saved_store_ = nullptr;
  int32_t saved_compress_ = 0;
  uint8_t saved_cloud5_ = 0;
  uint8_t saved_driver_ = 0;
  uint32_t saved_key_flags_ = 0;
  vantorel::taskstore::TaskLegacyRecord saved_run_;
  uint8_t saved_key_[16] = {};
};

}  // namespace cpgtest
