#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/asyncpp/asyncframe.h"
#include "lib/common/processclock.h"
#include "tests/support/boundedwait.h"
#include "tests/support/logcapture.h"

namespace {

using asyncpp::AsyncFrame;
using asyncpp::BaseThread;

struct CountingCtx : asyncpp::MsgContext {
  explicit CountingCtx(int* counter) : counter_(counter) {}
  ~CountingCtx() override { ++*counter_; }
  int* counter_;
};

// A thread that only records what it is given (driven by poll_once here).
class Recorder : public BaseThread {
 public:
  void process_msg(ThreadMsg* msg) override { types.push_back(msg->type); }
  std::vector<uint32_t> types;
};

void fill_inbox(BaseThread* t) {
  for (uint32_t i = 0; i < 63; ++i) {
    ThreadMsg msg;
    msg.type = 1000 + i;
    ASSERT_TRUE(t->inbox.push(msg));
  }
}

ThreadMsg addressed(uint16_t group, uint16_t thread, uint32_t type) {
  ThreadMsg msg;
  msg.to_group = group;
  msg.to_thread = thread;
  msg.from_group = 7;
  msg.from_thread = 8;
  msg.type = type;
  return msg;
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    single = new Recorder;
    frame.group(0)->add_thread(single);
    worker_group = frame.add_group();
    for (int i = 0; i < 2; ++i) workers[i] = new Recorder, frame.group(worker_group)->add_thread(workers[i]);
  }
  AsyncFrame frame;
  Recorder* single;
  Recorder* workers[2];
  uint16_t worker_group;
};

// A full inbox is back-pressure the sender handles (a backup meets it for
// every chunk): the addresses are logged at DEBUG, never as a warning; a
// receiver that does not exist is one.
TEST_F(FrameTest, AFullInboxInGroupZeroIsRefusedWithTheAddressesLoggedBelowWarnings) {
  testsupport::LogCapture log;
  fill_inbox(single);
  ThreadMsg msg = addressed(0, single->index, 55);
  EXPECT_FALSE(frame.send_thread_msg(msg, false));
  const std::string line = "send thread msg from 7:8 to 0:" + std::to_string(single->index) + " refused: inbox full";
  EXPECT_TRUE(log.contains("[DEBUG]")) << log.text();
  EXPECT_TRUE(log.contains(line)) << log.text();
  EXPECT_FALSE(log.contains("[WARN]")) << log.text();
  ThreadMsg nowhere = addressed(0, 999, 57);
  EXPECT_FALSE(frame.send_thread_msg(nowhere, false));
  EXPECT_TRUE(log.contains("[WARN]")) << log.text();
  EXPECT_TRUE(log.contains("send thread msg from 7:8 to 0:999 fail, type:57")) << log.text();
  // Group 0 as a whole is never an address.
  ThreadMsg whole = addressed(0, kNoAddress, 56);
  EXPECT_FALSE(frame.send_thread_msg(whole, false));
}

TEST_F(FrameTest, AFullInboxInAnotherGroupFallsBackToTheGroupInboxUnlessThreadOnly) {
  fill_inbox(workers[0]);
  ThreadMsg msg = addressed(worker_group, 0, 77);
  EXPECT_TRUE(frame.send_thread_msg(msg, false));
  EXPECT_EQ(frame.group(worker_group)->inbox.count(), 1u);
  ThreadMsg only = addressed(worker_group, 0, 78);
  EXPECT_FALSE(frame.send_thread_msg(only, true));
  // The other thread of the group takes the group message on its pass.
  workers[1]->poll_once();
  ASSERT_EQ(workers[1]->types.size(), 1u);
  EXPECT_EQ(workers[1]->types[0], 77u);
}

