// Request contexts and the five queues of a transmitter thread: what a
// closing connection hands back, how queued requests go out again, and the
// answer time-out.
#include <algorithm>

#include "client/backup/chunk.h"
#include "client/backup/fsentry.h"
#include "client/core/msgtypes.h"
#include "client/transfer/nettransmittergroup.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"

namespace vantorel {

NetTransmitterGroup2::NTGCtx::NTGCtx() : asked_sec(process_clock_mono_sec()) {
  LOG_TRACE("new ntgctx 0x%p", static_cast<void*>(this));
}

NetTransmitterGroup2::NTGCtx::~NTGCtx() { LOG_TRACE("delete ntgctx 0x%p", static_cast<void*>(this)); }

NetTransmitterGroup2::CtxPtr NetTransmitterGroup2::new_ctx(int32_t kind, const ThreadMsg& msg) {
  CtxPtr ctx(new NTGCtx);
  ctx->kind = kind;
  ctx->request = msg.type;
  ctx->obj = msg.ctx;
  ctx->from_group = msg.from_group;
  ctx->from_thread = msg.from_thread;
  ctx->extra = msg.ctx_extra;
  if (taking_asked_sec_ != 0) ctx->asked_sec = taking_asked_sec_;
  // A chunk was asked for when its chunk processor took it, which may be
  // long before the processor's queue let the request reach this group.
  if ((msg.type == MSG_TYPE_NTG_PUT_CHUNK || msg.type == MSG_TYPE_NTG_GET_CHUNK) && msg.ctx != nullptr) {
    const int64_t asked = static_cast<const Chunk*>(msg.ctx)->asked_sec;
    if (asked != 0 && asked < ctx->asked_sec) ctx->asked_sec = asked;
  }
  return ctx;
}

namespace {

int64_t now_s() { return process_clock_mono_sec(); }

// The first context of queue whose hand-back delay has passed; end() when none.
std::deque<NetTransmitterGroup2::CtxPtr>::iterator first_due(std::deque<NetTransmitterGroup2::CtxPtr>& queue) {
  const int64_t now = now_s();
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if ((*it)->due_sec <= now) return it;
  }
  return queue.end();
}

}  // namespace

uint32_t NetTransmitterGroup2::send_pending_chunk() {
  const int64_t now = now_s();
  const auto storage_of = [](const NTGCtx& c) { return c.node_no == 0xFFFFFFFFu ? 0 : c.node_no >> 16; };
  // A striped upload that waits for a deletion on a storage that is down
  // would wait as long as the storage stays down (the deletion cannot be
  // answered there): it goes on to its group's failure below all the same.
  const auto ready = [&](const CtxPtr& c) {
    if (c->due_sec > now) return false;
    if (!waits_for_deletion(*c)) return true;
    return c->group_id >= 0 && storage_unusable(storage_of(*c));
  };
  auto it = std::find_if(pending_chunk_ctxs.begin(), pending_chunk_ctxs.end(), ready);
  if (it == pending_chunk_ctxs.end()) return 0;
  NTGCtx& front = **it;
  if (front.group_id >= 0 && !stripe_ctx_alive(front)) {
    pending_chunk_ctxs.erase(it);  // its group was dropped
    return 1;
  }
  const uint32_t node_index = storage_of(front);
  NTGConn* rec = pick_connection(node_index);
  if (rec == nullptr && front.group_id >= 0 && storage_unusable(node_index)) {
    // A striped request does not wait for a storage that is down: its
    // group goes on without it (a download is rebuilt from the others).
    CtxPtr ctx = std::move(*it);
    pending_chunk_ctxs.erase(it);
    stripe_ctx_failed(*ctx, plat::err::kCrtBrokenPipe);
    return 1;
  }
  if (rec == nullptr) return 0;
  CtxPtr ctx = std::move(*it);
  pending_chunk_ctxs.erase(it);
  send_chunk_ctx(rec, std::move(ctx));
  return 1;
}

uint32_t NetTransmitterGroup2::send_pending_index(NTGConn* rec) {
  auto it = first_due(pending_index_ctxs);
  if (it == pending_index_ctxs.end()) return 0;
  CtxPtr ctx = std::move(*it);
  pending_index_ctxs.erase(it);
  send_index_ctx(rec, std::move(ctx));
  return 1;
}

uint32_t NetTransmitterGroup2::handle_retry_smallfile_ctx(NTGConn* rec) {
  auto it = first_due(retry_smallfile_ctxs);
  if (it == retry_smallfile_ctxs.end()) return 0;
  CtxPtr ctx = std::move(*it);
  retry_smallfile_ctxs.erase(it);
  if (ctx->kind == NTGCtx::kPut) LOG_DEBUG("retry putting smallfile %s ...", ctx->name.c_str());
  else LOG_DEBUG("retry getting smallfile %s ...", ctx->name.c_str());
  send_smallfile_ctx(rec, std::move(ctx));
  return 1;
}

