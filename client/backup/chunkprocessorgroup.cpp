// The chunk processor's loop, its message dispatch, its senders and queues,
// and the cancel. The store and fetch paths are in
// chunkprocessorgroup_store.cpp and chunkprocessorgroup_fetch.cpp.
#include "client/backup/chunkprocessorgroup.h"

#include "client/backup/blockstoreprocessorgroup.h"
#include "client/backup/chunk.h"
#include "client/core/chunksinflight.h"
#include "client/core/msgtypes.h"
#include "client/core/ntgrings.h"
#include "client/core/threadaddresses.h"
#include "lib/asyncpp/asyncframe.h"
#include "lib/asyncpp/threadgroup.h"
#include "lib/common/logger.h"
#include "lib/common/strconv.h"
#include "lib/platform/plat_time.h"

namespace vantorel {

namespace {

constexpr uint64_t kOutputRetryUs = 1000;

void trace_msg(const ThreadMsg& msg) {
  LOG_TRACE("msg_type:%d, from %hu:%hu, to %hu:%hu", static_cast<int>(msg.type), msg.from_group, msg.from_thread,
            msg.to_group, msg.to_thread);
}

bool large_put(const ThreadMsg& msg) {
  const auto* chunk = static_cast<const Chunk*>(msg.ctx);
  return msg.type == MSG_TYPE_CPG_PUT_CHUNK && chunk != nullptr && chunk->data != nullptr &&
         chunk->data_len >= kPairIdMinBytes;
}

}  // namespace

ChunkProcessorGroup::ChunkProcessorGroup(ChunkRequestRings rings, const ChunkKeys& keys)
    : rings_(rings), keys_(keys) {}

void ChunkProcessorGroup::wake() {
  BaseThread::wake();
  output_wake_.notify();
}

// The queued messages release what they own; the chunks are the file
// processors' and are not touched.
ChunkProcessorGroup::~ChunkProcessorGroup() { settle_uploads(); }

void ChunkProcessorGroup::settle_uploads() {
  for (const auto& kv : inflight_) {
    uint8_t id[kChunkIdSize];
    if (hex_to_bin(kv.first.data(), kv.first.size(), id) == kChunkIdSize) chunk_upload_settled(id);
  }
}

void ChunkProcessorGroup::run() {
  bool worked = false;
  while (!stopping()) {
    if (run_round() != 0) {
      worked = true;
      continue;
    }
    // Queued output waits for other threads' inboxes to drain, which wakes
    // nobody here; new chunks in the group inbox must wait too. So sleep
    // until an answer arrives in the own inbox, and look again after 1 ms.
    // Otherwise sleep until any message comes.
    if (output_queued() || !put_ring_overflow_.empty() || !get_ring_overflow_.empty())
      output_wake_.wait(kOutputRetryUs, [this] { return inbox.count() != 0 || stopping(); });
    else
      idle_wait(worked);
    worked = false;
  }
  // Stores that storage confirmed keep their rows.
  save_confirmed();
}

uint32_t ChunkProcessorGroup::run_round() {
  uint32_t done = 0;
  {
    ThreadMsg msg;
    if (inbox.pop(&msg, 1) == 1) {
      trace_msg(msg);
      process_msg(&msg);
      ++done;
    }
  }
  done += move_overflow(rings_.put, put_ring_overflow_);
  done += move_overflow(rings_.get, get_ring_overflow_);
  done += flush_queue(ntg_queue_, nettransmitter_group_id, kNtgPutInboxLimit);
  done += flush_resp_queue();
  done += flush_queue(bsp_queue_, blockstore_group_id, kBspInboxLimit);
  // A thread whose output is backed up takes no new chunks. That holds for
  // the ring overflows too: the rings are the striping transmitters' only
  // back-pressure, and chunks taken past a full ring would pile up here
  // with their data, as many as the file processors can read.
  if (takes_new_chunks()) done += take_new_chunks();
  // The batch grows while the thread has other work waiting (more answers,
  // or chunks it may take); with nothing else to do its rows are written and
  // its requests answered, so the thread never sleeps on a batch.
  if (!confirmed_.empty() &&
      (confirmed_.size() >= kConfirmedBatchLimit ||
       (inbox.count() == 0 && (!takes_new_chunks() || group->inbox.count() == 0))))
    done += save_confirmed();
  done += run_due_timers();
  return done;
}

bool ChunkProcessorGroup::takes_new_chunks() const {
  return !output_queued() && put_ring_overflow_.empty() && get_ring_overflow_.empty() && group != nullptr &&
         group->id != 0;
}

uint32_t ChunkProcessorGroup::take_new_chunks() {
  ThreadMsg msgs[2];
  if (group->inbox.pop(&msgs[0], 1) != 1) return 0;
  trace_msg(msgs[0]);
  if (!large_put(msgs[0]) || group->inbox.pop(&msgs[1], 1) != 1) {
    process_msg(&msgs[0]);
    return 1;
  }
  trace_msg(msgs[1]);
  if (!large_put(msgs[1])) {
    process_msg(&msgs[0]);
    process_msg(&msgs[1]);
    return 2;
  }
  Chunk::compute_ids(static_cast<Chunk*>(msgs[0].ctx), static_cast<Chunk*>(msgs[1].ctx));
  put_chunk(&msgs[0], true);
  put_chunk(&msgs[1], true);
  return 2;
}

void ChunkProcessorGroup::process_msg(ThreadMsg* msg) {
  // Whatever else comes (a fetch, a cancel) comes after the confirmed
  // stores' rows and answers, as it would without the batch.
  if (msg->type != MSG_TYPE_CPG_PUT_CHUNK && msg->type != MSG_TYPE_NTG_PUT_CHUNK_RESP &&
      msg->type != MSG_TYPE_BSP_PUT_CHUNK_RESP)
    save_confirmed();
  switch (msg->type) {
    case MSG_TYPE_TS_CANCEL_TASK: process_MSG_TYPE_TS_CANCEL_TASK(msg); break;
    case MSG_TYPE_CPG_PUT_CHUNK: process_MSG_TYPE_CPG_PUT_CHUNK(msg); break;
    case MSG_TYPE_CPG_GET_CHUNK: process_MSG_TYPE_CPG_GET_CHUNK(msg); break;
    case MSG_TYPE_BSP_PUT_CHUNK_RESP: process_MSG_TYPE_BSP_PUT_CHUNK_RESP(msg); break;
    case MSG_TYPE_BSP_GET_CHUNK_RESP: process_MSG_TYPE_BSP_GET_CHUNK_RESP(msg); break;
    case MSG_TYPE_NTG_PUT_CHUNK_RESP: process_MSG_TYPE_NTG_PUT_CHUNK_RESP(msg); break;
    case MSG_TYPE_NTG_GET_CHUNK_RESP: process_MSG_TYPE_NTG_GET_CHUNK_RESP(msg); break;
    default: break;
  }
}

// ---------------------------------------------------------------- senders

ThreadMsg ChunkProcessorGroup::request_to(uint32_t type, uint16_t to_group, void* ctx, uint8_t ctx_kind) const {
  ThreadMsg msg;
  msg.type = type;
  msg.ctx = ctx;
  msg.ctx_kind = ctx_kind;
  msg.ctx_extra = static_cast<int32_t>(generation_);
  msg.to_group = to_group;
  msg.to_thread = kNoAddress;
  msg.from_group = group_id();
  msg.from_thread = index;
  return msg;
}

uint32_t ChunkProcessorGroup::group_inbox_count(uint16_t to_group) const {
  const ThreadGroup* g = frame() != nullptr ? frame()->group(to_group) : nullptr;
  // A group that does not exist can take nothing: its requests stay queued.
  return g != nullptr ? g->inbox.count() : UINT32_MAX;
}

void ChunkProcessorGroup::send_or_queue(ThreadMsg& msg, uint32_t limit, std::deque<ThreadMsg>& queue) {
  // Nothing overtakes what is queued already.
  if (queue.empty() && group_inbox_count(msg.to_group) <= limit && frame()->send_thread_msg(msg, false)) return;
  queue.push_back(static_cast<ThreadMsg&&>(msg));
}

bool ChunkProcessorGroup::send_ntg_put_chunk(Chunk* chunk) {
  ThreadMsg msg = request_to(MSG_TYPE_NTG_PUT_CHUNK, nettransmitter_group_id, chunk, MSG_OWN_NONE);
  send_or_queue(msg, kNtgPutInboxLimit, ntg_queue_);
  return true;
}

bool ChunkProcessorGroup::send_ntg_get_chunk(Chunk* chunk) {
  ThreadMsg msg = request_to(MSG_TYPE_NTG_GET_CHUNK, nettransmitter_group_id, chunk, MSG_OWN_NONE);
  send_or_queue(msg, kNtgGetInboxLimit, ntg_queue_);
  return true;
}

bool ChunkProcessorGroup::send_bsp_put_chunk(Chunk* chunk) {
  ThreadMsg msg = request_to(MSG_TYPE_BSP_PUT_CHUNK, blockstore_group_id, chunk, MSG_OWN_NONE);
  send_or_queue(msg, kBspInboxLimit, bsp_queue_);
  return true;
}

bool ChunkProcessorGroup::send_bsp_get_chunk(Chunk* chunk, int32_t cls, int32_t fileno, int32_t blockindex) {
  auto* ctx = new BlockStoreProcessorGroupGetChunkCtx;
  ctx->chunk = chunk;
  ctx->cls = cls;
  ctx->fileno = fileno;
  ctx->blockindex = blockindex;
  ThreadMsg msg = request_to(MSG_TYPE_BSP_GET_CHUNK, blockstore_group_id,
                             static_cast<asyncpp::MsgContext*>(ctx), MSG_OWN_VIRTUAL);
  send_or_queue(msg, kBspInboxLimit, bsp_queue_);
  return true;
}

bool ChunkProcessorGroup::post_to_ring(ChunkRequestRing* ring, uint32_t type, Chunk* chunk,
                                       std::deque<ThreadMsg>& overflow) {
  if (ring == nullptr) return false;
  ThreadMsg msg = request_to(type, kNoAddress, chunk, MSG_OWN_NONE);
  if (!overflow.empty() || !ring->push(msg)) {
    overflow.push_back(static_cast<ThreadMsg&&>(msg));
  } else {
    wake_ntg_transmitters(this);
  }
  return true;
}

void ChunkProcessorGroup::answer(const ChunkWaiter& waiter, uint32_t type, int32_t result,
                                 asyncpp::MsgContext* ctx) {
  ThreadMsg msg;
  msg.type = type;
  msg.ctx = ctx;
  msg.ctx_kind = MSG_OWN_VIRTUAL;
  msg.ctx_extra = waiter.extra;
  msg.data = data_from_code(result);
  msg.to_group = waiter.group;
  msg.to_thread = waiter.thread;
  msg.from_group = group_id();
  msg.from_thread = index;
  if (!addressable(msg)) {
    // Queued, it would hold back every later answer for ever.
    LOG_ERROR("answer %u to %hu:%hu has no receiver", type, msg.to_group, msg.to_thread);
    return;
  }
  if (!resp_queue_.empty() || !frame()->send_thread_msg(msg, true)) resp_queue_.push_back(static_cast<ThreadMsg&&>(msg));
}

// ---------------------------------------------------------------- queues

uint32_t ChunkProcessorGroup::move_overflow(ChunkRequestRing* ring, std::deque<ThreadMsg>& overflow) {
  uint32_t moved = 0;
  while (ring != nullptr && !overflow.empty() && ring->push(overflow.front())) {
    overflow.pop_front();
    ++moved;
  }
  if (moved != 0) wake_ntg_transmitters(this);
  return moved;
}

uint32_t ChunkProcessorGroup::flush_queue(std::deque<ThreadMsg>& queue, uint16_t to_group, uint32_t limit) {
  uint32_t sent = 0;
  while (!queue.empty() && group_inbox_count(to_group) <= limit) {
    ThreadMsg& msg = queue.front();
    msg.to_group = to_group;  // the address may have been set after the request was queued
    if (!frame()->send_thread_msg(msg, false)) break;
    queue.pop_front();
    ++sent;
  }
  return sent;
}

uint32_t ChunkProcessorGroup::flush_resp_queue() {
  uint32_t sent = 0;
  while (!resp_queue_.empty()) {
    ThreadMsg& msg = resp_queue_.front();
    if (receiver_full(msg) || !frame()->send_thread_msg(msg, true)) break;
    resp_queue_.pop_front();
    ++sent;
  }
  return sent;
}

bool ChunkProcessorGroup::addressable(const ThreadMsg& msg) const {
  const ThreadGroup* g = frame()->group(msg.to_group);
  return g != nullptr && msg.to_thread < g->threads.size();
}

// Looked at before a send is tried again: a refused send is logged, and a
// requester whose inbox stays full would fill the log at every round.
bool ChunkProcessorGroup::receiver_full(const ThreadMsg& msg) const {
  const ThreadGroup* g = frame()->group(msg.to_group);
  return g != nullptr && msg.to_thread < g->threads.size() &&
         g->threads[msg.to_thread]->inbox.count() >= ThreadInbox::capacity();
}

// ---------------------------------------------------------------- answers

bool ChunkProcessorGroup::current(const ThreadMsg* msg) const {
  const uint32_t gen = static_cast<uint32_t>(msg->ctx_extra);
  if (gen == generation_) return true;
  LOG_WARN("late answer %u of generation %u dropped (now %u), from %hu:%hu", msg->type, gen, generation_,
           msg->from_group, msg->from_thread);
  return false;
}

ChunkProcessorGroup::Waiters* ChunkProcessorGroup::find_inflight(const std::string& id_text) {
  auto it = inflight_.find(id_text);
  return it == inflight_.end() ? nullptr : &it->second;
}

ChunkProcessorGroup::Waiters* ChunkProcessorGroup::waiters_of_answer(ThreadMsg* msg, Chunk** chunk,
                                                                     std::string* id_text) {
  if (!current(msg)) return nullptr;
  *chunk = static_cast<Chunk*>(msg->ctx);
  if (*chunk == nullptr) return nullptr;
  *id_text = (*chunk)->hex_id();
  Waiters* waiters = find_inflight(*id_text);
  if (waiters == nullptr) LOG_ERROR("chunk=%s not found!!!", id_text->c_str());
  return waiters;
}

// ---------------------------------------------------------------- cancel

uint32_t ChunkProcessorGroup::drain_inboxes() {
  uint32_t dropped = 0;
  ThreadMsg msg;
  while (inbox.pop(&msg, 1) == 1) {
    msg.release();
    ++dropped;
  }
  while (group != nullptr && group->id != 0 && group->inbox.pop(&msg, 1) == 1) {
    msg.release();
    ++dropped;
  }
  return dropped;
}

void ChunkProcessorGroup::process_MSG_TYPE_TS_CANCEL_TASK(ThreadMsg* msg) {
  LOG_WARN("cancelling cpg ...");
  // Every request and answer of the cancelled run goes first: once 139 is
  // out, the file processors free the chunks those messages point to.
  const uint32_t dropped = drain_inboxes();
  settle_uploads();
  inflight_.clear();
  row_absent_since_.clear();
  for (auto* queue : {&put_ring_overflow_, &get_ring_overflow_, &ntg_queue_, &bsp_queue_, &resp_queue_})
    queue->clear();
  // Answers still on their way belong to the old generation.
  ++generation_;
  LOG_INFO("cancel dropped %u queued messages, generation now %u", dropped, generation_);

  ThreadMsg done;
  done.type = MSG_TYPE_TS_CANCEL_TASK_COMPLETE;
  done.ctx_extra = msg->ctx_extra;
  done.to_group = msg->from_group;
  done.to_thread = msg->from_thread;
  done.from_group = group_id();
  done.from_thread = index;
  if (!addressable(done)) {
    LOG_ERROR("cancel from %hu:%hu cannot be answered", done.to_group, done.to_thread);
    return;
  }
  while (receiver_full(done) || !frame()->send_thread_msg(done, true)) {
    if (stopping()) return;
    plat::sleep_ms(0);
  }
  LOG_WARN("complete!");
}

}  // namespace vantorel
