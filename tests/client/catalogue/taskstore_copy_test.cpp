// Whole-database copies and the archive store's link to the live task
// database, through the process-wide stores as start-up wires them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/catalogue/catalogueswap.h"
#include "client/catalogue/taskstore.h"
#include "tests/support/cataloguefixture.h"
#include "tests/support/catalogueschema.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"

using namespace vantorel::taskstore;
using testsupport::RawDb;

namespace {

std::string tag_hook(const std::string& s) { return "E" + s; }
std::string untag_hook(const std::string& s) { return s.substr(1); }

// Opens the two global stores the way start-up does and closes them after.
class GlobalStores : public ::testing::Test {
 protected:
  void SetUp() override {
    task_store.set_dir(tmp.sub("data"));
    task_store.set_string_hooks(tag_hook, untag_hook);
    archive_task_store.set_dir(tmp.sub("archivedata"));
    ASSERT_EQ(0, task_store.open());
    link_archive_taskstore();
    ASSERT_EQ(0, archive_task_store.open());
  }
  void TearDown() override {
    unlink_archive_taskstore();
    archive_task_store.close();
    task_store.close();
    task_store.set_string_hooks(nullptr, nullptr);
  }
  uint64_t add_task(TaskStore& store, const char* name) {
    TaskRecord r;
    r.taskname = name;
    r.servertaskid = ++next_server_id;
    r.password = "pw";
    int n = 1;
    EXPECT_EQ(0, store.add_task(&r, &n));
    return r.taskid;
  }

  testsupport::TempDir tmp;
  uint64_t next_server_id = 0;
};

TEST_F(GlobalStores, LocalCopyReplacesTheOldOne) {
  EXPECT_EQ(tmp.sub("data/t.bak"), get_taskdb_backup_path());
  add_task(task_store, "one");
  ASSERT_EQ(0, backup_taskdb_local());
  add_task(task_store, "two");
  ASSERT_EQ(0, backup_taskdb_local());

  EXPECT_FALSE(std::filesystem::exists(get_taskdb_backup_path() + ".tmp"));
  RawDb copy(get_taskdb_backup_path());
  EXPECT_EQ("ok", copy.one("pragma integrity_check"));
  EXPECT_EQ("2", copy.one("select count(*) from t0"));
  EXPECT_EQ("3", copy.one("select val from v0 where key='dbver'"));
}

TEST_F(GlobalStores, FailedCopyKeepsThePreviousOne) {
  add_task(task_store, "one");
  ASSERT_EQ(0, backup_taskdb_local());
  add_task(task_store, "two");
  // A directory where the temporary file should go: the copy cannot be opened.
  std::filesystem::create_directory(get_taskdb_backup_path() + ".tmp");
  EXPECT_NE(0, backup_taskdb_local());
  EXPECT_EQ("1", RawDb(get_taskdb_backup_path()).one("select count(*) from t0"));

  EXPECT_NE(0, exportdb(nullptr, tmp.sub("never")));
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("never")));
}

TEST_F(GlobalStores, ExportsOfTheTaskAndQueueDatabases) {
  add_task(task_store, "one");
  ASSERT_EQ(0, task_store.export_taskdb(tmp.sub("t.copy")));
  ASSERT_EQ(0, task_store.export_queuedb(tmp.sub("m.copy")));
  EXPECT_EQ("1", RawDb(tmp.sub("t.copy")).one("select count(*) from t0"));
  EXPECT_EQ("wub0,wub1", RawDb(tmp.sub("m.copy")).one("select group_concat(name) from "
                                                       "(select name from sqlite_master order by name)"));
}

TEST_F(GlobalStores, ArchiveSharesTheLiveTaskDatabase) {
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("archivedata/t")));
  EXPECT_TRUE(std::filesystem::exists(tmp.sub("archivedata/b1")));
  EXPECT_EQ(1, archive_task_store.cloud5());
  EXPECT_EQ("7", RawDb(tmp.sub("archivedata/b0")).one("select count(*) from pragma_table_info('t0')"))
      << "new block files of a cloud5 catalogue carry r5blocks from the start";

  uint64_t id = add_task(task_store, "live");
  TaskRecord r;
  r.taskid = id;
  ASSERT_EQ(0, archive_task_store.get_task(r));
  EXPECT_EQ("live", r.taskname);
  EXPECT_EQ("pw", r.password) << "the linked store deciphers with the live store's hook";

  // Task writes on the archive store land in the shared task database.
  uint64_t id2 = add_task(archive_task_store, "via archive");
  EXPECT_EQ(2u, task_store.get_tasknum());
  EXPECT_EQ("Epw\r\n\r\n", RawDb(tmp.sub("data/t")).one("select password from t0 where taskid=" + std::to_string(id2)));

  TaskLegacyRecord run;
  run.tstate = TLS_BACKUP_WAITING;
  run.scheduletime = 10;
  ASSERT_EQ(0, archive_task_store.add_tasklegacy(id2, &run, 1));
  TaskLegacyRecord next;
  ASSERT_EQ(0, task_store.get_first_waitting_task(next));
  EXPECT_EQ(id2, next.taskid);

  // The version-deletion round: unlink, close the archive, keep using the live store.
  unlink_archive_taskstore();
  archive_task_store.close();
  EXPECT_EQ(kStoreClosed, archive_task_store.get_task(r));
  EXPECT_EQ(2u, task_store.get_tasknum());
  TaskRecord again;
  again.taskid = id;
  ASSERT_EQ(0, task_store.get_task(again));
  EXPECT_EQ("live", again.taskname);
  link_archive_taskstore();
  ASSERT_EQ(0, archive_task_store.open());
  r.taskname.clear();
  ASSERT_EQ(0, archive_task_store.get_task(r));
  EXPECT_EQ("live", r.taskname);
}

