// Index transfer: SaveIndex and GetIndex for the index objects of file and
// directory entries. Answers are matched by task, task type, version and
// entry id, all of which the node echoes, and follow the request id. What
// goes out comes from the request by value: the requester's entry may be
// freed while its request waits or is in flight.
#include <cstdlib>
#include <cstring>

#include "client/core/msgtypes.h"
#include "client/transfer/nettransmittergroup.h"
#include "client/transfer/nettransmittergroupmsgctx.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "protobuf/datanode.pb.h"

namespace vantorel {

namespace {

using ull = unsigned long long;

// Built from the values set_index_fields sends, in the order take_index_ctx reads them back from
// an answer. A field added here must be added in both places too, or answers no longer find their
// waiting contexts.
NetTransmitterGroup2::IndexKey key_of(const NetTransmitterGroup2::NTGCtx& c) {
  return NetTransmitterGroup2::IndexKey(c.taskid, c.tasktype, c.version, c.filehash);
}

// A template because SaveIndex and GetIndex are separate protobuf types that share these setter
// names. The node echoes the four fields, and together they are the key of the waiting context.
template <typename Msg>
void set_index_fields(Msg& m, const NetTransmitterGroup2::NTGCtx& c) {
  m.set_taskid(c.taskid);
  m.set_tasktype(c.tasktype);
  m.set_version(c.version);
  m.set_hashnode(c.filehash);
}

bool is_put(uint32_t type) { return type == MSG_TYPE_NTG_PUT_FILE_INDEX || type == MSG_TYPE_NTG_PUT_DIR_INDEX; }

// Gives null for a message without a context, with another kind of ownership, or with a context of
// another class. The untyped pointer must first become a MsgContext pointer, since dynamic_cast
// needs a polymorphic type to start from. The message keeps ownership of the result.
const NetTransmitterGroupIndexMsgCtx* carried_request(const ThreadMsg& msg) {
  if (msg.ctx == nullptr || msg.ctx_kind != MSG_OWN_VIRTUAL) return nullptr;
  return dynamic_cast<const NetTransmitterGroupIndexMsgCtx*>(static_cast<const asyncpp::MsgContext*>(msg.ctx));
}

}  // namespace

// Copies out of the request what the transfer needs later, so nothing in the context points into
// the message. A message without a proper request still yields a context, with a null obj, so that
// a refusal can be addressed.
NetTransmitterGroup2::CtxPtr NetTransmitterGroup2::index_ctx(int32_t kind, const ThreadMsg& msg) {
  CtxPtr ctx = new_ctx(kind, msg);
  ctx->obj = nullptr;
  const NetTransmitterGroupIndexMsgCtx* req = carried_request(msg);
  if (req == nullptr) return ctx;
  // The cookie is not looked into here; answer_index hands it back so the requester can tell which
  // of its objects the answer is for.
  ctx->obj = req->cookie;
  ctx->taskid = req->servertaskid;
  ctx->tasktype = req->tasktype;
  ctx->version = req->backuptime;
  ctx->filehash = req->filehash;
  ctx->name = req->path;
  // A download has no bytes to send, so the text is copied for an upload alone.
  if (kind == NTGCtx::kPut) ctx->data = req->text;
  return ctx;
}

void NetTransmitterGroup2::process_index_request(NTGConn* rec, ThreadMsg& msg) {
  const bool put = is_put(msg.type);
  // Built before the check below, because the refusal takes its addressee, extra value and answer
  // type from this context.
  CtxPtr ctx = index_ctx(put ? NTGCtx::kPut : NTGCtx::kGet, msg);
  if (carried_request(msg) == nullptr) {
    LOG_WARN("index request %u without its context from %hu:%hu refused", msg.type, msg.from_group, msg.from_thread);
    answer_index(*ctx, plat::err::kCrtBadArgument, nullptr, 0);
    return;
  }
  send_index_ctx(rec, std::move(ctx));
}

// Registers the context, then sends. On a failed send this method neither answers the requester
// nor takes the context out of the table again; it just passes the false on.
bool NetTransmitterGroup2::send_index_ctx(NTGConn* rec, CtxPtr ctx) {
  // Taken before the pointer is moved away. The context lives on the heap, so moving its owner
  // into the table leaves this reference valid.
  NTGCtx& c = *ctx;
  mark_sent(c);
  // Entered before the package goes out, so the answer has something to match. Several requests
  // may wait under one key; new ones join at the back and take_index_ctx searches from the front.
  rec->index_ctxs[key_of(c)].push_back(std::move(ctx));
  if (c.kind == NTGCtx::kGet) return get_index(rec, c);
  return put_index(rec, c);
}

bool NetTransmitterGroup2::put_index(NTGConn* rec, const NTGCtx& c) {
  const char* what = is_file_index_request(c.request) ? "file" : "dir";
  LOG_TRACE("%s(%llu, %llu): %s, tasktype=%d", what, static_cast<ull>(c.version), static_cast<ull>(c.filehash),
            c.name.c_str(), c.tasktype);
  SaveIndex req;
  set_index_fields(req, c);
  // The announced length and the raw bytes sent behind the message come from the same string, so
  // they agree. The index text itself is not a protobuf field.
  req.set_length(static_cast<uint32_t>(c.data.size()));
  uint32_t seq = 0;
  if (!send_package(rec, DN_CMD_SAVE_INDEX, req, c.data.data(), static_cast<uint32_t>(c.data.size()), &seq)) {
    return false;
  }
  LOG_TRACE("putting %s index[seq=%u][%llu]: %s", what, seq, static_cast<ull>(c.filehash), c.name.c_str());
  return true;
}

bool NetTransmitterGroup2::get_index(NTGConn* rec, const NTGCtx& c) {
  LOG_INFO("hash=%llu, backuptime=%llu, servertaskid=%llu, tasktype=%d", static_cast<ull>(c.filehash),
           static_cast<ull>(c.version), static_cast<ull>(c.taskid), c.tasktype);
  GetIndex req;
  set_index_fields(req, c);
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
  // An upload and a download of the same object share a key, so the list can mix kinds. With get
  // A, put B, get C waiting, a GetIndexResp takes A and leaves B and C; the next one takes C.
  for (auto c = it->second.begin(); c != it->second.end(); ++c) {
    if ((*c)->kind != kind) continue;
    // The context is moved out before the erase, which destroys the list element. The key goes
    // with its last context, so the table does not collect empty lists.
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
    // An answer that cannot be parsed names no key, so no single request can be failed for it; the
    // connection is closed instead.
    close_graceful(rec->conn);
    return;
  }
  if (resp.has_errmsg()) LOG_ERROR("errmsg: %s", resp.errmsg().c_str());
  bool wrong_kind = false;
  CtxPtr ctx = take_index_ctx(rec, resp, NTGCtx::kPut, &wrong_kind);
  // The context pointer is null in this case, so the next line returns and the waiting request of
  // the other kind gets no answer from here.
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
  // The length the node declares must equal the bytes that came: 500 declared with 480 received
  // becomes kInvalidData, and the bytes are not passed on. The node's own error code is left as it
  // is.
  if (result == 0 && resp.content_len() != pkg.raw_len) result = plat::err::kInvalidData;
  // Not found is an answer the requester weighs: a rebuild probes the times
  // an object may be stored under.
  if (result != 0) {
    ZLOG_AT(result == plat::err::kFileNotFound ? LOG_LEVEL_INFO : LOG_LEVEL_ERROR, "getindex error: %d", result);
  }
  LOG_TRACE("get index[seq=%u]=%llu ret=%d", pkg.sequence, static_cast<unsigned long long>(resp.hashnode()), result);
  answer_index(*ctx, result, pkg.raw, pkg.raw_len);
}

// Sends one of two shapes. An upload's result or a download's error travels as a code in the data
// pointer, with length 0 and nothing to free; a successful download travels as a malloc'd copy of
// the text.
void NetTransmitterGroup2::answer_index(NTGCtx& ctx, int32_t result, const uint8_t* raw, uint32_t raw_len) {
  const bool file = is_file_index_request(ctx.request);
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
  // Skipped for an empty index, where raw need not point at anything.
  if (raw_len != 0) std::memcpy(copy, raw, raw_len);
  copy[raw_len] = 0;
  // The length leaves out the NUL: five bytes of text travel in a six-byte block with length 5.
  // The receiver frees the block; obj stays the requester's own.
  deliver(file ? MSG_TYPE_NTG_GET_FILE_INDEX_RESP : MSG_TYPE_NTG_GET_DIR_INDEX_RESP, ctx.from_group, ctx.from_thread,
          ctx.extra, ctx.obj, MSG_OWN_NONE, copy, static_cast<int32_t>(raw_len), MSG_OWN_FREE);
}

}  // namespace vantorel
