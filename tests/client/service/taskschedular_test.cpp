/*
 * Drives a scheduler inside the harness and reads the result from its state and armed timers. One
 * test follows the timers from construction through a first poll and a minute of clock time. The
 * other queues messages that call for no work, polls, and checks that the scheduler stayed idle
 * and sent nothing back.
 */
#include <gtest/gtest.h>

#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/service/taskschedular.h"
#include "client/core/threadaddresses.h"
#include "tests/support/logcapture.h"
#include "tests/support/schedharness.h"

namespace {

using namespace vantorel;

TEST(TaskSchedularThread, ConstructionArmsTheStartUpSequence) {
  testsupport::SchedHarness h;
  const struct {
    int32_t type;
    size_t n;
  } armed[] = {{TS_TIMER_CLEAN_HISTORY, 1}, {TS_TIMER_CONNECT, 1},       {TS_TIMER_SCHED, 1},
               {TS_TIMER_MYSQL_FULLBACKUP, 1}, {TS_TIMER_ADJUST_INTERVAL, 1}, {TS_TIMER_CANCEL_LIMIT, 0}};
  // Counts are compared exactly, so a timer armed twice fails just like a missing one; the zero
  // row shows that no cancel limit runs before there is a run to cancel.
  for (const auto& a : armed) EXPECT_EQ(h.timers_of_type(a.type), a.n) << a.type;

  // The first loop round runs the two timers due at once; the rest wait.
  h.poll();
  EXPECT_EQ(h.timers_of_type(TS_TIMER_CLEAN_HISTORY), 0u);
  // Without a session token the connect attempt only looks again in 1 s.
  EXPECT_EQ(h.timers_of_type(TS_TIMER_CONNECT), 1u);
  EXPECT_EQ(h.sched().ctrl_state, CTRL_NOT_CONNECTED);
  EXPECT_EQ(h.timers_of_type(TS_TIMER_SCHED), 1u);
  // The periodic timers arm themselves again when they fire.
  h.advance(60);
  h.poll();
  // One and not two: a timer that fired has to replace itself, not add to what is armed.
  EXPECT_EQ(h.timers_of_type(TS_TIMER_MYSQL_FULLBACKUP), 1u);
  EXPECT_EQ(h.timers_of_type(TS_TIMER_ADJUST_INTERVAL), 1u);
  EXPECT_EQ(h.timers_of_type(TS_TIMER_SCHED), 1u);
}

TEST(TaskSchedularThread, RepliesToItselfAreConsumedAndRequestsWithoutContextIgnored) {
  testsupport::SchedHarness h;
  testsupport::LogCapture log;
  testsupport::FakeThread* local = h.kit().fake(0, localctrl_thread_id);
  for (uint32_t type : {121u, 131u, static_cast<uint32_t>(MSG_TYPE_TS_RUN_BACKUP_RESP),
                        static_cast<uint32_t>(MSG_TYPE_TS_RUN_RESTORE_RESP)}) {
    h.send(local, type);
  }
  for (uint32_t type : {MSG_TYPE_TS_REBULID_INDEX, MSG_TYPE_TS_START_MIGRATE, MSG_TYPE_TS_RUN_MIGRATE}) {
    h.send(local, type);
  }
  h.poll();
  EXPECT_EQ(h.sched().status, TS_IDLE);
  EXPECT_EQ(h.sched().run_pending, 0);
  // Not even a failure answer may come back to the sender.
  EXPECT_TRUE(local->received.empty());
  EXPECT_EQ(h.sched().migrate_state, 0);
  EXPECT_FALSE(log.contains("message 121"));
}

}  // namespace
