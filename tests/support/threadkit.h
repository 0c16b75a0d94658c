// The thread test kit: one frame per test with the service's thread layout,
// a FakeThread at every worker's address, and the address globals
// (client/core/threadaddresses.h) pointing into it for the kit's lifetime.
// A test puts the real thread it examines in its place (install), sends it
// requests as if from a fake, and either pumps it on the test's own thread
// (deterministic: pump / pump_all) or runs it on an operating-system thread
// of its own (start) and pumps only the fakes.
//
// The process clock is held still from the kit's construction to its end
// (kit.clock), so timers fire only when the test moves the clock. Build at
// most one kit at a time: the globals and the clock are process-wide.
//
//   testsupport::ThreadKit kit;
//   auto* store = kit.install(vantorel::blockstore_group_id, 0, new BlockStoreProcessorGroup);
//   testsupport::FakeThread* cp = kit.fake(vantorel::chunkprocessor_group_id, 0);
//   kit.send(cp, vantorel::blockstore_group_id, kNoAddress, MSG_TYPE_BSP_PUT_CHUNK, chunk);
//   kit.pump_all();
//   ASSERT_EQ(cp->count(MSG_TYPE_BSP_PUT_CHUNK_RESP), 1u);
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/asyncpp/asyncframe.h"
#include "lib/asyncpp/basethread.h"

namespace testsupport {

// Holds now_us, now_sec and now_mono_us still; the destructor reads the
// system clocks again.
class FakeClock {
 public:
  FakeClock();
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  // Moves all three clocks forward together.
  void advance_us(uint64_t us);
  void advance_sec(uint64_t sec) { advance_us(sec * 1000000ull); }
  // Sets the wall clock (now_us and now_sec) to a Unix time; the monotonic
  // clock stays, as it does when the system's wall clock is set.
  void set_unix_sec(int64_t sec);
  // Steps the wall clock by sec, the monotonic clock staying.
  void step_wall_sec(int64_t sec);
  // Writes the held time into the clocks again (after something refreshed them).
  void hold();

 private:
  uint64_t us_;
  int64_t sec_;
  uint64_t mono_;
};

// Stands at a real address and keeps every message it takes, in arrival
// order and owning what each one carries. It runs only when the test pumps
// it, so `received` is read and written on the test's thread alone.
class FakeThread : public asyncpp::BaseThread {
 public:
  explicit FakeThread(const char* name) : name_(name) {}
  void process_msg(ThreadMsg* msg) override;
  const std::string& name() const { return name_; }

  // Messages of that type received so far.
  size_t count(uint32_t type) const;
  // The first received message of that type, or null.
  ThreadMsg* first(uint32_t type);

  std::vector<ThreadMsg> received;

 private:
  std::string name_;
};

// Sizes of the thread groups that have more than one thread.
struct FrameLayout {
  uint8_t chunk_threads = 2;
  uint8_t net_threads = 2;
  uint8_t file_threads = 1;
};

class ThreadKit {
 public:
  explicit ThreadKit(FrameLayout layout = FrameLayout());
  // Stops and joins the started threads, deletes the frame (every thread
  // with it) and restores the address globals.
  ~ThreadKit();
  ThreadKit(const ThreadKit&) = delete;
  ThreadKit& operator=(const ThreadKit&) = delete;

  asyncpp::AsyncFrame& frame() { return *frame_; }

  // The thread at an address; null when there is none.
  asyncpp::BaseThread* at(uint16_t group, uint16_t index) const;
  // The fake at an address; null when a real thread was installed there.
  FakeThread* fake(uint16_t group, uint16_t index) const;

  // Puts thread in the place of the thread at (group, index) (which is
  // deleted), with that address, taking ownership. Only before start.
  template <typename T>
  T* install(uint16_t group, uint16_t index, T* thread) {
    replace(group, index, thread);
    return thread;
  }

  // Sends as the frame's send_msg does, from `from`'s address; the message
  // carries ctx with ctx_kind and no payload. False when refused (the
  // context is then released as its kind says).
  bool send(asyncpp::BaseThread* from, uint16_t to_group, uint16_t to_thread, uint32_t type, void* ctx = nullptr,
            uint8_t ctx_kind = MSG_OWN_NONE, bool thread_only = false);

  // Passes of the base run loop (poll_once: up to 16 messages of each inbox,
  // then the due timers; no sleep) on the test's thread until a pass handles
  // nothing; returns the messages and timers handled. A thread whose own
  // loop differs (the block-store thread takes one message at a time, see
  // its run_once) is driven through that loop when the difference matters.
  uint32_t pump(asyncpp::BaseThread* thread);
  // Pumps every thread of the layout that is not started, round by round,
  // until a whole round handles nothing (or 10000 rounds pass).
  uint32_t pump_all();

  // Runs thread on an operating-system thread of its own (init, then run).
  void start(asyncpp::BaseThread* thread);
  // Sets the frame's stop flag and joins every started thread.
  void stop();

  FakeClock clock;

 private:
  void replace(uint16_t group, uint16_t index, asyncpp::BaseThread* thread);
  bool started(const asyncpp::BaseThread* thread) const;

  struct SavedAddresses;
  std::unique_ptr<SavedAddresses> saved_;
  std::unique_ptr<asyncpp::AsyncFrame> frame_;
  std::vector<asyncpp::BaseThread*> started_;
};

}  // namespace testsupport
