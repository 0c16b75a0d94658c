// The block-store thread at its real address: puts, gets and deletes answered
// to the requester, errors answered rather than dropped, the cancel that
// drains queued work before it confirms, and the flush.
#include "client/backup/blockstoreprocessorgroup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/backup/chunk.h"
#include "client/catalogue/localstore.h"
#include "client/core/msgtypes.h"
#include "client/core/threadaddresses.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/boundedwait.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"
#include "tests/support/threadkit.h"

namespace vantorel {
namespace {

using localstore::local_store;
using testsupport::FakeThread;

// The id comes from the seed alone, so two chunks made with the same seed are the same chunk to
// the store whatever their length; the delete tests use this to name a stored chunk with an empty
// one. The caller owns the result: it goes into a unique_ptr or is handed over with a delete
// message.
Chunk* make_chunk(uint32_t len, uint8_t seed) {
  Chunk* c = new Chunk();
  // malloc(0) may return null, so an empty chunk still gets a one-byte buffer.
  auto* buf = static_cast<uint8_t*>(std::malloc(len ? len : 1));
  for (uint32_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(seed * 13 + i);
  c->attach_data(buf, len);
  for (uint32_t i = 0; i < kChunkIdSize; ++i) c->id[i] = static_cast<uint8_t>(seed + i);
  c->origin_size = len;
  c->flags = kChunkFlagLocal;
  return c;
}

// Makes the release of a queued get visible: the message owns its context, and destroying the
// context through its virtual destructor adds one to the counter. The counter must outlive every
// message that carries such a context.
struct CountedGetCtx : BlockStoreProcessorGroupGetChunkCtx {
  explicit CountedGetCtx(int* n) : released(n) {}
  ~CountedGetCtx() override { ++*released; }
  int* released;
};

// Drives the block-store thread by hand from the test's own thread, so the order in which messages
// are queued and taken is fixed. Puts and gets come from cp, while deletes, cancels and flushes
// come from sched; the answers to each kind can thus be checked apart.
class BlockStoreThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_store.close();  // process-wide: each test starts from a closed one
    std::string dir = tmp.sub("blocks");
    // The callback reads data_path when it is called, not here where it is still empty. A test can
    // therefore clear the path after SetUp and before its first request.
    store = kit.install(blockstore_group_id, 0, new BlockStoreProcessorGroup([this] { return data_path; }));
    data_path = dir;
    cp = kit.fake(chunkprocessor_group_id, 0);
    sched = kit.fake(0, taskschedular_thread_id);
  }
  // Runs before the members are destroyed, so the database is closed before tmp goes.
  void TearDown() override { local_store.close(); }

  // Runs the block-store thread until it is idle, then lets the fakes take
  // what it sent.
  void drive() {
    while (store->run_once() != 0) {
    }
    kit.pump_all();
  }

  // The message borrows the chunk, so the test must keep it alive until the put has been answered
  // or dropped. kNoAddress as the thread sends it through the group inbox.
  void put(Chunk* chunk) { ASSERT_TRUE(kit.send(cp, blockstore_group_id, kNoAddress, MSG_TYPE_BSP_PUT_CHUNK, chunk)); }

  // The chunk tells the thread which id to expect in the slot and, by origin_size, how much room
  // to give the data. A context passed in belongs to the message from here on and must not be used
  // again by the caller.
  void get(Chunk* chunk, const BlockStoreProcessorGroupPutChunkRespCtx& where,
           BlockStoreProcessorGroupGetChunkCtx* ctx = nullptr) {
    if (ctx == nullptr) ctx = new BlockStoreProcessorGroupGetChunkCtx;
    ctx->chunk = chunk;
    ctx->cls = where.cls;
    ctx->fileno = where.fileno;
    ctx->blockindex = where.blockindex;
    // The upcast fixes the pointer type that is stored in the message; the receiver has to cast
    // back from that same base, as put_answers() does.
    ASSERT_TRUE(kit.send(cp, blockstore_group_id, kNoAddress, MSG_TYPE_BSP_GET_CHUNK,
                         static_cast<asyncpp::MsgContext*>(ctx), MSG_OWN_VIRTUAL));
  }

