/*
 * Serves put, get, delete and flush requests for the local block store on the one thread that owns
 * it, since the store does no locking. Each pass of run() takes a batch from the thread's own
 * inbox, then one from the group's, and after that runs due timers and the store's idle checks. A
 * message goes through process_msg to its handler, which calls the store and sends the result back
 * to the thread the request came from, with ctx_extra copied unchanged. The position in the
 * current batch is kept in members, so that a cancel met in the middle of a batch can also take
 * the requests behind it.
 */
#include "client/backup/blockstoreprocessorgroup.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "client/backup/chunk.h"
#include "client/core/msgtypes.h"
#include "lib/asyncpp/asyncframe.h"
#include "lib/asyncpp/threadgroup.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_time.h"

namespace vantorel {
namespace {

// Milliseconds between two tries to deliver a request's answer; the cancel answer passes 0
// instead.
constexpr uint32_t kRetryPauseMs = 10;

// The context of a request when it is of the expected class.
template <typename Ctx>
Ctx* request_ctx(const ThreadMsg* msg) {
  // The kind is tested before the cast because ctx is an untyped pointer: a put carries a bare
  // Chunk there, and dynamic_cast on that would be undefined.
  if (msg->ctx == nullptr || msg->ctx_kind != MSG_OWN_VIRTUAL) return nullptr;
  return dynamic_cast<Ctx*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
}

// The chunk a request concerns, whatever its form; null when it has none.
Chunk* request_chunk(const ThreadMsg* msg) {
  // A put lends its chunk directly in ctx with MSG_OWN_NONE, while get and delete wrap theirs in a
  // context that also holds the location.
  switch (msg->type) {
    case MSG_TYPE_BSP_PUT_CHUNK:
      return msg->ctx_kind == MSG_OWN_NONE ? static_cast<Chunk*>(msg->ctx) : nullptr;
    case MSG_TYPE_BSP_GET_CHUNK: {
      auto* ctx = request_ctx<BlockStoreProcessorGroupGetChunkCtx>(msg);
      return ctx ? ctx->chunk : nullptr;
    }
    case MSG_TYPE_BSP_DEL_CHUNK: {
      auto* ctx = request_ctx<BlockStoreProcessorGroupDelChunkCtx>(msg);
      return ctx ? ctx->chunk : nullptr;
    }
    default:
      return nullptr;
  }
}

ThreadMsg code_answer(uint32_t type, int32_t code, Chunk* chunk) {
  ThreadMsg answer;
  answer.type = type;
  answer.data = data_from_code(code);
  answer.ctx = chunk;
  return answer;
}

ThreadMsg put_answer(BlockStoreProcessorGroupPutChunkRespCtx* resp) {
  ThreadMsg answer;
  answer.type = MSG_TYPE_BSP_PUT_CHUNK_RESP;
  // Stored as a MsgContext pointer, the type request_ctx casts back to; a pointer of the derived
  // class put through void* need not have the same address.
  answer.ctx = static_cast<asyncpp::MsgContext*>(resp);
  answer.ctx_kind = MSG_OWN_VIRTUAL;
  return answer;
}

}  // namespace

BlockStoreProcessorGroup::BlockStoreProcessorGroup(std::function<std::string()> data_path)
    : m_data_path(std::move(data_path)) {}

BlockStoreProcessorGroup::~BlockStoreProcessorGroup() { std::free(m_spare); }

void BlockStoreProcessorGroup::run() {
  bool worked = false;
  while (!stopping()) {
    // Any work done means another pass at once, so the thread waits only after a pass that found
    // nothing.
    if (run_once() != 0) {
      worked = true;
      continue;
    }
    idle_wait(worked);  // spins briefly only when the last pass had work
    worked = false;
  }
}

uint64_t BlockStoreProcessorGroup::next_due_us() const {
  // The store reports UINT64_MAX when no idle check is pending, which leaves the base thread's own
  // time as the minimum.
  return std::min(BaseThread::next_due_us(), m_store.next_idle_due_us());
}

uint32_t BlockStoreProcessorGroup::run_once() {
  uint32_t handled = take_batch(false);
  if (group_id() != 0) handled += take_batch(true);
  handled += run_due_timers();
  handled += static_cast<uint32_t>(m_store.process_idle_timers());
  return handled;
}

uint32_t BlockStoreProcessorGroup::take_batch(bool group_inbox) {
  // One pop for all that is queued: each pop takes the ring's lock, whose
  // line the requesters' pushes keep taking away.
  const uint32_t got = group_inbox ? group->inbox.pop(batch, asyncpp::kBatchSize) : inbox.pop(batch, asyncpp::kBatchSize);
  m_batch_end = got;
  for (m_batch_next = 0; m_batch_next < m_batch_end;) {
    // Advanced before the message is processed, so drain_requests starts at the one after it. Once
    // a cancel has drained the batch, next equals end and this loop stops.
    ThreadMsg& msg = batch[m_batch_next++];
    LOG_TRACE("msg_type:%d, from %hu:%hu, to %hu:%hu", static_cast<int>(msg.type), msg.from_group, msg.from_thread,
              msg.to_group, msg.to_thread);
    process_msg(&msg);
    msg.release();
  }
  m_batch_next = 0;
  m_batch_end = 0;
  return got;
}

// Returns a malloc'ed buffer that the caller owns, or null when memory runs out. The spare is used
// only for an exact match in size; otherwise it is freed first, so m_spare is null on return
// either way.
uint8_t* BlockStoreProcessorGroup::answer_buffer(size_t length) {
  if (m_spare != nullptr && m_spare_size == length) {
    uint8_t* buffer = m_spare;
    m_spare = nullptr;
    return buffer;
  }
  std::free(m_spare);
  m_spare = nullptr;
  return static_cast<uint8_t*>(std::malloc(length));
}

// Allocates the buffer for the next get of the same size. A failed malloc does no harm: m_spare
// stays null and answer_buffer allocates for itself.
void BlockStoreProcessorGroup::keep_spare(size_t length) {
  if (m_spare != nullptr) return;
  m_spare = static_cast<uint8_t*>(std::malloc(length));
  m_spare_size = length;
}

void BlockStoreProcessorGroup::before_idle_sleep() {
  std::free(m_spare);
  m_spare = nullptr;
}

bool BlockStoreProcessorGroup::ensure_ready() {
  // The directory is asked for again on each request until it is not empty, so the store can start
  // working after the thread does.
  if (!m_store.ready()) m_store.init(m_data_path ? m_data_path() : std::string());
  return m_store.ready();
}

void BlockStoreProcessorGroup::process_msg(ThreadMsg* msg) {
  switch (msg->type) {
    // Handled ahead of the readiness check: a cancel is answered even when the store has no
    // directory.
    case MSG_TYPE_TS_CANCEL_TASK:
      process_MSG_TYPE_TS_CANCEL_TASK(msg);
      return;
    case MSG_TYPE_BSP_PUT_CHUNK:
    case MSG_TYPE_BSP_GET_CHUNK:
    case MSG_TYPE_BSP_DEL_CHUNK:
    case MSG_TYPE_BSP_FLUSH:
      break;
    default:
      return;
  }
  // A flush passes without a directory, as nothing can have been written; its handler then answers
  // 0.
  if (!ensure_ready() && msg->type != MSG_TYPE_BSP_FLUSH) {
    // A request dropped here would leave its file and its run waiting for ever.
    LOG_WARN("local block store not set, ignore!!!");
    refuse(msg, plat::err::kNotReady);
    return;
  }
  switch (msg->type) {
    case MSG_TYPE_BSP_PUT_CHUNK: process_MSG_TYPE_BSP_PUT_CHUNK(msg); break;
    case MSG_TYPE_BSP_GET_CHUNK: process_MSG_TYPE_BSP_GET_CHUNK(msg); break;
    case MSG_TYPE_BSP_DEL_CHUNK: process_MSG_TYPE_BSP_DEL_CHUNK(msg); break;
    default: process_MSG_TYPE_BSP_FLUSH(msg); break;
  }
}

void BlockStoreProcessorGroup::refuse(ThreadMsg* msg, int32_t code) {
  Chunk* chunk = request_chunk(msg);
  if (msg->type == MSG_TYPE_BSP_PUT_CHUNK) {
    auto* resp = new BlockStoreProcessorGroupPutChunkRespCtx;
    resp->result = code;
    resp->chunk = chunk;
    ThreadMsg answer = put_answer(resp);
    answer_requester(answer, *msg);
    return;
  }
  if (msg->type == MSG_TYPE_BSP_DEL_CHUNK) {
    auto* ctx = request_ctx<BlockStoreProcessorGroupDelChunkCtx>(msg);
    if (ctx == nullptr || !ctx->reply) {
      // Handed over with the request and answered by nobody: consumed here.
      if (chunk != nullptr) chunk->free();
      if (ctx != nullptr) ctx->chunk = nullptr;
      return;
    }
  }
  // Relies on the response types of get and delete being numbered one above their requests.
  uint32_t type = msg->type == MSG_TYPE_BSP_FLUSH ? MSG_TYPE_BSP_FLUSH_RESP : msg->type + 1;
  ThreadMsg answer = code_answer(type, code, chunk);
  answer_requester(answer, *msg);
}

void BlockStoreProcessorGroup::answer_requester(ThreadMsg& answer, const ThreadMsg& request) {
  answer.to_group = request.from_group;
  answer.to_thread = request.from_thread;
  answer.ctx_extra = request.ctx_extra;  // the requester's run generation comes back
  send_answer(answer, kRetryPauseMs);
}

void BlockStoreProcessorGroup::send_answer(ThreadMsg& answer, uint32_t pause_ms) {
  asyncpp::AsyncFrame* f = frame();
  ThreadGroup* g = f ? f->group(answer.to_group) : nullptr;
  if (g == nullptr || answer.to_thread >= g->threads.size()) {
    LOG_WARN("invalid thread msg, type:%u", answer.type);
    return;  // released with the answer
  }
  answer.from_group = group_id();
  answer.from_thread = index;
  // Holds up this thread, and all requests behind this one, until the message is accepted or the
  // service stops.
  while (!f->send_thread_msg(answer, true)) {
    // A stopping service joins every thread: nobody is left to take it.
    if (stopping()) return;
    plat::sleep_ms(pause_ms);
  }
}

void BlockStoreProcessorGroup::process_MSG_TYPE_BSP_PUT_CHUNK(ThreadMsg* msg) {
  Chunk* chunk = request_chunk(msg);
  auto* resp = new BlockStoreProcessorGroupPutChunkRespCtx;
  resp->chunk = chunk;
  // A null data pointer is accepted for an empty chunk, where data_len is 0.
  if (chunk == nullptr || (chunk->data == nullptr && chunk->data_len != 0)) {
    LOG_ERROR("put chunk request without a chunk or its data");
    resp->result = plat::err::kCrtBadArgument;
  } else {
    // The location is filled in only when the result is 0. The chunk goes back to the requester in
    // either case.
    resp->result = m_store.save_block(*chunk, &resp->cls, &resp->fileno, &resp->blockindex);
  }
  ThreadMsg answer = put_answer(resp);
  answer_requester(answer, *msg);
}

void BlockStoreProcessorGroup::process_MSG_TYPE_BSP_GET_CHUNK(ThreadMsg* msg) {
  auto* ctx = request_ctx<BlockStoreProcessorGroupGetChunkCtx>(msg);
  Chunk* chunk = ctx ? ctx->chunk : nullptr;
  int32_t result = 0;
  uint8_t* buffer = nullptr;
  int32_t length = 0;
  if (chunk == nullptr) {
    LOG_ERROR("get chunk request without a chunk");
    result = plat::err::kCrtBadArgument;
  } else if (chunk->origin_size > kChunkMaxOriginSize) {
    // A damaged row must not size an allocation.
    LOG_ERROR("get chunk %s: origin size %u over the limit", chunk->hex_id().c_str(), chunk->origin_size);
    result = plat::err::kCrtBadArgument;
  } else {
    // The extra 16 bytes match those in each class's block size: an origin size of 4096 gives
    // 4112, exactly the block of "bs4k". Stored data longer than this fails with kCrtOverflow.
    length = static_cast<int32_t>(chunk->origin_size + 16);
    buffer = answer_buffer(static_cast<size_t>(length));
    if (buffer == nullptr) {
      result = plat::err::kCrtNoMemory;
    } else {
      uint32_t flags = 0, origin = 0;
      uint8_t id[kChunkIdSize];
      result = m_store.get_block(ctx->cls, ctx->fileno, ctx->blockindex, buffer, &length, &flags, &origin, id);
      // The slot may have been freed and reused by another chunk since the location was noted, and
      // the store leaves this comparison to its caller.
      if (result == 0 && std::memcmp(id, chunk->id, kChunkIdSize) != 0) result = plat::err::kFileNotFound;
      // Computed afresh because get_block has set length to the stored size: for a 4096-byte chunk
      // stored in 1500 bytes, length is now 1500, but the next get needs 4112.
      if (result == 0) keep_spare(chunk->origin_size + 16);
    }
  }
  ThreadMsg answer = code_answer(MSG_TYPE_BSP_GET_CHUNK_RESP, result, chunk);
  if (result == 0) {
    answer.data = buffer;
    answer.data_len = length;
    // The buffer now belongs to the answer, which is why it comes from malloc and is not freed
    // here on success.
    answer.data_kind = MSG_OWN_FREE;
  } else {
    LOG_ERROR("error: %d", result);
    std::free(buffer);
  }
  answer_requester(answer, *msg);
}

void BlockStoreProcessorGroup::process_MSG_TYPE_BSP_DEL_CHUNK(ThreadMsg* msg) {
  auto* ctx = request_ctx<BlockStoreProcessorGroupDelChunkCtx>(msg);
  if (ctx == nullptr || ctx->chunk == nullptr) {
    LOG_ERROR("delete chunk request without a chunk");
    return;
  }
  Chunk* chunk = ctx->chunk;
  // Detached so that releasing the request no longer reaches the chunk, which is freed below or
  // travels on in the answer.
  ctx->chunk = nullptr;
  int32_t result = m_store.free_block(ctx->cls, ctx->fileno, ctx->blockindex, chunk->id);
  // A delete request's chunk carries no data; whatever it holds goes.
  chunk->release_data();
  chunk->data_len = 0;
  if (!ctx->reply) {
    chunk->free();
    return;
  }
  ThreadMsg answer = code_answer(MSG_TYPE_BSP_DEL_CHUNK_RESP, result, chunk);
  answer_requester(answer, *msg);
}

void BlockStoreProcessorGroup::process_MSG_TYPE_BSP_FLUSH(ThreadMsg* msg) {
  int32_t result = m_store.ready() ? m_store.flush() : 0;
  ThreadMsg answer = code_answer(MSG_TYPE_BSP_FLUSH_RESP, result, nullptr);
  answer_requester(answer, *msg);
}

// Empties the rest of the batch and both inboxes: puts and gets are released unanswered and
// counted, everything else moves to kept in the order it was queued.
uint32_t BlockStoreProcessorGroup::drain_requests(std::vector<ThreadMsg>* kept) {
  uint32_t dropped = 0;
  ThreadMsg msg;
  auto sort = [&dropped, &msg, kept] {
    if (msg.type == MSG_TYPE_BSP_PUT_CHUNK || msg.type == MSG_TYPE_BSP_GET_CHUNK) {
      msg.release();  // the put's chunk is lent (kind 0) and stays the requester's
      ++dropped;
    } else {
      kept->push_back(std::move(msg));
    }
  };
  // The rest of the batch being answered was queued before what is still in
  // the inboxes.
  while (m_batch_next < m_batch_end) {
    msg = std::move(batch[m_batch_next++]);
    sort();
  }
  // Pops one message at a time into the local msg, not into batch, which still holds the cancel
  // message being processed.
  auto pop = [this, &msg](bool group_inbox) {
    if (group_inbox) return group_id() != 0 && group->inbox.pop(&msg, 1) == 1;
    return inbox.pop(&msg, 1) == 1;
  };
  for (bool group_inbox : {false, true}) {
    while (pop(group_inbox)) sort();
  }
  return dropped;
}

void BlockStoreProcessorGroup::process_MSG_TYPE_TS_CANCEL_TASK(ThreadMsg* msg) {
  LOG_WARN("cancelling blockstore...");
  std::vector<ThreadMsg> kept;
  uint32_t dropped = drain_requests(&kept);
  if (dropped != 0) LOG_WARN("%u queued requests dropped", dropped);
  ThreadMsg answer = code_answer(MSG_TYPE_TS_CANCEL_TASK_COMPLETE, 0, nullptr);
  answer.to_group = msg->from_group;
  answer.to_thread = msg->from_thread;
  answer.ctx_extra = msg->ctx_extra;  // the requester's run generation comes back
  // Sent before the kept messages run, so completion means that the queued puts and gets are gone,
  // not that the queued deletes and flushes are done.
  send_answer(answer, 0);
  LOG_WARN("complete!");
  // Deletes and flushes still take effect and get their usual answers. A further cancel among them
  // drains again, with its own kept list, and is answered too.
  for (ThreadMsg& other : kept) process_msg(&other);
}

}  // namespace vantorel
