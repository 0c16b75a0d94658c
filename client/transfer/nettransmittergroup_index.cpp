// Index transfer: SaveIndex and GetIndex for the index objects of file and
// directory entries. Answers are matched by task, task type, version and
// entry id, all of which the node echoes, and follow the entry's kind.
#include <cstdlib>
#include <cstring>

#include "client/backup/fsentry.h"
#include "client/core/msgtypes.h"
#include "client/transfer/nettransmittergroup.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/common/textbuffer.h"
#include "protobuf/datanode.pb.h"

namespace vantorel {

namespace {

NetTransmitterGroup2::IndexKey key_of(const FSEntry* e) {
  return NetTransmitterGroup2::IndexKey(e->servertaskid, e->tasktype, e->backuptime, e->filehash);
}

template <typename Msg>
void set_index_fields(Msg& m, const FSEntry* e) {
  m.set_taskid(e->servertaskid);
  m.set_tasktype(e->tasktype);
  m.set_version(e->backuptime);
  m.set_hashnode(e->filehash);
}

}  // namespace

void NetTransmitterGroup2::process_index_request(NTGConn* rec, ThreadMsg& msg) {
  auto* entry = static_cast<FSEntry*>(msg.ctx);
  if (entry == nullptr) return;
  const bool put = msg.type == MSG_TYPE_NTG_PUT_FILE_INDEX || msg.type == MSG_TYPE_NTG_PUT_DIR_INDEX;
  CtxPtr ctx = new_ctx(put ? NTGCtx::kPut : NTGCtx::kGet, msg);
  if (msg.type == MSG_TYPE_NTG_PUT_DIR_INDEX && msg.data != nullptr && msg.data_len > 0) {
    ctx->data.assign(reinterpret_cast<const char*>(msg.data), static_cast<size_t>(msg.data_len));
  }
  send_index_ctx(rec, std::move(ctx));
}

bool NetTransmitterGroup2::send_index_ctx(NTGConn* rec, CtxPtr ctx) {
  auto* entry = static_cast<FSEntry*>(ctx->obj);
  NTGCtx& c = *ctx;
  mark_sent(c);
  rec->index_ctxs[key_of(entry)].push_back(std::move(ctx));
  if (c.kind == NTGCtx::kGet) return get_index(rec, entry);
  if (c.request == MSG_TYPE_NTG_PUT_DIR_INDEX) return put_dirindex(rec, entry, c.data);
  return put_fileindex(rec, entry);
}

bool NetTransmitterGroup2::put_fileindex(NTGConn* rec, FSEntry* entry) {
  const std::string path = entry->get_full_path();
  LOG_TRACE("file(%llu, %llu): %s, tasktype=%d", static_cast<unsigned long long>(entry->backuptime),
            static_cast<unsigned long long>(entry->filehash), path.c_str(), entry->tasktype);
  TextBuffer text;
  entry->serialize(text);
  SaveIndex req;
  set_index_fields(req, entry);
  req.set_length(text.length);
  uint32_t seq = 0;
  bool ok = send_package(rec, DN_CMD_SAVE_INDEX, req, text.data, text.length, &seq);
  text_buffer_free(text);
  if (ok) LOG_TRACE("putting file index[seq=%u][%llu]: %s", seq, static_cast<unsigned long long>(entry->filehash),
                    path.c_str());
  return ok;
}

bool NetTransmitterGroup2::put_dirindex(NTGConn* rec, FSEntry* entry, const std::string& text) {
  const std::string path = entry->get_full_path();
  LOG_TRACE("dir(%llu, %llu): %s, tasktype=%d", static_cast<unsigned long long>(entry->backuptime),
            static_cast<unsigned long long>(entry->filehash), path.c_str(), entry->tasktype);
  SaveIndex req;
  set_index_fields(req, entry);
  req.set_length(static_cast<uint32_t>(text.size()));
  uint32_t seq = 0;
  if (!send_package(rec, DN_CMD_SAVE_INDEX, req, text.data(), static_cast<uint32_t>(text.size()), &seq)) return false;
  LOG_TRACE("putting dir index [seq=%u][%llu]: %s", seq, static_cast<unsigned long long>(entry->filehash),
            path.c_str());
  return true;
}

bool NetTransmitterGroup2::get_index(NTGConn* rec, FSEntry* entry) {
  LOG_INFO("hash=%llu, backuptime=%llu, servertaskid=%llu, tasktype=%d",
           static_cast<unsigned long long>(entry->filehash), static_cast<unsigned long long>(entry->backuptime),
           static_cast<unsigned long long>(entry->servertaskid), entry->tasktype);
  GetIndex req;
  set_index_fields(req, entry);
  return send_package(rec, DN_CMD_GET_INDEX, req, nullptr, 0);
}

namespace {

// The first context of the answer's kind waiting under the echoed key,
// taken out of the table. *wrong_kind tells an answer that only requests of
// the other kind wait for.
template <typename Resp>
NetTransmitterGroup2::CtxPtr take_index_ctx(NetTransmitterGroup2::NTGConn* rec, const Resp& resp, int32_t kind,
                                            bool* wrong_kind) {
  *wrong_kind = false;
  NetTransmitterGroup2::IndexKey key(resp.taskid(), resp.tasktype(), resp.version(), resp.hashnode());
  auto it = rec->index_ctxs.find(key);
  if (it == rec->index_ctxs.end() || it->second.empty()) {
    LOG_WARN("%llu not found", static_cast<unsigned long long>(resp.hashnode()));
    return nullptr;
  }
  for (auto c = it->second.begin(); c != it->second.end(); ++c) {
    if ((*c)->kind != kind) continue;
    NetTransmitterGroup2::CtxPtr ctx = std::move(*c);
    it->second.erase(c);
    if (it->second.empty()) rec->index_ctxs.erase(it);
    return ctx;
  }
  *wrong_kind = true;
  return nullptr;
}

}  // namespace

void NetTransmitterGroup2::put_index_resp(NTGConn* rec, const WirePackage& pkg) {
  SaveIndexResp resp;
  if (wire_parse_message(pkg, &resp) != 0) {
    LOG_ERROR("bad SaveIndexResp[seq=%u]", pkg.sequence);
    close_graceful(rec->conn);
    return;
  }
  if (resp.has_errmsg()) LOG_ERROR("errmsg: %s", resp.errmsg().c_str());
  bool wrong_kind = false;
  CtxPtr ctx = take_index_ctx(rec, resp, NTGCtx::kPut, &wrong_kind);
  if (wrong_kind) protocol_error(rec, "SaveIndexResp for a GetIndex");
  if (!ctx) return;
  if (resp.ret() != 0) LOG_ERROR("saveindex error: %d", resp.ret());
  LOG_TRACE("put index[seq=%u]=%llu ret=%d", pkg.sequence, static_cast<unsigned long long>(resp.hashnode()),
            resp.ret());
  answer_index(*ctx, resp.ret(), nullptr, 0);
}

void NetTransmitterGroup2::get_index_resp(NTGConn* rec, const WirePackage& pkg) {
  GetIndexResp resp;
  if (wire_parse_message(pkg, &resp) != 0) {
    LOG_ERROR("bad GetIndexResp[seq=%u]", pkg.sequence);
    close_graceful(rec->conn);
    return;
  }
  if (resp.has_errmsg()) LOG_ERROR("errmsg: %s", resp.errmsg().c_str());
  bool wrong_kind = false;
  CtxPtr ctx = take_index_ctx(rec, resp, NTGCtx::kGet, &wrong_kind);
  if (wrong_kind) protocol_error(rec, "GetIndexResp for a SaveIndex");
  if (!ctx) return;
  int32_t result = resp.ret();
  if (result == 0 && resp.content_len() != pkg.raw_len) result = plat::err::kInvalidData;
  if (result != 0) LOG_ERROR("getindex error: %d", result);
  LOG_TRACE("get index[seq=%u]=%llu ret=%d", pkg.sequence, static_cast<unsigned long long>(resp.hashnode()), result);
  answer_index(*ctx, result, pkg.raw, pkg.raw_len);
}

void NetTransmitterGroup2::answer_index(NTGCtx& ctx, int32_t result, const uint8_t* raw, uint32_t raw_len) {
  auto* entry = static_cast<FSEntry*>(ctx.obj);
  const bool file = entry != nullptr && entry->type == FSEntry::kFile;
  if (ctx.kind == NTGCtx::kPut || result != 0) {
    uint32_t type = ctx.kind == NTGCtx::kPut ? (file ? MSG_TYPE_NTG_PUT_FILE_INDEX_RESP : MSG_TYPE_NTG_PUT_DIR_INDEX_RESP)
                                             : (file ? MSG_TYPE_NTG_GET_FILE_INDEX_RESP : MSG_TYPE_NTG_GET_DIR_INDEX_RESP);
    deliver(type, ctx.from_group, ctx.from_thread, ctx.extra, ctx.obj, MSG_OWN_NONE, data_from_code(result), 0,
            MSG_OWN_NONE);
    return;
  }
  // A NUL behind the text lets the receiver read it as a C string.
  auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(raw_len) + 1));
  if (copy == nullptr) {
    LOG_ERROR("out of memory!!! malloc(%u)", raw_len);
    std::abort();
  }
  if (raw_len != 0) std::memcpy(copy, raw, raw_len);
  copy[raw_len] = 0;
  deliver(file ? MSG_TYPE_NTG_GET_FILE_INDEX_RESP : MSG_TYPE_NTG_GET_DIR_INDEX_RESP, ctx.from_group, ctx.from_thread,
          ctx.extra, ctx.obj, MSG_OWN_NONE, copy, static_cast<int32_t>(raw_len), MSG_OWN_FREE);
}

}  // namespace vantorel
