// The guard of the restore applied to a database server: what a stop cuts,
// and what an earlier restore's leftovers can no longer reach.
#include "client/core/replayguard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/childguard.h"

namespace {

namespace guard = vantorel::restoreguard;
using testsupport::ChildGuard;

// A stand-in for the restore's client: waits until it is ended.
pid_t start_client() {
  const pid_t pid = testsupport::fork_child();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

// Reaps the client; true when something ended it by SIGKILL. One that is
// still running is ended here, and counts as not ended.
bool was_killed(ChildGuard& client) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(client.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
    client.end();
    return false;
  }
  int status = 0;
  return client.wait("the restore's client", &status) && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Waits for the client to end (it was sent SIGKILL) without reaping it.
bool ends(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0;
}

TEST(RestoreGuard, ARestoreLeftWithoutItsAnswerIsCutAndReachesNoLaterRestore) {
  constexpr uint64_t kTask = 7;
  const guard::Token old = guard::open(kTask, false);
  ChildGuard old_client(start_client());
  ASSERT_GT(old_client.pid(), 0);
  ASSERT_TRUE(guard::client_started(old, old_client.pid()));
  // Its run ended without the answer: its client is ended, and it is still
  // open (no restore is laid over it) but no stop of the task reaches it.
  EXPECT_TRUE(guard::give_up(old));
  EXPECT_TRUE(ends(old_client.pid()));
  guard::client_waited(old);
  EXPECT_TRUE(was_killed(old_client));
  EXPECT_TRUE(guard::was_cut(old));
  EXPECT_TRUE(guard::busy());
  EXPECT_FALSE(guard::cut(kTask));
  guard::close(old);
  EXPECT_FALSE(guard::busy());

  const guard::Token next = guard::open(kTask, false);
  EXPECT_NE(old, next);
  EXPECT_FALSE(guard::was_cut(next));
  ChildGuard client(start_client());
  ASSERT_GT(client.pid(), 0);
  ASSERT_TRUE(guard::client_started(next, client.pid()));
  // The old import's late calls touch nothing of the new restore.
  ChildGuard stray(start_client());
  ASSERT_GT(stray.pid(), 0);
  EXPECT_FALSE(guard::client_started(old, stray.pid()));
  guard::client_waited(old);
  guard::close(old);
  guard::give_up(old);
  EXPECT_TRUE(guard::busy());
  EXPECT_FALSE(guard::was_cut(next));
  EXPECT_TRUE(guard::cut(kTask));
  EXPECT_TRUE(ends(client.pid()));
  guard::client_waited(next);
  guard::close(next);
  EXPECT_TRUE(was_killed(client)) << "the new restore's client outlived its cut";
  EXPECT_FALSE(was_killed(stray)) << "the old import's cut reached a client not its own";
}

TEST(RestoreGuard, AStopMarkedComingCutsOnlyTheRestoreItWasSentFor) {
  constexpr uint64_t kTask = 7;
  constexpr uint64_t kOther = 8;
  struct Case {
    const char* what;
    bool migration;  // a stop of the migration, and a migration's restore opened
    bool not_sent;   // the send failed
    bool read;       // the scheduler read the stop before the restore opened
    uint64_t opened;
    bool opened_migration;
    bool cut;        // the restore opened starts cut
  };
  const Case cases[] = {
      {"a restore opened before the stop is read", false, false, false, kTask, false, true},
      {"another task's restore", false, false, false, kOther, false, false},
      {"a stop that was never sent", false, true, false, kTask, false, false},
      {"a later restore, the stop read already", false, false, true, kTask, false, false},
      {"a migration's restore opened before its stop is read", true, false, false, kTask, true, true},
      {"a restore of no migration, the migration stopped", true, false, false, kTask, false, false},
      {"a later migration's restore, the stop read already", true, false, true, kTask, true, false},
  };
  for (const Case& c : cases) {
    const uint64_t mark = c.migration ? guard::migration_stop_coming() : guard::stop_coming(kTask);
    const auto read = [&c] { c.migration ? guard::migration_stop_read() : guard::stop_read(kTask); };
    if (c.not_sent) guard::stop_not_sent(mark);
    if (c.read) read();
    const guard::Token token = guard::open(c.opened, c.opened_migration);
    EXPECT_EQ(c.cut, guard::was_cut(token)) << c.what;
    // The console's cut after its send reaches only the restore its stop
    // was for, while the scheduler has not read it.
    if (!c.cut) {
      const bool for_it = c.migration ? c.opened_migration : c.opened == kTask;
      EXPECT_EQ(!c.not_sent && !c.read && for_it, guard::cut_for_stop(mark)) << c.what;
    }
    EXPECT_EQ(c.cut, guard::was_cut(token)) << c.what;
    if (!c.not_sent && !c.read) read();
    guard::close(token);
  }
  // A stop sent while the restore is applied: the console's cut ends it.
  const guard::Token token = guard::open(kTask, false);
  const uint64_t mark = guard::stop_coming(kTask);
  EXPECT_TRUE(guard::cut_for_stop(mark));
  EXPECT_TRUE(guard::was_cut(token));
  guard::stop_read(kTask);
  guard::close(token);
}

}  // namespace