  // With reply false the thread consumes the chunk, so pass one that nobody else owns. With reply
  // true the chunk comes back as the context of the answer, and the test has to free it.
  void del(Chunk* chunk, const BlockStoreProcessorGroupPutChunkRespCtx& where, bool reply) {
    auto* ctx = new BlockStoreProcessorGroupDelChunkCtx;
    ctx->chunk = chunk;
    ctx->cls = where.cls;
    ctx->fileno = where.fileno;
    ctx->blockindex = where.blockindex;
    ctx->reply = reply ? 1 : 0;
    ASSERT_TRUE(kit.send(sched, blockstore_group_id, kNoAddress, MSG_TYPE_BSP_DEL_CHUNK,
                         static_cast<asyncpp::MsgContext*>(ctx), MSG_OWN_VIRTUAL));
  }

  // The put answers received so far, in order.
  std::vector<BlockStoreProcessorGroupPutChunkRespCtx*> put_answers() {
    // The pointers lead into contexts still held by the messages in cp->received. Tests copy the
    // context before they clear that list.
    std::vector<BlockStoreProcessorGroupPutChunkRespCtx*> out;
    for (ThreadMsg& m : cp->received) {
      if (m.type != MSG_TYPE_BSP_PUT_CHUNK_RESP) continue;
      EXPECT_EQ(m.ctx_kind, MSG_OWN_VIRTUAL);
      out.push_back(dynamic_cast<BlockStoreProcessorGroupPutChunkRespCtx*>(static_cast<asyncpp::MsgContext*>(m.ctx)));
    }
    return out;
  }

  // The block files in the store directory (the database aside).
  std::vector<std::string> block_files() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code overload a missing directory gives an empty list instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(data_path, ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind("bs", 0) == 0) out.push_back(name);
    }
    return out;
  }

  testsupport::TempDir tmp;
  testsupport::ThreadKit kit;
  std::string data_path;
  BlockStoreProcessorGroup* store = nullptr;
  FakeThread* cp = nullptr;
  FakeThread* sched = nullptr;
};

TEST_F(BlockStoreThreadTest, PutThenGetAnswersTheRequesterWithTheData) {
  std::unique_ptr<Chunk> chunk(make_chunk(5000, 3));
  put(chunk.get());
  drive();
  auto answers = put_answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]->result, 0);
  EXPECT_EQ(answers[0]->chunk, chunk.get());
  EXPECT_EQ(answers[0]->cls, 3);  // 5000 bytes: bs8k
  EXPECT_EQ(answers[0]->fileno, 0);
  EXPECT_EQ(answers[0]->blockindex, 0);
  const ThreadMsg& first = cp->received[0];
  EXPECT_EQ(first.from_group, blockstore_group_id);
  EXPECT_EQ(first.from_thread, 0u);
  EXPECT_EQ(first.to_thread, 0u);  // the requester's own inbox

  get(chunk.get(), *answers[0]);
  drive();
  ThreadMsg* got = cp->first(MSG_TYPE_BSP_GET_CHUNK_RESP);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->ctx, chunk.get());
  // The chunk in the answer is the requester's own and is only lent; the data is a separate buffer
  // that the message owns and releases with free.
  EXPECT_EQ(got->ctx_kind, MSG_OWN_NONE);
  ASSERT_EQ(got->data_kind, MSG_OWN_FREE);
  ASSERT_EQ(got->data_len, 5000);
  EXPECT_EQ(std::memcmp(got->data, chunk->data, 5000), 0);
}

