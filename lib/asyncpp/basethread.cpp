/*
 * Runs the life of one worker thread: thread_main names it, calls init and enters run, which
 * repeats passes until the frame stops. A pass takes a batch from the thread's own inbox, then one
 * from its group's, then fires the timers that are due. When a pass finds nothing, idle_wait spins
 * briefly or sleeps until a message, a stop or the next timer. The init, process_msg and on_timer
 * given here do nothing.
 */
#include "lib/asyncpp/basethread.h"

#include <cxxabi.h>

#include <cstdlib>
#include <string>
#include <typeinfo>

#include "lib/asyncpp/asyncframe.h"
#include "lib/asyncpp/threadgroup.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/platform/plat_crashdump.h"

namespace asyncpp {

BaseThread::BaseThread() = default;

// The thread owns whatever is still in pending when it goes.
BaseThread::~BaseThread() {
  for (auto& entry : pending) delete entry.second;
  pending.clear();
}

void BaseThread::init() {}

void BaseThread::process_msg(ThreadMsg*) {}

void BaseThread::on_timer(uint32_t, int32_t, uint64_t, uint32_t) {}

AsyncFrame* BaseThread::frame() const { return group ? group->frame : nullptr; }

uint16_t BaseThread::group_id() const { return group ? group->id : kNoAddress; }

// A thread without a group or frame counts as stopping, so its run returns at once.
bool BaseThread::stopping() const {
  AsyncFrame* f = frame();
  return f == nullptr || f->stopping();
}

uint32_t BaseThread::add_timer_at(uint64_t due_mono_us, int32_t type, uint64_t data, uint32_t value) {
  TimerEntry entry;
  entry.due = due_mono_us;
  entry.data = data;
  entry.value = value;
  entry.type = type;
  return timers.add(entry);
}

// Widened to 64 bits before multiplying: 5000 seconds are 5,000,000,000 microseconds, more than 32
// bits hold.
uint32_t BaseThread::add_timer(uint32_t seconds, int32_t type, uint64_t data, uint32_t value) {
  return add_timer_at(now_mono_us.load(std::memory_order_relaxed) + static_cast<uint64_t>(seconds) * 1000000ULL,
                      type, data, value);
}

// The timer keeps its id, type and data. The new time counts from now, not from the old due time,
// and timers.update has to follow the change of due.
void BaseThread::change_timer(uint32_t timerid, uint32_t seconds) {
  if (!timers.is_live(timerid)) {
    LOG_WARN("invalid timerid:%u", timerid);
    return;
  }
  timers.entry(timerid).due =
      now_mono_us.load(std::memory_order_relaxed) + static_cast<uint64_t>(seconds) * 1000000ULL;
  timers.update(timerid);
}

void BaseThread::del_timer(uint32_t timerid) {
  if (!timers.is_live(timerid)) {
    LOG_WARN("invalid timerid:%u", timerid);
    return;
  }
  timers.remove(timerid);
}

uint32_t BaseThread::run_due_timers() {
  if (timers.empty()) return 0;  // spares a pass the clock read
  const uint64_t now = now_mono_us.load(std::memory_order_relaxed);
  uint32_t fired = 0;
  // The entry is copied and removed before on_timer runs, so the handler may add or change timers
  // freely. A timer fires once; a periodic one has to be added again. As now is read once, a timer
  // added with a later due time waits for a following pass.
  while (!timers.empty() && timers.top_due() <= now) {
    uint32_t id = timers.top();
    TimerEntry entry = timers.entry(id);
    timers.pop_top();
    on_timer(id, entry.type, entry.data, entry.value);
    ++fired;
  }
  return fired;
}

uint32_t BaseThread::handle_batch(uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) process_msg(&batch[i]);
  return n;
}

