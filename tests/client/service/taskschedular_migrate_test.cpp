// The scheduler's index rebuild from the data nodes and its migrations,
// through the scheduler harness with the fake transmitter group serving the
// index objects: the rows a version's tree gives, the texts that must not be
// trusted, error answers, and how queued migrations end.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/backup/dirprocessor.h"
#include "client/catalogue/taskstore.h"
#include "client/core/systeminfo.h"
#include "client/service/taskschedular.h"
#include "client/core/threadaddresses.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/childguard.h"
#include "tests/support/faketransmitter.h"
#include "tests/support/logcapture.h"
#include "tests/support/schedharness.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::FakeThread;
using testsupport::SchedHarness;
using vantorel::TaskSchedular;
using vantorel::taskstore::FileRecord;
using vantorel::taskstore::TaskLegacyRecord;
using vantorel::taskstore::TaskRecord;
using vantorel::taskstore::task_store;

const int64_t kStart = 1800000000;

struct Line {
  uint64_t hash;
  uint64_t version;
  bool dir;
  uint64_t size;
};

std::string dir_text(const std::string& name, uint64_t backuptime, uint64_t hash, const std::vector<Line>& lines) {
  std::string t = "ZRV 1.1 DIR\r\nNAME=" + name + "\r\nMODE=16877\r\nBACKUPTIME=" + std::to_string(backuptime) +
                  "\r\nATIME=1\r\nMTIME=2\r\nCTIME=3\r\nHASH=" + std::to_string(hash) + "\r\n\r\n";
  for (const Line& l : lines) {
    t += std::to_string(l.hash) + " " + std::to_string(l.version) + (l.dir ? " DIR" : " FILE " + std::to_string(l.size)) +
         "\r\n";
  }
  return t;
}

// A file of `chunks` chunks of 64 KiB; chunk i has an id of the digit i + 1.
std::string file_text(const std::string& name, uint64_t backuptime, uint64_t hash, int chunks) {
  std::string t = "ZRV 1.3 FILE\r\nNAME=" + name + "\r\nFILESIZE=" + std::to_string(65536 * chunks) +
                  "\r\nMODE=33188\r\nBACKUPTIME=" + std::to_string(backuptime) + "\r\nHASH=" + std::to_string(hash) +
                  "\r\n\r\n";
  for (int i = 0; i < chunks; ++i) {
    t += std::string(40, static_cast<char>('1' + i)) + " " + std::to_string(65536 * i) + " 90 100 0 7 " +
         std::to_string(i) + " R5B:\r\n";
  }
  return t;
}

class MigrateTest : public ::testing::Test {
 protected:
  MigrateTest() {
    h.set_time(kStart);
    ntg = std::make_unique<testsupport::FakeTransmitterGroup>(h.kit().frame());
    vantorel::nettransmitter_group_id = ntg->group_id();
    sched().ctrl_state = vantorel::CTRL_READY;
    console = h.kit().fake(0, vantorel::localctrl_thread_id);
  }

  TaskSchedular& sched() { return h.sched(); }
  FakeThread* dp_fake() { return h.kit().fake(0, vantorel::dirprocessor_thread_id); }

  // The scheduler's loop rounds alone.
  uint32_t rounds() {
    uint32_t n = 0;
    for (uint32_t m; (m = sched().run_once()) != 0;) n += m;
    return n;
  }

  // The scheduler, the fake transmitters and the fakes a migration talks to,
  // until all are quiet. The kit's pump_all is not used: it would take the
  // transmitters' group inbox as well.
  void pump() {
    for (int i = 0; i < 10000; ++i) {
      if (rounds() + ntg->pump() + h.kit().pump(dp_fake()) + h.kit().pump(console) == 0) return;
    }
    FAIL() << "never quiet";
  }

  // A task of another device with a successful version at `when`, finished
  // 10 s later, that selected one file.
  uint64_t task_with_tree(const std::string& name, uint64_t when, const std::string& file_name = "%2Fsrv%2Ff.txt") {
    const uint64_t id = h.add_task(0, 0, "", 1, true);
    TaskRecord t;
    t.taskid = id;
    EXPECT_EQ(0, task_store.get_task(t));
    t.host = "pc1";
    t.taskname = name;
    EXPECT_EQ(0, task_store.update_task(t));
    EXPECT_EQ(0, h.add_version(id, when, 1, 0, when, when + 10));
    const uint64_t file = id * 1000 + 1;
    ntg->store_index(id, when + 10, dir_text(std::to_string(id), when + 10, id, {{file, when + 10, false, 100}}));
    ntg->store_index(file, when + 10, file_text(file_name, when + 10, file, 1));
    return id;
  }

