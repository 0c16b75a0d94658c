// Striped download: a chunk is fetched from the storage in its flags. When
// that fails, or the bytes that come are not the chunk its id names, the
// other members of its group named in its block row's placement are fetched
// from their own storages and the chunk is rebuilt as their XOR, so the
// requester gets its bytes all the same. A rebuilt chunk is checked too.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "client/backup/chunk.h"
#include "client/backup/chunkkeys.h"
#include "client/backup/fsentry.h"
#include "client/catalogue/taskstore.h"
#include "client/core/msgtypes.h"
#include "client/core/ntgrings.h"
#include "client/core/systeminfo.h"
#include "client/transfer/nettransmittergroup.h"
#include "client/transfer/stripeplacement.h"
#include "client/transfer/stripexor.h"
#include "lib/common/logger.h"
#include "lib/common/hashes.h"
#include "lib/common/md5.h"
#include "lib/common/strconv.h"

namespace vantorel {

namespace {

uint32_t storage_count() { return static_cast<uint32_t>(system_info.storage_number); }

// May be null, which cloud5_start_rebuild treats like a missing row. The acquire load makes what
// was written before a release store of the pointer visible to this thread.
taskstore::TaskStore* catalogue() { return taskstore::current_task_store.load(std::memory_order_acquire); }

unsigned long long owner_id(const Chunk* chunk) {
  return chunk->owner != nullptr ? static_cast<unsigned long long>(chunk->owner->filehash) : 0ull;
}

// Used for the trace of a rebuild. 16 digest bytes give 32 hex digits; the 33rd byte is room for a
// terminator, which the returned string leaves out.
std::string md5_text(const std::string& data) {
  uint8_t digest[16];
  md5(data.data(), static_cast<int32_t>(data.size()), digest);
  char text[33];
  bin_to_hex(digest, 16, text);
  return std::string(text, 32);
}

}  // namespace

// Decodes a private copy and compares the result with the id, so the caller's bytes and chunk stay
// as they are. Bytes that cannot be decoded count as a mismatch, just like bytes that decode to
// something else.
bool stripe_bytes_match_id(const Chunk& meta, const uint8_t* raw, uint32_t len, const ChunkKeys& keys) {
  Chunk probe;
  // Decoding and the final comparison work from the id, the flags and the original size, so the
  // probe gets these from the chunk being checked.
  std::memcpy(probe.id, meta.id, kChunkIdSize);
  probe.flags = meta.flags;
  probe.origin_size = meta.origin_size;
  auto* copy = static_cast<uint8_t*>(std::malloc(len == 0 ? 1 : len));
  if (copy == nullptr) {
    LOG_ERROR("out of memory!!! malloc(%u)", len);
    std::abort();
  }
  if (len != 0) std::memcpy(copy, raw, len);
  probe.attach_data(copy, len);
  // The steps of a restore's own decoding: every stored chunk is enciphered,
  // and one whose length is not its original size is compressed.
  if (probe.decrypt_data(keys) != 0 || probe.decompress_data() != 0) return false;
  return probe.data_matches_id();
}

const ChunkKeys& NetTransmitterGroup2::keys() const {
  return chunk_keys != nullptr ? *chunk_keys : service_chunk_keys();
}

// One pass starts at most one fetch for a rebuild and one newly asked chunk, and returns how many
// it started, 0 to 2. A fetch that fails at once for want of a connection is counted too. Rebuild
// fetches come first, as they help open groups to finish.
uint32_t NetTransmitterGroup2::cloud5_get_loop() {
  uint32_t started = 0;
  if (!stripe_.xor_fetch_queue.empty()) {
    XorFetch& head = stripe_.xor_fetch_queue.front();
    const uint32_t storage = stripe_storage_of(head.chunk->flags);
    auto git = stripe_.get_groups.find(head.group_id);
    if (git == stripe_.get_groups.end()) {
      // Its group is gone (cancelled): nothing waits for it, and it must
      // not hold back the fetches behind it.
      LOG_WARN("chunk %s group %u not found, storageid=%u", head.chunk->hex_id().c_str(), head.group_id, storage);
      stripe_.xor_fetch_queue.pop_front();
    } else {
      NTGConn* rec = pick_connection(storage);
      // Three cases: with a connection the fetch goes out; on an unusable storage it goes on with
      // a null connection and fails in cloud5_get_member; on a busy storage it stays at the head
      // of the queue, and those behind it wait for a later pass.
      if (rec != nullptr || storage_unusable(storage)) {
        LOG_TRACE("try to get xor chunk %s on storage %u", head.chunk->hex_id().c_str(), storage);
        StripeMember m;
        // The plain pointer is read before the owner is moved, because the move leaves head.chunk
        // empty.
        m.chunk = head.chunk.get();
        m.owned = std::move(head.chunk);
        m.internal = true;
        m.storage = storage;
        // head refers into the queue, so the group id must be saved before pop_front destroys the
        // element.
        const uint32_t gid = head.group_id;
        stripe_.xor_fetch_queue.pop_front();
        // push_back may move the members in memory, so the new one is passed on by position. git
        // must not be used after the call: a failure there can complete the group and erase it.
        git->second.members.push_back(std::move(m));
        cloud5_get_member(rec, gid, git->second.members.size() - 1);
        ++started;
      }
    }
  }
  // Limits new groups alone. The rebuild fetch above runs regardless of it, since holding that
  // back would keep full groups from ever closing.
  if (stripe_.get_groups.size() > kStripeMaxOpenGroups) return started;
  if (!stripe_.holding) {
    // A popped request is not put back in the ring. It waits in held_get_request over as many
    // passes as its storage stays busy, and no other request is popped meanwhile.
    if (ntg_get_chunk_ring.pop(&stripe_.held_get_request, 1) != 1) return started;
    stripe_.holding = true;
  }
  ThreadMsg& held = stripe_.held_get_request;
  auto* chunk = static_cast<Chunk*>(held.ctx);
  if (chunk == nullptr) {
    held.release();
    stripe_.holding = false;
    return started;
  }
  const uint32_t storage = stripe_storage_of(chunk->flags);
  NTGConn* rec = pick_connection(storage);
  // A storage that is only busy keeps the request; one that is down fails
  // it at once, so the rebuild starts instead of a wait without end.
  if (rec == nullptr && !storage_unusable(storage)) return started;
  LOG_TRACE("try to get chunk %s on storage %u", chunk->hex_id().c_str(), storage);
  StripeMember m;
  m.chunk = chunk;
  m.storage = storage;
  m.state = kMemberGetIssued;
  // The return address is copied into the member before release() lets go of the message. The
  // chunk remains the requester's and is handed back with the answer.
  m.from_group = held.from_group;
  m.from_thread = held.from_thread;
  m.extra = held.ctx_extra;
  held.release();
  stripe_.holding = false;
  const uint32_t gid = stripe_.next_get_group++;
  // The asked chunk is always member 0 of its group; the group check, the rebuild and the damage
  // test rely on that position.
  stripe_.get_groups[gid].members.push_back(std::move(m));
  cloud5_get_member(rec, gid, 0);
  return started + 1;
}

// The group and position must exist, since the subscript would otherwise create an empty group. A
// null connection means the storage is unusable, and the member then fails without anything being
// sent.
void NetTransmitterGroup2::cloud5_get_member(NTGConn* rec, uint32_t gid, size_t pos) {
  StripeMember& m = stripe_.get_groups[gid].members[pos];
  m.state = kMemberGetIssued;
  const std::string id = m.chunk->hex_id();
  if (rec == nullptr) {
    LOG_WARN("storage %u has no usable connection: chunk %s not fetched", m.storage, id.c_str());
    m.result = plat::err::kCrtBrokenPipe;
    m.state = kMemberFailed;
    // For the asked chunk this starts the rebuild; for another member it may end the group. The
    // group can be gone on return, so m must not be touched afterwards.
    cloud5_get_group_check(gid);
    return;
  }
  CtxPtr ctx(new NTGCtx);
  ctx->kind = NTGCtx::kGet;
  ctx->request = MSG_TYPE_NTG_GET_CHUNK;
  ctx->obj = m.chunk;
  // Group and position, not a sender's address, lead the answer back: cloud5_get_chunk_resp finds
  // the member by them, and the requester is answered when the group completes.
  ctx->group_id = gid;
  ctx->member = static_cast<uint32_t>(pos);
  if (join_chunk_in_flight(rec, ctx)) return;  // one GetFile answers both
  LOG_TRACE("get chunk %s through conn(%u:%u)=%d", id.c_str(), rec->node_no >> 16, rec->node_no & 0xFFFF,
            rec->conn != nullptr ? rec->conn->sock : -1);
  send_chunk_ctx(rec, std::move(ctx));
}

void NetTransmitterGroup2::cloud5_get_chunk_resp(NTGCtx& ctx, int32_t code, const uint8_t* raw, uint32_t raw_len) {
  const auto gid = static_cast<uint32_t>(ctx.group_id);
  auto it = stripe_.get_groups.find(gid);
  // The group may have ended while the fetch was under way. Its answer is dropped, as there is no
  // member left to store it in.
  if (it == stripe_.get_groups.end() || ctx.member >= it->second.members.size()) {
    auto* chunk = static_cast<Chunk*>(ctx.obj);
    LOG_WARN("chunk %s's group %u is missing", chunk != nullptr ? chunk->hex_id().c_str() : "?", gid);
    return;
  }
  StripeMember& m = it->second.members[ctx.member];
  LOG_TRACE("%s in group %u, xor_flag=%d, result=%d", m.chunk->hex_id().c_str(), gid, m.internal ? 1 : 0, code);
  m.result = code;
  // Only the asked chunk is checked on arrival. Damage in the other members shows later, when
  // cloud5_rebuild checks the rebuilt chunk against its id.
  if (code == 0 && ctx.member == 0 && !m.internal && !stripe_bytes_match_id(*m.chunk, raw, raw_len, keys())) {
    // A storage that keeps damaged bytes is as good as one that lost them.
    LOG_WARN("chunk %s from storage %u does not match its id", m.chunk->hex_id().c_str(), m.storage);
    // The transfer itself succeeded, so the code must be replaced by an error, or the completion
    // would deliver the member as good. The damaged bytes are not stored.
    m.result = plat::err::kCrc;
    m.state = kMemberFailed;
  } else if (code != 0) {
    m.state = kMemberFailed;
  } else {
    m.state = kMemberReceived;
    m.data.assign(reinterpret_cast<const char*>(raw), raw_len);
    if (raw_len != m.chunk->data_len) {
      // A fetched member's length is not known before it arrives.
      if (!m.internal) LOG_WARN("chunk record len = %u, datalen=%u", m.chunk->data_len, raw_len);
      // cloud5_rebuild sizes its buffer by data_len, and a rebuild member starts with 0 there, so
      // the real length has to be recorded now.
      m.chunk->data_len = raw_len;
    }
  }
  cloud5_get_group_check(gid);
}

// Called after each member's outcome. Before a rebuild the asked chunk alone decides: wait,
// deliver, or start the rebuild. During one, the group waits until the other members have all
// arrived or failed.
void NetTransmitterGroup2::cloud5_get_group_check(uint32_t gid) {
  auto it = stripe_.get_groups.find(gid);
  if (it == stripe_.get_groups.end()) return;
  StripeGroup& g = it->second;
  const StripeMember& asked = g.members.front();
  if (!g.rebuilding) {
    if (asked.state == kMemberGetIssued) return;
    if (asked.state == kMemberReceived) {
      cloud5_get_chunk_group_complete(gid);
      return;
    }
    cloud5_start_rebuild(gid, g);
    return;
  }
  // Counted against the number of storages, not g.members.size(), because members still in the
  // fetch queue are not in the group yet. With 5 storages 4 others are needed: 4 received leads to
  // the XOR, 3 received and 1 failed ends the group with the asked chunk's error.
  const size_t others = storage_count() - 1;
  size_t received = 0;
  size_t answered = 0;
  for (size_t i = 1; i < g.members.size(); ++i) {
    received += g.members[i].state == kMemberReceived ? 1 : 0;
    answered += g.members[i].state == kMemberReceived || g.members[i].state == kMemberFailed ? 1 : 0;
  }
  if (received == others) {
    cloud5_rebuild(g);
    // Runs whether or not the rebuild succeeded; the asked member's result says whether bytes or
    // an error go out.
    cloud5_get_chunk_group_complete(gid);
  } else if (answered == others) {
    cloud5_get_chunk_group_complete(gid);  // another member is lost too: the download's own error
  }
}

// Finds the other members of the group and queues their fetches. The catalogue's row is preferred,
// then the placement carried by the chunk. If neither serves, the group completes with the error
// the asked chunk already has.
void NetTransmitterGroup2::cloud5_start_rebuild(uint32_t gid, StripeGroup& g) {
  const StripeMember& asked = g.members.front();
  const std::string id = asked.chunk->hex_id();
  LOG_WARN("chunk %s error %d, try xor out...", id.c_str(), asked.result);
  taskstore::BlockRecord row;
  std::memcpy(row.blockhash, asked.chunk->id, kChunkIdSize);
  taskstore::TaskStore* store = catalogue();
  int rc = store != nullptr ? store->get_block(row) : plat::err::kFileNotFound;
  std::string placement = row.r5blocks;
  if (rc != 0) {
    LOG_ERROR("get block %s error %d", id.c_str(), rc);
    // A restore of a version whose rows are gone still has the placement
    // from the file's index.
    if (asked.chunk->r5blocks.empty()) {
      // Completing erases the group, so g and asked are dead after this call and the method has to
      // return.
      cloud5_get_chunk_group_complete(gid);
      return;
    }
    placement = asked.chunk->r5blocks;
  }
  std::vector<StripeRecord> records;
  // One record for each other storage: with 5 storages, exactly 4 records. A shorter placement is
  // useless, because the XOR needs every other member.
  const size_t want = static_cast<size_t>(storage_count() - 1) * kStripeRecordSize;
  if (placement.size() != want || !stripe_parse_records(placement, &records)) {
    LOG_ERROR("r5blocks is not enough!!! %u", static_cast<unsigned>(placement.size()));
    cloud5_get_chunk_group_complete(gid);
    return;
  }
  // From now on the group check counts the other members; without the flag it would see the failed
  // chunk again and start a second rebuild.
  g.rebuilding = true;
  for (const StripeRecord& r : records) {
    XorFetch f;
    f.group_id = gid;
    f.chunk.reset(new Chunk);
    std::memcpy(f.chunk->id, r.id, kChunkIdSize);
    f.chunk->flags = r.flags;
    f.chunk->data_len = 0;
    // Queued, not fetched here: cloud5_get_loop sends them as connections allow. The member list
    // therefore does not grow while callers up the stack still hold references into it.
    stripe_.xor_fetch_queue.push_back(std::move(f));
  }
}

// XORs the other members together. For one byte, a group of 5A, 0F, 33 and 66 (hex) XORs to zero,
// so a lost 0F comes back as 5A ^ 33 ^ 66. Called once the other members have all been received.
void NetTransmitterGroup2::cloud5_rebuild(StripeGroup& g) {
  uint32_t longest = 0;
  // The lost chunk's recorded length counts as well, so the buffer is never shorter than the chunk
  // to be rebuilt.
  for (const StripeMember& m : g.members) longest = std::max(longest, m.chunk->data_len);
  std::string out(longest, '\0');
  auto* buf = reinterpret_cast<uint8_t*>(&out[0]);
  for (const StripeMember& m : g.members) {
    // Skips the lost chunk, which holds no bytes to add.
    if (m.state == kMemberFailed) continue;
    LOG_TRACE("xor_chunk %s compress_flag=%u, encrypt_flag=%u, datalen=%u data_md5=%s", m.chunk->hex_id().c_str(),
              m.chunk->flags & kChunkFlagCompressed, (m.chunk->flags & kChunkFlagEncrypted) >> 1,
              static_cast<unsigned>(m.data.size()), md5_text(m.data).c_str());
    // The buffer is both input and output, so it gathers the XOR of the members seen so far,
    // starting from zeros.
    cloud5_xor_bytes(buf, longest, reinterpret_cast<const uint8_t*>(m.data.data()),
                     static_cast<uint32_t>(m.data.size()), buf, longest);
  }
  // The lost chunk may be shorter than the others: with a recorded length of 700 and a longest
  // member of 1000, the first 700 bytes of the buffer are checked and kept.
  StripeMember& lost = g.members.front();
  // The chunk's recorded length, not the group's longest.
  const size_t len = std::min<size_t>(lost.chunk->data_len, out.size());
  if (!stripe_bytes_match_id(*lost.chunk, buf, static_cast<uint32_t>(len), keys())) {
    // Another member was damaged too: nothing sound to give.
    LOG_ERROR("chunk %s rebuilt from its group does not match its id", lost.chunk->hex_id().c_str());
    // The state stays failed and kCrc takes the place of the first error, so the requester gets an
    // error instead of wrong bytes.
    lost.result = plat::err::kCrc;
    return;
  }
  lost.state = kMemberRebuilt;
  lost.result = 0;
  lost.data = out.substr(0, len);
  LOG_INFO("xor out chunk %s, datalen=%u", lost.chunk->hex_id().c_str(), static_cast<unsigned>(lost.data.size()));
}

// Answers the requester and ends the group, for success and failure alike. It does nothing for a
// group already gone.
void NetTransmitterGroup2::cloud5_get_chunk_group_complete(uint32_t gid) {
  auto it = stripe_.get_groups.find(gid);
  if (it == stripe_.get_groups.end()) return;
  // Taken out of the table before anything is delivered, so a late answer no longer finds the
  // group. The local g keeps the members alive through the loop and then frees the chunks made for
  // the rebuild.
  StripeGroup g = std::move(it->second);
  stripe_.get_groups.erase(it);
  for (StripeMember& m : g.members) {
    // Members fetched for a rebuild have no requester, and their chunks belong to the group.
    if (m.internal) continue;
    const std::string id = m.chunk->hex_id();
    LOG_TRACE("get chunk[seq=%u]: %s, owner=%llu resp=%d", 0u, id.c_str(), owner_id(m.chunk), m.result);
    if (m.result != 0) {
      LOG_ERROR("get chunk(%s) error: %d", id.c_str(), m.result);
      // The error code travels in the data pointer with length 0, so there is nothing for the
      // receiver to free.
      deliver(MSG_TYPE_NTG_GET_CHUNK_RESP, m.from_group, m.from_thread, m.extra, m.chunk, MSG_OWN_NONE,
              data_from_code(m.result), 0, MSG_OWN_NONE);
      continue;
    }
    // One byte is asked for when the chunk is empty, as malloc(0) may return null and would look
    // like lack of memory.
    auto* copy = static_cast<uint8_t*>(std::malloc(m.data.empty() ? 1 : m.data.size()));
    if (copy == nullptr) {
      LOG_FATAL("out of memory %u", static_cast<unsigned>(m.data.size()));
      std::abort();
    }
    if (!m.data.empty()) std::memcpy(copy, m.data.data(), m.data.size());
    // The receiver frees the copy. The chunk goes back unowned, because it was the requester's
    // from the start.
    deliver(MSG_TYPE_NTG_GET_CHUNK_RESP, m.from_group, m.from_thread, m.extra, m.chunk, MSG_OWN_NONE, copy,
            static_cast<int32_t>(m.data.size()), MSG_OWN_FREE);
  }
}

}  // namespace vantorel