// Both inboxes are emptied into the same batch array, so the first batch must be fully handled
// before the second pop. Each pop is limited to kBatchSize, which lets timers run even while
// messages keep coming. Group 0 has no shared inbox to read, since send_thread_msg delivers to its
// threads only directly.
uint32_t BaseThread::poll_once() {
  uint32_t handled = handle_batch(inbox.pop(batch, kBatchSize));
  if (group != nullptr && group->id != 0) handled += handle_batch(group->inbox.pop(batch, kBatchSize));
  handled += run_due_timers();
  return handled;
}

// A stop counts as work, so that it ends the wait and run gets to test it.
bool BaseThread::has_work() const {
  return inbox.count() != 0 || (group != nullptr && group->id != 0 && group->inbox.count() != 0) || stopping();
}

void BaseThread::idle_wait(bool spin) {
  // Right after work, a message usually follows soon: look again for a few
  // microseconds before paying for a sleep and a wake-up. Looking between
  // short pauses rather than at every one keeps the inbox's lines with the
  // sender long enough to push a few messages, which the next pass takes
  // together. After a wake-up that brought nothing (a time-out), nothing is
  // coming, and spinning then would only burn the processor.
  if (spin) {
    for (int n = 0; n < kIdleSpins; n += kIdleSpinStep) {
      if (has_work()) return;
      for (int i = 0; i < kIdleSpinStep; ++i) __builtin_ia32_pause();
    }
  }
  uint64_t wait_us = idle_wait_us(next_due_us());
  // A timer is already due: go back for another pass instead of sleeping.
  if (wait_us == 0) return;
  before_idle_sleep();
  wake_.wait(wait_us, [this] { return has_work(); });
}

uint64_t BaseThread::next_due_us() const { return timers.empty() ? kNoDeadline : timers.top_due(); }

// Takes the shorter of the idle sleep and the time to the next timer: with idle_sleep_us at 10000
// and a timer 3000 away, the result is 3000.
uint64_t BaseThread::idle_wait_us(uint64_t due) const {
  uint64_t wait_us = idle_sleep_us;
  if (due != kNoDeadline) {
    uint64_t now = now_mono_us.load(std::memory_order_relaxed);
    if (due <= now) return 0;
    if (due - now < wait_us) wait_us = due - now;
  }
  // A held clock does not bring the due time closer while the thread sleeps, so it looks again
  // after a short while.
  if (wait_us > kHeldClockLookUs && process_clock_held()) wait_us = kHeldClockLookUs;
  return wait_us;
}

// Only the first empty pass after a busy one spins. If the passes handle 3, 0 and 0 items, the
// waits are none, with spin, without spin. Messages still queued when stop is seen are not handled
// here.
void BaseThread::run() {
  bool worked = false;
  while (!stopping()) {
    if (poll_once() != 0) {
      worked = true;
      continue;
    }
    idle_wait(worked);
    worked = false;
  }
}

namespace {
std::string class_name(const BaseThread& thread) {
  const char* mangled = typeid(thread).name();
  int status = 0;
  // The demangled name is allocated with malloc and is freed below; if demangling fails, the
  // mangled name is used.
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = std::string("class ") + (status == 0 && plain ? plain : mangled);
  free(plain);
  return name;
}
}  // namespace

// Index 2 of a group other than 0 with thread_name "net" gives "net-2"; in group 0 it stays "net".
std::string BaseThread::os_thread_name() const {
  if (thread_name.empty()) return std::string();
  if (group != nullptr && group_id() != 0) return thread_name + "-" + std::to_string(index);
  return thread_name;
}

void thread_main(BaseThread* thread) {
  // A local of the thread's outermost function, so it lasts through init and run.
  plat::CrashStack crash_stack;
  const std::string name = thread->os_thread_name();
  if (!name.empty()) plat::set_current_thread_name(name);
  LOG_WARN("%s", class_name(*thread).c_str());
  thread->running.store(1, std::memory_order_relaxed);
  thread->init();
  thread->run();
}

}  // namespace asyncpp
