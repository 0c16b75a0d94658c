// Parked requests of the local control thread: ids, time-outs, answers.
#include "client/console/localctrlreply.h"
#include "client/console/localctrlthread.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_sysinfo.h"

namespace vantorel {

namespace {
constexpr uint32_t kIdBase = 10000;
constexpr uint32_t kIdRange = 90000;
constexpr int kIdTries = 64;
// Largest multiple of kIdRange within 32 bits: draws above it are taken
// again, so every id is equally likely.
constexpr uint32_t kIdDrawLimit = 0xFFFFFFFFu - (0xFFFFFFFFu % kIdRange);
}  // namespace

uint64_t LocalCtrlThread::make_request_id() {
  for (int i = 0; i < kIdTries; ++i) {
    uint32_t r = 0;
    if (plat::random_bytes(&r, sizeof r) != 0) return 0;
    if (r >= kIdDrawLimit) continue;
    const uint64_t id = kIdBase + r % kIdRange;
    if (pending.find(id) == pending.end()) return id;
  }
  LOG_ERROR("no free request id among %u parked requests", static_cast<unsigned>(pending.size()));
  return 0;
}

void LocalCtrlThread::park_request(uint64_t id, LocalCtrlMsgCtx* ctx, uint32_t timeout_sec) {
  auto it = pending.find(id);
  if (it != pending.end()) {
    // make_request_id never hands out a parked id; a caller that did so
    // loses its own record, never the parked one.
    LOG_ERROR("request id %llu already parked", static_cast<unsigned long long>(id));
    delete ctx;
    return;
  }
  ctx->timer_id = static_cast<int32_t>(add_timer(timeout_sec, kParkTimerType, id, 0));
  pending.emplace(id, ctx);
  // Its connection is read again once this answer is out.
  auto st = states_.find(ctx->conn_sock);
  if (ctx->conn_sock >= 0 && st != states_.end() && st->second.serial == ctx->conn_serial) ++st->second.parked;
}

LocalCtrlMsgCtx* LocalCtrlThread::find_pending_request(uint64_t id) {
  auto it = pending.find(id);
  return it == pending.end() ? nullptr : static_cast<LocalCtrlMsgCtx*>(it->second);
}

void LocalCtrlThread::remove_pending_request(uint64_t id) {
  auto it = pending.find(id);
  if (it == pending.end()) return;
  auto* ctx = static_cast<LocalCtrlMsgCtx*>(it->second);
  if (ctx != nullptr && ctx->timer_id >= 0) del_timer(static_cast<uint32_t>(ctx->timer_id));
  if (ctx != nullptr && ctx->conn_sock >= 0) {
    auto st = states_.find(ctx->conn_sock);
    if (st != states_.end() && st->second.serial == ctx->conn_serial && st->second.parked > 0) --st->second.parked;
  }
  delete ctx;
  pending.erase(it);
}

int32_t LocalCtrlThread::answer_parked(uint64_t id, const std::function<void(JsonWriter*)>& write,
                                       const std::vector<std::string>& cookies) {
  LocalCtrlMsgCtx* ctx = find_pending_request(id);
  if (ctx == nullptr) return plat::err::kCrtNoEntry;  // timed out or its connection closed: dropped
  if (ctx->timer_id >= 0) {
    del_timer(static_cast<uint32_t>(ctx->timer_id));
    ctx->timer_id = -1;
  }
  JsonWriter w(256, 1);
  write(&w);
  int32_t rc = send_json_response(*this, &w, *ctx, cookies);
  remove_pending_request(id);
  return rc;
}

bool LocalCtrlThread::send_to_thread(uint32_t type, uint16_t to_thread, void* ctx, uint8_t ctx_kind,
                                     uint32_t ctx_extra) {
  return frame()->send_msg(type, nullptr, 0, MSG_OWN_NONE, ctx_kind, 0, to_thread, this, true, ctx,
                           static_cast<int32_t>(ctx_extra));
}

}  // namespace vantorel
