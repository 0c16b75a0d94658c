// The striping state of one transmitter thread: its upload and download
// groups, the padding and member-fetch queues and the held download. Each
// thread of the first transmitter group has its own; only the rings, the
// placement lock and the usage counters are shared.
//
// A group owns its members. A request in flight on a connection is a
// context naming its group and member (group_id, member); its answer, its
// failure or its time-out comes back to the group through that name, so a
// context never outlives the group it points into without being dropped.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/asyncpp/threadmsg.h"

namespace vantorel {

class Chunk;

enum Cloud5MemberState : int32_t {
  kMemberPutIssued = 0,
  kMemberStored = 1,
  kMemberGetIssued = 2,
  kMemberReceived = 3,
  kMemberFailed = 4,
  kMemberRebuilt = 5,
};

struct ChunkFree {
  void operator()(Chunk* c) const;
};
using OwnedChunk = std::unique_ptr<Chunk, ChunkFree>;

struct StripeMember {
  int32_t state = kMemberPutIssued;
  Chunk* chunk = nullptr;  // the requester's (lent) or owned's
  OwnedChunk owned;        // parity, padding and fetched members
  bool internal = false;   // nobody to answer
  bool sent = false;       // went over the wire (not found stored)
  int32_t result = 0;
  uint32_t storage = 0;
  uint16_t from_group = kNoAddress;
  uint16_t from_thread = kNoAddress;
  int32_t extra = 0;
  std::string data;  // downloads: the bytes received or rebuilt
};

struct StripeGroup {
  std::vector<uint32_t> storages;  // upload: storage of each position
  std::vector<StripeMember> members;
  bool rebuilding = false;  // download: the other members are being fetched
};

// Members answered: stored, received, failed or rebuilt.
size_t cloud5_count_answered(const StripeGroup& g);
size_t cloud5_count_state(const StripeGroup& g, int32_t state);

struct XorFetch {
  uint32_t group_id = 0;
  OwnedChunk chunk;
};

struct StripeState {
  uint32_t current_put_group = 0;
  std::map<uint32_t, StripeGroup> put_groups;
  std::deque<Chunk*> padding_queue;  // owned; see drop()
  uint32_t next_get_group = 0;
  std::map<uint32_t, StripeGroup> get_groups;
  std::deque<XorFetch> xor_fetch_queue;
  ThreadMsg held_get_request;
  bool holding = false;

  StripeState() = default;
  ~StripeState() { drop(); }
  StripeState(const StripeState&) = delete;
  StripeState& operator=(const StripeState&) = delete;

  bool has_work() const { return !padding_queue.empty() || !xor_fetch_queue.empty() || holding; }
  // Forgets every group and queue (cancel, destruction); requesters are not answered.
  void drop();
};

// Open groups beyond which a thread takes no new request from a ring.
constexpr size_t kStripeMaxOpenGroups = 10;

}  // namespace vantorel