TEST_F(FrameTest, AddressesPastTheListsAreRefusedNotIndexed) {
  ThreadMsg bad_group = addressed(99, 0, 1);
  EXPECT_FALSE(frame.send_thread_msg(bad_group, false));
  ThreadMsg bad_thread = addressed(worker_group, 2, 1);
  EXPECT_FALSE(frame.send_thread_msg(bad_thread, false));
  EXPECT_EQ(frame.group(worker_group)->inbox.count(), 0u);
}

TEST_F(FrameTest, RefusedSendMsgReleasesPayloadAndContextByTheirKinds) {
  fill_inbox(single);
  int released = 0;
  EXPECT_FALSE(frame.send_msg(1, malloc(10), 10, MSG_OWN_FREE, MSG_OWN_VIRTUAL, 0, single->index, workers[0], false,
                              static_cast<asyncpp::MsgContext*>(new CountingCtx(&released)), 0));
  EXPECT_EQ(released, 1);
  EXPECT_FALSE(frame.send_msg(1, new uint8_t[10], 10, MSG_OWN_DELETE_ARRAY, MSG_OWN_DELETE_ARRAY, 0, single->index,
                              nullptr, false, new uint8_t[3], 0));
  // Leak-free under the sanitizer build is the check for the array kinds.
}

TEST_F(FrameTest, SendMsgStampsTheSenderAndAReplyGoesBackToIt) {
  ASSERT_TRUE(frame.send_msg(123, nullptr, 0, 0, 0, worker_group, kNoAddress, single, false, nullptr, 5));
  workers[0]->poll_once();
  ASSERT_EQ(workers[0]->types.size(), 1u);
  const ThreadMsg& request = workers[0]->batch[0];
  EXPECT_EQ(request.from_group, 0);
  EXPECT_EQ(request.from_thread, single->index);
  EXPECT_EQ(request.ctx_extra, 5);
  ASSERT_TRUE(asyncpp::send_resp_msg_global(124, 22, request, workers[0]));
  single->poll_once();
  ASSERT_EQ(single->types.size(), 1u);
  EXPECT_EQ(single->types[0], 124u);
  EXPECT_EQ(msg_result(single->batch[0]), 22);
  EXPECT_EQ(single->batch[0].from_group, worker_group);
}

TEST_F(FrameTest, AReplyToARequestWithoutSenderIsDroppedAndReleased) {
  testsupport::LogCapture log;
  ThreadMsg request = addressed(worker_group, 0, 10);
  request.from_group = kNoAddress;
  request.from_thread = kNoAddress;
  int released = 0;
  EXPECT_FALSE(frame.send_resp_msg(11, malloc(4), 4, MSG_OWN_FREE, MSG_OWN_VIRTUAL, request, workers[0],
                                   static_cast<asyncpp::MsgContext*>(new CountingCtx(&released)), 0));
  EXPECT_EQ(released, 1);
  EXPECT_TRUE(log.contains("invalid thread msg, type:11"));
}

// Two pinger threads in one group each send numbered messages to a group
// of two pongers, which answer every one; each pinger keeps a window of 32
// in flight so a reply always finds room in its inbox.
constexpr uint32_t kPerPinger = 500000;
constexpr uint32_t kWindow = 32;

class Ponger : public BaseThread {
 public:
  void process_msg(ThreadMsg* msg) override {
    frame()->send_resp_msg(msg->type + 1, nullptr, 0, 0, 0, *msg, this, nullptr, msg->ctx_extra);
  }
};

