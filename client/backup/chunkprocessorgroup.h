// ChunkProcessorGroup: the workers that do the work on single chunks. Start-up
// creates chunk_thread_num of them in one group (chunkprocessor_group_id);
// the file processors send their requests to the group's shared inbox, so any
// thread of the group may take any chunk.
//
// Store (172 -> 173): give the chunk its id, skip it when the catalogue holds
// the block already, join a store of the same id this thread has in flight,
// else compress (unless the file compresses poorly), encipher and send it to
// the local block store (176/177), a data node (182/184) or the striping
// ring; when the store is confirmed, write the block row (and, for the local
// store, queue the block for upload) and answer every waiting request. The
// rows of stores confirmed one after the other are written together, in one
// catalogue call, once the thread has nothing else waiting (or after
// kConfirmedBatchLimit of them, or before a message of another kind): their
// requests are answered after that call has returned.
// Fetch (174 -> 175): read the chunk from the local block store when it lies
// there (falling back to a data node when that fails), else from a data node
// or the striping ring; decipher, decompress, verify against the id and
// answer every waiting request with the data.
//
// Requests and answers carry a generation in ctx_extra: this thread's
// requests to storage carry its own (bumped by every cancel), and an answer of
// an older generation is dropped before its chunk is looked at, because that
// chunk may be gone with the cancelled run. Answers 173 and 175 echo the
// ctx_extra of the request they answer.
//
// Chunks are lent by the file processor, which leaves them alone until their
// answer; each thread keeps its own in-flight table and queues and nothing
// here is shared between threads except the catalogue and the rings.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/backup/chunkkeys.h"
#include "lib/asyncpp/basethread.h"
#include "lib/asyncpp/msgcontext.h"
#include "lib/asyncpp/threadmsgring.h"
#include "lib/asyncpp/wakesignal.h"

namespace vantorel {

class Chunk;

namespace taskstore {
struct BlockRecord;
class TaskStore;
}

// The first transmitter group's request rings for striped uploads and
// downloads (15 usable slots each).
using ChunkRequestRing = ThreadMsgRing<16>;
struct ChunkRequestRings {
  ChunkRequestRing* put = nullptr;  // 182 while striping is on
  ChunkRequestRing* get = nullptr;  // 191 for chunks kept by striping
};

// Back-pressure: requests go out only while the receiving group's inbox holds
// at most this many messages.
constexpr uint32_t kNtgPutInboxLimit = 8;
constexpr uint32_t kNtgGetInboxLimit = 4;
constexpr uint32_t kBspInboxLimit = 4;

// Compression is given up for the rest of a file after this many chunks in a
// row that shrank to more than kPoorCompressRatio percent.
constexpr int32_t kPoorCompressLimit = 5;
constexpr uint8_t kPoorCompressRatio = 90;

// Stores confirmed by storage whose rows wait for one catalogue call.
constexpr size_t kConfirmedBatchLimit = 32;

// A store request of at least this many bytes takes a second one of its size
// from the group inbox, if one waits there, and the two ids are computed
// together. Smaller chunks are taken one at a time, so that the group's other
// threads get them.
constexpr uint32_t kPairIdMinBytes = 16384;

// A fetched chunk whose decoded bytes do not match its id or size fails
// with kCrc.

// One request waiting for a chunk in flight. The first waiter of an entry is
// the chunk that was actually sent.
struct ChunkWaiter {
  Chunk* chunk = nullptr;  // not owned
  uint16_t group = 0;      // the requester's address
  uint16_t thread = 0;
  int32_t extra = 0;       // the request's ctx_extra, echoed in the answer
};

// Contexts of the answers 173 and 175 (ctx_kind 3; the receiver deletes them).
class ChunkProcessorGroupPutChunkRespCtx : public asyncpp::MsgContext {
 public:
  ChunkProcessorGroupPutChunkRespCtx(Chunk* c, uint32_t changed, uint32_t transferred)
      : chunk(c), changed_bytes(changed), transferred_bytes(transferred) {}
  Chunk* chunk;
  uint32_t changed_bytes;
  uint32_t transferred_bytes;
};

class ChunkProcessorGroupGetChunkRespCtx : public asyncpp::MsgContext {
 public:
  ChunkProcessorGroupGetChunkRespCtx(Chunk* c, uint32_t changed, uint32_t transferred)
      : chunk(c), changed_bytes(changed), transferred_bytes(transferred) {}
  Chunk* chunk;
  uint32_t changed_bytes;
  uint32_t transferred_bytes;
};

class ChunkProcessorGroup : public asyncpp::BaseThread {
 public:
  // rings: where striped requests go (none: striping is unavailable and such
  // requests are answered with an error). keys: the cipher keys of the
  // chunks; they must outlive the thread.
  explicit ChunkProcessorGroup(ChunkRequestRings rings = ChunkRequestRings(),
                               const ChunkKeys& keys = service_chunk_keys());
  ~ChunkProcessorGroup() override;

