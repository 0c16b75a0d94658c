// Deletions and subscriptions: BatDelData, BatDelIndex and BatSubData. No
// requester waits for them; the transmitter owns their lists from the moment
// it takes the request, matches the node's answer by the package's sequence
// number and sends a refused one again later, with a growing delay, until
// the node accepts it or it has been refused kNtgMaxRefusals times. Every
// send of a deletion passes the deletion gate first (deletionguard.h): one
// it holds back waits as a refused one does (one held back only while the
// version deletion round has the archive store closed waits for the round's
// end, no try counted), and an id stored anew since
// the round that decided it is never deleted. The ids of a chunk deletion
// on the wire count as being deleted (chunksinflight.h) until a node answers
// it: an upload of one waits until then, as it could reach the node first on
// another connection. A lost connection settles nothing (the node may carry
// out what it received after the loss): the deletion keeps every id it
// named while it waits to go again, and is settled only when a node accepts
// a later send (a refusal says nothing of what the node received before).
#include <algorithm>
#include <cstddef>
#include <map>
#include <mutex>
#include <type_traits>

#include "client/catalogue/unsettleddeletion.h"
#include "client/core/msgtypes.h"
#include "client/core/ntgrings.h"
#include "client/transfer/deletionguard.h"
#include "client/transfer/nettransmittergroup.h"
#include "client/transfer/nettransmittergroupmsgctx.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/common/strconv.h"
#include "protobuf/datanode.pb.h"

