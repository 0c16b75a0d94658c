// BlockStoreProcessorGroup: the one thread, in a group of its own, that
// serves the local block store of the running service. It owns the
// BlockStore2 over the configured local-storage directory, so the store and
// its files are only ever used here and need no lock.
//
// Requests, addressed to (blockstore_group_id, any thread); every answer goes
// back to the requesting thread's own inbox:
//
//   138 MSG_TYPE_TS_CANCEL_TASK   no context. Every put and get still queued
//       for this thread is dropped first (contexts released by their kinds,
//       no answer), then 139 MSG_TYPE_TS_CANCEL_TASK_COMPLETE is sent, so no
//       put queued before the cancel can write a chunk its requester has
//       freed. Queued deletes, flushes and cancels are not the run's reads
//       and writes: they are served as usual.
//   176 MSG_TYPE_BSP_PUT_CHUNK    ctx = the vantorel::Chunk (lent, ctx_kind 0).
//       Answer 177 with a new BlockStoreProcessorGroupPutChunkRespCtx
//       (ctx_kind 3): result 0 and the place written, or an error code.
//   178 MSG_TYPE_BSP_GET_CHUNK    ctx = BlockStoreProcessorGroupGetChunkCtx
//       (ctx_kind 3). Answer 179 with ctx = the chunk (ctx_kind 0): the
//       record's data as payload (data_kind 1, malloc'd), or length 0 and the
//       result code in data (kFileNotFound when the slot holds another chunk's id).
//   180 MSG_TYPE_BSP_DEL_CHUNK    ctx = BlockStoreProcessorGroupDelChunkCtx
//       (ctx_kind 3). The slot is freed for reuse. With the reply flag the
//       chunk comes back in 181 (result code in data); without it the chunk
//       is consumed here (Chunk::free).
//   210 MSG_TYPE_BSP_FLUSH        no context. Every block file written since
//       the last flush reaches the disk (fdatasync); answer 211 with the
//       result code in data.
//
// Without a local-storage directory every request but 138 is answered with
// plat::err::kNotReady (a put with its context, a get and a delete with the
// chunk), never dropped: a requester waits for its answer.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/backup/blockstore.h"
#include "lib/asyncpp/basethread.h"
#include "lib/asyncpp/msgcontext.h"

namespace vantorel {

class Chunk;

// Answer of a put (177).
class BlockStoreProcessorGroupPutChunkRespCtx : public asyncpp::MsgContext {
 public:
  int32_t result = 0;      // 0, or the error of the save (22 too long, a system code ...)
  Chunk* chunk = nullptr;  // the chunk of the request, still the requester's
  int32_t cls = 0;         // size class written (when result is 0)
  int32_t fileno = 0;      // file number written
  int32_t blockindex = 0;  // block index written
};

// A read request (178), built by the requester.
class BlockStoreProcessorGroupGetChunkCtx : public asyncpp::MsgContext {
 public:
  Chunk* chunk = nullptr;  // lent; its id and origin_size say what is expected
  int32_t cls = 0;
  int32_t fileno = 0;
  int32_t blockindex = 0;
};

// A delete request (180), built by the requester.
class BlockStoreProcessorGroupDelChunkCtx : public asyncpp::MsgContext {
 public:
  Chunk* chunk = nullptr;  // handed over; comes back only with reply set
  int32_t cls = 0;
  int32_t fileno = 0;
  int32_t blockindex = 0;
  uint8_t reply = 0;
};

class BlockStoreProcessorGroup : public asyncpp::BaseThread {
 public:
  // data_path gives the local-storage directory each time the store is not
  // ready yet (empty: none configured).
  explicit BlockStoreProcessorGroup(std::function<std::string()> data_path);
  // Closes the store's open block files.
  ~BlockStoreProcessorGroup() override;

  void run() override;
  void process_msg(ThreadMsg* msg) override;
  // One pass of the loop without its sleep: what is queued in the own inbox,
  // then in the group inbox (up to a batch of each, answered one by one in
  // order), the due timers and the idle files. Returns what it handled.
  // Tests drive the thread with it.
  uint32_t run_once();
  // The thread's timers and the store's idle checks.
  uint64_t next_due_us() const override;

  BlockStore2& store() { return m_store; }

 private:
  void process_MSG_TYPE_TS_CANCEL_TASK(ThreadMsg* msg);
  void process_MSG_TYPE_BSP_PUT_CHUNK(ThreadMsg* msg);
  void process_MSG_TYPE_BSP_GET_CHUNK(ThreadMsg* msg);
  void process_MSG_TYPE_BSP_DEL_CHUNK(ThreadMsg* msg);
  void process_MSG_TYPE_BSP_FLUSH(ThreadMsg* msg);
  // The answer to a request that cannot be served (no store, a context of
  // the wrong kind): the request's chunk back with the code.
  void refuse(ThreadMsg* msg, int32_t code);
  // Takes every message still queued for this thread: puts and gets are
  // released (returns how many), the others go to kept in queue order.
  uint32_t drain_requests(std::vector<ThreadMsg>* kept);
  // Addresses answer to the sender of request, with its run generation, and
  // sends it.
  void answer_requester(ThreadMsg& answer, const ThreadMsg& request);
  // Sends until the requester's inbox takes the answer, pausing between tries.
  void send_answer(ThreadMsg& answer, uint32_t pause_ms);
  bool ensure_ready();
  uint32_t take_batch(bool group_inbox);
  // A get's answer buffer of length bytes (malloc'd; the requester frees it).
  uint8_t* answer_buffer(size_t length);
  // Keeps a buffer of length bytes for the next get. Called after a read and
  // before its answer goes out: the requester frees the buffers of earlier
  // answers right after it takes one, and a malloc then would meet that free
  // on this thread's arena lock (a futex sleep and wake for both sides).
  void keep_spare(size_t length);
  void before_idle_sleep() override;

  std::function<std::string()> m_data_path;
  BlockStore2 m_store;
  uint8_t* m_spare = nullptr;
  size_t m_spare_size = 0;
  // The batch being answered: batch[m_batch_next .. m_batch_end) are still
  // queued work, which a cancel drops like what is left in the inboxes.
  uint32_t m_batch_next = 0;
  uint32_t m_batch_end = 0;
};

}  // namespace vantorel