TEST_F(GlobalStores, ReopeningTheLinkedArchiveKeepsTheSharedTaskDatabase) {
  add_task(task_store, "live");
  testsupport::LogCapture log;
  ASSERT_EQ(0, archive_task_store.open());  // again, still linked
  EXPECT_EQ(1u, archive_task_store.get_tasknum());
  link_archive_taskstore();
  ASSERT_EQ(0, archive_task_store.open());
  EXPECT_EQ(1u, archive_task_store.get_tasknum());
  TaskRecord r;
  int n = 1;
  ASSERT_EQ(0, archive_task_store.get_tasks(&r, &n));
  ASSERT_EQ(1, n);
  EXPECT_EQ("live", r.taskname);
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("archivedata/t"))) << "no task database of its own";
  EXPECT_FALSE(log.contains("Sqlite error")) << log.text();
}

// An archive store that does not open must not keep the live task database
// open behind the live store's back: a swap of the live directory would
// find it. Detaching goes by the link, whether the store is open or not.
TEST_F(GlobalStores, AnArchiveThatDoesNotOpenLetsGoOfTheLiveTaskDatabase) {
  detach_archive_taskstore(archive_task_store);
  EXPECT_FALSE(archive_task_store.linked());
  std::ofstream(tmp.sub("blocked")) << "a file where the archive directory should be";
  archive_task_store.set_dir(tmp.sub("blocked/"));
  EXPECT_NE(0, attach_archive_taskstore(archive_task_store, task_store));
  EXPECT_FALSE(archive_task_store.linked());
  EXPECT_FALSE(archive_task_store.is_open());
  task_store.close();
  std::string open_file;
  EXPECT_EQ(0, open_files_below(tmp.sub("data"), &open_file)) << open_file << " is still open";

  // Linked but closed (as a reopen that failed used to leave it): detached too.
  ASSERT_EQ(0, task_store.open());
  link_archive_taskstore();
  detach_archive_taskstore(archive_task_store);
  EXPECT_FALSE(archive_task_store.linked());
  archive_task_store.set_dir(tmp.sub("archivedata"));
  ASSERT_EQ(0, attach_archive_taskstore(archive_task_store, task_store));
  EXPECT_TRUE(archive_task_store.linked());
}

TEST_F(GlobalStores, ErrorsOnTheArchiveCallNoHook) {
  int calls = 0;
  task_store.set_error_hook([&](int) { ++calls; });
  unlink_archive_taskstore();
  link_archive_taskstore();  // the link takes no error hook
  ASSERT_EQ(0, archive_task_store.open());
  archive_task_store.handleError(SQLITE_CORRUPT, nullptr);
  EXPECT_EQ(0, calls);
  EXPECT_EQ(SQLITE_CORRUPT, last_db_error.code);
  task_store.handleError(SQLITE_CORRUPT, nullptr);
  EXPECT_EQ(1, calls);
  task_store.set_error_hook(nullptr);
}

TEST_F(GlobalStores, LiveStoreClosingFirstLeavesTheArchiveWorking) {
  uint64_t id = add_task(task_store, "live");
  task_store.close();
  TaskRecord r;
  r.taskid = id;
  ASSERT_EQ(0, archive_task_store.get_task(r)) << "the shared connection lives while a store uses it";
  EXPECT_EQ("live", r.taskname);
  ASSERT_EQ(0, task_store.open());
}

}  // namespace

namespace {

class TaskStoreSync : public testsupport::OpenCatalogue {};

// Every file is flushed, with or without a journal beside it; a closed store
// touches nothing.
TEST_F(TaskStoreSync, FlushesAnOpenStoreOnly) {
  TaskLegacyRecord row;
  row.tstate = 1;
  row.scheduletime = 100;
  ASSERT_EQ(0, store.add_tasklegacy(1, &row, 1));
  EXPECT_EQ(0, store.sync_files());
  store.close();
  EXPECT_EQ(kStoreClosed, store.sync_files());
}

}  // namespace