class Pinger : public BaseThread {
 public:
  Pinger(uint16_t target, std::atomic<int>* done) : target_(target), done_(done), seen_(kPerPinger, 0) {}
  void run() override {
    while (received_ < kPerPinger && !stopping()) {
      while (sent_ < kPerPinger && sent_ - received_ < kWindow) {
        if (!frame()->send_msg(500, nullptr, 0, 0, 0, target_, kNoAddress, this, false, nullptr,
                               static_cast<int32_t>(sent_)))
          break;
        ++sent_;
      }
      if (poll_once() == 0) std::this_thread::yield();
    }
    if (received_ == kPerPinger && done_->fetch_add(1) == 1) frame()->request_stop();
  }
  void process_msg(ThreadMsg* msg) override {
    uint32_t n = msg_extra_word(*msg);
    if (msg->type != 501 || n >= kPerPinger) {
      ++bad;
      return;
    }
    if (seen_[n]++) ++doubled;
    ++received_;
  }
  uint32_t missing() const {
    uint32_t m = 0;
    for (uint8_t s : seen_) m += s == 0;
    return m;
  }
  uint32_t doubled = 0, bad = 0;

 private:
  uint16_t target_;
  std::atomic<int>* done_;
  std::vector<uint8_t> seen_;
  uint32_t sent_ = 0, received_ = 0;
};

TEST(FramePingPong, AMillionMessagesAcrossGroupsArriveOnceEach) {
  AsyncFrame frame;
  std::atomic<int> done{0};
  uint16_t pingers = frame.add_group();
  uint16_t pongers = frame.add_group();
  Pinger* p[2];
  for (auto& pinger : p) frame.group(pingers)->add_thread(pinger = new Pinger(pongers, &done));
  for (int i = 0; i < 2; ++i) frame.group(pongers)->add_thread(new Ponger);
  // The last pinger to finish stops the frame; a lost message would leave
  // both spinning, so the test stops them itself after a generous limit.
  std::thread main_loop([&] { frame.run(); });
  bool finished = testsupport::wait_until([&] { return done.load() == 2; }, std::chrono::minutes(5));
  if (!finished) frame.request_stop();
  main_loop.join();
  EXPECT_TRUE(finished);
  for (auto* pinger : p) {
    EXPECT_EQ(pinger->missing(), 0u);
    EXPECT_EQ(pinger->doubled, 0u);
    EXPECT_EQ(pinger->bad, 0u);
  }
}

// A thread asleep in its idle wait takes a message at once, and a stop ends
// the main loop with every thread joined. The idle sleep (60 s) is far
// longer than the test's bound (10 s), so only the wake-up of a send can
// deliver in time; should wake-ups be broken, the stop still ends the test
// within a minute.
class Echo : public BaseThread {
 public:
  explicit Echo(std::atomic<int>* got) : got_(got) { idle_sleep_us = 60ull * 1000000; }
  void process_msg(ThreadMsg*) override { got_->fetch_add(1); }
  std::atomic<int>* got_;
};

TEST(FrameRun, AMessageWakesASleepingThreadAndStopEndsEveryThread) {
  AsyncFrame frame;
  std::atomic<int> got{0};
  uint16_t g = frame.add_group();
  BaseThread* worker = new Echo(&got);
  BaseThread* single = new Echo(&got);
  frame.group(g)->add_thread(worker);
  frame.group(0)->add_thread(single);
  std::thread main_loop([&] { frame.run(); });
  // Both asleep first; a message that came before the sleep proves nothing.
  bool asleep = testsupport::wait_until([&] { return worker->sleeping() && single->sleeping(); });
  EXPECT_TRUE(asleep);
  bool group_sent = frame.send_msg(1, nullptr, 0, 0, 0, g, kNoAddress, nullptr, false, nullptr, 0);
  EXPECT_TRUE(group_sent);
  bool taken = testsupport::wait_until([&] { return got.load() == 1; }, std::chrono::seconds(10));
  EXPECT_TRUE(taken) << "the group message waited for the idle sleep";
  EXPECT_TRUE(testsupport::wait_until([&] { return single->sleeping(); }));
  bool single_sent = frame.send_msg(1, nullptr, 0, 0, 0, 0, single->index, nullptr, true, nullptr, 0);
  EXPECT_TRUE(single_sent);
  taken = testsupport::wait_until([&] { return got.load() == 2; }, std::chrono::seconds(10));
  EXPECT_TRUE(taken) << "the thread message waited for the idle sleep";
  frame.request_stop();  // also ends the long sleeps at once
  main_loop.join();
  for (ThreadGroup* group : frame.groups)
    for (BaseThread* t : group->threads) EXPECT_FALSE(t->os_thread);
}

