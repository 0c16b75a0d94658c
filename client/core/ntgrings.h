// The three process-wide request rings of the network transmitters, and the
// helpers that post into them. Chunk processors post chunk uploads (when
// striping is on) and downloads of striped chunks; the chunk subscriber
// posts the batches of chunk ids that a restore is going to fetch. The
// transmitter threads drain the rings. Each ring holds 15 requests; a full
// ring refuses and the poster keeps its request (in its overflow queue, or
// it tries again later). The rings live from static initialisation to
// process exit; any thread may post.
// It lives in client/core, the vocabulary below every subsystem, so any
// thread's code may include it without depending on the service.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "lib/asyncpp/msgcontext.h"
#include "lib/asyncpp/threadmsgring.h"

namespace asyncpp {
class BaseThread;
}

namespace vantorel {

class Chunk;

constexpr uint32_t kNtgRingSlots = 16;
using NtgRequestRing = ThreadMsgRing<kNtgRingSlots>;

extern NtgRequestRing ntg_put_chunk_ring;
extern NtgRequestRing ntg_get_chunk_ring;
extern NtgRequestRing ntg_sub_chunk_ring;

// Context of a subscription request (MSG_TYPE_NTG_SUB_CHUNK): the chunk ids
// a restore is going to fetch. Deleting the context leaves the batch alone:
// once the request is accepted the transmitter's request record frees it,
// and a refused request leaves it with the poster.
class NetTransmitterGroupSubChunkMsgCtx : public asyncpp::MsgContext {
 public:
  explicit NetTransmitterGroupSubChunkMsgCtx(std::vector<std::string>* ids) : batch(ids) {}
  std::vector<std::string>* batch;
};

// Wakes the transmitters after a request went into one of their rings:
// idle, they sleep until a message, a socket or a timer, and do not look at
// the rings on their own. thread: the poster (its frame), or none.
void wake_ntg_transmitters(asyncpp::BaseThread* thread);
// Posts an upload of chunk (MSG_TYPE_NTG_PUT_CHUNK, the chunk lent) from
// thread into ntg_put_chunk_ring. A full ring puts the request at the end of
// overflow when one is given (still true); without one the result is false
// and nothing is kept.
bool post_put_chunk_to_ntg(asyncpp::BaseThread* thread, Chunk* chunk, std::deque<ThreadMsg>* overflow);
// The same for a download (MSG_TYPE_NTG_GET_CHUNK) through ntg_get_chunk_ring.
bool post_get_chunk_to_ntg(asyncpp::BaseThread* thread, Chunk* chunk, std::deque<ThreadMsg>* overflow);
// Posts a subscription of batch from thread (or none) to the first
// transmitter group through ntg_sub_chunk_ring. True: the batch belongs to
// the transmitter now. False: the ring is full and the caller keeps it.
bool post_sub_chunk_to_ntg(asyncpp::BaseThread* thread, std::vector<std::string>* batch);

}  // namespace vantorel