TEST_F(BlockStoreThreadTest, QueuedGetsOfMixedSizesEachGetTheirOwnData) {
  std::vector<std::unique_ptr<Chunk>> chunks;
  // The sizes fall into two classes, 8k for the first two and 32k for the third, and the seeds 1,
  // 2 and 3 give each chunk its own id and bytes.
  for (uint32_t size : {5000u, 5000u, 20000u}) {
    chunks.emplace_back(make_chunk(size, static_cast<uint8_t>(chunks.size() + 1)));
    put(chunks.back().get());
  }
  drive();
  std::vector<BlockStoreProcessorGroupPutChunkRespCtx> where;
  for (auto* answer : put_answers()) where.push_back(*answer);
  ASSERT_EQ(where.size(), 3u);
  cp->received.clear();
  const size_t order[] = {0, 2, 1, 0, 2, 2, 1};  // answered in one pass, buffers reused across sizes
  for (size_t k : order) get(chunks[k].get(), where[k]);
  drive();
  ASSERT_EQ(cp->received.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    const ThreadMsg& got = cp->received[i];
    const Chunk& want = *chunks[order[i]];
    ASSERT_EQ(got.ctx, &want) << i;
    ASSERT_EQ(got.data_kind, MSG_OWN_FREE) << i;
    ASSERT_EQ(got.data_len, static_cast<int32_t>(want.data_len)) << i;
    EXPECT_EQ(std::memcmp(got.data, want.data, want.data_len), 0) << i;
    // Each answer owns its buffer, so even two gets of the same chunk, such as positions 0 and 3,
    // must not share one.
    for (size_t j = 0; j < i; ++j) EXPECT_NE(cp->received[j].data, got.data) << i << " " << j;
  }
}

TEST_F(BlockStoreThreadTest, RequestsThatCannotBeServedAreAnsweredWithAnError) {
  // Longer than the largest class: refused before anything is written.
  std::unique_ptr<Chunk> big(make_chunk(kBlockMaxDataLen + 1, 1));
  put(big.get());
  drive();
  ASSERT_EQ(put_answers().size(), 1u);
  EXPECT_EQ(put_answers()[0]->result, plat::err::kCrtBadArgument);
  EXPECT_TRUE(block_files().empty());

  std::unique_ptr<Chunk> stored(make_chunk(100, 2));
  put(stored.get());
  drive();
  // Index 1, because the answer to the refused put is still at 0. It is a copy, since the loop
  // below clears cp->received.
  BlockStoreProcessorGroupPutChunkRespCtx where = *put_answers()[1];
  ASSERT_EQ(where.result, 0);

  // The stored record has seed 2 and 100 bytes of data. Seed 9 gives an id that does not match the
  // slot. An origin size of 83 leaves room for 83 + 16 = 99 bytes, one too few. The last case has
  // the right id, so its size alone causes the refusal.
  struct Case {
    const char* what;
    uint8_t id_seed;
    uint32_t origin_size;
    int32_t result;
  } cases[] = {
      {"slot holds another chunk", 9, 100, plat::err::kFileNotFound},
      {"record longer than origin + 16", 2, 83, plat::err::kCrtOverflow},
      {"origin size over 4 MiB, nothing allocated", 2, kChunkMaxOriginSize + 1, plat::err::kCrtBadArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cp->received.clear();
    std::unique_ptr<Chunk> asked(make_chunk(0, c.id_seed));
    asked->origin_size = c.origin_size;
    get(asked.get(), where);
    drive();
    ThreadMsg* got = cp->first(MSG_TYPE_BSP_GET_CHUNK_RESP);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->ctx, asked.get());
    EXPECT_EQ(msg_result(*got), c.result);
    EXPECT_EQ(got->data_len, 0);
    EXPECT_EQ(got->data_kind, MSG_OWN_NONE);
  }
}