namespace {

// The first context of queue whose delay has passed, taken out; null when none.
// Deletions bound for a storage go only to that node index.
NetTransmitterGroup2::CtxPtr take_due(std::deque<NetTransmitterGroup2::CtxPtr>& queue, int64_t now,
                                      uint32_t node_index) {
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if ((*it)->due_sec > now || (*it)->target_node != node_index) continue;
    NetTransmitterGroup2::CtxPtr ctx = std::move(*it);
    queue.erase(it);
    return ctx;
  }
  return nullptr;
}

}  // namespace

bool NetTransmitterGroup2::retry_due(const std::deque<CtxPtr>& queue, int64_t now) {
  for (const CtxPtr& ctx : queue) {
    if (ctx->due_sec <= now) return true;
  }
  return false;
}

uint32_t NetTransmitterGroup2::handle_retry_del_ctx(NTGConn* rec) {
  CtxPtr ctx = take_due(retry_del_ctxs, now_s(), rec->node_no >> 16);
  if (!ctx) return 0;
  LOG_DEBUG("retry deletion (%d tries failed) ...", ctx->refusals);
  send_delsub_ctx(rec, std::move(ctx));
  return 1;
}

uint32_t NetTransmitterGroup2::handle_retry_sub_ctx(NTGConn* rec) {
  CtxPtr ctx = take_due(retry_sub_ctxs, now_s(), 0);
  if (!ctx) return 0;
  LOG_DEBUG("retry subscription (%d tries failed) ...", ctx->refusals);
  send_delsub_ctx(rec, std::move(ctx));
  return 1;
}

void NetTransmitterGroup2::requeue(CtxPtr ctx, std::deque<CtxPtr>& queue, int32_t code) {
  ++ctx->retries;
  if (ctx->kind == NTGCtx::kDelete || ctx->kind == NTGCtx::kSubscribe) {
    // Not taken by the node: counted and delayed like a refusal, and
    // dropped in the end. A chunk deletion that went out may have been
    // taken all the same: it stays unsettled until a node answers it.
    if (!ctx->deleting.empty()) {
      if (ctx->lost_sec == 0) ctx->lost_sec = now_sec.load(std::memory_order_relaxed);  // kept in the catalogue
      ctx->unsettled = true;
    }
    refused(std::move(ctx), code, TryFailed::kLost);
    return;
  }
  if (ctx->retries >= kNtgMaxRetries) {
    LOG_ERROR("request %u failed after %d tries: %d", ctx->request, ctx->retries, code);
    fail_ctx(*ctx, code);
    return;
  }
  // Each hand-back waits longer before the request goes out again, so a
  // request that makes the node drop the connection cannot storm it.
  ctx->due_sec = now_s() + ntg_retry_delay(ctx->retries);
  queue.push_back(std::move(ctx));
}

void NetTransmitterGroup2::hand_back(NTGConn* rec, int32_t code) {
  for (auto& item : rec->chunk_ctxs) {
    for (CtxPtr& ctx : item.second) requeue(std::move(ctx), pending_chunk_ctxs, code);
  }
  rec->chunk_ctxs.clear();
  for (auto& item : rec->index_ctxs) {
    for (CtxPtr& ctx : item.second) requeue(std::move(ctx), pending_index_ctxs, code);
  }
  rec->index_ctxs.clear();
  for (auto& item : rec->smallfile_ctxs) requeue(std::move(item.second), retry_smallfile_ctxs, code);
  rec->smallfile_ctxs.clear();
  for (auto& item : rec->del_ctxs) requeue(std::move(item.second), retry_del_ctxs, code);
  rec->del_ctxs.clear();
  for (auto& item : rec->subscribe_ctxs) requeue(std::move(item.second), retry_sub_ctxs, code);
  rec->subscribe_ctxs.clear();
  rec->timed_out_names.clear();
}

void NetTransmitterGroup2::mark_sent(NTGCtx& ctx) {
  ctx.sent_sec = now_s();
  if (ctx.first_sent_sec == 0) ctx.first_sent_sec = ctx.sent_sec;
}

// A requester's deadline runs from its first send, so a node that takes
// the request, idles out and takes it again must not hold it for ever; and
// from its asking or the group's last answer, whichever is later, so that
// one a silent node holds back from going out fails with those it holds,
// while one that waits for room behind a node that works does not.
bool NetTransmitterGroup2::answer_overdue(const NTGCtx& ctx, int64_t now) const {
  if (ctx.first_sent_sec != 0 && now - ctx.first_sent_sec >= kNtgAnswerTimeoutSec) return true;
  return now - std::max(ctx.asked_sec, deadline_seen_sec_) >= kNtgAnswerTimeoutSec;
}