// Threads that take group messages whenever they are awake: a message in
// the group inbox wakes one sleeper, and a second message, sent while the
// first thread is busy, another. Each handler holds its thread until both
// messages are being handled, so a second message left to the idle sleep
// (60 s) fails the test; the third thread never wakes.
class Sharer : public BaseThread {
 public:
  explicit Sharer(std::atomic<int>* inside) : inside_(inside) { idle_sleep_us = 60ull * 1000000; }
  bool wake_for_group_msg() override { return wake_idle_sleeper(); }
  void before_idle_sleep() override { sleeps.fetch_add(1); }
  void process_msg(ThreadMsg*) override {
    inside_->fetch_add(1);
    both = testsupport::wait_until([this] { return inside_->load() == 2; }, std::chrono::seconds(10));
  }
  std::atomic<int>* inside_;
  std::atomic<int> sleeps{0};
  std::atomic<bool> both{false};
};

TEST(FrameRun, AGroupMessageWakesOneSleeperAndTheNextMessageAnother) {
  AsyncFrame frame;
  std::atomic<int> inside{0};
  uint16_t g = frame.add_group();
  Sharer* sharers[3];
  for (Sharer*& t : sharers) frame.group(g)->add_thread(t = new Sharer(&inside));
  std::thread main_loop([&] { frame.run(); });
  bool asleep = testsupport::wait_until([&] {
    for (Sharer* t : sharers)
      if (!t->sleeping()) return false;
    return true;
  });
  EXPECT_TRUE(asleep);
  EXPECT_TRUE(frame.send_msg(1, nullptr, 0, 0, 0, g, kNoAddress, nullptr, false, nullptr, 0));
  EXPECT_TRUE(testsupport::wait_until([&] { return inside.load() == 1; }));
  EXPECT_TRUE(frame.send_msg(1, nullptr, 0, 0, 0, g, kNoAddress, nullptr, false, nullptr, 0));
  int handled = 0;
  bool settled = testsupport::wait_until([&] {
    handled = 0;
    bool all_asleep = true;
    for (Sharer* t : sharers) {
      handled += t->both.load();
      all_asleep = all_asleep && t->sleeping();
    }
    return handled == 2 && all_asleep;
  });
  EXPECT_TRUE(settled);
  EXPECT_EQ(handled, 2) << "the second message waited for the idle sleep";
  for (Sharer* t : sharers) {
    if (t->both) continue;
    EXPECT_EQ(t->sleeps.load(), 1) << "a thread without a message was woken";
  }
  frame.request_stop();
  main_loop.join();
}

}  // namespace

// An idle thread has no periodic wake-up any more: it must sleep until its
// own next timer and no longer, whatever else happens (here: nothing).
class Alarm : public BaseThread {
 public:
  explicit Alarm(std::atomic<int>* fired) : fired_(fired) {}
  void init() override { add_timer_at(now_mono_us.load() + 200000, 1, 0, 0); }
  void on_timer(uint32_t, int32_t, uint64_t, uint32_t) override { fired_->fetch_add(1); }
  std::atomic<int>* fired_;
};

TEST(FrameRun, AnIdleThreadWakesForItsOwnTimer) {
  AsyncFrame frame;
  std::atomic<int> fired{0};
  frame.group(0)->add_thread(new Alarm(&fired));
  std::thread main_loop([&] { frame.run(); });
  bool on_time = testsupport::wait_until([&] { return fired.load() == 1; }, std::chrono::seconds(30));
  frame.request_stop();
  main_loop.join();
  EXPECT_TRUE(on_time) << "the timer waited for a wake-up that never came";
}
