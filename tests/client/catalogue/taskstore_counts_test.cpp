// The catalogue's counting reads tell "none" from "failed": a closed store
// or a file another program holds locked makes every one of them report the
// failure beside its value, never a plain 0 that reads as "nothing there".
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "client/catalogue/taskstore.h"
#include "tests/support/tempdir.h"

using namespace vantorel::taskstore;

namespace {

constexpr uint64_t kDir = 4242, kFile = 4243, kTime = 500;

// A counting read: its status, and the value beside it in *value.
using CountingRead = std::function<int(TaskStore&, uint64_t taskid, uint32_t* value)>;

struct ReadCase {
  const char* name;
  const char* file;  // the catalogue file it reads
  CountingRead read;
  CountingRead read_none;  // the same read of something that is not there
};

const ReadCase kReads[] = {
    {"task count", "t", [](TaskStore& s, uint64_t, uint32_t* v) { return s.get_tasknum(v); }, nullptr},
    {"version count", "t",
     [](TaskStore& s, uint64_t id, uint32_t* v) { return s.get_tasklegacy_num(id, TLC_ALL, v); },
     [](TaskStore& s, uint64_t id, uint32_t* v) { return s.get_tasklegacy_num(id + 1000, TLC_ALL, v); }},
    {"directory list version", "df0",
     [](TaskStore& s, uint64_t, uint32_t* v) { return s.get_dir_backuptime(kDir, kTime, v); },
     [](TaskStore& s, uint64_t, uint32_t* v) { return s.get_dir_backuptime(kDir, kTime - 1, v); }},
    {"block list version", kFile % 2 == 0 ? "fb0" : "fb1",
     [](TaskStore& s, uint64_t, uint32_t* v) { return s.get_fileindex_backuptime(kFile, kTime, v); },
     [](TaskStore& s, uint64_t, uint32_t* v) { return s.get_fileindex_backuptime(kFile + 2, kTime, v); }},
};

class CountingReads : public ::testing::Test {
 protected:
  void SetUp() override {
    TaskStore w;
    w.set_dir(dir());
    ASSERT_EQ(0, w.open());
    TaskRecord t;
    t.taskname = "counted";
    int n = 1;
    ASSERT_EQ(0, w.add_task(&t, &n));
    taskid = t.taskid;
    TaskLegacyRecord v;
    v.taskid = taskid;
    v.tstate = TLS_BACKUP_ENDED;
    v.scheduletime = kTime;
    ASSERT_EQ(0, w.add_tasklegacy(taskid, &v, 1));
    uint64_t child = kFile;
    n = 1;
    ASSERT_EQ(0, w.add_dirfile(kDir, kTime, &child, &n));
    uint8_t id[kBlockHashLen] = {7};
    n = 1;
    ASSERT_EQ(0, w.add_fileindex(kFile, id, &n, kTime, 0));
    ASSERT_EQ(0, w.sync_files());
  }
  std::string dir() const { return tmp.sub("data"); }

  testsupport::TempDir tmp;
  uint64_t taskid = 0;
};

TEST_F(CountingReads, ALockedOrClosedStoreReportsFailureNotZero) {
  for (const ReadCase& c : kReads) {
    SCOPED_TRACE(c.name);
    // Open: the value, and 0 beside it; what is not there is 0 with status 0.
    {
      TaskStore s;
      s.set_dir(dir());
      ASSERT_EQ(0, s.open());
      uint32_t value = 0;
      EXPECT_EQ(0, c.read(s, taskid, &value));
      EXPECT_NE(0u, value);
      if (c.read_none) {
        value = 99;
        EXPECT_EQ(0, c.read_none(s, taskid, &value));
        EXPECT_EQ(0u, value);
      }
      // Closed: a failure, whatever was there.
      s.close();
      value = 99;
      EXPECT_NE(0, c.read(s, taskid, &value));
      EXPECT_EQ(0u, value);
    }
    // Locked by another program for the whole read.
    {
      TaskStore s;
      s.set_dir(dir());
      ASSERT_EQ(0, s.open());
      sqlite3* outside = nullptr;
      ASSERT_EQ(SQLITE_OK,
                sqlite3_open_v2((dir() + "/" + c.file).c_str(), &outside, SQLITE_OPEN_READWRITE, nullptr));
      ASSERT_EQ(SQLITE_OK, sqlite3_exec(outside, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
      uint32_t value = 99;
      EXPECT_NE(0, c.read(s, taskid, &value));
      EXPECT_EQ(0u, value);
      sqlite3_exec(outside, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(outside);
      // The lock gone, the same store reads again.
      EXPECT_EQ(0, c.read(s, taskid, &value));
      EXPECT_NE(0u, value);
    }
  }
}

}  // namespace
