// asyncpp::AsyncFrame: the list of thread groups, the message routing
// between them, the stop flag and the main loop. The process has one,
// async_frame; tests may build their own. Groups and threads are registered
// during start-up only; the main loop starts every thread, sleeps until stop
// is set, then joins the threads in group and index order.
//
// Sending never blocks. send_thread_msg leaves a refused message with the
// caller; send_msg and send_resp_msg release a refused message's payload and
// context at once.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "lib/asyncpp/basethread.h"
#include "lib/asyncpp/threadgroup.h"
#include "lib/asyncpp/threadmsg.h"
#include "lib/asyncpp/wakesignal.h"

namespace asyncpp {

class AsyncFrame {
 public:
  AsyncFrame();
  ~AsyncFrame();
  AsyncFrame(const AsyncFrame&) = delete;
  AsyncFrame& operator=(const AsyncFrame&) = delete;

  uint16_t add_group();
  ThreadGroup* group(uint16_t id) const { return id < groups.size() ? groups[id] : nullptr; }

  bool send_thread_msg(ThreadMsg& msg, bool thread_only);
  bool send_msg(uint32_t type, void* data, int32_t data_len, uint8_t data_kind, uint8_t ctx_kind,
                uint16_t to_group, uint16_t to_thread, BaseThread* sender, bool thread_only, void* ctx,
                int32_t ctx_extra);
  bool send_resp_msg(uint32_t type, void* data, int32_t data_len, uint8_t data_kind, uint8_t ctx_kind,
                     const ThreadMsg& request, BaseThread* sender, void* ctx, int32_t ctx_extra);

  // Starts every registered thread that is not running yet. run() does it
  // too; start-up calls it first when it must hear from a thread (the local
  // control port bound) before it reports the service running.
  void start_threads();
  // The main loop; returns when stop is set and every thread is joined.
  void run();
  // Sets the stop flag and wakes every thread so it sees it at once.
  void request_stop();
  bool stopping() const { return stop.load(std::memory_order_seq_cst) != 0; }

  std::vector<ThreadGroup*> groups;
  std::atomic<uint8_t> stop{0};
  // Where the name resolution thread, created with the frame, takes queries.
  uint16_t dns_group_id = 0;
  uint16_t dns_thread_id = 0;

 private:
  void join_threads();

  WakeSignal stop_wake_;  // the main loop's sleep
};

extern AsyncFrame async_frame;

inline void async_frame_run() { async_frame.run(); }

// Reply carrying only a result code (in data, length 0, no context), sent
// through the sender's frame (async_frame when sender is null).
bool send_resp_msg_global(uint32_t type, int32_t code, const ThreadMsg& request, BaseThread* sender);

}  // namespace asyncpp
