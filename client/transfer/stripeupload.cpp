// Striped upload: chunks from ntg_put_chunk_ring are gathered into groups
// of N members, N - 1 data chunks and their parity, each member on another
// storage. A ring that runs dry leaves a group short: padding chunks fill
// it, so the group still XORs to zero and its requesters are answered. The
// requesters of a group are answered once every member has answered, after
// the block rows with the group's placement are written.
#include <cstring>

#include "client/backup/chunk.h"
#include "client/backup/fsentry.h"
#include "client/catalogue/taskstore.h"
#include "client/core/msgtypes.h"
#include "client/core/ntgrings.h"
#include "client/core/systeminfo.h"
#include "client/transfer/nettransmittergroup.h"
#include "client/transfer/stripeplacement.h"
#include "client/transfer/stripeusage.h"
#include "client/transfer/stripexor.h"
#include "lib/common/logger.h"

namespace vantorel {

namespace {

uint32_t storage_count() { return static_cast<uint32_t>(system_info.storage_number); }

taskstore::TaskStore* catalogue() { return taskstore::current_task_store.load(std::memory_order_acquire); }

unsigned long long owner_id(const Chunk* chunk) {
  return chunk->owner != nullptr ? static_cast<unsigned long long>(chunk->owner->filehash) : 0ull;
}

std::vector<const Chunk*> chunks_of(const StripeGroup& g) {
  std::vector<const Chunk*> out;
  for (const StripeMember& m : g.members) out.push_back(m.chunk);
  return out;
}

StripeMember internal_member(Chunk* chunk) {
  StripeMember m;
  m.owned.reset(chunk);
  m.chunk = chunk;
  m.internal = true;
  return m;
}

}  // namespace

void NetTransmitterGroup2::cloud5_pad_group(uint32_t gid) {
  StripeGroup& g = stripe_.put_groups[gid];
  for (size_t k = g.members.size(); k < storage_count(); ++k) {
    // The last of them takes the parity's place.
    LOG_INFO("fill padding chunk for group %u", gid);
    Chunk* pad = cloud5_make_xor_chunk(chunks_of(g), &stripe_.padding_queue);
    if (pad == nullptr) break;
    stripe_.padding_queue.push_back(pad);
  }
}

uint32_t NetTransmitterGroup2::cloud5_put_loop() {
  const uint32_t n = storage_count();
  if (ntg_put_chunk_ring.count() == 0 && stripe_.padding_queue.empty()) {
    auto cur = stripe_.put_groups.find(stripe_.current_put_group);
    if (cur == stripe_.put_groups.end() || cur->second.members.empty() || cur->second.members.size() >= n) return 0;
    // Another thread took the chunks this group waited for: it is padded,
    // so its requesters are answered.
    cloud5_pad_group(stripe_.current_put_group);
  }
  StripeGroup* g = &stripe_.put_groups[stripe_.current_put_group];
  if (g->members.size() >= n) {
    ++stripe_.current_put_group;
    LOG_DEBUG("cloud5 new group %u", stripe_.current_put_group);
    g = &stripe_.put_groups[stripe_.current_put_group];
  }
  // The whole group's storages at once: two threads never put two members
  // of one group on one storage.
  if (g->storages.size() != n) g->storages = cloud5_choose_storages(n);
  const uint32_t storage = g->storages[g->members.size()];
  if (stripe_.padding_queue.empty() && stripe_.put_groups.size() > kStripeMaxOpenGroups) return 0;
  NTGConn* rec = pick_connection(storage);
  if (rec == nullptr && !storage_unusable(storage)) return 0;  // busy or still connecting: later

  if (!stripe_.padding_queue.empty()) {
    Chunk* pad = stripe_.padding_queue.front();
    stripe_.padding_queue.pop_front();
    g->members.push_back(internal_member(pad));
    cloud5_put_member(rec, stripe_.current_put_group, g->members.size() - 1);
    return 1;
  }
  if (g->members.size() == n - 1) {
    Chunk* parity = cloud5_make_xor_chunk(chunks_of(*g), nullptr);
    if (parity == nullptr) return 0;
    g->members.push_back(internal_member(parity));
    cloud5_put_member(rec, stripe_.current_put_group, g->members.size() - 1);
    return 1;
  }
  ThreadMsg msg;
  if (ntg_put_chunk_ring.pop(&msg, 1) != 1) return 0;
  auto* chunk = static_cast<Chunk*>(msg.ctx);
  if (chunk == nullptr) return 1;
  StripeMember m;
  m.chunk = chunk;
  m.from_group = msg.from_group;
  m.from_thread = msg.from_thread;
  m.extra = msg.ctx_extra;
  const uint32_t gid = stripe_.current_put_group;
  g->members.push_back(std::move(m));
  cloud5_put_member(rec, gid, g->members.size() - 1);
  // The member may have settled its group at once.
  auto it = stripe_.put_groups.find(gid);
  if (it == stripe_.put_groups.end() || ntg_put_chunk_ring.count() != 0 || it->second.members.size() >= n) return 1;
  cloud5_pad_group(gid);
  return 1;
}

void NetTransmitterGroup2::cloud5_put_member(NTGConn* rec, uint32_t gid, size_t pos) {
  StripeGroup& g = stripe_.put_groups[gid];
  StripeMember& m = g.members[pos];
  m.storage = g.storages[pos];
  m.state = kMemberPutIssued;
  Chunk* chunk = m.chunk;
  const std::string id = chunk->hex_id();
  taskstore::BlockRecord row;
  std::memcpy(row.blockhash, chunk->id, kChunkIdSize);
  taskstore::TaskStore* store = catalogue();
  if (store != nullptr && store->get_block(row) == 0 && (row.flag & kChunkFlagStriped) != 0 &&
      stripe_storage_of(static_cast<uint32_t>(row.flag)) == m.storage) {
    chunk->flags = static_cast<uint32_t>(row.flag);
    m.sent = false;
    m.state = kMemberStored;
    LOG_TRACE("chunk %s already saved on cloud %u", id.c_str(), m.storage);
    cloud5_put_group_check(gid);
    return;
  }
  if (rec == nullptr) {
    LOG_ERROR("storage %u has no usable connection: chunk %s not saved", m.storage, id.c_str());
    m.result = plat::err::kCrtBrokenPipe;
    m.state = kMemberFailed;
    cloud5_put_group_check(gid);
    return;
  }
  m.sent = true;
  CtxPtr ctx(new NTGCtx);
  ctx->kind = NTGCtx::kPut;
  ctx->request = MSG_TYPE_NTG_PUT_CHUNK;
  ctx->obj = chunk;
  ctx->group_id = gid;
  ctx->member = static_cast<uint32_t>(pos);
  if (join_chunk_in_flight(rec, ctx)) return;  // the same chunk in flight here: one package, one answer
  LOG_TRACE("put chunk %s through conn(%u:%u)=%u, frameconn=%d", id.c_str(), rec->node_no >> 16, rec->node_no & 0xFFFF,
            rec->node_no, rec->conn != nullptr ? rec->conn->sock : -1);
  send_chunk_ctx(rec, std::move(ctx));
}

void NetTransmitterGroup2::cloud5_put_chunk_resp(NTGCtx& ctx, int32_t code) {
  auto* chunk = static_cast<Chunk*>(ctx.obj);
  const auto gid = static_cast<uint32_t>(ctx.group_id);
  auto it = stripe_.put_groups.find(gid);
  if (it == stripe_.put_groups.end() || ctx.member >= it->second.members.size()) {
    LOG_WARN("chunk %s's group %u is missing", chunk != nullptr ? chunk->hex_id().c_str() : "?", gid);
    return;
  }
  StripeMember& m = it->second.members[ctx.member];
  LOG_TRACE("%s in group %u, storageid=%u, result=%d", m.chunk->hex_id().c_str(), gid, m.storage, code);
  m.result = code;
  if (code != 0) {
    m.state = kMemberFailed;
  } else {
    m.chunk->flags = stripe_stored_flags(m.chunk->flags, m.storage);
    m.state = kMemberStored;
  }
  cloud5_put_group_check(gid);
}

void NetTransmitterGroup2::cloud5_put_group_check(uint32_t gid) {
  auto it = stripe_.put_groups.find(gid);
  if (it == stripe_.put_groups.end()) return;
  StripeGroup& g = it->second;
  const size_t n = storage_count();
  if (g.members.size() != n ||
      cloud5_count_state(g, kMemberStored) + cloud5_count_state(g, kMemberFailed) != n) {
    return;
  }
  LOG_DEBUG("group %u all complete!", gid);
  cloud5_put_chunk_group_complete(g);
  stripe_.put_groups.erase(it);
  // A group id is never used twice: a late answer must not find another group.
  if (gid == stripe_.current_put_group) ++stripe_.current_put_group;
}

void NetTransmitterGroup2::cloud5_put_chunk_group_complete(StripeGroup& g) {
  std::vector<taskstore::BlockRecord> rows;
  for (size_t i = 0; i < g.members.size(); ++i) {
    StripeMember& m = g.members[i];
    if (m.result != 0) {
      LOG_ERROR("save chunk(%s) error: %d", m.chunk->hex_id().c_str(), m.result);
      continue;
    }
    std::string placement;
    for (size_t j = 0; j < g.members.size(); ++j) {
      if (j != i) stripe_append_record(&placement, g.members[j].chunk->id, g.members[j].chunk->flags);
    }
    m.chunk->r5blocks = placement;
    taskstore::BlockRecord row;
    std::memcpy(row.blockhash, m.chunk->id, kChunkIdSize);
    row.blocksize = static_cast<int32_t>(m.chunk->data_len);
    row.originbsize = static_cast<int32_t>(m.chunk->origin_size);
    row.flag = static_cast<int32_t>(m.chunk->flags);
    row.storageid = -1;
    row.storageoffset = -1;
    row.r5blocks = placement;
    rows.push_back(std::move(row));
    if (m.sent) cloud5_usage_add(m.storage, m.chunk->data_len);
  }
  // The rows go first: no requester may refer to a block the catalogue
  // does not know.
  int rc = 0;
  taskstore::TaskStore* store = catalogue();
  if (!rows.empty()) {
    int count = static_cast<int>(rows.size());
    rc = store != nullptr ? store->add_block(rows.data(), &count) : plat::err::kCrtBrokenPipe;
    if (rc != 0) LOG_ERROR("add block error %d", rc);
  }
  cloud5_usage_save(store);
  for (StripeMember& m : g.members) {
    if (m.internal) continue;
    const int32_t result = m.result != 0 ? m.result : rc;
    LOG_TRACE("put chunk[seq=%u]: %s, owner=%llu resp=%d", 0u, m.chunk->hex_id().c_str(), owner_id(m.chunk), result);
    deliver(MSG_TYPE_NTG_PUT_CHUNK_RESP, m.from_group, m.from_thread, m.extra, m.chunk, MSG_OWN_NONE,
            data_from_code(result), 0, MSG_OWN_NONE);
  }
}

}  // namespace vantorel