  void start_migrate(const std::vector<int64_t>& ids, const std::string& dest) {
    auto* ctx = new vantorel::TaskSchedularMigrateMsgCtx;
    ctx->taskids = ids;
    ctx->dest_path = dest;
    h.send(console, MSG_TYPE_TS_START_MIGRATE, static_cast<asyncpp::MsgContext*>(ctx), 0, MSG_OWN_VIRTUAL);
  }

  bool has_row(uint64_t hash, uint64_t time, FileRecord* out = nullptr) {
    FileRecord rec;
    rec.filehash = hash;
    rec.backuptime = time;
    if (task_store.get_latest_file(rec) != 0 || rec.backuptime != time) return false;
    if (out != nullptr) *out = rec;
    return true;
  }

  std::vector<uint64_t> dir_list(uint64_t hash, uint64_t time) {
    std::vector<uint64_t> out(16);
    int count = 16;
    if (task_store.get_dirfile_hashes(hash, out.data(), &count, 0, time) != 0) count = 0;
    out.resize(static_cast<size_t>(count));
    return out;
  }

  testsupport::TempDir tmp;
  SchedHarness h;
  std::unique_ptr<testsupport::FakeTransmitterGroup> ntg;
  FakeThread* console = nullptr;
};

// ---------------------------------------------------------------- rebuild

TEST_F(MigrateTest, AVersionTreeGivesItsFileDirectoryAndBlockRows) {
  const uint64_t id = h.add_task(0, 0, "", 1, true);
  ASSERT_EQ(0, h.add_version(id, 100, 1, 0, 100, 110));
  const uint64_t top = 500, a = 501, b = 502, sub = 503, c = 504;
  // The version's root lists the task's selected directory, which holds two
  // files and a subdirectory with one file. b was not changed in this
  // version: its object is kept under its older time.
  ntg->store_index(id, 110, dir_text(std::to_string(id), 110, id, {{top, 110, true, 0}}));
  ntg->store_index(top, 110, dir_text("%2Fdata", 110, top, {{a, 110, false, 200}, {b, 90, false, 0}, {sub, 110, true, 0}}));
  ntg->store_index(a, 110, file_text("a.bin", 110, a, 2));
  ntg->store_index(b, 90, file_text("empty", 90, b, 0));
  ntg->store_index(sub, 110, dir_text("sub", 110, sub, {{c, 110, false, 100}}));
  ntg->store_index(c, 110, file_text("c%20d.txt", 110, c, 1));

  testsupport::LogCapture log;
  EXPECT_EQ(0, sched().rebuild_index({{id, 100}}));
  pump();

  EXPECT_EQ(3u, ntg->taken(MSG_TYPE_NTG_GET_FILE_INDEX));
  EXPECT_EQ(3u, ntg->taken(MSG_TYPE_NTG_GET_DIR_INDEX));
  EXPECT_TRUE(log.contains("rebuliding index complete!!!"));
  EXPECT_EQ(2, sched().rebuild_state);
  EXPECT_EQ(0, sched().migrate_state);  // no migration was waiting
  EXPECT_TRUE(sched().rebuild_seen.empty());

  FileRecord row;
  ASSERT_TRUE(has_row(id, 110, &row));
  EXPECT_EQ(1, row.filetype);
  ASSERT_TRUE(has_row(top, 110, &row));
  EXPECT_EQ("/data", row.name);
  ASSERT_TRUE(has_row(sub, 110, &row));
  EXPECT_EQ("sub", row.name);
  EXPECT_EQ(1, row.filetype);
  ASSERT_TRUE(has_row(a, 110, &row));
  EXPECT_EQ("a.bin", row.name);
  EXPECT_EQ(131072u, row.filesize);
  EXPECT_EQ(0, row.filetype);
  ASSERT_TRUE(has_row(b, 90, &row));
  ASSERT_TRUE(has_row(c, 110, &row));
  EXPECT_EQ("c d.txt", row.name);

  EXPECT_EQ((std::vector<uint64_t>{a, b, sub}), [&] {
    std::vector<uint64_t> l = dir_list(top, 110);
    std::sort(l.begin(), l.end());
    return l;
  }());
  EXPECT_EQ(std::vector<uint64_t>{top}, dir_list(id, 110));
  EXPECT_EQ(std::vector<uint64_t>{c}, dir_list(sub, 110));

  uint8_t ids[3 * 20] = {};
  int count = 3;
  ASSERT_EQ(0, task_store.get_fileindex(a, ids, &count, 0, 110));
  ASSERT_EQ(2, count);
  EXPECT_EQ(std::string(20, '\x11'), std::string(reinterpret_cast<char*>(ids), 20));
  EXPECT_EQ(std::string(20, '\x22'), std::string(reinterpret_cast<char*>(ids + 20), 20));
  vantorel::taskstore::BlockRecord block;
  std::memset(block.blockhash, 0x22, 20);
  ASSERT_EQ(0, task_store.get_block(block));
  EXPECT_EQ(90, block.blocksize);
  EXPECT_EQ(100, block.originbsize);
  EXPECT_EQ(7, block.storageid);
  EXPECT_EQ(1, block.storageoffset);
  // The file without chunks has no block list.
  count = 3;
  task_store.get_fileindex(b, ids, &count, 0, 90);
  EXPECT_EQ(0, count);
}

