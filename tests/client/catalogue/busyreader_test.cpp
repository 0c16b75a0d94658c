// Another program reading the task database (any SQLite tool) while the
// service writes a run's row: the write waits for the reader instead of
// failing with "database is locked".
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "client/catalogue/taskstore.h"
#include "tests/support/tempdir.h"

namespace {

using namespace vantorel::taskstore;

// Whether a writer waits for the readers to go: it holds the pending lock,
// so a new reader is turned away.
bool writer_waiting(const std::string& path) {
  sqlite3* probe = nullptr;
  bool pending = false;
  if (sqlite3_open_v2(path.c_str(), &probe, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    pending = (sqlite3_exec(probe, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) & 0xFF) == SQLITE_BUSY;
  }
  sqlite3_close(probe);
  return pending;
}

TEST(BusyReader, ARunsRowIsWrittenOnceAReaderOfTheTaskDatabaseLetsGo) {
  testsupport::TempDir dir;
  TaskStore s;
  s.set_dir(dir.sub("data"));
  ASSERT_EQ(0, s.open());
  TaskRecord t;
  t.taskname = "docs";
  int one = 1;
  ASSERT_EQ(0, s.add_task(&t, &one));

  sqlite3* reader = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(dir.sub("data/t").c_str(), &reader, SQLITE_OPEN_READONLY, nullptr));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr));

  std::atomic<int> rc{-1};
  std::thread writer([&] {
    TaskLegacyRecord run;
    run.taskid = t.taskid;
    run.scheduletime = 100;
    run.tstate = 1;
    rc = s.add_tasklegacy(t.taskid, &run, 1);
  });
  // The reader ends its read once the writer waits for it (or the write
  // has ended already, failed).
  bool waited = false;
  while (!waited) {
    waited = writer_waiting(dir.sub("data/t"));
    if (!waited) std::this_thread::yield();
    if (rc != -1) break;
  }
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  writer.join();
  sqlite3_close(reader);
  EXPECT_EQ(0, rc.load());
  TaskLegacyRecord back;
  back.taskid = t.taskid;
  back.scheduletime = 100;
  EXPECT_EQ(0, s.get_tasklegacy(back, TLC_ALL));
}

}  // namespace