namespace vantorel {

namespace {

int64_t now_s() { return process_clock_mono_sec(); }
// The wall clock: a lost deletion's time is kept in the catalogue across
// restarts, which the monotonic clock does not survive.
int64_t wall_s() { return now_sec.load(std::memory_order_relaxed); }

// An id text up to its first NUL, as the node names its objects.
std::string id_text(const std::string& id) { return id.substr(0, id.find('\0')); }

const char* what_of(const NetTransmitterGroup2::NTGCtx& ctx) {
  if (ctx.kind == NetTransmitterGroup2::NTGCtx::kSubscribe) return "subscription";
  return ctx.request == MSG_TYPE_NTG_DEL_INDEX ? "index deletion" : "chunk deletion";
}

size_t size_of(const NetTransmitterGroup2::NTGCtx& ctx) {
  if (ctx.del_chunks) return ctx.del_chunks->size();
  if (ctx.del_hashnodes) return ctx.del_hashnodes->size();
  return ctx.subscribe_ids ? ctx.subscribe_ids->size() : 0;
}

// The stuck chunk deletions' ids: per id the marks that name it and the
// reason of the first one.
struct StuckIds {
  std::mutex mu;
  std::map<std::string, std::pair<uint32_t, std::string>> ids;
};

StuckIds& stuck_ids() {
  static StuckIds s;
  return s;
}

}  // namespace

StuckChunkDeletion::StuckChunkDeletion(const std::vector<std::string>& hex_ids, const std::string& why) {
  StuckIds& s = stuck_ids();
  std::lock_guard<std::mutex> lock(s.mu);
  for (const std::string& hex : hex_ids) {
    std::string id(kInFlightIdSize, '\0');
    if (hex.size() < 2 * kInFlightIdSize ||
        hex_to_bin(hex.data(), 2 * kInFlightIdSize, reinterpret_cast<uint8_t*>(&id[0])) != kInFlightIdSize) {
      continue;
    }
    auto& entry = s.ids[id];
    if (entry.first++ == 0) entry.second = why;
    ids_.push_back(std::move(id));
  }
}

StuckChunkDeletion::~StuckChunkDeletion() { release(); }

StuckChunkDeletion::StuckChunkDeletion(StuckChunkDeletion&& other) noexcept : ids_(std::move(other.ids_)) {
  other.ids_.clear();
}

StuckChunkDeletion& StuckChunkDeletion::operator=(StuckChunkDeletion&& other) noexcept {
  if (this != &other) {
    release();
    ids_ = std::move(other.ids_);
    other.ids_.clear();
  }
  return *this;
}

void StuckChunkDeletion::release() {
  if (ids_.empty()) return;
  StuckIds& s = stuck_ids();
  std::lock_guard<std::mutex> lock(s.mu);
  for (const std::string& id : ids_) {
    auto it = s.ids.find(id);
    if (it != s.ids.end() && --it->second.first == 0) s.ids.erase(it);
  }
  ids_.clear();
}

bool chunk_deletion_stuck(const uint8_t* id, std::string* why) {
  StuckIds& s = stuck_ids();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.ids.find(std::string(reinterpret_cast<const char*>(id), kInFlightIdSize));
  if (it == s.ids.end()) return false;
  if (why != nullptr) *why = it->second.second;
  return true;
}

NetTransmitterGroup2::CtxPtr NetTransmitterGroup2::delsub_ctx(ThreadMsg& msg) {
  if (msg.ctx_kind != MSG_OWN_VIRTUAL || msg.ctx == nullptr) return nullptr;
  auto* base = static_cast<asyncpp::MsgContext*>(msg.ctx);
  CtxPtr ctx;
  if (auto* del = dynamic_cast<NetTransmitterGroupDelChunkMsgCtx*>(base)) {
    if (del->chunk_ids == nullptr) return nullptr;
    ctx = new_ctx(NTGCtx::kDelete, msg);
    ctx->del_chunks.reset(del->chunk_ids);
    del->chunk_ids = nullptr;
  } else if (auto* idx = dynamic_cast<NetTransmitterGroupDelIndexMsgCtx*>(base)) {
    if (idx->filehashes == nullptr) return nullptr;
    ctx = new_ctx(NTGCtx::kDelete, msg);
    ctx->del_hashnodes.reset(idx->filehashes);
    idx->filehashes = nullptr;
    ctx->taskid = idx->servertaskid;
    ctx->tasktype = idx->tasktype;
    ctx->version = idx->backuptime;
  } else if (auto* sub = dynamic_cast<NetTransmitterGroupSubChunkMsgCtx*>(base)) {
    if (sub->batch == nullptr) return nullptr;
    ctx = new_ctx(NTGCtx::kSubscribe, msg);
    ctx->subscribe_ids.reset(sub->batch);
    sub->batch = nullptr;
  } else {
    LOG_WARN("request %u without its list dropped", msg.type);
    return nullptr;
  }
  // Striped chunks are deleted on their own storages.
  if (ctx->del_chunks) {
    split_striped_deletion(*ctx);
    if (ctx->del_chunks->empty()) return nullptr;
  }
  ctx->obj = nullptr;  // the message's context goes with the message
  // No requester waits for an answer.
  ctx->from_group = kNoAddress;
  ctx->from_thread = kNoAddress;
  return ctx;
}

void NetTransmitterGroup2::split_deletion(NTGCtx& ctx) {
  auto cut = [&](auto& list, auto member) {
    if (!list || list->size() <= kNtgDelBatchMax) return;
    using List = typename std::remove_reference<decltype(*list)>::type;
    for (size_t from = kNtgDelBatchMax; from < list->size(); from += kNtgDelBatchMax) {
      CtxPtr part(new NTGCtx);
      part->kind = ctx.kind;
      part->request = ctx.request;
      part->taskid = ctx.taskid;
      part->tasktype = ctx.tasktype;
      part->version = ctx.version;
      part->target_node = ctx.target_node;
      part->from_group = kNoAddress;
      part->from_thread = kNoAddress;
      const size_t to = std::min(list->size(), from + kNtgDelBatchMax);
      ((*part).*member).reset(new List(list->begin() + static_cast<std::ptrdiff_t>(from),
                                       list->begin() + static_cast<std::ptrdiff_t>(to)));
      retry_del_ctxs.push_back(std::move(part));
    }
    list->resize(kNtgDelBatchMax);
  };
  cut(ctx.del_chunks, &NTGCtx::del_chunks);
  cut(ctx.del_hashnodes, &NTGCtx::del_hashnodes);
}

void NetTransmitterGroup2::process_MSG_TYPE_NTG_DEL_CHUNK(NTGConn* rec, ThreadMsg& msg) {
  CtxPtr ctx = delsub_ctx(msg);
  if (!ctx) return;
  split_deletion(*ctx);
  send_delsub_ctx(rec, std::move(ctx));
}

void NetTransmitterGroup2::process_MSG_TYPE_NTG_DEL_INDEX(NTGConn* rec, ThreadMsg& msg) {
  CtxPtr ctx = delsub_ctx(msg);
  if (!ctx) return;
  split_deletion(*ctx);
  send_delsub_ctx(rec, std::move(ctx));
}

void NetTransmitterGroup2::process_MSG_TYPE_NTG_SUB_CHUNK(NTGConn* rec, ThreadMsg& msg) {
  CtxPtr ctx = delsub_ctx(msg);
  if (ctx) send_delsub_ctx(rec, std::move(ctx));
}

uint32_t NetTransmitterGroup2::send_sub_from_ring(NTGConn* rec) {
  ThreadMsg msg;
  if (ntg_sub_chunk_ring.pop(&msg, 1) != 1) return 0;
  process_MSG_TYPE_NTG_SUB_CHUNK(rec, msg);
  return 1;
}

DeletionGuard& NetTransmitterGroup2::guard() {
  return deletion_guard != nullptr ? *deletion_guard : catalogue_deletion_guard();
}

int NetTransmitterGroup2::drop_referenced(NTGCtx& ctx) {
  size_t dropped = 0;
  int rc = 0;
  if (ctx.del_chunks) {
    // Named as the node names them.
    for (std::string& id : *ctx.del_chunks) id = id_text(id);
    std::vector<std::string> before;
    if (ctx.unsettled) before = *ctx.del_chunks;
    rc = pass_chunk_deletion(guard(), ctx.del_chunks.get(), &dropped, ctx.unsettled);
    if (rc == 0 && !distrust_pending.empty()) distrust_pending_chunks();
    if (rc == 0 && ctx.unsettled && dropped != 0) {
      // The lost send named them all the same: held until it is settled.
      // What the gate keeps is in the order it was.
      size_t k = 0;
      for (const std::string& id : before) {
        if (k < ctx.del_chunks->size() && (*ctx.del_chunks)[k] == id) ++k;
        else ctx.referenced_again.push_back(id);
      }
      LOG_WARN("%s: %zu ids the catalogue references again may still be deleted by a send lost earlier",
               what_of(ctx), dropped);
      return 0;
    }
  } else if (ctx.del_hashnodes) {
    rc = pass_index_deletion(guard(), ctx.version, ctx.del_hashnodes.get(), &dropped);
  }
  if (rc == 0 && dropped != 0) {
    LOG_INFO("%s: %zu ids the catalogue references again are kept on the nodes", what_of(ctx), dropped);
  }
  return rc;
}

bool NetTransmitterGroup2::send_delsub_ctx(NTGConn* rec, CtxPtr ctx) {
  if (ctx->kind == NTGCtx::kDelete) {
    // Registered before the gate looks at the uploads in flight: an upload
    // that begins meanwhile, on any thread, is either seen by the gate or
    // sees this deletion and waits for its answer.
    // An unsettled one keeps the hold of the send that was lost: every id
    // it named may still be deleted by the node.
    if (ctx->del_chunks && !ctx->unsettled) ctx->deleting = ChunkDeletionHold(*ctx->del_chunks);
    const int rc = drop_referenced(*ctx);
    if (rc == kGateRoundRunning) {
      wait_for_round(std::move(ctx));
      return true;
    }
    if (rc != 0) {
      // Nothing is deleted on a doubt: asked again after the back-off.
      refused(std::move(ctx), rc, TryFailed::kHeldBack);
      return true;
    }
    // An unsettled one goes even with nothing left to delete: only an
    // answer settles what the node received before. Any other is done, and
    // its row (one taken up at start) with it.
    if (size_of(*ctx) == 0 && !ctx->unsettled) {
      drop_row(*ctx);
      return true;
    }
    // Only what goes out stays registered (the new hold first, so no id
    // that goes is ever unregistered).
    if (ctx->del_chunks && !ctx->unsettled) ctx->deleting = ChunkDeletionHold(*ctx->del_chunks);
    // Its row goes to the catalogue before the package does: a kill while
    // the node may carry it out must leave the hold for the next start.
    if (ctx->del_chunks && ctx->unsettled_row == 0) {
      const int kept = keep_unsettled(*ctx);
      if (kept != 0 && !ctx->unsettled) {
        refused(std::move(ctx), kept);
        return true;
      }
    } else if (ctx->del_chunks && !ctx->row_on_wire) {
      // A row that says nothing is pending must say so again before it is.
      const int marked = mark_row_on_wire(*ctx, true);
      if (marked != 0 && !ctx->unsettled) {
        refused(std::move(ctx), marked);
        return true;
      }
    }
  }
  NTGCtx& c = *ctx;
  // In the table first, under the number the package will carry: a send
  // that fails closes the connection, which hands the context back.
  c.seq = rec->seq.peek();
  c.node_no = rec->node_no;
  c.sent_sec = now_s();
  auto& table = c.kind == NTGCtx::kSubscribe ? rec->subscribe_ctxs : rec->del_ctxs;
  table[c.seq] = std::move(ctx);
  uint32_t seq = 0;
  if (c.del_chunks) return del_chunk(rec, *c.del_chunks, &seq);
  if (c.del_hashnodes) return del_index(rec, c.taskid, c.tasktype, c.version, *c.del_hashnodes, &seq);
  return sub_chunk(rec, *c.subscribe_ids, &seq);
}

bool NetTransmitterGroup2::del_chunk(NTGConn* rec, const std::vector<std::string>& ids, uint32_t* seq) {
  BatDelData req;
  for (const std::string& id : ids) req.add_filenames(id_text(id));
  if (!send_package(rec, DN_CMD_BAT_DEL_DATA, req, nullptr, 0, seq)) return false;
  LOG_DEBUG("deleting %zu chunks [seq=%u]", ids.size(), *seq);
  return true;
}

bool NetTransmitterGroup2::del_index(NTGConn* rec, uint64_t taskid, int32_t tasktype, uint64_t version,
                                     const std::vector<uint64_t>& hashnodes, uint32_t* seq) {
  BatDelIndex req;
  req.set_taskid(taskid);
  req.set_tasktype(tasktype);
  req.set_version(version);
  for (uint64_t h : hashnodes) req.add_hashnode(h);
  if (!send_package(rec, DN_CMD_BAT_DEL_INDEX, req, nullptr, 0, seq)) return false;
  LOG_DEBUG("deleting %zu index objects of task %llu version %llu [seq=%u]", hashnodes.size(),
            static_cast<unsigned long long>(taskid), static_cast<unsigned long long>(version), *seq);
  return true;
}

bool NetTransmitterGroup2::sub_chunk(NTGConn* rec, const std::vector<std::string>& ids, uint32_t* seq) {
  BatSubData req;
  for (const std::string& id : ids) req.add_filenames(id_text(id));
  if (!send_package(rec, DN_CMD_BAT_SUB_DATA, req, nullptr, 0, seq)) return false;
  LOG_DEBUG("subscribing %zu chunks [seq=%u]", ids.size(), *seq);
  return true;
}

namespace {

const char* try_failed_text(NetTransmitterGroup2::TryFailed how) {
  switch (how) {
    case NetTransmitterGroup2::TryFailed::kRefused: return "refused by a node";
    case NetTransmitterGroup2::TryFailed::kLost: return "lost with its connection";
    case NetTransmitterGroup2::TryFailed::kUnanswered: return "left unanswered";
    case NetTransmitterGroup2::TryFailed::kHeldBack: return "held back by the deletion gate";
    case NetTransmitterGroup2::TryFailed::kNoConnection: return "without a connection to its storage";
  }
  return "failed";
}

// "refused by a node 9 times, lost with its connection 1 time".
std::string tries_text(const NetTransmitterGroup2::NTGCtx& ctx) {
  std::string out;
  for (int32_t i = 0; i < 5; ++i) {
    const int32_t n = ctx.failed_by[i];
    if (n == 0) continue;
    if (!out.empty()) out += ", ";
    out += try_failed_text(static_cast<NetTransmitterGroup2::TryFailed>(i));
    out += " " + std::to_string(n) + (n == 1 ? " time" : " times");
  }
  return out;
}

}  // namespace

void NetTransmitterGroup2::wait_for_round(CtxPtr ctx) {
  // Not sent: nothing of it is pending from this try (an unsettled one
  // keeps the hold of the send lost before).
  if (!ctx->unsettled) ctx->deleting.release();
  if (ctx->unsettled) mark_if_stuck(*ctx, kGateRoundRunning);
  if (!ctx->waited_for_round) {
    LOG_INFO("%s of %zu ids waits for the version deletion round to end", what_of(*ctx), size_of(*ctx));
    ctx->waited_for_round = true;
  }
  ctx->due_sec = now_s() + 1;
  retry_del_ctxs.push_back(std::move(ctx));
}

void NetTransmitterGroup2::refused(CtxPtr ctx, int32_t code, TryFailed how) {
  // Refused by a node, or held back before it went out: nothing of it is
  // left to be carried out, so its uploads need not wait for it. One lost
  // with its connection may still be carried out: a refusal of a later send
  // says nothing of what the node received before.
  if (!ctx->unsettled) ctx->deleting.release();
  // Its row stays while it waits to go again (a restart sends it then).
  if (ctx->unsettled && ctx->unsettled_row == 0) keep_unsettled(*ctx);
  ++ctx->refusals;
  ++ctx->failed_by[static_cast<int32_t>(how)];
  if (ctx->unsettled) mark_if_stuck(*ctx, code);
  if (ctx->unsettled && ctx->refusals >= kNtgMaxRefusals) {
    // Dropped, it would let the uploads of its chunks go while the node may
    // still delete them; it stays until a node answers it.
    LOG_ERROR("%s of %zu ids, a send of which may still be carried out, not accepted by a node: %s (last: %s, %d); "
              "sent again in %lld s",
              what_of(*ctx), size_of(*ctx), tries_text(*ctx).c_str(), try_failed_text(how), code,
              static_cast<long long>(kNtgRetryDelayMaxSec));
    ctx->due_sec = now_s() + kNtgRetryDelayMaxSec;
    retry_del_ctxs.push_back(std::move(ctx));
    return;
  }
  if (ctx->refusals >= kNtgMaxRefusals) {
    LOG_ERROR("%s of %zu ids dropped after %d tries: %s (last: %s, %d)", what_of(*ctx), size_of(*ctx),
              ctx->refusals, tries_text(*ctx).c_str(), try_failed_text(how), code);
    drop_row(*ctx);
    return;
  }
  const int64_t delay = ntg_retry_delay(ctx->refusals);
  ctx->due_sec = now_s() + delay;
  LOG_WARN("%s of %zu ids %s: %d, sent again in %lld s", what_of(*ctx), size_of(*ctx), try_failed_text(how), code,
           static_cast<long long>(delay));
  (ctx->kind == NTGCtx::kSubscribe ? retry_sub_ctxs : retry_del_ctxs).push_back(std::move(ctx));
}

namespace {

// Parses a batch answer; false (connection to be closed) when malformed.
template <typename Resp>
bool parse_batch_resp(const WirePackage& pkg, const char* what, Resp* resp) {
  if (wire_parse_message(pkg, resp) != 0) {
    LOG_ERROR("bad %s[seq=%u]", what, pkg.sequence);
    return false;
  }
  if (resp->has_errmsg()) LOG_ERROR("errmsg: %s", resp->errmsg().c_str());
  return true;
}

}  // namespace

namespace {

enum class Batch { kMalformed, kTaken, kWrongKind };

// Takes the request a well-formed batch answer names off the connection
// (none when it is unknown) with the answer's result. An answer whose
// sequence number names a request of another kind leaves it in place.
template <typename Resp>
Batch take_answered(const WirePackage& pkg, const char* what, uint32_t request, NetTransmitterGroup2::NTGConn* rec,
                    NetTransmitterGroup2::CtxPtr* ctx, int32_t* ret) {
  Resp resp;
  if (!parse_batch_resp(pkg, what, &resp)) return Batch::kMalformed;
  *ret = resp.ret();
  auto& mine = request == MSG_TYPE_NTG_SUB_CHUNK ? rec->subscribe_ctxs : rec->del_ctxs;
  auto& other = request == MSG_TYPE_NTG_SUB_CHUNK ? rec->del_ctxs : rec->subscribe_ctxs;
  auto it = mine.find(pkg.sequence);
  if (it == mine.end()) {
    if (other.count(pkg.sequence) != 0) return Batch::kWrongKind;
    LOG_WARN("%s ctx not found", request == MSG_TYPE_NTG_SUB_CHUNK ? "sub" : "del");
    return Batch::kTaken;
  }
  if (it->second->request != request) return Batch::kWrongKind;
  *ctx = std::move(it->second);
  mine.erase(it);
  return Batch::kTaken;
}

}  // namespace

void NetTransmitterGroup2::settle_batch_answer(NTGConn* rec, int32_t outcome, const char* what, CtxPtr ctx,
                                               int32_t ret) {
  if (outcome == static_cast<int32_t>(Batch::kMalformed)) {
    close_graceful(rec->conn);
    return;
  }
  if (outcome == static_cast<int32_t>(Batch::kWrongKind)) {
    protocol_error(rec, what);
    return;
  }
  if (ctx && ret != 0) refused(std::move(ctx), ret);
}

void NetTransmitterGroup2::del_chunk_resp(NTGConn* rec, const WirePackage& pkg) {
  CtxPtr ctx;
  int32_t ret = 0;
  const Batch b = take_answered<BatDelDataResp>(pkg, "BatDelDataResp", MSG_TYPE_NTG_DEL_CHUNK, rec, &ctx, &ret);
  // Accepted: whatever the node does with it is done, earlier sends
  // included. A refusal settles nothing (see refused).
  if (ctx && ret == 0) {
    if (ctx->unsettled) settle_lost_send(*ctx);
    else drop_row(*ctx);
  }
  // Refused, it left nothing pending on the node: a restart meanwhile takes
  // it up as a fresh deletion, not as one lost with its connection.
  if (ctx && ret != 0 && !ctx->unsettled && ctx->unsettled_row != 0) mark_row_on_wire(*ctx, false);
  settle_batch_answer(rec, static_cast<int32_t>(b), "BatDelDataResp for another request", std::move(ctx), ret);
}

void NetTransmitterGroup2::mark_if_stuck(NTGCtx& ctx, int32_t code) {
  if (!ctx.stuck.empty() || ctx.lost_sec == 0) return;
  const int64_t since = wall_s() - ctx.lost_sec;
  if (since < kNtgParkedTimeoutSec) return;
  // Every id the lost send named is held, referenced again or not.
  std::vector<std::string> ids = ctx.referenced_again;
  if (ctx.del_chunks) ids.insert(ids.end(), ctx.del_chunks->begin(), ctx.del_chunks->end());
  const std::string why = std::string(what_of(ctx)) + " of " + std::to_string(ids.size()) +
                          " ids lost with its connection " + std::to_string(since) +
                          " s ago, not accepted by a node since (last: " + std::to_string(code) + ")";
  LOG_ERROR("%s: the uploads of its chunks fail", why.c_str());
  ctx.stuck = StuckChunkDeletion(ids, why);
}

void NetTransmitterGroup2::settle_lost_send(NTGCtx& ctx) {
  ctx.unsettled = false;
  ctx.stuck.release();
  if (ctx.unsettled_row != 0) settled_rows.push_back(ctx.unsettled_row);
  ctx.unsettled_row = 0;
  if (ctx.referenced_again.empty() && distrust_pending.empty()) {
    drop_settled_rows();
    return;
  }
  // The lost send may have deleted them after the catalogue took them back.
  // Their rows stay, as every version that lists one needs its row to be
  // restored (from the node, which may still hold it); they only stop
  // counting the chunk as stored there, so the next run that meets it
  // stores it again.
  if (!ctx.referenced_again.empty()) {
    LOG_WARN("%s settled: %zu ids referenced again may have been deleted by the send lost before; "
             "the next run that meets them stores them again",
             what_of(ctx), ctx.referenced_again.size());
  }
  distrust_pending.insert(distrust_pending.end(), ctx.referenced_again.begin(), ctx.referenced_again.end());
  ctx.referenced_again.clear();
  distrust_pending_chunks();
}

void NetTransmitterGroup2::distrust_pending_chunks() {
  constexpr size_t kListedIds = 32;
  std::vector<std::string> kept;
  std::string names;
  const char* why = "";
  int code = 0;
  for (const std::string& id : distrust_pending) {
    if (const int rc = guard().distrust_chunk(id, &why); rc != 0) {
      code = rc;
      // A whole batch would make a line no one reads: the first ones name it.
      if (kept.size() < kListedIds) names += (names.empty() ? "" : " ") + id;
      kept.push_back(id);
    }
  }
  distrust_pending.swap(kept);
  if (distrust_pending.empty()) {
    drop_settled_rows();
    return;
  }
  // Until marked, their rows say the nodes hold chunks they may not; the
  // version deletion round's swap merely delays that.
  if (code == kGateRoundRunning) {
    LOG_INFO("%zu chunks a lost deletion may have deleted are marked once the version deletion round ends",
             distrust_pending.size());
    return;
  }
  LOG_ERROR("%zu chunks a lost deletion may have deleted still count as stored (%d%s%s), tried again later: %s%s",
            distrust_pending.size(), code, *why != '\0' ? ": " : "", why, names.c_str(),
            distrust_pending.size() > kListedIds ? " ..." : "");
}

int NetTransmitterGroup2::keep_unsettled(NTGCtx& ctx) {
  taskstore::UnsettledDeletion rec;
  rec.storage = ctx.target_node;
  rec.lost_sec = ctx.lost_sec;
  if (ctx.del_chunks) rec.ids = *ctx.del_chunks;
  rec.referenced_again = ctx.referenced_again;
  if (const int rc = guard().keep_unsettled(rec); rc != 0) {
    if (ctx.unsettled) {
      LOG_WARN("%s of %zu ids lost with its connection not kept in the catalogue (%d): a restart before it is "
               "settled would forget its hold; tried again at its next send",
               what_of(ctx), size_of(ctx), rc);
    } else {
      LOG_WARN("%s of %zu ids not kept in the catalogue (%d): not sent before it is", what_of(ctx), size_of(ctx),
               rc);
    }
    return rc;
  }
  ctx.unsettled_row = rec.id;
  ctx.row_on_wire = rec.on_wire;
  return 0;
}

int NetTransmitterGroup2::mark_row_on_wire(NTGCtx& ctx, bool on_wire) {
  if (const int rc = guard().set_unsettled_on_wire(ctx.unsettled_row, on_wire); rc != 0) {
    // Left as sent, a restart holds its chunks until a node accepts it.
    LOG_WARN("%s of %zu ids: its row not marked %s (%d)", what_of(ctx), size_of(ctx),
             on_wire ? "as sent" : "as refused", rc);
    return rc;
  }
  ctx.row_on_wire = on_wire;
  return 0;
}

void NetTransmitterGroup2::drop_row(NTGCtx& ctx) {
  if (ctx.unsettled_row == 0) return;
  settled_rows.push_back(ctx.unsettled_row);
  ctx.unsettled_row = 0;
  drop_settled_rows();
}

void NetTransmitterGroup2::drop_settled_rows() {
  if (!distrust_pending.empty() || settled_rows.empty()) return;
  std::vector<int64_t> kept;
  int code = 0;
  for (int64_t row : settled_rows) {
    if (const int rc = guard().drop_unsettled(row); rc != 0) {
      code = rc;
      kept.push_back(row);
    }
  }
  settled_rows.swap(kept);
  // Harmless but wasteful: the next start sends them again.
  if (!settled_rows.empty()) {
    LOG_WARN("%zu settled chunk deletions still kept in the catalogue (%d), removed later", settled_rows.size(), code);
  }
}

size_t NetTransmitterGroup2::take_up_unsettled_deletions() {
  std::vector<taskstore::UnsettledDeletion> rows;
  if (const int rc = guard().unsettled(&rows); rc != 0) {
    LOG_ERROR("unsettled chunk deletions of an earlier run not read (%d): uploads of their chunks do not wait for "
              "them",
              rc);
    return 0;
  }
  for (taskstore::UnsettledDeletion& row : rows) {
    CtxPtr ctx(new NTGCtx);
    ctx->kind = NTGCtx::kDelete;
    ctx->request = MSG_TYPE_NTG_DEL_CHUNK;
    ctx->target_node = row.storage;
    ctx->from_group = kNoAddress;
    ctx->from_thread = kNoAddress;
    ctx->unsettled_row = row.id;
    ctx->row_on_wire = row.on_wire;
    if (!row.on_wire) {
      // Every send of it was refused: nothing is pending on a node, so it
      // goes again as a fresh deletion, holding its chunks only while sent.
      ctx->del_chunks.reset(new std::vector<std::string>(std::move(row.ids)));
      LOG_INFO("chunk deletion of %zu ids refused before the restart: sent again", ctx->del_chunks->size());
      retry_del_ctxs.push_back(std::move(ctx));
      continue;
    }
    // The whole of what the earlier send named is held, as before the restart.
    std::vector<std::string> named = row.ids;
    named.insert(named.end(), row.referenced_again.begin(), row.referenced_again.end());
    ctx->deleting = ChunkDeletionHold(named);
    ctx->del_chunks.reset(new std::vector<std::string>(std::move(row.ids)));
    ctx->referenced_again = std::move(row.referenced_again);
    ctx->unsettled = true;
    // This run gives it its own time before its uploads count as stuck.
    ctx->lost_sec = wall_s();
    if (row.lost_sec != 0) {
      LOG_WARN("chunk deletion of %zu ids lost with its connection at %lld, before the restart: sent again, its "
               "chunks are not uploaded until a node accepts it",
               named.size(), static_cast<long long>(row.lost_sec));
    } else {
      LOG_WARN("chunk deletion of %zu ids sent and unanswered before the restart: sent again, its chunks are not "
               "uploaded until a node accepts it",
               named.size());
    }
    retry_del_ctxs.push_back(std::move(ctx));
  }
  return rows.size();
}

void NetTransmitterGroup2::del_index_resp(NTGConn* rec, const WirePackage& pkg) {
  CtxPtr ctx;
  int32_t ret = 0;
  const Batch b = take_answered<BatDelIndexResp>(pkg, "BatDelIndexResp", MSG_TYPE_NTG_DEL_INDEX, rec, &ctx, &ret);
  settle_batch_answer(rec, static_cast<int32_t>(b), "BatDelIndexResp for another request", std::move(ctx), ret);
}

void NetTransmitterGroup2::sub_chunk_resp(NTGConn* rec, const WirePackage& pkg) {
  CtxPtr ctx;
  int32_t ret = 0;
  const Batch b = take_answered<BatSubDataResp>(pkg, "BatSubDataResp", MSG_TYPE_NTG_SUB_CHUNK, rec, &ctx, &ret);
  settle_batch_answer(rec, static_cast<int32_t>(b), "BatSubDataResp for another request", std::move(ctx), ret);
}

}  // namespace vantorel