TEST_F(BlockStoreThreadTest, WithoutADataPathEveryRequestIsStillAnswered) {
  data_path.clear();
  testsupport::LogCapture log;
  std::unique_ptr<Chunk> chunk(make_chunk(10, 1));
  put(chunk.get());
  BlockStoreProcessorGroupPutChunkRespCtx where;
  get(chunk.get(), where);
  del(make_chunk(0, 4), where, false);  // consumed even so (leak check)
  std::unique_ptr<Chunk> back(make_chunk(0, 5));
  // Here the unique_ptr keeps the chunk, because a delete with a reply hands it back even when it
  // fails.
  del(back.get(), where, true);
  drive();
  ASSERT_EQ(put_answers().size(), 1u);
  EXPECT_EQ(put_answers()[0]->result, plat::err::kNotReady);
  ASSERT_NE(cp->first(MSG_TYPE_BSP_GET_CHUNK_RESP), nullptr);
  EXPECT_EQ(msg_result(*cp->first(MSG_TYPE_BSP_GET_CHUNK_RESP)), plat::err::kNotReady);
  ThreadMsg* del_answer = sched->first(MSG_TYPE_BSP_DEL_CHUNK_RESP);
  ASSERT_NE(del_answer, nullptr);
  EXPECT_EQ(del_answer->ctx, back.get());
  EXPECT_EQ(msg_result(*del_answer), plat::err::kNotReady);
  EXPECT_TRUE(log.contains("local block store not set, ignore!!!"));
  ASSERT_TRUE(kit.send(sched, blockstore_group_id, 0, MSG_TYPE_TS_CANCEL_TASK));
  drive();
  EXPECT_EQ(sched->count(MSG_TYPE_TS_CANCEL_TASK_COMPLETE), 1u);
  EXPECT_TRUE(tmp.names().empty());
}

TEST_F(BlockStoreThreadTest, CancelDropsQueuedPutsAndGetsBeforeItConfirms) {
  std::unique_ptr<Chunk> stored(make_chunk(100, 1));
  put(stored.get());
  drive();
  BlockStoreProcessorGroupPutChunkRespCtx where = *put_answers()[0];
  cp->received.clear();

  int released = 0;
  std::vector<std::unique_ptr<Chunk>> queued;
  // 3000 bytes belong to a class that has no file yet, so a single put slipping through would show
  // up as a loaded file below.
  for (uint8_t i = 0; i < 20; ++i) {
    queued.emplace_back(make_chunk(3000, static_cast<uint8_t>(10 + i)));
    put(queued.back().get());
    get(stored.get(), where, new CountedGetCtx(&released));
  }
  // Seed 1 gives the id of the stored chunk, which the slot must hold for the free to be accepted.
  del(make_chunk(0, 1), where, false);  // not the run's work: still served
  ASSERT_TRUE(kit.send(sched, blockstore_group_id, 0, MSG_TYPE_TS_CANCEL_TASK));
  store->run_once();  // the cancel, from the own inbox, comes first
  // Checked after one pass and before the fakes are pumped: the queued gets were released in the
  // same pass that took the cancel.
  EXPECT_EQ(released, 20);
  kit.pump_all();
  EXPECT_EQ(sched->count(MSG_TYPE_TS_CANCEL_TASK_COMPLETE), 1u);
  EXPECT_EQ(cp->received.size(), 0u);  // nothing answered, nothing written
  EXPECT_FALSE(store->store().is_loaded(block_class_for(3000), 0));
  EXPECT_EQ(store->store().free_slots(0), 1);  // the delete freed the slot
  // A further run shows that no dropped request was left in the queue.
  drive();
  EXPECT_EQ(cp->received.size(), 0u);
}

