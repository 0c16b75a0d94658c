#include "client/transfer/nettransmittergroup.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "client/backup/chunk.h"
#include "client/backup/fsentry.h"
#include "client/core/msgtypes.h"
#include "client/core/ntgrings.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "client/transfer/nettransmittergroupmsgctx.h"
#include "lib/asyncpp/asyncframe.h"
#include "lib/asyncpp/threadgroup.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/platform/plat_socket.h"

namespace vantorel {

std::atomic<uint32_t> ntg_abort_flag{0};
std::atomic<uint32_t> node_rotation[kNtgRotationSlots];

namespace {

constexpr int kIdleWaitMs = 25;
constexpr uint64_t kInFlightLookUs = 1000000;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

NetTransmitterGroup2::NetTransmitterGroup2() {
  // A small file may be as large as a package can be; its answer must fit
  // the receive buffers.
  buffer_cap = 2 * static_cast<int64_t>(WIRE_MAX_LENGTH) + asyncpp::kBufferCapDefault;
  idle_timeout = kNtgIdleTimeout;
}

NetTransmitterGroup2::~NetTransmitterGroup2() {
  // The base closes the sockets without calling on_close; the records and
  // the contexts they hold go with the maps.
  valid_conn_map.clear();
  connecting_map.clear();
}

size_t NetTransmitterGroup2::queued() const {
  return pending_chunk_ctxs.size() + pending_index_ctxs.size() + retry_smallfile_ctxs.size() +
         retry_del_ctxs.size() + retry_sub_ctxs.size();
}

void NetTransmitterGroup2::run() {
  while (!stopping()) {
    if (run_once() == 0) idle_wait_events();
  }
}

void NetTransmitterGroup2::wake() {
  NetBaseThread::wake();
  // Sequentially consistent with the rings' indexes: either the sender sees
  // the sleeper here or the sleeper sees the message below.
  if (idle_.load(std::memory_order_seq_cst)) plat::wake_fd_signal(wake_fd());
}

void NetTransmitterGroup2::idle_wait_events() {
  idle_.store(true, std::memory_order_seq_cst);
  // Requests that wait in the group inbox for a usable connection do not
  // keep the thread awake; a new one wakes it, and so does any socket.
  if (inbox.count() == 0 && !stopping()) wait_events(idle_wait_ms());
  idle_.store(false, std::memory_order_relaxed);
  plat::wake_fd_drain(wake_fd());
}

int NetTransmitterGroup2::idle_wait_ms() const {
  // Work held for a connection, retries and stripe groups are looked at
  // again soon; they may move without any event. Empty striping rings cost
  // nothing: a post into one wakes the transmitters, as the group inbox
  // does (wake_ntg_transmitters), and has_work() below reads them after
  // idle_ is set.
  if (queued() != 0 || has_work() || !stripe_.put_groups.empty() || !stripe_.get_groups.empty()) {
    return kIdleWaitMs;
  }
  // Otherwise a message, a posted request or a socket wakes the thread; an
  // open connection's answers and its idle close are socket events and a
  // timer. Looked at after idle_ is set: a request pushed before is seen
  // here, one pushed after signals the wake descriptor.
  const uint64_t due = std::min(next_due_us(), std::min(warn_limiter.flush_due_us(), throttle_end_us()));
  uint64_t wait_us = idle_wait_us(due);
  // Requests in flight only need their answer deadline looked at, which
  // is counted in seconds.
  if (in_flight_anywhere() && (wait_us == asyncpp::kNoDeadline || wait_us > kInFlightLookUs)) {
    wait_us = kInFlightLookUs;
  }
  if (wait_us == asyncpp::kNoDeadline) return -1;
  return static_cast<int>((std::min(wait_us, asyncpp::kLongestTimedWaitUs) + 999) / 1000);
}

bool NetTransmitterGroup2::in_flight_anywhere() const {
  for (const auto& item : valid_conn_map) {
    if (item.second->in_flight() != 0) return true;
  }
  return false;
}

uint32_t NetTransmitterGroup2::run_once() {
  // Sockets are served on every turn: the poll does not wait.
  uint32_t done = static_cast<uint32_t>(poll());
  warn_limiter.flush();
  done += run_due_timers();
  ThreadMsg msg;
  if (inbox.pop(&msg, 1) == 1) {
    LOG_TRACE("msg_type:%d, from %hu:%hu, to %hu:%hu", static_cast<int>(msg.type), msg.from_group,
              msg.from_thread, msg.to_group, msg.to_thread);
    process_msg(&msg);
    ++done;
  }
  return done + work_loop();
}

bool NetTransmitterGroup2::has_work() const {
  if (!undelivered_.empty()) return true;
  if (group != nullptr && group->inbox.count() != 0) return true;
  if (!pending_chunk_ctxs.empty() || !pending_index_ctxs.empty() || !retry_smallfile_ctxs.empty()) return true;
  // Subscriptions and refused deletions start a pass of their own: an idle
  // service would otherwise keep them until its next backup.
  const int64_t now = process_clock_mono_sec();
  if (ntg_sub_chunk_ring.count() != 0 || retry_due(retry_del_ctxs, now) || retry_due(retry_sub_ctxs, now)) return true;
  if (system_info.enable_cloud5 == 0 || group_id() != nettransmitter_group_id) return false;
  if (ntg_put_chunk_ring.count() != 0 || ntg_get_chunk_ring.count() != 0 || stripe_.has_work()) return true;
  // A group short of members whose chunks another thread took: to be padded.
  auto cur = stripe_.put_groups.find(stripe_.current_put_group);
  return cur != stripe_.put_groups.end() && !cur->second.members.empty() &&
         cur->second.members.size() < static_cast<size_t>(system_info.storage_number);
}

void NetTransmitterGroup2::expire_in_flight() {
  const int64_t now = process_clock_mono_sec();
  if (now < last_expire_check + 1) return;
  last_expire_check = now;
  // The tables of a record are filled only while its connection is up.
  std::vector<NTGConn*> live;
  for (auto& item : valid_conn_map) live.push_back(item.second);
  deadline_seen_sec_ = group_answer_seen();
  for (NTGConn* rec : live) expire_answers(rec, now);
  expire_queued(now);
  expire_inbox(now);
}

uint32_t NetTransmitterGroup2::work_loop() {
  if (flush_undelivered() != 0) return 1;
  // Also without new work: the last request of a run must not wait for ever.
  expire_in_flight();
  if (!has_work()) return 0;
  refresh_node_connections();
  check_connections();
  if (send_pending_chunk() != 0) return 1;
  // Striping needs no connection to node 0.
  if (stripe_work() != 0) return 1;
  NTGConn* rec = pick_connection(0);
  if (rec == nullptr) return 0;
  if (send_sub_from_ring(rec) || send_pending_index(rec) || handle_retry_smallfile_ctx(rec) ||
      handle_retry_del_ctx(rec) || handle_retry_sub_ctx(rec)) {
    return 1;
  }
  return take_request(rec) ? 1 : 0;
}

bool NetTransmitterGroup2::take_request(NTGConn* rec) {
  // Requests taken now would only add answers to those that wait: they
  // stay in the group inbox (for another thread, or until their deadline
  // answers them) until the requesters took some.
  if (answers_backed_up()) return false;
  ThreadMsg msg;
  int64_t asked = 0;
  bool got = group != nullptr && group->inbox.pop(&msg, 1, &asked) == 1;
  // Striping that cannot form groups (fewer than two storages set) fails
  // the requests of the rings, so that nobody waits on them and no chunk is
  // taken as stored without its block row.
  if (!got && system_info.enable_cloud5 != 0 && group_id() == nettransmitter_group_id && !striping()) {
    if (ntg_put_chunk_ring.pop(&msg, 1) == 1 || ntg_get_chunk_ring.pop(&msg, 1) == 1) {
      LOG_ERROR("striping needs 2 to 7 storages, StorageNumber is %d", system_info.storage_number);
      CtxPtr ctx = new_ctx(msg.type == MSG_TYPE_NTG_PUT_CHUNK ? NTGCtx::kPut : NTGCtx::kGet, msg);
      answer_chunk(*ctx, plat::err::kCrtBadArgument, nullptr, 0);
      return true;
    }
  }
  if (!got) return false;
  LOG_TRACE("msg_type:%d, from %hu:%hu, to %hu:%hu", static_cast<int>(msg.type), msg.from_group, msg.from_thread,
            msg.to_group, msg.to_thread);
  taking_asked_sec_ = asked;
  process_ntg_request(rec, msg);
  taking_asked_sec_ = 0;
  return true;
}

void NetTransmitterGroup2::process_ntg_request(NTGConn* rec, ThreadMsg& msg) {
  switch (msg.type) {
    case MSG_TYPE_NTG_PUT_CHUNK: process_MSG_TYPE_NTG_PUT_CHUNK(rec, msg); break;
    case MSG_TYPE_NTG_GET_CHUNK: process_MSG_TYPE_NTG_GET_CHUNK(rec, msg); break;
    case MSG_TYPE_NTG_PUT_FILE_INDEX:
    case MSG_TYPE_NTG_PUT_DIR_INDEX:
    case MSG_TYPE_NTG_GET_FILE_INDEX:
    case MSG_TYPE_NTG_GET_DIR_INDEX: process_index_request(rec, msg); break;
    case MSG_TYPE_NTG_PUT_SMALL_FILE: process_MSG_TYPE_NTG_PUT_SMALL_FILE(rec, msg); break;
    case MSG_TYPE_NTG_GET_SMALL_FILE: process_MSG_TYPE_NTG_GET_SMALL_FILE(rec, msg); break;
    case MSG_TYPE_NTG_DEL_CHUNK: process_MSG_TYPE_NTG_DEL_CHUNK(rec, msg); break;
    case MSG_TYPE_NTG_DEL_INDEX: process_MSG_TYPE_NTG_DEL_INDEX(rec, msg); break;
    case MSG_TYPE_NTG_SUB_CHUNK: process_MSG_TYPE_NTG_SUB_CHUNK(rec, msg); break;
    default: LOG_WARN("unknown request %u dropped", msg.type); break;
  }
}

void NetTransmitterGroup2::keep_deletion(ThreadMsg& msg) {
  CtxPtr ctx = delsub_ctx(msg);
  if (!ctx) return;
  if (ctx->kind == NTGCtx::kDelete) split_deletion(*ctx);
  (ctx->kind == NTGCtx::kSubscribe ? retry_sub_ctxs : retry_del_ctxs).push_back(std::move(ctx));
}

void NetTransmitterGroup2::process_msg(ThreadMsg* msg) {
  switch (msg->type) {
    case asyncpp::NET_CONNECT_HOST_RESP: on_connect_result(msg); break;
    case MSG_TYPE_TS_CANCEL_TASK: process_MSG_TYPE_TS_CANCEL_TASK(msg); break;
    case MSG_TYPE_NTG_ABORT_CONN: abort_ntgconn(); break;
    default: MultiplexNetThread<asyncpp::SelSelector>::process_msg(msg); break;
  }
}

void NetTransmitterGroup2::on_timer(uint32_t timerid, int32_t type, uint64_t data, uint32_t value) {
  if (type == kNtgAuthorizeTimerType) {
    authorize_timed_out(static_cast<uint32_t>(data), static_cast<int32_t>(value));
    return;
  }
  if (type != 1) {
    MultiplexNetThread<asyncpp::SelSelector>::on_timer(timerid, type, data, value);
    return;
  }
  auto it = connecting_map.find(static_cast<uint32_t>(data));
  // A record replaced or dropped meanwhile has no attempt waiting.
  if (it == connecting_map.end() || it->second->state != ConnState::kConnecting || it->second->conn != nullptr) return;
  connect(it->second.get());
}

void NetTransmitterGroup2::process_MSG_TYPE_TS_CANCEL_TASK(ThreadMsg* msg) {
  LOG_WARN("cancelling ntg...");
  answer_cancelled();
  std::vector<asyncpp::NetConnect*> live;
  for (auto& item : valid_conn_map) {
    if (item.second->conn != nullptr) live.push_back(item.second->conn);
  }
  for (asyncpp::NetConnect* conn : live) close_now(conn);
  deliver(MSG_TYPE_TS_CANCEL_TASK_COMPLETE, msg->from_group, msg->from_thread, msg->ctx_extra, nullptr,
          MSG_OWN_NONE, nullptr, 0, MSG_OWN_NONE);
  LOG_WARN("complete!");
}

void NetTransmitterGroup2::answer_cancelled() {
  // A dropped request that is never answered leaves its requester waiting
  // for it, or taking the next answer of its kind for it. The answers go
  // out before the cancel's confirmation, so a requester takes them before
  // its next run begins.
  std::deque<CtxPtr> dropped;
  for (auto& item : connecting_map) {
    NTGConn* rec = item.second.get();
    for (auto& waiting : rec->chunk_ctxs) {
      for (CtxPtr& ctx : waiting.second) dropped.push_back(std::move(ctx));
    }
    rec->chunk_ctxs.clear();
    for (auto& waiting : rec->index_ctxs) {
      for (CtxPtr& ctx : waiting.second) dropped.push_back(std::move(ctx));
    }
    rec->index_ctxs.clear();
    for (auto& waiting : rec->smallfile_ctxs) dropped.push_back(std::move(waiting.second));
    rec->smallfile_ctxs.clear();
  }
  for (auto* q : {&pending_chunk_ctxs, &pending_index_ctxs, &retry_smallfile_ctxs}) {
    for (CtxPtr& ctx : *q) dropped.push_back(std::move(ctx));
    q->clear();
  }
  // Striped requests are answered through their groups below.
  for (CtxPtr& ctx : dropped) {
    if (ctx->group_id < 0) fail_ctx(*ctx, kNtgCancelled);
  }
  for (auto* groups : {&stripe_.put_groups, &stripe_.get_groups}) {
    const uint32_t answer =
        groups == &stripe_.put_groups ? MSG_TYPE_NTG_PUT_CHUNK_RESP : MSG_TYPE_NTG_GET_CHUNK_RESP;
    for (auto& item : *groups) {
      for (StripeMember& m : item.second.members) {
        if (m.internal) continue;
        deliver(answer, m.from_group, m.from_thread, m.extra, m.chunk, MSG_OWN_NONE, data_from_code(kNtgCancelled),
                0, MSG_OWN_NONE);
      }
    }
  }
  if (stripe_.holding) {
    ThreadMsg held = std::move(stripe_.held_get_request);
    stripe_.holding = false;
    CtxPtr ctx = new_ctx(NTGCtx::kGet, held);
    answer_chunk(*ctx, kNtgCancelled, nullptr, 0);
  }
  stripe_.drop();
  ThreadMsg ring_msg;
  for (auto* ring : {&ntg_put_chunk_ring, &ntg_get_chunk_ring}) {
    while (ring->pop(&ring_msg, 1) == 1) {
      CtxPtr ctx = new_ctx(ring_msg.type == MSG_TYPE_NTG_PUT_CHUNK ? NTGCtx::kPut : NTGCtx::kGet, ring_msg);
      answer_chunk(*ctx, kNtgCancelled, nullptr, 0);
      ring_msg.release();
    }
  }
  // Deletions belong to no run: they are kept, everything else is answered.
  fail_inbox(kNtgCancelled);
}

void NetTransmitterGroup2::abort_ntgconn() {
  LOG_INFO("trying to abort connections...");
  std::vector<asyncpp::NetConnect*> live;
  for (auto& item : connecting_map) {
    NTGConn* rec = item.second.get();
    rec->aborted = 1;
    LOG_INFO("%s:%hu aborted!!!", rec->host.c_str(), rec->port);
    if (rec->conn != nullptr) live.push_back(rec->conn);
  }
  for (asyncpp::NetConnect* conn : live) close_now(conn);
  ntg_abort_flag.exchange(0);
}

void abort_node_connections(asyncpp::BaseThread* caller) {
  ntg_abort_flag.exchange(1);
  LOG_INFO("aborting ntgconn...");
  asyncpp::AsyncFrame* f = caller != nullptr && caller->frame() != nullptr ? caller->frame() : &asyncpp::async_frame;
  ThreadGroup* g = f->group(nettransmitter_group_id);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNtgDeliverLimitMs);
  if (g != nullptr) {
    for (uint16_t i = 0; i < g->threads.size(); ++i) {
      while (!f->send_msg(MSG_TYPE_NTG_ABORT_CONN, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE, g->id, i, caller, true,
                          nullptr, 0)) {
        if (f->stopping() || std::chrono::steady_clock::now() >= deadline) break;
        sleep_ms(10);
      }
    }
  }
  while (ntg_abort_flag.load() != 0) {
    if (f->stopping() || std::chrono::steady_clock::now() >= deadline) {
      LOG_WARN("the transmitters did not abort their connections in time; going on");
      ntg_abort_flag.exchange(0);
      return;
    }
    sleep_ms(1);
  }
  LOG_INFO("aborted !");
}

bool NetTransmitterGroup2::deliver(uint32_t type, uint16_t to_group, uint16_t to_thread, int32_t extra, void* ctx,
                                   uint8_t ctx_kind, uint8_t* data, int32_t data_len, uint8_t data_kind) {
  ThreadMsg msg;
  msg.type = type;
  msg.ctx = ctx;
  msg.ctx_kind = ctx_kind;
  msg.ctx_extra = extra;
  msg.data = data;
  msg.data_len = data_len;
  msg.data_kind = data_kind;
  msg.to_group = to_group;
  msg.to_thread = to_thread;
  msg.from_group = group_id();
  msg.from_thread = index;
  if (to_group == kNoAddress || to_thread == kNoAddress) return false;  // msg releases what it carries
  asyncpp::AsyncFrame* f = frame();
  if (f == nullptr || stopping()) {
    LOG_WARN("answer %u to %hu:%hu not taken, dropped", type, to_group, to_thread);
    return false;
  }
  // A requester gets its answers in the order they were made: behind one of
  // its own that waits, a new one waits too. Another requester's answers
  // do not wait for it.
  std::deque<ThreadMsg>& waiting = undelivered_[requester_key(to_group, to_thread)];
  if (waiting.empty() && f->send_thread_msg(msg, true)) {
    undelivered_.erase(requester_key(to_group, to_thread));
    return true;
  }
  // Its inbox is full: the answer waits here while the thread goes on with
  // its other work (dropped, it would leave its requester waiting for ever).
  if (waiting.empty()) LOG_DEBUG("inbox of %hu:%hu full, its answers wait", to_group, to_thread);
  undelivered_bytes_ += static_cast<size_t>(data_len > 0 ? data_len : 0);
  ++undelivered_count_;
  waiting.push_back(static_cast<ThreadMsg&&>(msg));
  return true;
}

uint32_t NetTransmitterGroup2::flush_undelivered() {
  uint32_t sent = 0;
  asyncpp::AsyncFrame* f = frame();
  if (f == nullptr) return 0;
  for (auto it = undelivered_.begin(); it != undelivered_.end();) {
    std::deque<ThreadMsg>& waiting = it->second;
    while (!waiting.empty()) {
      const int32_t len = waiting.front().data_len;
      if (!f->send_thread_msg(waiting.front(), true)) break;
      waiting.pop_front();
      undelivered_bytes_ -= static_cast<size_t>(len > 0 ? len : 0);
      --undelivered_count_;
      ++sent;
    }
    it = waiting.empty() ? undelivered_.erase(it) : std::next(it);
  }
  return sent;
}

bool NetTransmitterGroup2::answers_backed_up() const {
  return undelivered_count_ >= kNtgMaxUndelivered || undelivered_bytes_ >= kNtgMaxUndeliveredBytes;
}

void NetTransmitterGroup2::fail_ctx(NTGCtx& ctx, int32_t code) {
  // A striped request has no requester of its own: its group settles it.
  if (ctx.group_id >= 0) {
    stripe_ctx_failed(ctx, code);
    return;
  }
  switch (ctx.request) {
    case MSG_TYPE_NTG_PUT_CHUNK:
    case MSG_TYPE_NTG_GET_CHUNK: answer_chunk(ctx, code, nullptr, 0); break;
    case MSG_TYPE_NTG_PUT_SMALL_FILE:
    case MSG_TYPE_NTG_GET_SMALL_FILE: answer_smallfile(ctx, code, nullptr, 0); break;
    case MSG_TYPE_NTG_PUT_FILE_INDEX:
    case MSG_TYPE_NTG_PUT_DIR_INDEX:
    case MSG_TYPE_NTG_GET_FILE_INDEX:
    case MSG_TYPE_NTG_GET_DIR_INDEX: answer_index(ctx, code, nullptr, 0); break;
    default: break;  // deletions and subscriptions have no requester
  }
}

void NetTransmitterGroup2::fail_inbox(int32_t code) {
  if (group == nullptr) return;
  // Only what is there now: requests arriving meanwhile wait for the next round.
  uint32_t n = group->inbox.count();
  for (uint32_t i = 0; i < n; ++i) {
    ThreadMsg msg;
    if (group->inbox.pop(&msg, 1) != 1) break;
    fail_request(msg, code);
  }
}

void NetTransmitterGroup2::expire_inbox(int64_t now) {
  if (group == nullptr) return;
  // A node that answered within the deadline is working through what was
  // asked before these; they wait for room, not for a silent node.
  if (now - deadline_seen_sec_ < kNtgAnswerTimeoutSec) return;
  ThreadMsg msg;
  int64_t asked = 0;
  size_t failed = 0;
  while (group->inbox.pop_pushed_by(now - kNtgAnswerTimeoutSec, &msg, &asked)) {
    taking_asked_sec_ = asked;
    fail_request(msg, plat::err::kCrtTimedOut);
    taking_asked_sec_ = 0;
    msg.release();
    ++failed;
  }
  if (failed != 0) {
    LOG_ERROR("%zu requests waited %lld s for a connection with room and were not sent", failed,
              static_cast<long long>(kNtgAnswerTimeoutSec));
  }
}

int64_t NetTransmitterGroup2::group_answer_seen() const {
  int64_t seen = answer_seen_sec_.load(std::memory_order_relaxed);
  if (group == nullptr) return seen;
  for (asyncpp::BaseThread* t : group->threads) {
    if (const auto* other = dynamic_cast<const NetTransmitterGroup2*>(t)) {
      seen = std::max(seen, other->answer_seen_sec_.load(std::memory_order_relaxed));
    }
  }
  return seen;
}

void NetTransmitterGroup2::fail_request(ThreadMsg& msg, int32_t code) {
  if (msg.type == MSG_TYPE_NTG_DEL_CHUNK || msg.type == MSG_TYPE_NTG_DEL_INDEX || msg.type == MSG_TYPE_NTG_SUB_CHUNK) {
    keep_deletion(msg);
    return;
  }
  if (!is_transmitter_request(msg.type)) return;
  const bool get = msg.type == MSG_TYPE_NTG_GET_CHUNK || msg.type == MSG_TYPE_NTG_GET_FILE_INDEX ||
                   msg.type == MSG_TYPE_NTG_GET_DIR_INDEX || msg.type == MSG_TYPE_NTG_GET_SMALL_FILE;
  const bool index = msg.type == MSG_TYPE_NTG_PUT_FILE_INDEX || msg.type == MSG_TYPE_NTG_PUT_DIR_INDEX ||
                     msg.type == MSG_TYPE_NTG_GET_FILE_INDEX || msg.type == MSG_TYPE_NTG_GET_DIR_INDEX;
  const int32_t kind = get ? NTGCtx::kGet : NTGCtx::kPut;
  // An index request's context goes with the message: its answer carries the cookie.
  CtxPtr ctx = index ? index_ctx(kind, msg) : new_ctx(kind, msg);
  if (msg.type == MSG_TYPE_NTG_PUT_SMALL_FILE || msg.type == MSG_TYPE_NTG_GET_SMALL_FILE) {
    auto* base = msg.ctx_kind == MSG_OWN_VIRTUAL ? static_cast<asyncpp::MsgContext*>(msg.ctx) : nullptr;
    if (auto* putctx = dynamic_cast<NetTransmitterGroupPutSmallFileMsgCtx*>(base)) ctx->name = putctx->filename;
    if (auto* getctx = dynamic_cast<NetTransmitterGroupGetSmallFileMsgCtx*>(base)) {
      ctx->name = getctx->filename;
      ctx->deviceid = getctx->deviceid;
    }
  }
  fail_ctx(*ctx, code);
}

}  // namespace vantorel
