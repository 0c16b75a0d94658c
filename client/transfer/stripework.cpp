// The striping turn of a transmitter thread and where striping meets the
// rest of the transmitter: storages that cannot be reached, striped
// requests that end without an answer, and deletions bound for storages.
#include "client/backup/chunk.h"
#include "client/catalogue/taskstore.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "client/transfer/nettransmittergroup.h"
#include "client/transfer/stripeplacement.h"
#include "client/transfer/stripeusage.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"

namespace vantorel {

bool NetTransmitterGroup2::striping() const {
  // A group needs a data member and its parity.
  return system_info.enable_cloud5 != 0 && group_id() == nettransmitter_group_id &&
         system_info.storage_number >= 2 && static_cast<uint32_t>(system_info.storage_number) <= kStripeMaxStorages;
}

bool NetTransmitterGroup2::storage_unusable(uint32_t storage) const {
  if (storage == 0 || storage >= kNtgRotationSlots) return true;
  bool any = false;
  for (const auto& item : connecting_map) {
    if (item.first >> 16 != storage) continue;
    any = true;
    const NTGConn& rec = *item.second;
    // Up, or on its first attempt: worth waiting for. Once an attempt has
    // failed the storage counts as down until a connection is up again.
    if (rec.state == ConnState::kReady || rec.state == ConnState::kAuthorising) return false;
    if ((rec.state == ConnState::kIdle || rec.state == ConnState::kConnecting) && rec.failures == 0) return false;
  }
  // A storage the node table lacks is down too; before the first look at
  // the table nothing is known yet.
  return any || !connecting_map.empty();
}

void NetTransmitterGroup2::cloud5_init() {
  cloud5_usage_load_once(taskstore::current_task_store.load(std::memory_order_acquire));
}

uint32_t NetTransmitterGroup2::stripe_work() {
  uint32_t done = stripe_deletions();
  if (!striping()) return done;
  cloud5_init();
  done += cloud5_put_loop();
  done += cloud5_get_loop();
  return done;
}

void NetTransmitterGroup2::stripe_ctx_failed(NTGCtx& ctx, int32_t code) {
  if (ctx.kind == NTGCtx::kPut) {
    cloud5_put_chunk_resp(ctx, code);
  } else {
    cloud5_get_chunk_resp(ctx, code, nullptr, 0);
  }
}

bool NetTransmitterGroup2::stripe_ctx_alive(const NTGCtx& ctx) const {
  const auto gid = static_cast<uint32_t>(ctx.group_id);
  const auto& groups = ctx.kind == NTGCtx::kPut ? stripe_.put_groups : stripe_.get_groups;
  auto it = groups.find(gid);
  return it != groups.end() && ctx.member < it->second.members.size();
}

void NetTransmitterGroup2::split_striped_deletion(NTGCtx& ctx) {
  if (!ctx.del_chunks || ctx.target_node != 0) return;
  std::map<uint32_t, std::vector<std::string>> by_storage;
  std::vector<std::string> rest;
  for (std::string& id : *ctx.del_chunks) {
    const uint32_t s = stripe_deletion_storage(id);
    if (s == 0) {
      rest.push_back(std::move(id));
    } else {
      by_storage[s].push_back(id.substr(0, id.find('\0')));
    }
  }
  ctx.del_chunks->swap(rest);
  for (auto& item : by_storage) {
    CtxPtr part(new NTGCtx);
    part->kind = NTGCtx::kDelete;
    part->request = MSG_TYPE_NTG_DEL_CHUNK;
    part->from_group = kNoAddress;
    part->from_thread = kNoAddress;
    part->target_node = item.first;
    part->del_chunks.reset(new std::vector<std::string>(std::move(item.second)));
    LOG_DEBUG("%zu striped chunks to delete on storage %u", part->del_chunks->size(), item.first);
    split_deletion(*part);
    retry_del_ctxs.push_back(std::move(part));
  }
}

uint32_t NetTransmitterGroup2::stripe_deletions() {
  const int64_t now = process_clock_mono_sec();
  uint32_t done = 0;
  for (uint32_t s = 1; s <= kStripeMaxStorages; ++s) {
    bool due = false;
    for (const CtxPtr& c : retry_del_ctxs) {
      if (c->target_node == s && c->due_sec <= now) due = true;
    }
    if (!due) continue;
    if (NTGConn* rec = pick_connection(s)) {
      done += handle_retry_del_ctx(rec);
      continue;
    }
    if (!storage_unusable(s) || connecting_map.empty()) continue;
    // A storage that is down: counted as refused, tried again later.
    for (auto it = retry_del_ctxs.begin(); it != retry_del_ctxs.end(); ++it) {
      if ((*it)->target_node != s || (*it)->due_sec > now) continue;
      CtxPtr ctx = std::move(*it);
      retry_del_ctxs.erase(it);
      refused(std::move(ctx), plat::err::kCrtBrokenPipe, TryFailed::kNoConnection);
      ++done;
      break;
    }
  }
  return done;
}

}  // namespace vantorel
