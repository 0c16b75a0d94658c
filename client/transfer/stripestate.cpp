/*
 * Counts a group's members by state and releases the chunks and the held request that a thread's
 * striping state owns.
 */
#include "client/transfer/stripestate.h"

#include "client/backup/chunk.h"

namespace vantorel {

void ChunkFree::operator()(Chunk* c) const {
  if (c != nullptr) c->free();
}

size_t cloud5_count_state(const StripeGroup& g, int32_t state) {
  size_t n = 0;
  for (const StripeMember& m : g.members) n += m.state == state ? 1 : 0;
  return n;
}

size_t cloud5_count_answered(const StripeGroup& g) {
  size_t n = 0;
  for (const StripeMember& m : g.members) {
    n += m.state == kMemberStored || m.state == kMemberReceived || m.state == kMemberFailed ||
                 m.state == kMemberRebuilt
             ? 1
             : 0;
  }
  return n;
}

void StripeState::drop() {
  put_groups.clear();
  get_groups.clear();
  // These are raw pointers, so clear() alone would leak the chunks.
  for (Chunk* c : padding_queue) c->free();
  padding_queue.clear();
  xor_fetch_queue.clear();
  if (holding) held_get_request.release();
  // Keeps a second drop(), such as the destructor's after a cancel, from releasing the request
  // again.
  holding = false;
  current_put_group = 0;
}

}  // namespace vantorel
