// Chunk transfer: SaveFile and GetFile for the chunk processors and the
// chunk synchroniser. Requests for a chunk already in flight on the same
// connection share its package and its answer; an upload of a chunk that a
// deletion on the wire names waits for that deletion to be settled.
#include <cstdlib>
#include <cstring>

#include "client/backup/chunk.h"
#include "client/backup/fsentry.h"
#include "client/core/chunksinflight.h"
#include "client/core/msgtypes.h"
#include "client/core/keyflags.h"
#include "client/core/systeminfo.h"
#include "client/transfer/nettransmittergroup.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "protobuf/datanode.pb.h"

namespace vantorel {

namespace {

unsigned long long owner_id(const Chunk* chunk) {
  return chunk->owner != nullptr ? static_cast<unsigned long long>(chunk->owner->filehash) : 0ull;
}

}  // namespace

void NetTransmitterGroup2::process_MSG_TYPE_NTG_PUT_CHUNK(NTGConn* rec, ThreadMsg& msg) {
  auto* chunk = static_cast<Chunk*>(msg.ctx);
  if (chunk == nullptr) return;
  CtxPtr ctx = new_ctx(NTGCtx::kPut, msg);
  if (chunk->data == nullptr && chunk->data_len > 0) {
    LOG_ERROR("chunk %s has no data", chunk->hex_id().c_str());
    answer_chunk(*ctx, plat::err::kCrtBadArgument, nullptr, 0);
    return;
  }
  if (join_chunk_in_flight(rec, ctx)) return;  // shares the answer of the one in flight
  send_chunk_ctx(rec, std::move(ctx));
}

void NetTransmitterGroup2::process_MSG_TYPE_NTG_GET_CHUNK(NTGConn* rec, ThreadMsg& msg) {
  auto* chunk = static_cast<Chunk*>(msg.ctx);
  if (chunk == nullptr) return;
  CtxPtr ctx = new_ctx(NTGCtx::kGet, msg);
  if (join_chunk_in_flight(rec, ctx)) return;
  send_chunk_ctx(rec, std::move(ctx));
}

bool NetTransmitterGroup2::join_chunk_in_flight(NTGConn* rec, CtxPtr& ctx) {
  auto it = rec->chunk_ctxs.find(static_cast<Chunk*>(ctx->obj)->hex_id());
  if (it == rec->chunk_ctxs.end()) return false;
  for (const CtxPtr& other : it->second) {
    // Only a package of the same kind answers it.
    if (other->kind != ctx->kind) continue;
    it->second.push_back(std::move(ctx));
    return true;
  }
  return false;
}

bool NetTransmitterGroup2::waits_for_deletion(const NTGCtx& ctx) const {
  if (ctx.kind != NTGCtx::kPut || ctx.obj == nullptr) return false;
  // A striped upload whose group is gone has no chunk to look at.
  if (ctx.group_id >= 0 && !stripe_ctx_alive(ctx)) return false;
  return chunk_deletion_in_flight(static_cast<const Chunk*>(ctx.obj)->id);
}

bool NetTransmitterGroup2::send_chunk_ctx(NTGConn* rec, CtxPtr ctx) {
  auto* chunk = static_cast<Chunk*>(ctx->obj);
  const int32_t kind = ctx->kind;
  ctx->node_no = rec->node_no;
  if (waits_for_deletion(*ctx)) {
    // Sent now it could be stored and then deleted by the deletion ahead
    // of it. It waits like a handed-back request; its answer deadline
    // stands still meanwhile, as the deletion may legitimately take its own
    // whole deadline.
    LOG_DEBUG("chunk %s waits for the answer to its deletion", chunk->hex_id().c_str());
    if (ctx->parked_sec == 0) ctx->parked_sec = process_clock_mono_sec();
    pending_chunk_ctxs.push_back(std::move(ctx));
    return true;
  }
  if (ctx->parked_sec != 0) {
    const int64_t waited = process_clock_mono_sec() - ctx->parked_sec;
    if (ctx->first_sent_sec != 0) ctx->first_sent_sec += waited;
    ctx->asked_sec += waited;
    ctx->parked_sec = 0;
  }
  mark_sent(*ctx);
  // In the table first: a send that fails closes the connection, which
  // hands the context back.
  rec->chunk_ctxs[chunk->hex_id()].push_back(std::move(ctx));
  return kind == NTGCtx::kPut ? put_chunk(rec, chunk, nullptr) : get_chunk(rec, chunk, nullptr);
}

bool NetTransmitterGroup2::put_chunk(NTGConn* rec, Chunk* chunk, uint32_t* seq) {
  const std::string id = chunk->hex_id();
  SaveFile req;
  req.set_taskid(0);
  req.set_tasktype(0);
  req.set_filename(id);
  req.set_content_len(chunk->data_len);
  uint32_t s = 0;
  // The bytes are copied into the package: the chunk may be released by
  // its owner (a cancel) while the package still waits in the send queue.
  if (!send_package(rec, DN_CMD_SAVE_FILE, req, chunk->data, chunk->data_len, &s)) return false;
  if (seq != nullptr) *seq = s;
  LOG_TRACE("sending chunk [seq=%u, msg_len=%u]: %s", s, static_cast<unsigned>(chunk->data_len), id.c_str());
  return true;
}

bool NetTransmitterGroup2::get_chunk(NTGConn* rec, Chunk* chunk, uint32_t* seq) {
  GetFile req;
  req.set_taskid(0);
  req.set_tasktype(0);
  req.set_filename(chunk->hex_id());
  if ((system_info.key_flags.load(std::memory_order_acquire) & kKeyFlagOtherDevice) != 0) {
    req.set_deviceid(system_info.get_other_device_id());
  }
  uint32_t s = 0;
  if (!send_package(rec, DN_CMD_GET_FILE, req, nullptr, 0, &s)) return false;
  if (seq != nullptr) *seq = s;
  return true;
}

template <class Resp>
bool NetTransmitterGroup2::take_chunk_resp(NTGConn* rec, const WirePackage& pkg, const char* what, int32_t kind,
                                           Resp* resp, std::deque<CtxPtr>* waiting) {
  if (wire_parse_message(pkg, resp) != 0) {
    LOG_ERROR("bad %s[seq=%u]", what, pkg.sequence);
    close_graceful(rec->conn);
    return false;
  }
  if (resp->has_errmsg()) LOG_ERROR("errmsg: %s", resp->errmsg().c_str());
  auto it = rec->chunk_ctxs.find(resp->filename());
  if (it == rec->chunk_ctxs.end()) {
    LOG_WARN("%s not found", resp->filename().c_str());
    return false;
  }
  // Only the requests of the answer's own kind take it; an answer that no
  // request of its kind waits for breaks the protocol.
  std::deque<CtxPtr> rest;
  for (CtxPtr& ctx : it->second) (ctx->kind == kind ? *waiting : rest).push_back(std::move(ctx));
  if (rest.empty()) {
    rec->chunk_ctxs.erase(it);
  } else {
    it->second = std::move(rest);
  }
  if (waiting->empty()) {
    protocol_error(rec, kind == NTGCtx::kPut ? "SaveFileResp for a GetFile" : "GetFileResp for a SaveFile");
    return false;
  }
  return true;
}

void NetTransmitterGroup2::put_chunk_resp(NTGConn* rec, const WirePackage& pkg) {
  SaveFileResp resp;
  std::deque<CtxPtr> waiting;
  if (!take_chunk_resp(rec, pkg, "SaveFileResp", NTGCtx::kPut, &resp, &waiting)) return;
  for (CtxPtr& ctx : waiting) {
    if (ctx->group_id >= 0) {
      cloud5_put_chunk_resp(*ctx, resp.ret());
      continue;
    }
    if (resp.ret() != 0) LOG_ERROR("save chunk(%s) error: %d", resp.filename().c_str(), resp.ret());
    LOG_TRACE("put chunk[seq=%u]: %s, owner=%llu resp=%d", pkg.sequence, resp.filename().c_str(),
              owner_id(static_cast<Chunk*>(ctx->obj)), resp.ret());
    answer_chunk(*ctx, resp.ret(), nullptr, 0);
  }
}

void NetTransmitterGroup2::get_chunk_resp(NTGConn* rec, const WirePackage& pkg) {
  GetFileResp resp;
  std::deque<CtxPtr> waiting;
  if (!take_chunk_resp(rec, pkg, "GetFileResp", NTGCtx::kGet, &resp, &waiting)) return;
  int32_t result = resp.ret();
  if (result == 0 && resp.content_len() != pkg.raw_len) {
    LOG_ERROR("get chunk(%s): %u bytes announced, %u received", resp.filename().c_str(), resp.content_len(),
              pkg.raw_len);
    result = plat::err::kInvalidData;
  }
  for (CtxPtr& ctx : waiting) {
    if (ctx->group_id >= 0) {
      cloud5_get_chunk_resp(*ctx, result, pkg.raw, pkg.raw_len);
      continue;
    }
    if (result != 0) LOG_ERROR("get chunk(%s) error: %d", resp.filename().c_str(), result);
    LOG_TRACE("get chunk[seq=%u]: %s resp=%d", pkg.sequence, resp.filename().c_str(), result);
    answer_chunk(*ctx, result, pkg.raw, pkg.raw_len);
  }
}

void NetTransmitterGroup2::answer_chunk(NTGCtx& ctx, int32_t result, const uint8_t* raw, uint32_t raw_len) {
  if (ctx.request == MSG_TYPE_NTG_PUT_CHUNK || result != 0) {
    const uint32_t type = ctx.request == MSG_TYPE_NTG_PUT_CHUNK ? MSG_TYPE_NTG_PUT_CHUNK_RESP : MSG_TYPE_NTG_GET_CHUNK_RESP;
    deliver(type, ctx.from_group, ctx.from_thread, ctx.extra, ctx.obj, MSG_OWN_NONE, data_from_code(result), 0,
            MSG_OWN_NONE);
    return;
  }
  // Each requester gets its own copy.
  auto* copy = static_cast<uint8_t*>(std::malloc(raw_len == 0 ? 1 : raw_len));
  if (copy == nullptr) {
    LOG_ERROR("out of memory!!! malloc(%u)", raw_len);
    std::abort();
  }
  if (raw_len != 0) std::memcpy(copy, raw, raw_len);
  deliver(MSG_TYPE_NTG_GET_CHUNK_RESP, ctx.from_group, ctx.from_thread, ctx.extra, ctx.obj, MSG_OWN_NONE, copy,
          static_cast<int32_t>(raw_len), MSG_OWN_FREE);
}

}  // namespace vantorel
