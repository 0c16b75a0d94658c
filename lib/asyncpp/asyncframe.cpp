#include "lib/asyncpp/asyncframe.h"

#include "lib/asyncpp/dnsthread.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/platform/plat_time.h"

namespace asyncpp {

AsyncFrame async_frame __attribute__((init_priority(110)));

AsyncFrame::AsyncFrame() {
  process_clock_refresh();
  dns_group_id = add_group();
  dns_thread_id = create_dns_thread(*this);
}

AsyncFrame::~AsyncFrame() {
  join_threads();
  for (ThreadGroup* g : groups) delete g;
  groups.clear();
}

uint16_t AsyncFrame::add_group() {
  uint16_t id = static_cast<uint16_t>(groups.size());
  groups.push_back(new ThreadGroup(this, id));
  return id;
}

bool AsyncFrame::send_thread_msg(ThreadMsg& msg, bool thread_only) {
  if (msg.to_group == 0) thread_only = true;
  ThreadGroup* g = group(msg.to_group);
  if (g != nullptr) {
    if (msg.to_thread != kNoAddress && msg.to_thread < g->threads.size()) {
      BaseThread* receiver = g->threads[msg.to_thread];
      if (receiver->inbox.push(msg)) {
        receiver->wake();
        return true;
      }
    }
    bool addressable = msg.to_thread == kNoAddress || msg.to_thread < g->threads.size();
    if (!thread_only && addressable && g->inbox.push(msg)) {
      g->wake_one();
      return true;
    }
  }
  // A full inbox is the receiver's back-pressure: the sender keeps the
  // message and sends it again (a backup meets it for every chunk while the
  // chunk processors are busy), so it is no warning. A receiver that does
  // not exist is a fault.
  if (g != nullptr && (msg.to_thread == kNoAddress || msg.to_thread < g->threads.size())) {
    LOG_DEBUG("send thread msg from %hu:%hu to %hu:%hu refused: inbox full, type:%u", msg.from_group,
              msg.from_thread, msg.to_group, msg.to_thread, msg.type);
  } else {
    LOG_WARN("send thread msg from %hu:%hu to %hu:%hu fail, type:%u", msg.from_group, msg.from_thread,
             msg.to_group, msg.to_thread, msg.type);
  }
  return false;
}

bool AsyncFrame::send_msg(uint32_t type, void* data, int32_t data_len, uint8_t data_kind, uint8_t ctx_kind,
                          uint16_t to_group, uint16_t to_thread, BaseThread* sender, bool thread_only, void* ctx,
                          int32_t ctx_extra) {
  ThreadMsg msg;
  msg.type = type;
  msg.data = static_cast<uint8_t*>(data);
  msg.data_len = data_len;
  msg.data_kind = data_kind;
  msg.ctx_kind = ctx_kind;
  msg.ctx = ctx;
  msg.ctx_extra = ctx_extra;
  msg.to_group = to_group;
  msg.to_thread = to_thread;
  if (sender != nullptr) {
    msg.from_group = sender->group_id();
    msg.from_thread = sender->index;
  }
  return send_thread_msg(msg, thread_only);  // a refused message is released with msg
}

bool AsyncFrame::send_resp_msg(uint32_t type, void* data, int32_t data_len, uint8_t data_kind, uint8_t ctx_kind,
                               const ThreadMsg& request, BaseThread* sender, void* ctx, int32_t ctx_extra) {
  if (request.from_group != kNoAddress && request.from_thread != kNoAddress) {
    return send_msg(type, data, data_len, data_kind, ctx_kind, request.from_group, request.from_thread, sender,
                    true, ctx, ctx_extra);
  }
  LOG_WARN("invalid thread msg, type:%u", type);
  ThreadMsg dropped;
  dropped.data = static_cast<uint8_t*>(data);
  dropped.data_kind = data_kind;
  dropped.ctx = ctx;
  dropped.ctx_kind = ctx_kind;
  return false;
}

bool send_resp_msg_global(uint32_t type, int32_t code, const ThreadMsg& request, BaseThread* sender) {
  AsyncFrame* f = sender != nullptr && sender->frame() != nullptr ? sender->frame() : &async_frame;
  return f->send_resp_msg(type, data_from_code(code), 0, MSG_OWN_NONE, MSG_OWN_NONE, request, sender, nullptr, 0);
}

void AsyncFrame::request_stop() {
  // Ordered before the sleepers' flags are read: a thread that announced
  // its sleep either is woken here or sees the flag before it sleeps.
  stop.store(1, std::memory_order_seq_cst);
  for (ThreadGroup* g : groups) g->wake_all();
  stop_wake_.notify();
}

void AsyncFrame::start_threads() {
  for (ThreadGroup* g : groups) {
    for (BaseThread* t : g->threads) {
      if (t->running.load(std::memory_order_relaxed) != 0 || t->os_thread) continue;
      t->os_thread.reset(new plat::OsThread);
      int rc = t->os_thread->start([t] { thread_main(t); });
      if (rc != 0) {
        LOG_FATAL("thread start fail, group:%hu, index:%hu, error:%d", g->id, t->index, rc);
        t->os_thread.reset();
      }
    }
  }
}

void AsyncFrame::join_threads() {
  for (ThreadGroup* g : groups) {
    for (BaseThread* t : g->threads) {
      if (t->os_thread) {
        t->os_thread->join();
        t->os_thread.reset();
      }
    }
  }
}

void AsyncFrame::run() {
  start_threads();
  // The clock reads the system clocks on demand, so nothing here ticks; the
  // loop only waits for stop (and ends any hold a test left on the clock).
  process_clock_refresh();
  while (!stopping()) stop_wake_.wait(kNoDeadline, [this] { return stopping(); });
  plat::sleep_ms(100);
  join_threads();
}

}  // namespace asyncpp
