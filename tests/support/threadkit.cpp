/*
 * Fills a frame's worker addresses with recording fakes, then lets a test swap in real threads and
 * drive the traffic between them. A message passes through send into the frame, and a pump or a
 * started thread takes it to its receiver, where a fake stores it for inspection. The held clock
 * and the thread addresses are process-wide globals that the kit overwrites, so it saves the
 * addresses first and puts them back at the end. Threads are replaced before they start and joined
 * before the frame is deleted.
 */
#include "tests/support/threadkit.h"

#include <algorithm>
#include <utility>

#include "client/core/threadaddresses.h"
#include "lib/common/processclock.h"

namespace testsupport {

// ------------------------------------------------------------------ clock

FakeClock::FakeClock() : us_(now_us.load()), sec_(now_sec.load()), mono_(now_mono_us.load()) { hold(); }

FakeClock::~FakeClock() { process_clock_refresh(); }

void FakeClock::hold() {
  now_us.store(us_);
  now_sec.store(sec_);
  now_mono_us.store(mono_);
}

// The second is derived from the new total, so fractions carry: from 11644473601700000 (second 1),
// advancing 400000 gives 11644473602100000, second 2.
void FakeClock::advance_us(uint64_t us) {
  us_ += us;
  mono_ += us;
  // Whole seconds of the wall clock follow the microseconds.
  sec_ = static_cast<int64_t>((us_ / 1000000ull) - 11644473600ull);
  hold();
}

// Lands on a whole second, dropping any fraction held before: sec 1 gives us_ 11644473601000000.
void FakeClock::set_unix_sec(int64_t sec) {
  sec_ = sec;
  us_ = static_cast<uint64_t>(sec + 11644473600ll) * 1000000ull;
  hold();
}

// Keeps the fraction of the second. The sum is signed so that sec may be negative: -2 takes
// 2000000 from us_.
void FakeClock::step_wall_sec(int64_t sec) {
  us_ = static_cast<uint64_t>(static_cast<int64_t>(us_) + sec * 1000000ll);
  sec_ += sec;
  hold();
}

// ------------------------------------------------------------------ fake

void FakeThread::process_msg(ThreadMsg* msg) { received.push_back(std::move(*msg)); }

size_t FakeThread::count(uint32_t type) const {
  return static_cast<size_t>(
      std::count_if(received.begin(), received.end(), [type](const ThreadMsg& m) { return m.type == type; }));
}

// The pointer leads into received, so it holds only until the next message arrives, which may move
// the vector's storage.
ThreadMsg* FakeThread::first(uint32_t type) {
  for (ThreadMsg& m : received) {
    if (m.type == type) return &m;
  }
  return nullptr;
}

// ------------------------------------------------------------------ kit

struct ThreadKit::SavedAddresses {
  uint16_t singles[7];
  uint16_t groups[5];
};

namespace {

using namespace vantorel;

// Saving and restoring walk these tables by index, so an address global that build_layout sets
// must be listed here too, or it keeps the kit's value afterwards.
uint16_t* const kSingles[7] = {&localctrl_thread_id,     &loginmanager_thread_id, &chunksync_thread_id,
                               &dirprocessor_thread_id,  &taskschedular_thread_id, &dbprocessor_thread_id,
                               &tsrprocessor_thread_id};
uint16_t* const kGroups[5] = {&fileprocessor_group_id, &chunkprocessor_group_id, &nettransmitter_group_id,
                              &nettransmitter_group2_id, &blockstore_group_id};

uint16_t add_single(asyncpp::AsyncFrame& frame, const char* name) {
  return frame.group(0)->add_thread(new FakeThread(name));
}

// With n of 0 the group exists but is empty, and at() returns null for every index in it.
uint16_t add_group_of(asyncpp::AsyncFrame& frame, uint8_t n, const char* name) {
  uint16_t id = frame.add_group();
  for (uint8_t i = 0; i < n; ++i) frame.group(id)->add_thread(new FakeThread(name));
  return id;
}

// The order of the service's start-up (client.cpp), so indexes and group
// ids are those of the running service.
void build_layout(asyncpp::AsyncFrame& frame, const FrameLayout& layout) {
  localctrl_thread_id = add_single(frame, "vantorel::LocalCtrl");
  loginmanager_thread_id = add_single(frame, "vantorel::LoginManager");
  chunksync_thread_id = add_single(frame, "vantorel::ChunkSyncProcess");
  dirprocessor_thread_id = add_single(frame, "vantorel::DirProcessor");
  fileprocessor_group_id = add_group_of(frame, layout.file_threads, "vantorel::FileProcessorGroup");
  chunkprocessor_group_id = add_group_of(frame, layout.chunk_threads, "vantorel::ChunkProcessorGroup");
  nettransmitter_group_id = add_group_of(frame, layout.net_threads, "vantorel::NetTransmitterGroup2");
  nettransmitter_group2_id = add_group_of(frame, 1, "vantorel::NetTransmitterGroup2");
  blockstore_group_id = add_group_of(frame, 1, "vantorel::BlockStoreProcessorGroup");
  taskschedular_thread_id = add_single(frame, "vantorel::TaskSchedular");
  dbprocessor_thread_id = add_single(frame, "vantorel::DbProcessor");
  tsrprocessor_thread_id = add_single(frame, "vantorel::TSRProcessor");
}

}  // namespace

ThreadKit::ThreadKit(FrameLayout layout) : saved_(new SavedAddresses) {
  for (int i = 0; i < 7; ++i) saved_->singles[i] = *kSingles[i];
  for (int i = 0; i < 5; ++i) saved_->groups[i] = *kGroups[i];
  frame_.reset(new asyncpp::AsyncFrame);
  clock.hold();  // the frame read the system clocks when it was built
  build_layout(*frame_, layout);
}

// Started threads run on objects the frame owns, so they are joined before it is deleted. The
// clock member is declared first and so is released last, after the frame.
ThreadKit::~ThreadKit() {
  stop();
  frame_.reset();
  for (int i = 0; i < 7; ++i) *kSingles[i] = saved_->singles[i];
  for (int i = 0; i < 5; ++i) *kGroups[i] = saved_->groups[i];
}

asyncpp::BaseThread* ThreadKit::at(uint16_t group, uint16_t index) const {
  ThreadGroup* g = frame_->group(group);
  if (g == nullptr || index >= g->threads.size()) return nullptr;
  return g->threads[index];
}

FakeThread* ThreadKit::fake(uint16_t group, uint16_t index) const {
  return dynamic_cast<FakeThread*>(at(group, index));
}

void ThreadKit::replace(uint16_t group, uint16_t index, asyncpp::BaseThread* thread) {
  ThreadGroup* g = frame_->group(group);
  if (g == nullptr || index >= g->threads.size()) {
    // A misplaced install would leave the thread unowned; keep the test honest.
    delete thread;
    abort();
  }
  // Pointers taken earlier from at() or fake() for this address dangle from here on.
  delete g->threads[index];
  g->threads[index] = thread;
  thread->group = g;
  thread->index = index;
}

bool ThreadKit::send(asyncpp::BaseThread* from, uint16_t to_group, uint16_t to_thread, uint32_t type, void* ctx,
                     uint8_t ctx_kind, bool thread_only) {
  return frame_->send_msg(type, nullptr, 0, MSG_OWN_NONE, ctx_kind, to_group, to_thread, from, thread_only, ctx, 0);
}

// Passes are not capped here, so a thread that gives itself new work in every pass keeps this from
// returning.
uint32_t ThreadKit::pump(asyncpp::BaseThread* thread) {
  uint32_t total = 0;
  for (uint32_t n; (n = thread->poll_once()) != 0;) total += n;
  return total;
}

bool ThreadKit::started(const asyncpp::BaseThread* thread) const {
  return std::find(started_.begin(), started_.end(), thread) != started_.end();
}

// A reply to a thread already passed waits for the next round: 3 handled, then 1, then 0 returns
// 4. Reaching the round limit returns the total in the same way.
uint32_t ThreadKit::pump_all() {
  uint32_t total = 0;
  for (int round = 0; round < 10000; ++round) {
    uint32_t handled = 0;
    for (ThreadGroup* g : frame_->groups) {
      for (asyncpp::BaseThread* t : g->threads) {
        // The resolver is the frame's own and is left alone.
        if (g->id == frame_->dns_group_id && t->index == frame_->dns_thread_id) continue;
        // A started thread polls its own inboxes, and polling it here too would run it on two
        // threads at once.
        if (!started(t)) handled += pump(t);
      }
    }
    total += handled;
    if (handled == 0) break;
  }
  return total;
}

void ThreadKit::start(asyncpp::BaseThread* thread) {
  if (started(thread)) return;
  thread->os_thread.reset(new plat::OsThread);
  if (thread->os_thread->start([thread] { asyncpp::thread_main(thread); }) != 0) {
    thread->os_thread.reset();
    abort();
  }
  // Recorded only once it runs, so stop() never joins a thread that failed to start.
  started_.push_back(thread);
}

// The flag is raised once before the first join, so all started threads wind down together.
// Clearing the list makes a second call, such as the destructor's, do nothing.
void ThreadKit::stop() {
  if (started_.empty()) return;
  frame_->request_stop();
  for (asyncpp::BaseThread* t : started_) {
    t->os_thread->join();
    t->os_thread.reset();
  }
  started_.clear();
}

}  // namespace testsupport
