// The context of an index request to the transmitters, made from an entry on
// the requester's own thread: the entry's key and path go by value, the entry
// itself only as the cookie the answer brings back, so that the requester may
// free it at any time. Sent with ctx_kind MSG_OWN_VIRTUAL.
#pragma once
#include <string>
#include <utility>

#include "client/backup/fsentry.h"
#include "client/core/ntgindexmsgctx.h"

namespace vantorel {

// text: a put's index object.
inline NetTransmitterGroupIndexMsgCtx* new_index_request(const FSEntry& entry, void* cookie,
                                                         std::string text = std::string()) {
  auto* ctx = new NetTransmitterGroupIndexMsgCtx;
  ctx->servertaskid = entry.servertaskid;
  ctx->tasktype = entry.tasktype;
  ctx->backuptime = entry.backuptime;
  ctx->filehash = entry.filehash;
  ctx->text = std::move(text);
  ctx->path = entry.get_full_path();
  ctx->cookie = cookie;
  return ctx;
}

}  // namespace vantorel
