// The catalogue's counting reads tell "none" from "failed": a closed store
// or a file another program holds locked makes every one of them report the
// failure beside its value, never a plain 0 that reads as "nothing there".
// A file emptied or replaced under the open store is such a failure too:
// named once, and handed to the error hook as damage.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/catalogue/rebuildmark.h"
#include "client/catalogue/taskstore.h"
#include "tests/support/filebytes.h"
#include "tests/support/logcapture.h"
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
    {"selected path count", "t", [](TaskStore& s, uint64_t id, uint32_t* v) { return s.get_taskfilenum(id, 0, v); },
     [](TaskStore& s, uint64_t id, uint32_t* v) { return s.get_taskfilenum(id + 1000, 0, v); }},
    {"selection time", "t",
     [](TaskStore& s, uint64_t id, uint32_t* v) {
       uint64_t t = 0;
       const int rc = s.get_latest_taskfile_time(id, 4294967295u, &t);
       *v = static_cast<uint32_t>(t);
       return rc;
     },
     [](TaskStore& s, uint64_t id, uint32_t* v) {
       uint64_t t = 0;
       const int rc = s.get_latest_taskfile_time(id + 1000, 4294967295u, &t);
       *v = static_cast<uint32_t>(t);
       return rc;
     }},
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
    const std::string path = "/srv/counted";
    n = 1;
    ASSERT_EQ(0, w.add_taskfile_set(taskid, &path, &n));
    uint64_t child = kFile;
    n = 1;
    ASSERT_EQ(0, w.add_dirfile(kDir, kTime, &child, &n));
    uint8_t id[kBlockHashLen] = {7};
    n = 1;
    ASSERT_EQ(0, w.add_fileindex(kFile, id, &n, kTime, 0));
    ASSERT_EQ(0, w.sync_files());
  }
  std::string dir() const { return tmp.sub("data"); }

  // A store opened on a copy of the catalogue in tmp/<name>, whose error hook
  // records its codes and marks it failed, as the service's does.
  struct Copy {
    std::string dir;
    TaskStore store;
    std::vector<int> hook_codes;
  };
  std::unique_ptr<Copy> open_copy(const std::string& name) {
    auto c = std::make_unique<Copy>();
    c->dir = tmp.sub(name);
    std::filesystem::copy(dir(), c->dir);
    c->store.set_dir(c->dir);
    Copy* raw = c.get();
    c->store.set_error_hook([raw](int code) {
      raw->hook_codes.push_back(code);
      raw->store.mark_failed();
    });
    EXPECT_EQ(0, c->store.open());
    return c;
  }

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

// The bytes of a database without a table, as a tool that only writes a
// header leaves it.
std::string empty_database(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "pragma user_version=7", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return testsupport::read_bytes(path);
}

int lines_with(const std::string& text, const std::string& a, const std::string& b) {
  int n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    n += line.find(a) != std::string::npos && line.find(b) != std::string::npos ? 1 : 0;
    start = end + 1;
  }
  return n;
}

// The task database cut to nothing, or overwritten by an empty database,
// under the open store: the reads fail, the file is named once, and the
// hook takes it as damage. A file replaced by another one, or a held file
// cut short (its connection reads on from its cache), is found when the
// store is synced before work is reported kept.
TEST_F(CountingReads, AFileEmptiedOrReplacedUnderTheStoreIsAFailureNamedOnce) {
  namespace fs = std::filesystem;
  const std::string empty = empty_database(tmp.sub("empty.db"));
  struct Case {
    const char* name;
    const char* file;
    bool found_by_read;  // else only sync_files finds it
    std::function<void(const std::string& path)> spoil;
  };
  const Case cases[] = {
      {"task database cut to nothing", "t", true, [](const std::string& p) { fs::resize_file(p, 0); }},
      {"empty database written over the task database", "t", true,
       [&](const std::string& p) { std::ofstream(p, std::ios::binary | std::ios::trunc) << empty; }},
      {"empty database renamed over the task database", "t", false,
       [&](const std::string& p) {
         std::ofstream(p + ".new", std::ios::binary) << empty;
         fs::rename(p + ".new", p);
       }},
      {"directory list file cut to nothing", "df0", false, [](const std::string& p) { fs::resize_file(p, 0); }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto copy = open_copy("round" + std::to_string(round++));
    ASSERT_TRUE(copy->store.is_open());
    TaskStore& s = copy->store;
    const std::vector<int>& hook_codes = copy->hook_codes;
    const std::string& d = copy->dir;
    c.spoil(d + "/" + c.file);
    testsupport::LogCapture log;
    uint32_t n = 99;
    if (c.found_by_read) {
      EXPECT_NE(0, s.get_tasknum(&n)) << "an emptied catalogue read as one without tasks";
      EXPECT_EQ(0u, n);
      EXPECT_EQ(SQLITE_CORRUPT, last_db_error.code) << last_db_error.text;
    }
    EXPECT_NE(0, s.sync_files()) << "work reported kept in a lost file";
    EXPECT_NE(0, s.get_tasknum(&n));
    EXPECT_EQ(std::vector<int>{SQLITE_CORRUPT}, hook_codes);
    EXPECT_EQ(1, lines_with(log.text(), "[ERROR]", d + "/" + c.file + " was emptied or replaced")) << log.text();
  }
}

// A file cut to nothing while a write of the store was open: the write's
// commit puts its own pages back (the first among them), so the file next
// read holds the tables' names over pages of zeros. It reads as damaged, not
// as empty; the file is named all the same, once, and the hook takes it.
TEST_F(CountingReads, AFileEmptiedUnderAnOpenWriteIsNamedAsDamagedOnce) {
  const auto copy = open_copy("cut-under-write");
  ASSERT_TRUE(copy->store.is_open());
  const std::string path = copy->dir + "/t";
  std::string bytes = testsupport::read_bytes(path);
  ASSERT_GT(bytes.size(), 100u);
  const size_t page = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
  ASSERT_LT(page, bytes.size());
  bytes[27] = static_cast<char>(bytes[27] + 1);  // the commit's change counter
  bytes[95] = bytes[27];
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(page), bytes.end(), '\0');
  std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << bytes;

  testsupport::LogCapture log;
  uint32_t n = 99;
  EXPECT_NE(0, copy->store.get_tasknum(&n)) << "a damaged catalogue read as one without tasks";
  EXPECT_NE(0, copy->store.get_tasknum(&n));
  EXPECT_EQ(std::vector<int>{SQLITE_CORRUPT}, copy->hook_codes);
  EXPECT_EQ(1, lines_with(log.text(), "[ERROR]", path + " ")) << log.text();
  EXPECT_EQ(1, lines_with(log.text(), "[ERROR]", path + " damaged while in use")) << log.text();
}