  void run() override;
  void process_msg(ThreadMsg* msg) override;
  void wake() override;
  // A chunk in the group inbox needs one thread: an idle one takes it when it
  // wakes, and a thread whose output is backed up would not take it.
  bool wake_for_group_msg() override { return wake_idle_sleeper(); }
  // One round of the run loop without its sleep; returns what it handled,
  // sent or moved. Tests may drive an unstarted thread with it.
  uint32_t run_round();

  // Each sends or queues one request to storage; true whether it was sent or
  // queued.
  bool send_ntg_put_chunk(Chunk* chunk);
  bool send_ntg_get_chunk(Chunk* chunk);
  bool send_bsp_put_chunk(Chunk* chunk);
  bool send_bsp_get_chunk(Chunk* chunk, int32_t cls, int32_t fileno, int32_t blockindex);

  uint32_t generation() const { return generation_; }

 private:
  using Waiters = std::deque<ChunkWaiter>;

  void process_MSG_TYPE_TS_CANCEL_TASK(ThreadMsg* msg);
  void process_MSG_TYPE_CPG_PUT_CHUNK(ThreadMsg* msg) { put_chunk(msg, false); }
  // id_known: the chunk's id was computed already (see take_new_chunks).
  void put_chunk(ThreadMsg* msg, bool id_known);
  void process_MSG_TYPE_CPG_GET_CHUNK(ThreadMsg* msg);
  void process_MSG_TYPE_BSP_PUT_CHUNK_RESP(ThreadMsg* msg);
  void process_MSG_TYPE_BSP_GET_CHUNK_RESP(ThreadMsg* msg);
  void process_MSG_TYPE_NTG_PUT_CHUNK_RESP(ThreadMsg* msg);
  void process_MSG_TYPE_NTG_GET_CHUNK_RESP(ThreadMsg* msg);

  // Store path (chunkprocessorgroup_store.cpp).
  // *absent: the lookup found no row; *stamp: the row count of the id's
  // slice taken before it.
  bool check_if_chunk_need_save(Chunk* chunk, taskstore::BlockRecord* row, bool* absent, uint64_t* stamp);
  void compress_chunk(Chunk* chunk);
  // A store answered by storage, waiting for its row and its answers.
  struct ConfirmedStore {
    Chunk* chunk = nullptr;  // the chunk that was sent
    std::string id_text;
    int32_t result = 0;      // storage's answer, then the row's
    bool row = false;        // a block row is written for it
    bool local = false;      // in the local block store: queued for upload
    int32_t cls = -1;
    int32_t fileno = -1;
    int32_t blockindex = -1;
  };
  void confirm(ConfirmedStore&& done);
  bool is_confirmed(const Chunk* sent) const;
  // Writes the rows of every confirmed store (each block row, or the row
  // another request wrote first adopted) and answers their waiters in the
  // order storage confirmed them. Returns how many stores it answered.
  uint32_t save_confirmed();
  // Looks up the rows the batch must not write twice; the caller holds the
  // row locks. Returns the block rows to write in *adds, with the index of
  // their store in *owners.
  void prepare_rows(taskstore::TaskStore* store, std::vector<taskstore::BlockRecord>* adds,
                    std::vector<size_t>* owners);
  void queue_uploads();
  // Answers 173 to every waiter of T and forgets T.
  void answer_stored(const std::string& id_text, Waiters& waiters, int32_t result);