bool NetTransmitterGroup2::queued_overdue(const NTGCtx& ctx, int64_t now, std::string* stuck_why) {
  if (ctx.parked_sec == 0) return answer_overdue(ctx, now);
  // The wait is bounded by the deletion's own state, not its length: a
  // node that is slow with the deletion may still settle it.
  return waits_for_deletion(ctx) && chunk_deletion_stuck(static_cast<const Chunk*>(ctx.obj)->id, stuck_why);
}

void NetTransmitterGroup2::expire_queued(int64_t now) {
  std::deque<CtxPtr> failed;
  std::vector<std::string> stuck_whys;
  for (auto* q : {&pending_chunk_ctxs, &pending_index_ctxs, &retry_smallfile_ctxs}) {
    for (auto it = q->begin(); it != q->end();) {
      std::string why;
      if (queued_overdue(**it, now, &why)) {
        stuck_whys.push_back(std::move(why));
        failed.push_back(std::move(*it));
        it = q->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (size_t i = 0; i < failed.size(); ++i) {
    CtxPtr& ctx = failed[i];
    if (ctx->parked_sec != 0) {
      LOG_ERROR("request %u of chunk %s waited for a deletion of it that is stuck: %s", ctx->request,
                static_cast<const Chunk*>(ctx->obj)->hex_id().c_str(), stuck_whys[i].c_str());
    } else {
      LOG_ERROR("request %u not answered in %lld s since it was asked for (%s)", ctx->request,
                static_cast<long long>(kNtgAnswerTimeoutSec), ctx->first_sent_sec != 0 ? "sent" : "never sent");
    }
    fail_ctx(*ctx, plat::err::kCrtTimedOut);
  }
}

void NetTransmitterGroup2::expire_answers(NTGConn* rec, int64_t now) {
  auto expired = [this, now](const CtxPtr& ctx) { return answer_overdue(*ctx, now); };
  std::deque<CtxPtr> failed;
  for (auto it = rec->chunk_ctxs.begin(); it != rec->chunk_ctxs.end();) {
    if (!it->second.empty() && expired(it->second.front())) {
      LOG_ERROR("chunk %s not answered in %lld s", it->first.c_str(), static_cast<long long>(kNtgAnswerTimeoutSec));
      for (CtxPtr& ctx : it->second) failed.push_back(std::move(ctx));
      it = rec->chunk_ctxs.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = rec->index_ctxs.begin(); it != rec->index_ctxs.end();) {
    if (!it->second.empty() && expired(it->second.front())) {
      for (CtxPtr& ctx : it->second) failed.push_back(std::move(ctx));
      it = rec->index_ctxs.erase(it);
    } else {
      ++it;
    }
  }
  bool smallfile_unanswered = false;
  for (auto it = rec->smallfile_ctxs.begin(); it != rec->smallfile_ctxs.end();) {
    if (expired(it->second)) {
      // The node may still store a copy it took: the name goes again only
      // once this connection is closed, and a late answer cannot be taken
      // for a newer request of the name.
      smallfile_unanswered = true;
      if (it->second->kind == NTGCtx::kPut) rec->timed_out_names.push_back(std::move(it->second->transfer_name));
      failed.push_back(std::move(it->second));
      it = rec->smallfile_ctxs.erase(it);
    } else {
      ++it;
    }
  }
  for (CtxPtr& ctx : failed) fail_ctx(*ctx, plat::err::kCrtTimedOut);
  // Deletions and subscriptions have no requester: an unanswered one counts
  // as refused. A chunk deletion stays on its connection, which is closed
  // and hands it back unsettled: the node may still carry it out, so the
  // uploads of its chunks go on waiting until a later send is answered.
  std::deque<CtxPtr> unanswered;
  bool chunks_unanswered = false;
  for (auto* table : {&rec->del_ctxs, &rec->subscribe_ctxs}) {
    for (auto it = table->begin(); it != table->end();) {
      if (now - it->second->sent_sec < kNtgAnswerTimeoutSec) {
        ++it;
      } else if (!it->second->deleting.empty()) {
        chunks_unanswered = true;
        ++it;
      } else {
        unanswered.push_back(std::move(it->second));
        it = table->erase(it);
      }
    }
  }
  for (CtxPtr& ctx : unanswered) refused(std::move(ctx), plat::err::kCrtTimedOut, TryFailed::kUnanswered);
  // Once: a failed connection is closing already.
  if ((chunks_unanswered || smallfile_unanswered) && rec->conn != nullptr && rec->state == ConnState::kReady) {
    LOG_ERROR("%s:%hu left a %s unanswered for %lld s, conn=%d closed", rec->host.c_str(), rec->port,
              chunks_unanswered ? "chunk deletion" : "small file", static_cast<long long>(kNtgAnswerTimeoutSec),
              rec->conn->sock);
    rec->state = ConnState::kFailed;
    rec->error = plat::err::kCrtTimedOut;
    close_graceful(rec->conn);
  }
}

}  // namespace vantorel