TEST_F(MigrateTest, ACyclicDirectoryTextEnds) {
  const uint64_t id = h.add_task(0, 0, "", 1, true);
  ASSERT_EQ(0, h.add_version(id, 100, 1, 0, 100, 110));
  const uint64_t sub = 601;
  // The subdirectory lists itself and the version's root again.
  ntg->store_index(id, 110, dir_text(std::to_string(id), 110, id, {{sub, 110, true, 0}}));
  ntg->store_index(sub, 110, dir_text("%2Fsub", 110, sub, {{sub, 110, true, 0}, {id, 110, true, 0}}));
  sched().rebuild_index({{id, 100}});
  pump();
  EXPECT_EQ(2u, ntg->taken(MSG_TYPE_NTG_GET_DIR_INDEX));
  EXPECT_EQ(2, sched().rebuild_state);
  EXPECT_TRUE(sched().rebuild_queue.empty());
}

// The root object is kept under the second the backup's walk started,
// between the version's start and finish.
TEST_F(MigrateTest, TheRootIsFoundUnderTheSecondItsWalkStarted) {
  const uint64_t id = h.add_task(0, 0, "", 1, true);
  ASSERT_EQ(0, h.add_version(id, 100, 1, 0, 100, 110));
  const uint64_t f = 701;
  ntg->store_index(id, 103, dir_text(std::to_string(id), 103, id, {{f, 103, false, 100}}));
  ntg->store_index(f, 103, file_text("%2Ff", 103, f, 1));
  sched().rebuild_index({{id, 100}});
  pump();
  EXPECT_EQ(2, sched().rebuild_state);
  EXPECT_EQ(5u, ntg->taken(MSG_TYPE_NTG_GET_DIR_INDEX));  // 110, 100..103
  EXPECT_EQ(1u, ntg->taken(MSG_TYPE_NTG_GET_FILE_INDEX));
  EXPECT_TRUE(has_row(id, 103));
  EXPECT_TRUE(has_row(f, 103));
}

