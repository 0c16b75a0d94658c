/*
 * Tests the timers of a BaseThread that is never started: the test itself calls run_due_timers or
 * poll_once, so a handler runs inside that call. Time comes from now_mono_us, in microseconds,
 * which the fixture sets and only the test moves. TimerThread appends each expired timer to fired,
 * and the tests read order, ids and payload from there. A handler may also add a timer, which
 * covers changes made during a pass.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "lib/asyncpp/basethread.h"
#include "lib/common/processclock.h"
#include "tests/support/logcapture.h"

namespace {

struct Fired {
  uint32_t id;
  int32_t type;
  uint64_t data;
  uint32_t value;
};

class TimerThread : public asyncpp::BaseThread {
 public:
  void on_timer(uint32_t timerid, int32_t type, uint64_t data, uint32_t value) override {
    fired.push_back({timerid, type, data, value});
    // The new timer carries type + 1, so its own expiry no longer matches rearm_type and the chain
    // ends after one re-arm.
    if (rearm_type == type) rearmed_id = add_timer(rearm_seconds, type + 1, 0, 0);
  }
  std::vector<Fired> fired;
  int32_t rearm_type = -1;
  uint32_t rearm_seconds = 0;
  uint32_t rearmed_id = ~0u;
};

// Holds the process clock still for a test and gives it back afterwards.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { now_mono_us.store(1000000000ull); }
  void TearDown() override { process_clock_refresh(); }
  void advance_us(uint64_t us) { now_mono_us.fetch_add(us); }
  TimerThread thread;
};

// A timer is due when its deadline is at or below the clock: with the clock at 1000000000, that
// deadline fires and 1000000001 waits.
TEST_F(TimerTest, DueTimeEqualToTheClockFiresAndOneMicrosecondLaterWaits) {
  thread.add_timer_at(now_mono_us.load(), 1, 0xAABBCCDDEEFF0011ull, 7);
  thread.add_timer_at(now_mono_us.load() + 1, 2, 0, 0);
  EXPECT_EQ(thread.run_due_timers(), 1u);
  ASSERT_EQ(thread.fired.size(), 1u);
  EXPECT_EQ(thread.fired[0].type, 1);
  EXPECT_EQ(thread.fired[0].data, 0xAABBCCDDEEFF0011ull);  // the user word keeps all 64 bits
  EXPECT_EQ(thread.fired[0].value, 7u);
  advance_us(1);
  EXPECT_EQ(thread.run_due_timers(), 1u);
  EXPECT_EQ(thread.fired[1].type, 2);
}

TEST_F(TimerTest, ZeroSecondsFiresOnTheNextPass) {
  thread.add_timer(0, 5, 0, 0);
  EXPECT_EQ(thread.poll_once(), 1u);
}

TEST_F(TimerTest, FreedIdsAreReusedLastFreedFirst) {
  uint32_t a = thread.add_timer(10, 1, 0, 0);
  uint32_t b = thread.add_timer(10, 1, 0, 0);
  EXPECT_NE(a, b);
  thread.del_timer(a);
  EXPECT_EQ(thread.add_timer(10, 1, 0, 0), a);
}

// Three calls hit a dead id: the second delete of a, the change of b after it fired, and the
// change of 12345, which was never handed out. Each logs one line.
TEST_F(TimerTest, InvalidIdsAreLoggedAndChangeNothing) {
  testsupport::LogCapture log;
  uint32_t a = thread.add_timer(0, 1, 0, 0);
  thread.del_timer(a);
  thread.del_timer(a);
  uint32_t b = thread.add_timer(0, 2, 0, 0);
  thread.run_due_timers();
  thread.change_timer(b, 5);
  thread.change_timer(12345, 5);
  std::string text = log.text();
  size_t lines = 0;
  // Stepping pos by one keeps find from returning the same match again.
  for (size_t pos = 0; (pos = text.find("invalid timerid:", pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 3u);
  EXPECT_NE(text.find("asyncpp::BaseThread::del_timer"), std::string::npos);
  EXPECT_NE(text.find("asyncpp::BaseThread::change_timer"), std::string::npos);
  EXPECT_TRUE(thread.timers.empty());
}

// The fired id is already free when on_timer runs, so add_timer in the handler receives it again.
TEST_F(TimerTest, ReArmingInsideTheHandlerGetsTheFiredIdBackAndWaitsForItsDueTime) {
  thread.rearm_type = 1;
  thread.rearm_seconds = 1;
  uint32_t id = thread.add_timer(0, 1, 0, 0);
  EXPECT_EQ(thread.run_due_timers(), 1u);
  EXPECT_EQ(thread.rearmed_id, id);
  EXPECT_EQ(thread.run_due_timers(), 0u);
  advance_us(1000000);
  EXPECT_EQ(thread.run_due_timers(), 1u);
  EXPECT_EQ(thread.fired.back().type, 2);
}

TEST_F(TimerTest, ManyRandomDeadlinesWithCancelsAndMovesFireInDeadlineOrder) {
  // The fixed seed repeats the same deadlines, cancels and moves on each run.
  std::mt19937_64 rng(20261214);
  const uint64_t base = now_mono_us.load();
  std::vector<uint32_t> ids;
  std::set<uint32_t> cancelled;
  for (int i = 0; i < 20000; ++i) {
    uint64_t due = base + 1 + rng() % 5000000;
    // The value word remembers the deadline so the order can be checked.
    ids.push_back(thread.add_timer_at(due, 0, due, 0));
  }
  for (int i = 0; i < 4000; ++i) {
    uint32_t id = ids[rng() % ids.size()];
    if (cancelled.count(id)) continue;
    if (i % 2 == 0) {
      thread.del_timer(id);
      cancelled.insert(id);
    } else {
      uint64_t due = base + 1 + rng() % 5000000;
      // Writing due directly leaves the entry in its old place; update must follow to restore the
      // order. The data word moves along, since the final check compares it.
      thread.timers.entry(id).due = due;
      thread.timers.entry(id).data = due;
      thread.timers.update(id);
    }
  }
  // Deadlines reach at most base + 5000000, so one pass at this time finds them all due.
  now_mono_us.store(base + 5000001);
  uint32_t fired = thread.run_due_timers();
  EXPECT_EQ(fired, 20000u - cancelled.size());
  ASSERT_EQ(thread.fired.size(), fired);
  // Equal neighbours are allowed, since two random deadlines can coincide.
  for (size_t i = 1; i < thread.fired.size(); ++i) ASSERT_LE(thread.fired[i - 1].data, thread.fired[i].data) << i;
  for (const Fired& f : thread.fired) EXPECT_EQ(cancelled.count(f.id), 0u);
  EXPECT_TRUE(thread.timers.empty());
}

}  // namespace
