// Many threads calling the live and the archive store while both are closed,
// marked failed and reopened under them: no crash, no race, and every call
// either works or fails cleanly with kStoreClosed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "client/catalogue/taskstore.h"
#include "tests/support/boundedwait.h"
#include "tests/support/tempdir.h"

using namespace vantorel::taskstore;

namespace {

constexpr int kThreads = 8;
constexpr int kCycles = 12;

// The first unexpected result, as code * 1000 + the line of the call.
std::atomic<int> first_unclean{0};

bool clean_result_at(int rc, int line) {
  if (rc == 0 || rc == 2 || rc == kStoreClosed) return true;
  int none = 0;
  first_unclean.compare_exchange_strong(none, rc * 1000 + line);
  return false;
}
#define clean_result(rc) clean_result_at((rc), __LINE__)

// One thread's mixed calls; returns false on the first unexpected result.
bool call_round(TaskStore& live, TaskStore& archive, int thread, int round, std::atomic<int>* worked,
                const std::string& copy_path) {
  TaskStore& s = (round & 1) ? archive : live;
  TaskRecord task;
  task.servertaskid = static_cast<uint64_t>(thread) << 32 | static_cast<uint32_t>(round);
  task.taskname = "t";
  int n = 1;
  int rc = s.add_task(&task, &n);
  if (!clean_result(rc)) return false;
  if (rc == 0) worked->fetch_add(1, std::memory_order_relaxed);

  TaskLegacyRecord run;
  run.tstate = TLS_BACKUP_WAITING;
  run.scheduletime = static_cast<uint64_t>(round) + 1;
  if (!clean_result(s.add_tasklegacy(static_cast<uint64_t>(thread) + 1, &run, 1))) return false;
  TaskLegacyRecord next;
  if (!clean_result(s.get_first_waitting_task(next))) return false;
  TaskRecord got;
  got.taskid = task.taskid;
  if (!clean_result(s.get_task(got))) return false;
  TaskLegacyRecord hist[4];
  n = 4;
  if (!clean_result(s.get_tasklegacies(static_cast<uint64_t>(thread) + 1, hist, &n, 0, 4294967295ull, 0))) {
    return false;
  }
  // Copies of the task database while other threads write to it.
  if (thread == 0 && round % 8 == 0 && !clean_result(live.backup_taskdb(copy_path))) return false;
  s.get_tasknum();
  s.get_recent_fail_num(static_cast<uint64_t>(thread) + 1);
  return true;
}

TEST(TaskStoreStress, CallsWhileStoresCloseAndReopen) {
  testsupport::TempDir tmp;
  TaskStore live;
  TaskStore archive(&live);
  live.set_dir(tmp.sub("data"));
  archive.set_dir(tmp.sub("archivedata"));
  live.set_error_hook([&](int code) {
    if (code == SQLITE_CORRUPT) {
      live.mark_failed();
      archive.mark_failed();
    }
  });
  ASSERT_EQ(0, live.open());
  link_archive_taskstore(archive, live);
  ASSERT_EQ(0, archive.open());

  std::atomic<bool> stop{false};
  std::atomic<bool> all_clean{true};
  std::atomic<int> worked{0};
  std::atomic<int> rounds_done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; !stop.load(); ++round) {
        if (!call_round(live, archive, t, round, &worked, tmp.sub("t.copy"))) all_clean.store(false);
        rounds_done.fetch_add(1);
      }
    });
  }

  // Failures are noted and end the cycles; the verdicts come only after every
  // worker has been joined, so no assertion leaves threads running.
  const auto progress_after = [&](int seen) {
    // Progress, not time: every worker gets a round in between.
    return testsupport::wait_until([&] { return rounds_done.load() >= seen + kThreads; });
  };
  bool progressed = true;
  int reopen_result = 0;
  for (int cycle = 0; cycle < kCycles && progressed && reopen_result == 0; ++cycle) {
    progressed = progress_after(rounds_done.load());
    if (progressed && cycle % 3 == 2) {
      // The corruption path: the hook marks both stores failed under running calls.
      live.mark_failed();
      archive.mark_failed();
      progressed = progress_after(rounds_done.load());
    }
    unlink_archive_taskstore(archive);
    archive.close();
    live.close();
    reopen_result = live.open();
    link_archive_taskstore(archive, live);
    if (reopen_result == 0) reopen_result = archive.open();
  }
  stop.store(true);
  for (auto& th : threads) th.join();

  EXPECT_TRUE(progressed) << "the callers stopped making progress";
  EXPECT_EQ(0, reopen_result);
  EXPECT_TRUE(all_clean.load()) << "first unexpected result " << first_unclean.load();
  EXPECT_GT(worked.load(), 0);
  EXPECT_EQ(static_cast<uint32_t>(worked.load()), live.get_tasknum()) << "every task that was added is there";
  unlink_archive_taskstore(archive);
  archive.close();
  live.close();
}

}  // namespace