// Names become paths of a restore: a selected root must be an absolute path
// without "..", anything below it one plain component. Any other name fails
// the version, and no row is written for it.
TEST_F(MigrateTest, NamesThatCouldLeaveTheDestinationFailTheRebuild) {
  struct Case {
    const char* root;
    const char* file;
    bool ok;
  } cases[] = {
      {"%2Fdata", "f.txt", true},    {"%2Fdata", "..", false},  {"%2Fdata", ".", false},
      {"%2Fdata", "a%2Fb", false},   {"%2Fdata", "a%5Cb", false}, {"%2Fdata", "a%00b", false},
      {"%2Fdata", "", false},        {"data", "f.txt", false},  {"%2Fa%2F..%2Fb", "f.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.file);
    const uint64_t id = h.add_task(0, 0, "", 1, true);
    ASSERT_EQ(0, h.add_version(id, 100, 1, 0, 100, 110));
    const uint64_t top = id * 10 + 1, f = id * 10 + 2;
    ntg->store_index(id, 110, dir_text(std::to_string(id), 110, id, {{top, 110, true, 0}}));
    ntg->store_index(top, 110, dir_text(c.root, 110, top, {{f, 110, false, 100}}));
    ntg->store_index(f, 110, file_text(c.file, 110, f, 1));
    sched().rebuild_index({{id, 100}});
    pump();
    EXPECT_EQ(c.ok ? 2 : 4, sched().rebuild_state);
    EXPECT_EQ(c.ok, has_row(f, 110));
  }
}

// ---------------------------------------------------------------- migrations

TEST_F(MigrateTest, MigrationsWaitForTheRebuildAndEndWithACodeWhenTheyCannotRun) {
  sched().switched_device = 1;
  const uint64_t good = task_with_tree("good", 1000);
  const uint64_t broken = task_with_tree("broken", 2000);
  // A node that keeps failing the broken task's root: asked three times in all.
  ntg->set_index_result(broken, 5);
  // Only a failed backup: nothing to migrate.
  const uint64_t failed = h.add_task(0, 0, "", 1, true);
  ASSERT_EQ(0, h.add_version(failed, 3000, 1, 7, 3000, 3010));
  // The newest version failed, an older one succeeded: the older one migrates.
  ASSERT_EQ(0, h.add_version(good, 1500, 1, 9, 1500, 1510));

  const std::string dest = tmp.sub("dest");
  start_migrate({static_cast<int64_t>(good), static_cast<int64_t>(broken), static_cast<int64_t>(failed)}, dest);
  rounds();
  EXPECT_EQ(1, sched().migrate_state);
  EXPECT_EQ(2u, sched().migrate_queue.size());
  for (uint64_t id : {good, broken}) {
    const TaskLegacyRecord row = h.versions(id)[0];
    EXPECT_EQ(22, row.tstate);
    EXPECT_EQ(255, row.priority);
  }
  EXPECT_EQ(21, h.versions(failed)[0].tstate);
  EXPECT_EQ(plat::err::kFileNotFound, h.versions(failed)[0].errcode);

  pump();
  EXPECT_EQ(4, sched().rebuild_state);
  EXPECT_EQ(2u + 3u, ntg->taken(MSG_TYPE_NTG_GET_FILE_INDEX) + ntg->taken(MSG_TYPE_NTG_GET_DIR_INDEX));
  EXPECT_EQ(21, h.versions(broken)[0].tstate);
  EXPECT_EQ(5, h.versions(broken)[0].errcode);

  // The good one went to the restore run at once, with its older version.
  EXPECT_TRUE(sched().migrate_queue.empty());
  ThreadMsg* walk = dp_fake()->first(MSG_TYPE_DP_RUN_TASK_RESTORE);
  ASSERT_NE(nullptr, walk);
  const auto* w =
      static_cast<vantorel::DirProcessorRunTaskRestoreMsgCtx*>(static_cast<asyncpp::MsgContext*>(walk->ctx));
  EXPECT_EQ(1010u, w->version_time);
  EXPECT_EQ(dest + "/pc1/good", w->restore_prefix);
  EXPECT_EQ(23, h.versions(good)[0].tstate);
}

TEST_F(MigrateTest, RefusedDestinations) {
  struct Case {
    const char* dest;
    bool ok;
  } cases[] = {
      {"/srv/restore", true}, {"/opt/zervaX/r", true}, {"relative/dir", false}, {"", false},
      {"/srv/../etc", false}, {"/opt/zerva", false},   {"/opt/zerva/web", false}, {"/opt//zerva/./x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ok, vantorel::migrate_destination_ok(c.dest, "/opt/zerva")) << c.dest;
  // The same check as the console's: the installation through a link or a
  // bind mount, and a link another account planted on the way.
  const std::string inst = tmp.sub("inst");
  std::filesystem::create_directories(inst + "/web");
  std::filesystem::create_directory_symlink(inst, tmp.sub("via"));
  std::filesystem::create_directories(tmp.sub("home"));
  ASSERT_EQ(0, ::chmod(tmp.path().c_str(), 0755));
  ASSERT_EQ(0, ::chown(tmp.sub("home").c_str(), 65534, 65534));
  testsupport::ChildGuard child(testsupport::fork_child());
  if (child.pid() == 0) {
    const bool dropped = ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                         ::setresuid(65534, 65534, 65534) == 0;
    if (dropped) testsupport::arm_parent_death();
    const bool ok = dropped && ::symlink("/etc", tmp.sub("home/trap").c_str()) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 1;
  ASSERT_TRUE(child.wait("65534 planting a link in its home", &status));
  ASSERT_EQ(0, status);
  EXPECT_FALSE(vantorel::migrate_destination_ok(tmp.sub("via/web/r"), inst));
  EXPECT_FALSE(vantorel::migrate_destination_ok(tmp.sub("home/trap/r"), inst));
  EXPECT_TRUE(vantorel::migrate_destination_ok(tmp.sub("home/r"), inst));

  sched().switched_device = 1;
  const uint64_t id = task_with_tree("docs", 1000);
  start_migrate({static_cast<int64_t>(id)}, "../x");
  pump();
  EXPECT_EQ(21, h.versions(id)[0].tstate);
  EXPECT_EQ(plat::err::kCrtBadArgument, h.versions(id)[0].errcode);
  EXPECT_EQ(0u, ntg->taken(MSG_TYPE_NTG_GET_FILE_INDEX) + ntg->taken(MSG_TYPE_NTG_GET_DIR_INDEX));
  EXPECT_EQ(0u, dp_fake()->count(MSG_TYPE_DP_RUN_TASK_RESTORE));
  EXPECT_EQ(0, sched().migrate_state);  // nothing left: back to none at once
}

TEST_F(MigrateTest, AStopDuringTheRebuildEndsTheQueuedMigrations) {
  sched().switched_device = 1;
  const uint64_t one = task_with_tree("one", 1000);
  const uint64_t two = task_with_tree("two", 2000);
  ntg->hold_answers();
  start_migrate({static_cast<int64_t>(one), static_cast<int64_t>(two)}, tmp.sub("dest"));
  pump();
  EXPECT_EQ(1, sched().migrate_state);
  h.send(console, MSG_TYPE_TS_STOP_MIGRATE);
  rounds();
  EXPECT_TRUE(sched().migrate_queue.empty());
  for (uint64_t id : {one, two}) {
    EXPECT_EQ(21, h.versions(id)[0].tstate);
    EXPECT_EQ(plat::err::kRunStopped, h.versions(id)[0].errcode);
  }
  ntg->release_answers();
  pump();
  EXPECT_EQ(2, sched().rebuild_state);
  EXPECT_EQ(0, sched().migrate_state);
  EXPECT_EQ(0u, dp_fake()->count(MSG_TYPE_DP_RUN_TASK_RESTORE));
}

TEST_F(MigrateTest, ATurnWithTheControlConnectionDownEndsWith11) {
  sched().switched_device = 1;
  sched().ctrl_state = vantorel::CTRL_CONNECTING;
  const uint64_t id = task_with_tree("docs", 1000);
  start_migrate({static_cast<int64_t>(id)}, tmp.sub("dest"));
  pump();
  EXPECT_TRUE(sched().migrate_queue.empty());
  EXPECT_EQ(21, h.versions(id)[0].tstate);
  EXPECT_EQ(plat::err::kCrtTryAgain, h.versions(id)[0].errcode);
}

// The scheduler's own inbox is full when a migration's turn comes: the
// migration stays queued (its row waiting) and runs on a later round, it is
// never lost with its row left waiting for ever.
TEST_F(MigrateTest, ARefusedTurnKeepsTheMigrationQueued) {
  sched().switched_device = 1;
  const uint64_t id = task_with_tree("docs", 1000);
  sched().status = vantorel::TS_FILE_BACKUP;  // the rebuild ends while a run is on
  start_migrate({static_cast<int64_t>(id)}, tmp.sub("dest"));
  pump();
  ASSERT_EQ(2, sched().migrate_state);
  ASSERT_EQ(1u, sched().migrate_queue.size());
  sched().status = vantorel::TS_IDLE;
  size_t junk = 0;
  while (h.kit().send(console, 0, vantorel::taskschedular_thread_id, 9999, nullptr, MSG_OWN_NONE, true)) ++junk;
  ASSERT_GT(junk, 0u);
  sched().task_sched(true, ~0ull);
  EXPECT_EQ(1u, sched().migrate_queue.size()) << "the refused turn is not lost";
  EXPECT_EQ(0, sched().run_pending);
  EXPECT_EQ(22, h.versions(id)[0].tstate);
  rounds();  // the junk is taken
  sched().task_sched(true, ~0ull);
  pump();
  EXPECT_TRUE(sched().migrate_queue.empty());
  EXPECT_EQ(1u, dp_fake()->count(MSG_TYPE_DP_RUN_TASK_RESTORE));
}

}  // namespace
