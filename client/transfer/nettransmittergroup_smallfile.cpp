// Small-file transfer: SaveTaskMeta and GetTaskMeta for the enciphered
// copies of the task database and the master database. One transfer per
// file name at a time in the process, whichever thread and connection
// carries it; a second request for the name is refused at once. A copy
// whose answer timed out keeps its name until its connection is closed.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/transfer/nettransmittergroup.h"
#include "client/transfer/nettransmittergroupmsgctx.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "protobuf/datanode.pb.h"

namespace vantorel {

namespace {

// A small file's name must leave the package room for the file.
constexpr uint32_t kSmallFileNameMax = 1024;

// Gives the message's context as a T, or null when there is none, it is not owned as a virtual
// context, or it is of another class. The message still owns it, so callers copy what they need
// before the message goes.
template <typename T>
T* request_ctx(const ThreadMsg& msg) {
  if (msg.ctx == nullptr || msg.ctx_kind != MSG_OWN_VIRTUAL) return nullptr;
  return dynamic_cast<T*>(static_cast<asyncpp::MsgContext*>(msg.ctx));
}

// The names claimed by transfers in the whole process. The mutex is held just for one insert or
// erase, not for the length of a transfer.
struct NamesInTransfer {
  std::mutex mu;
  std::set<std::string> names;
};

// A local static is built on first use, and the language makes that safe when several threads
// arrive at once.
NamesInTransfer& names_in_transfer() {
  static NamesInTransfer n;
  return n;
}

}  // namespace

// Claims the name for this holder. Asking again for the name already held succeeds; asking for a
// different one fails and keeps the first, since a holder has room for one name.
bool SmallFileTransferName::take(const std::string& name) {
  if (held_) return name == name_;
  NamesInTransfer& n = names_in_transfer();
  std::lock_guard<std::mutex> lk(n.mu);
  // Test and claim are one step under the lock, so two threads cannot both get the name. A loser
  // returns with held_ still false, and its destructor therefore leaves the winner's entry alone.
  if (!n.names.insert(name).second) return false;
  name_ = name;
  held_ = true;
  return true;
}

SmallFileTransferName::SmallFileTransferName(SmallFileTransferName&& other) noexcept
    : name_(std::move(other.name_)), held_(other.held_) {
  // Without this both objects would release the name, and the later release could free it under a
  // transfer that had claimed it in between.
  other.held_ = false;
}

SmallFileTransferName::~SmallFileTransferName() { release(); }

// May be called repeatedly: answer_smallfile releases early, and the destructor then finds held_
// false and does nothing. A context destroyed without an answer gives its name back through the
// destructor.
void SmallFileTransferName::release() {
  if (!held_) return;
  NamesInTransfer& n = names_in_transfer();
  std::lock_guard<std::mutex> lk(n.mu);
  n.names.erase(name_);
  held_ = false;
}

// Checks context, name and size before claiming the name, so a malformed or oversized request does
// not block a good one. Each refusal is answered at once, and nothing enters the connection's
// table until send_smallfile_ctx.
void NetTransmitterGroup2::process_MSG_TYPE_NTG_PUT_SMALL_FILE(NTGConn* rec, ThreadMsg& msg) {
  auto* req = request_ctx<NetTransmitterGroupPutSmallFileMsgCtx>(msg);
  if (req == nullptr) {
    LOG_WARN("small file upload without context from %hu:%hu refused", msg.from_group, msg.from_thread);
    CtxPtr refused = new_ctx(NTGCtx::kPut, msg);
    answer_smallfile(*refused, plat::err::kCrtBadArgument, nullptr, 0);
    return;
  }
  CtxPtr ctx = new_ctx(NTGCtx::kPut, msg);
  ctx->obj = nullptr;  // the request context goes with the message
  ctx->name = req->filename;
  ctx->deviceid = system_info.device_id;
  // A null pointer or a length of zero or less counts as an empty file, which is accepted and
  // sent. Without the sign test, a data_len of -1 would turn into 4294967295.
  const uint32_t size = msg.data != nullptr && msg.data_len > 0 ? static_cast<uint32_t>(msg.data_len) : 0;
  if (ctx->name.empty() || ctx->name.size() > kSmallFileNameMax) {
    answer_smallfile(*ctx, plat::err::kCrtBadArgument, nullptr, 0);
    return;
  }
  if (size > kNtgSmallFileMax) {
    LOG_ERROR("smallfile %s: %u bytes, more than %u", ctx->name.c_str(), size, kNtgSmallFileMax);
    answer_smallfile(*ctx, plat::err::kFileTooLarge, nullptr, 0);
    return;
  }
  // Uploads and downloads claim from the same set, so an upload also keeps out a download of the
  // same name. The refused context holds no claim, and answering it leaves the running transfer's
  // name in place.
  if (!ctx->transfer_name.take(ctx->name)) {
    LOG_ERROR("dumplicate file name %s inprogress", ctx->name.c_str());
    answer_smallfile(*ctx, plat::err::kCrtExists, nullptr, 0);
    return;
  }
  // Copied after the checks, so refused requests cost no copy. The context needs its own bytes
  // because the message may be gone while the transfer runs.
  ctx->data.assign(reinterpret_cast<const char*>(msg.data), size);
  send_smallfile_ctx(rec, std::move(ctx));
}

void NetTransmitterGroup2::process_MSG_TYPE_NTG_GET_SMALL_FILE(NTGConn* rec, ThreadMsg& msg) {
  auto* req = request_ctx<NetTransmitterGroupGetSmallFileMsgCtx>(msg);
  if (req == nullptr) {
    LOG_WARN("small file download without context from %hu:%hu refused", msg.from_group, msg.from_thread);
    CtxPtr refused = new_ctx(NTGCtx::kGet, msg);
    answer_smallfile(*refused, plat::err::kCrtBadArgument, nullptr, 0);
    return;
  }
  CtxPtr ctx = new_ctx(NTGCtx::kGet, msg);
  ctx->obj = nullptr;
  ctx->name = req->filename;
  ctx->deviceid = req->deviceid;
  // The device id is limited in length for the same reason as the name, but an empty one passes
  // this check.
  if (ctx->name.empty() || ctx->name.size() > kSmallFileNameMax || ctx->deviceid.size() > kSmallFileNameMax) {
    answer_smallfile(*ctx, plat::err::kCrtBadArgument, nullptr, 0);
    return;
  }
  // The claim is on the file name alone: downloads of one name from two different devices exclude
  // each other. The answer lookup uses the bare name too.
  if (!ctx->transfer_name.take(ctx->name)) {
    LOG_ERROR("dumplicate file name %s inprogress", ctx->name.c_str());
    answer_smallfile(*ctx, plat::err::kCrtExists, nullptr, 0);
    return;
  }
  send_smallfile_ctx(rec, std::move(ctx));
}

bool NetTransmitterGroup2::send_smallfile_ctx(NTGConn* rec, CtxPtr ctx) {
  NTGCtx& c = *ctx;
  mark_sent(c);
  // The table holds one context per name, and an assignment would destroy one already there. The
  // claim in transfer_name prevents that: a context still waiting under this name would have made
  // take() refuse the new one.
  rec->smallfile_ctxs[c.name] = std::move(ctx);
  if (c.kind == NTGCtx::kPut) return put_smallfile(rec, c.name, c.data);
  return get_smallfile(rec, c.name, c.deviceid);
}

bool NetTransmitterGroup2::put_smallfile(NTGConn* rec, const std::string& name, const std::string& bytes) {
  LOG_INFO("name=%s, size=%u", name.c_str(), static_cast<unsigned>(bytes.size()));
  SaveTaskMeta req;
  req.set_filename(name);
  req.set_content_len(static_cast<uint32_t>(bytes.size()));
  return send_package(rec, DN_CMD_SAVE_TASK_META, req, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

bool NetTransmitterGroup2::get_smallfile(NTGConn* rec, const std::string& name, const std::string& deviceid) {
  LOG_INFO("%s from %s", name.c_str(), deviceid.c_str());
  GetTaskMeta req;
  req.set_deviceid(deviceid);
  req.set_filename(name);
  return send_package(rec, DN_CMD_GET_TASK_META, req, nullptr, 0);
}

void NetTransmitterGroup2::put_smallfile_resp(NTGConn* rec, const WirePackage& pkg) {
  SaveTaskMetaResp resp;
  if (wire_parse_message(pkg, &resp) != 0) {
    LOG_ERROR("bad SaveTaskMetaResp[seq=%u]", pkg.sequence);
    close_graceful(rec->conn);
    return;
  }
  if (resp.has_errmsg()) LOG_ERROR("errmsg: %s", resp.errmsg().c_str());
  LOG_INFO("save smallfile: %s, ret=%d, seq=%d", resp.filename().c_str(), resp.ret(), static_cast<int>(pkg.sequence));
  // Answers are matched by the echoed file name; the sequence number is just logged. A name that
  // nothing waits for is dropped without closing the connection.
  auto it = rec->smallfile_ctxs.find(resp.filename());
  if (it == rec->smallfile_ctxs.end()) {
    LOG_ERROR("smallfile_ctx missing!!!");
    return;
  }
  // The context is left in the table here, since this answer does not belong to it.
  if (it->second->kind != NTGCtx::kPut) {
    protocol_error(rec, "SaveTaskMetaResp for a GetTaskMeta");
    return;
  }
  // Moved out before the erase, which destroys the table's entry. The name stays claimed until
  // answer_smallfile releases it.
  CtxPtr ctx = std::move(it->second);
  rec->smallfile_ctxs.erase(it);
  answer_smallfile(*ctx, resp.ret(), nullptr, 0);
}

void NetTransmitterGroup2::get_smallfile_resp(NTGConn* rec, const WirePackage& pkg) {
  GetTaskMetaResp resp;
  if (wire_parse_message(pkg, &resp) != 0) {
    LOG_ERROR("bad GetTaskMetaResp[seq=%u]", pkg.sequence);
    close_graceful(rec->conn);
    return;
  }
  if (resp.has_errmsg()) LOG_ERROR("errmsg: %s", resp.errmsg().c_str());
  LOG_INFO("get smallfile: %s of %s, ret=%d", resp.filename().c_str(), resp.deviceid().c_str(), resp.ret());
  auto it = rec->smallfile_ctxs.find(resp.filename());
  if (it == rec->smallfile_ctxs.end()) {
    LOG_ERROR("smallfile_ctx missing!!!");
    return;
  }
  if (it->second->kind != NTGCtx::kGet) {
    protocol_error(rec, "GetTaskMetaResp for a SaveTaskMeta");
    return;
  }
  CtxPtr ctx = std::move(it->second);
  rec->smallfile_ctxs.erase(it);
  int32_t result = resp.ret();
  // A declared length that differs from the bytes received turns a success into kInvalidData, so a
  // cut-off copy is not passed on as the file.
  if (result == 0 && resp.content_len() != pkg.raw_len) result = plat::err::kInvalidData;
  // The file name needs no test, because the lookup by the echoed name found this context. The
  // device does: a not-found for device A when B was asked leaves no_copy false, and the requester
  // sees an ordinary error.
  const bool no_copy = result == plat::err::kFileNotFound && resp.deviceid() == ctx->deviceid &&
                       resp.content_len() == 0 && pkg.raw_len == 0;
  answer_smallfile(*ctx, result, pkg.raw, pkg.raw_len, no_copy);
}

// Consumes the name claim but not the context, which the caller still owns. The raw bytes are used
// for a successful download alone; no_copy has no place in an upload's answer.
void NetTransmitterGroup2::answer_smallfile(NTGCtx& ctx, int32_t result, const uint8_t* raw, uint32_t raw_len,
                                            bool no_copy) {
  // Free before the answer: the requester may ask again as soon as it has it.
  ctx.transfer_name.release();
  if (ctx.kind == NTGCtx::kPut) {
    auto* resp = new NetTransmitterGroupPutSmallFileRespMsgCtx;
    resp->result = result;
    resp->filename = ctx.name;
    deliver(MSG_TYPE_NTG_PUT_SMALL_FILE_RESP, ctx.from_group, ctx.from_thread, ctx.extra,
            static_cast<asyncpp::MsgContext*>(resp), MSG_OWN_VIRTUAL, nullptr, 0, MSG_OWN_NONE);
    return;
  }
  auto* resp = new NetTransmitterGroupGetSmallFileRespMsgCtx;
  resp->result = result;
  resp->no_copy = no_copy;
  resp->deviceid = ctx.deviceid;
  resp->filename = ctx.name;
  uint8_t* copy = nullptr;
  if (result == 0) {
    // malloc(0) may return null, which would be taken for lack of memory. With one byte asked for,
    // an empty file arrives as a non-null pointer with length 0, unlike a failure, which carries a
    // null pointer.
    copy = static_cast<uint8_t*>(std::malloc(raw_len == 0 ? 1 : raw_len));
    if (copy == nullptr) {
      LOG_ERROR("out of memory, malloc(%u)", raw_len);
      std::abort();
    }
    if (raw_len != 0) std::memcpy(copy, raw, raw_len);
  }
  // The context is passed as a MsgContext pointer, the type that receivers cast the untyped
  // pointer back to. Context and copy both belong to the receiver from here on.
  deliver(MSG_TYPE_NTG_GET_SMALL_FILE_RESP, ctx.from_group, ctx.from_thread, ctx.extra,
          static_cast<asyncpp::MsgContext*>(resp), MSG_OWN_VIRTUAL, copy, copy != nullptr ? static_cast<int32_t>(raw_len) : 0,
          copy != nullptr ? MSG_OWN_FREE : MSG_OWN_NONE);
}

}  // namespace vantorel