// The task database replaced by a byte copy of itself (cp, then mv over it:
// a backup tool putting a file back), or removed, while the store runs: the
// open connection reads on from the old inode, and SQLite refuses every write
// with SQLITE_READONLY_DBMOVED. The first write that fails this way must be
// checked against the file like a failed read: named once and handed to the
// hook, so the service asks for its rebuild instead of refusing every backup
// ("the waiting version cannot be written") until it is restarted.
TEST_F(CountingReads, AWriteRefusedBecauseTheFileWasMovedAwayIsALostFile) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> spoil;
  };
  const Case cases[] = {
      {"byte copy renamed over the task database",
       [](const std::string& p) {
         fs::copy_file(p, p + ".tmp");
         fs::rename(p + ".tmp", p);
       }},
      {"task database removed", [](const std::string& p) { fs::remove(p); }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto copy = open_copy("moved" + std::to_string(round++));
    ASSERT_TRUE(copy->store.is_open());
    TaskStore& s = copy->store;
    const std::vector<int>& hook_codes = copy->hook_codes;
    const std::string& d = copy->dir;
    c.spoil(d + "/t");
    testsupport::LogCapture log;
    TaskLegacyRecord v;
    v.taskid = taskid;
    v.tstate = TLS_BACKUP_ENDED;
    v.scheduletime = kTime + 1;
    EXPECT_NE(0, s.add_tasklegacy(taskid, &v, 1));
    EXPECT_EQ(SQLITE_CORRUPT, last_db_error.code) << last_db_error.text;
    EXPECT_EQ(std::vector<int>{SQLITE_CORRUPT}, hook_codes);
    EXPECT_EQ(1, lines_with(log.text(), "[ERROR]", d + "/t was emptied or replaced")) << log.text();
  }
}

// A reopen (after a deletion round, say) that finds a file of the catalogue
// without tables makes none in it: the rows it held are lost, not absent.
// Once a rebuild is pending, the stand-in is made as at a start.
TEST_F(CountingReads, AReopenMakesNoFreshTablesInAFileThatHeldACatalogue) {
  namespace fs = std::filesystem;
  TaskStore s;
  s.set_dir(dir());
  std::vector<int> hook_codes;
  s.set_error_hook([&](int code) { hook_codes.push_back(code); });
  ASSERT_EQ(0, s.open());
  fs::resize_file(dir() + "/f0", 0);
  {
    testsupport::LogCapture log;
    EXPECT_EQ(SQLITE_CORRUPT, s.close_run_reopen([] { return 0; }));
    EXPECT_NE(std::string::npos, log.text().find(dir() + "/f0 was emptied")) << log.text();
  }
  EXPECT_EQ(0u, fs::file_size(dir() + "/f0"));
  EXPECT_EQ(std::vector<int>{SQLITE_CORRUPT}, hook_codes);
  ASSERT_EQ(0, set_rebuild_mark(dir()));
  EXPECT_EQ(0, s.close_run_reopen([] { return 0; }));
  EXPECT_GT(fs::file_size(dir() + "/f0"), 0u);
}

}  // namespace
