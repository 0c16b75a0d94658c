/*
 * Requests to the network transmitters are built here as messages, pushed into one of three shared
 * rings and followed by a wake of the transmitter group. Chunk uploads and downloads share one
 * path, which lends the chunk and can fall back to an overflow queue; subscriptions hand over an
 * owned context and have no fallback.
 */
#include "client/core/ntgrings.h"

#include "client/core/msgtypes.h"
#include "client/core/threadaddresses.h"
#include "lib/asyncpp/asyncframe.h"
#include "lib/asyncpp/threadgroup.h"

namespace vantorel {

NtgRequestRing ntg_put_chunk_ring;
NtgRequestRing ntg_get_chunk_ring;
NtgRequestRing ntg_sub_chunk_ring;

namespace {

void stamp_sender(ThreadMsg& msg, asyncpp::BaseThread* thread) {
  // Without a thread the sender fields keep their defaults.
  if (thread != nullptr) {
    msg.from_group = thread->group_id();
    msg.from_thread = thread->index;
  }
}

bool post_chunk(NtgRequestRing& ring, uint32_t type, asyncpp::BaseThread* thread, Chunk* chunk,
                std::deque<ThreadMsg>* overflow) {
  ThreadMsg msg;
  msg.type = type;
  msg.ctx = chunk;  // lent: both kinds stay 0
  stamp_sender(msg, thread);
  if (ring.push(msg)) {
    // The push comes first, so that a woken transmitter finds the request.
    wake_ntg_transmitters(thread);
    return true;
  }
  if (overflow == nullptr) return false;
  // This relies on the refused push having left msg intact. Nobody is woken, since no ring holds
  // the request yet.
  overflow->push_back(std::move(msg));
  return true;
}

}  // namespace

void wake_ntg_transmitters(asyncpp::BaseThread* thread) {
  if (nettransmitter_group_id == 0) return;  // no transmitter group yet
  // A poster without a frame of its own looks the group up in the global frame.
  asyncpp::AsyncFrame* f = thread != nullptr && thread->frame() != nullptr ? thread->frame() : &asyncpp::async_frame;
  ThreadGroup* g = f->group(nettransmitter_group_id);
  if (g != nullptr) g->wake_all();
}

bool post_put_chunk_to_ntg(asyncpp::BaseThread* thread, Chunk* chunk, std::deque<ThreadMsg>* overflow) {
  return post_chunk(ntg_put_chunk_ring, MSG_TYPE_NTG_PUT_CHUNK, thread, chunk, overflow);
}

bool post_get_chunk_to_ntg(asyncpp::BaseThread* thread, Chunk* chunk, std::deque<ThreadMsg>* overflow) {
  return post_chunk(ntg_get_chunk_ring, MSG_TYPE_NTG_GET_CHUNK, thread, chunk, overflow);
}

bool post_sub_chunk_to_ntg(asyncpp::BaseThread* thread, std::vector<std::string>* batch) {
  ThreadMsg msg;
  msg.type = MSG_TYPE_NTG_SUB_CHUNK;
  msg.ctx = static_cast<asyncpp::MsgContext*>(new NetTransmitterGroupSubChunkMsgCtx(batch));
  msg.ctx_kind = MSG_OWN_VIRTUAL;
  msg.to_group = nettransmitter_group_id;
  stamp_sender(msg, thread);
  if (!ntg_sub_chunk_ring.push(msg)) return false;  // msg deletes the context, never the batch
  wake_ntg_transmitters(thread);
  return true;
}

}  // namespace vantorel