TEST_F(BlockStoreThreadTest, CancelTakenWithLaterRequestsDropsThemToo) {
  std::unique_ptr<Chunk> first(make_chunk(100, 1));
  std::unique_ptr<Chunk> later(make_chunk(3000, 2));
  int released = 0;
  put(first.get());
  // Through the group inbox, so one pass takes the cancel with what follows it.
  ASSERT_TRUE(kit.send(sched, blockstore_group_id, kNoAddress, MSG_TYPE_TS_CANCEL_TASK));
  put(later.get());
  // The location does not matter, as this get is dropped before it is served.
  BlockStoreProcessorGroupPutChunkRespCtx nowhere;
  get(first.get(), nowhere, new CountedGetCtx(&released));
  drive();
  ASSERT_EQ(put_answers().size(), 1u);  // the put queued before the cancel only
  EXPECT_EQ(put_answers()[0]->chunk, first.get());
  EXPECT_EQ(cp->received.size(), 1u);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(sched->count(MSG_TYPE_TS_CANCEL_TASK_COMPLETE), 1u);
  EXPECT_FALSE(store->store().is_loaded(block_class_for(3000), 0));
}

TEST_F(BlockStoreThreadTest, DeleteFreesTheSlotAndConsumesOrReturnsTheChunk) {
  std::unique_ptr<Chunk> first(make_chunk(100, 1));
  put(first.get());
  drive();
  BlockStoreProcessorGroupPutChunkRespCtx where = *put_answers()[0];
  del(make_chunk(0, 1), where, false);  // freed here: the leak check sees it
  drive();
  EXPECT_EQ(sched->received.size(), 0u);

  // 200 bytes fall into the same class as the first chunk's 100, so the freed slot fits. The seed
  // differs because a chunk does not go back into a slot that it freed itself.
  std::unique_ptr<Chunk> second(make_chunk(200, 2));
  put(second.get());
  drive();
  ASSERT_EQ(put_answers().size(), 2u);
  EXPECT_EQ(put_answers()[1]->blockindex, where.blockindex);  // the freed slot again

  // The 50 bytes differ from what is stored, yet the id matches and that is what counts. They are
  // there so that the null data pointer below proves the thread dropped them.
  Chunk* back = make_chunk(50, 2);
  del(back, *put_answers()[1], true);
  drive();
  ThreadMsg* answer = sched->first(MSG_TYPE_BSP_DEL_CHUNK_RESP);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->ctx, back);
  EXPECT_EQ(msg_result(*answer), 0);
  EXPECT_EQ(back->data, nullptr);  // a delete's chunk carries no data back
  back->free();
}

TEST_F(BlockStoreThreadTest, FlushAnswersWhenWrittenFilesAreOnDisk) {
  std::unique_ptr<Chunk> chunk(make_chunk(100, 1));
  put(chunk.get());
  drive();
  // Sent after the put was answered, so there is a written file to flush.
  ASSERT_TRUE(kit.send(sched, blockstore_group_id, kNoAddress, MSG_TYPE_BSP_FLUSH));
  drive();
  ThreadMsg* answer = sched->first(MSG_TYPE_BSP_FLUSH_RESP);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(msg_result(*answer), 0);
}

// On its own thread: an idle thread takes a request and answers it.
TEST_F(BlockStoreThreadTest, RunningThreadServesRequests) {
  // 70000 bytes exceed the 65536 + 16 that bs64k holds, so the chunk goes one class up.
  std::unique_ptr<Chunk> chunk(make_chunk(70000, 4));
  // From here until stop() the store runs on its own thread, so the test pumps cp itself and does
  // not call drive(), which would run the store from a second thread.
  kit.start(store);
  put(chunk.get());
  EXPECT_TRUE(testsupport::wait_until([&] {
    kit.pump(cp);
    return cp->count(MSG_TYPE_BSP_PUT_CHUNK_RESP) == 1;
  }));
  kit.stop();
  ASSERT_EQ(put_answers().size(), 1u);
  EXPECT_EQ(put_answers()[0]->result, 0);
  EXPECT_EQ(put_answers()[0]->cls, 7);  // bs128k
}

}  // namespace
}  // namespace vantorel