  // Fetch path (chunkprocessorgroup_fetch.cpp).
  // Takes the stored bytes of an answer 179 or 192 and answers every waiter.
  void fetched(ThreadMsg* msg, const std::string& id_text, Waiters& waiters);
  int32_t decode_fetched(Chunk* chunk, ThreadMsg* msg);
  void answer_fetched(const std::string& id_text, Waiters& waiters, int32_t result);

  // Messaging (chunkprocessorgroup.cpp).
  ThreadMsg request_to(uint32_t type, uint16_t group, void* ctx, uint8_t ctx_kind) const;
  // Sends msg to its group when the group inbox holds at most limit messages
  // and nothing is queued before it; otherwise (or when refused) queues it.
  void send_or_queue(ThreadMsg& msg, uint32_t limit, std::deque<ThreadMsg>& queue);
  bool post_to_ring(ChunkRequestRing* ring, uint32_t type, Chunk* chunk, std::deque<ThreadMsg>& overflow);
  void answer(const ChunkWaiter& waiter, uint32_t type, int32_t result, asyncpp::MsgContext* ctx);
  // An answer from storage of this thread's current run, or a stale one
  // (logged and left for the caller to drop).
  bool current(const ThreadMsg* msg) const;
  Waiters* find_inflight(const std::string& id_text);
  // The waiters of the chunk an answer (its context) is about, with the chunk
  // and its id; null for a stale answer, one without a chunk, or a chunk no
  // one waits for (logged).
  Waiters* waiters_of_answer(ThreadMsg* msg, Chunk** chunk, std::string* id_text);
  uint32_t group_inbox_count(uint16_t group) const;
  uint32_t move_overflow(ChunkRequestRing* ring, std::deque<ThreadMsg>& overflow);
  uint32_t flush_queue(std::deque<ThreadMsg>& queue, uint16_t group, uint32_t limit);
  uint32_t flush_resp_queue();
  bool receiver_full(const ThreadMsg& msg) const;
  bool addressable(const ThreadMsg& msg) const;
  bool output_queued() const { return !ntg_queue_.empty() || !resp_queue_.empty() || !bsp_queue_.empty(); }
  uint32_t drain_inboxes();
  // Every upload this thread has in flight leaves the process's record of
  // uploads (a cancel, the end of the thread).
  void settle_uploads();
  // Nothing holds the thread back from taking a new request of its group.
  bool takes_new_chunks() const;
  // Takes and handles one request of the group inbox, or two large store
  // requests whose ids are computed together; returns how many it handled.
  uint32_t take_new_chunks();

  ChunkRequestRings rings_;
  const ChunkKeys& keys_;
  std::map<std::string, Waiters> inflight_;
  // The chunks sent to storage whose lookup found no row: the row count of
  // their slice of ids at that lookup (see save_chunk_info_to_db).
  std::unordered_map<const Chunk*, uint64_t> row_absent_since_;
  std::vector<ConfirmedStore> confirmed_;
  std::deque<ThreadMsg> put_ring_overflow_;
  std::deque<ThreadMsg> get_ring_overflow_;
  std::deque<ThreadMsg> ntg_queue_;
  std::deque<ThreadMsg> bsp_queue_;
  std::deque<ThreadMsg> resp_queue_;
  uint32_t generation_ = 1;
  asyncpp::WakeSignal output_wake_;  // wakes a thread whose output is queued
};

}  // namespace vantorel
