// asyncpp::BaseThread: base of every worker. A thread object has an inbox,
// timers and virtual handlers and runs on an operating-system thread of its
// own, started by the frame's main loop. Its run loop takes up to 16
// messages from its own inbox, then up to 16 from its group's shared inbox
// (not in group 0), then fires the due timers, and sleeps when a pass found
// nothing: until its next timer is due, or without a deadline when it has
// none, and it wakes at once when a message arrives or stop is asked.
//
// Only the owning thread pops the inbox, fires timers and calls the handlers;
// any thread may push into the inbox through the frame's send operations.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "lib/asyncpp/msgcontext.h"
#include "lib/asyncpp/threadmsg.h"
#include "lib/asyncpp/threadmsgring.h"
#include "lib/asyncpp/timerheap.h"
#include "lib/asyncpp/wakesignal.h"
#include "lib/platform/plat_thread.h"

class ThreadGroup;

namespace asyncpp {

class AsyncFrame;

constexpr uint32_t kBatchSize = 16;
// While a test holds the process clock, deadlines on it say nothing about
// real time: an idle thread looks at the clock again this often.
constexpr uint64_t kHeldClockLookUs = 50000;
constexpr int kIdleSpins = 2048;
constexpr int kIdleSpinStep = 64;

class BaseThread {
 public:
  BaseThread();
  virtual ~BaseThread();
  BaseThread(const BaseThread&) = delete;
  BaseThread& operator=(const BaseThread&) = delete;

  virtual void init();
  virtual void run();
  virtual void process_msg(ThreadMsg* msg);
  virtual void on_timer(uint32_t timerid, int32_t type, uint64_t data, uint32_t value);

  // Timers on the process clock. add_timer arms a one-shot timer `seconds`
  // from now; add_timer_at takes an absolute deadline on now_mono_us.
  uint32_t add_timer(uint32_t seconds, int32_t type, uint64_t data, uint32_t value);
  uint32_t add_timer_at(uint64_t due_mono_us, int32_t type, uint64_t data, uint32_t value);
  void change_timer(uint32_t timerid, uint32_t seconds);
  void del_timer(uint32_t timerid);
  uint32_t run_due_timers();

  // One pass of the run loop without the sleep; returns messages + timers handled.
  uint32_t poll_once();
  // The earliest deadline (on now_mono_us) of work the thread must do
  // without being sent a message: its next timer; kNoDeadline when none.
  // A thread that keeps deadlines of its own adds them here.
  virtual uint64_t next_due_us() const;

  AsyncFrame* frame() const;
  uint16_t group_id() const;
  bool stopping() const;
  // Called by senders after a push into this thread's inbox or its group's.
  virtual void wake() { wake_.notify(); }
  // True while the thread sleeps in its idle wait.
  virtual bool sleeping() const { return wake_.sleeping(); }
  // Called for a push into the group's inbox, thread by thread until one
  // answers true (ThreadGroup::wake_one). By default every thread is woken.
  // A thread that takes group messages whenever it leaves its idle wait
  // answers with wake_idle_sleeper(): only a sleeper is woken, and a thread
  // that is awake looks at the group inbox before it sleeps.
  virtual bool wake_for_group_msg() {
    wake();
    return false;
  }

  ThreadInbox inbox;
  TimerHeap timers;
  std::unordered_map<uint64_t, MsgContext*> pending;  // parked contexts; deleted with the thread
  ThreadMsg batch[kBatchSize];
  ThreadGroup* group = nullptr;
  std::unique_ptr<plat::OsThread> os_thread;
  // The thread's name, given by whoever creates it ("sched", "chunk", ...);
  // a thread of a group other than 0 gets its index after a dash
  // ("chunk-2"). thread_main gives it to the operating-system thread; at
  // most plat::kThreadNameMax bytes are kept.
  std::string thread_name;
  std::string os_thread_name() const;
  uint16_t index = 0;
  std::atomic<uint8_t> running{0};
  // Longest idle sleep (none by default); a message or a due timer ends it sooner.
  uint64_t idle_sleep_us = kNoDeadline;

 protected:
  // Sleeps until a message arrives, the next deadline is due or the idle
  // time ends; with spin, looks for work a few microseconds first.
  void idle_wait(bool spin);
  // How long an idle thread may sleep before the deadline due (on
  // now_mono_us, or kNoDeadline) needs it: 0 when due has come.
  uint64_t idle_wait_us(uint64_t due) const;
  bool has_work() const;
  // Called by idle_wait right before the thread sleeps (not before a spin):
  // a thread gives back here what it keeps only while it is busy.
  virtual void before_idle_sleep() {}
  // Wakes the thread if it sleeps in idle_wait; true when it did.
  bool wake_idle_sleeper() { return wake_.notify_sleeper(); }

 private:
  uint32_t handle_batch(uint32_t n);
  WakeSignal wake_;
};

// Body of every operating-system thread: logs the thread's class name, sets
// running, calls init() and run().
void thread_main(BaseThread* thread);

}  // namespace asyncpp
