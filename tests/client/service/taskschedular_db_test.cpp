// Database backup runs of the scheduler through the scheduler harness: the
// export request to the database thread, its answer, and the walk of the
// dump directory, with fakes at the workers' addresses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/backup/dirprocessor.h"
#include "client/catalogue/taskstore.h"
#include "client/database/dbpcontext.h"
#include "client/database/mysqltool.h"
#include "client/core/systeminfo.h"
#include "client/catalogue/rtchainversions.h"
#include "client/core/replayguard.h"
#include "client/service/taskschedular.h"
#include "client/service/taskschedular_db.h"
#include "client/service/taskschedular_runs.h"
#include "client/core/threadaddresses.h"
#include "client/database/dbprocessor.h"
#include "client/database/mysqlbackup.h"
#include "client/database/mysqlclient.h"
#include "client/database/mysqlinfo.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/client/service/dbrun_fixture.h"
#include "tests/support/boundedwait.h"
#include "tests/support/mariadbfixture.h"

namespace {

namespace fs = std::filesystem;
using dbruntest::kStart;
using vantorel::DbPContext;
using vantorel::DbResult;
using vantorel::taskstore::TaskLegacyRecord;
using vantorel::taskstore::TaskRecord;
using vantorel::taskstore::task_store;

class DbRunsTest : public dbruntest::DbRunFixture {
 protected:
  uint64_t add_mysql_task(const std::string& backuppath, const std::vector<std::string>& dbs, int32_t stype = 0) {
    return add_task_row(1, stype, dbs, [&](TaskRecord& t) {
      t.backuppath = backuppath;
      t.host = "127.0.0.1";
      t.port = 3307;
      t.username = "root";
      t.password = "pw'1";
    });
  }

  void answer_export(int32_t code, const std::string& text, const std::vector<DbResult>& results) {
    answer(MSG_TYPE_DBP_DB_BACKUP_RESP, code, text, results);
  }

  // A successful backup version of the task (flag 4: it holds binary logs).
  void add_backup_version(uint64_t taskid, uint32_t flag) {
    ASSERT_NO_FATAL_FAILURE(DbRunFixture::add_backup_version(taskid));
    TaskLegacyRecord v = row(taskid);
    v.flag = flag;
    ASSERT_EQ(0, task_store.add_tasklegacy(taskid, &v, 1));
  }
};

TEST_F(DbRunsTest, MysqlExportThenWalkOfTheDumpDirectory) {
  const std::string base = tmp.sub("dumps");
  const uint64_t id = add_mysql_task(base + "/", {"shop", "crm"});
  run(id);

  const std::string dir = base + "/" + std::to_string(id);
  EXPECT_TRUE(fs::is_directory(dir));
  ThreadMsg* req = dbp->first(MSG_TYPE_DBP_DB_BACKUP);
  ASSERT_NE(nullptr, req);
  const auto* ctx = static_cast<const DbPContext*>(static_cast<asyncpp::MsgContext*>(req->ctx));
  EXPECT_EQ(1, ctx->db_type);
  EXPECT_EQ(0, ctx->backup_mode);
  EXPECT_EQ(dir + "/", ctx->local_map_path);
  EXPECT_EQ((std::vector<std::string>{"shop", "crm"}), ctx->databases);
  EXPECT_EQ("127.0.0.1", ctx->host);
  EXPECT_EQ(3307, ctx->port);
  EXPECT_EQ("pw'1", ctx->password);
  EXPECT_EQ(vantorel::TS_MYSQL_BACKUP, sched().status);
  EXPECT_EQ(3, row(id).tstate);
  EXPECT_EQ(0u, dp->count(MSG_TYPE_DP_RUN_TASK_BACKUP));

  // A database kept without its events still makes a version whose text says so.
  answer_export(0, "", {{0, ""}, {0, "the scheduled events of database crm were not saved"}});
  EXPECT_EQ("the scheduled events of database crm were not saved", sched().run_note);
  ThreadMsg* walk = dp->first(MSG_TYPE_DP_RUN_TASK_BACKUP);
  ASSERT_NE(nullptr, walk);
  const auto* w = static_cast<const vantorel::DirProcessorRunTaskBackupMsgCtx*>(
      static_cast<asyncpp::MsgContext*>(walk->ctx));
  EXPECT_EQ(1u, w->is_db);
  ASSERT_EQ(1u, w->roots.size());
  EXPECT_EQ(dir, w->roots[0].path);
  EXPECT_EQ(4, row(id).tstate);
}

// A dump directory that another account made first is not adopted: the
// run fails before any export, so no dump lands where that account reads it.
TEST_F(DbRunsTest, ADumpDirectoryAnotherAccountMadeFailsTheRunBeforeTheExport) {
  const std::string base = tmp.sub("dumps-taken");
  const uint64_t id = add_mysql_task(base + "/", {"shop"});
  const std::string dir = base + "/" + std::to_string(id);
  fs::create_directories(dir);
  ASSERT_EQ(0, ::chown(dir.c_str(), 65534, 65534));
  fs::permissions(dir, fs::perms::all);
  run(id);
  EXPECT_EQ(nullptr, dbp->first(MSG_TYPE_DBP_DB_BACKUP));
  const TaskLegacyRecord r = row(id);
  EXPECT_EQ(1, r.tstate);
  EXPECT_NE(0, r.errcode);
  EXPECT_NE(std::string::npos, r.errmsg.find(dir)) << r.errmsg;
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
}

// How the export's answer ends the row: the overall failure, the first
// failing database, an export of nothing, and a cancel during the export.
TEST_F(DbRunsTest, ExportAnswersThatEndTheRow) {
  struct Case {
    const char* name;
    int32_t code;
    std::string text;
    std::vector<DbResult> results;
    bool cancel;
    int32_t want_code;
    std::string want_text;
  };
  const std::vector<Case> cases = {
      {"overall", 1045, "Access denied", {}, false, 1045, "Access denied"},
      {"first failing", 0, "", {{0, ""}, {2, "no such db"}, {5, "later"}}, false, 2, "no such db"},
      {"nothing exported", 0, "", {}, false, 2, "no database backed up"},
      {"cancelled", 0, "", {{0, ""}}, true, 3, "stopped by user"},
      {"cancelled, export failed", 1045, "Access denied", {}, true, 3, "stopped by user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t id = add_mysql_task(tmp.sub(c.name), {"shop", "crm"});
    const size_t walks = dp->count(MSG_TYPE_DP_RUN_TASK_BACKUP);
    run(id);
    ASSERT_EQ(vantorel::TS_MYSQL_BACKUP, sched().status);
    if (c.cancel) {
      sched().start_cancel_task(3, "stopped by user");
      h.poll();
    }
    answer_export(c.code, c.text, c.results);
    const TaskLegacyRecord r = row(id);
    EXPECT_EQ(1, r.tstate);
    EXPECT_EQ(c.want_code, r.errcode);
    EXPECT_EQ(c.want_text, r.errmsg);
    EXPECT_EQ(vantorel::TS_IDLE, sched().status);
    EXPECT_EQ(walks, dp->count(MSG_TYPE_DP_RUN_TASK_BACKUP));
  }
}

// Nothing is exported, created or removed for a task that cannot run.
// A second stop during an export waits for the export like the
// first; the answer of an earlier run's export is not taken by a later run
// that waits for its own.
TEST_F(DbRunsTest, ASecondStopWaitsForTheExportAndAnEarlierRunsAnswerIsDropped) {
  const uint64_t first = add_mysql_task(tmp.sub("one"), {"shop"});
  run(first);
  const int32_t first_run = run_of_last(MSG_TYPE_DBP_DB_BACKUP_RESP);
  auto stop = [&](uint64_t id) {
    h.send(console, MSG_TYPE_TS_STOP_TASK, ctx_from_word(static_cast<uint32_t>(id)), static_cast<int32_t>(id >> 32));
    h.poll();
  };
  stop(first);
  stop(first);
  // No worker is told to cancel: the export is what runs, and its answer ends the run.
  EXPECT_EQ(0u, dp->count(MSG_TYPE_TS_CANCEL_TASK));
  EXPECT_EQ(vantorel::TS_BACKUP_CANCELLING, sched().status);
  EXPECT_EQ(vantorel::RunPhase::kCancelAwaitDb, sched().life.phase());
  // A run asked for meanwhile finds the scheduler busy.
  const uint64_t second = add_mysql_task(tmp.sub("two"), {"crm"});
  run(second, kStart + 10);
  EXPECT_EQ(2, row(second).tstate);
  EXPECT_EQ(1u, dbp->count(MSG_TYPE_DBP_DB_BACKUP));

  answer_export(0, "", {{0, ""}});
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
  EXPECT_EQ(1, row(first).tstate);
  EXPECT_EQ(plat::err::kRunStopped, row(first).errcode);

  // The second run exports; a late copy of the first run's answer is not its own.
  run(second, kStart + 10);
  ASSERT_EQ(2u, dbp->count(MSG_TYPE_DBP_DB_BACKUP));
  auto* late = new DbPContext;
  late->db_results = {{0, ""}};
  h.send(dbp, MSG_TYPE_DBP_DB_BACKUP_RESP, static_cast<asyncpp::MsgContext*>(late), first_run, MSG_OWN_VIRTUAL);
  h.poll();
  EXPECT_EQ(0u, dp->count(MSG_TYPE_DP_RUN_TASK_BACKUP));
  EXPECT_EQ(3, row(second).tstate);  // still exporting
  answer_export(0, "", {{0, ""}});
  EXPECT_EQ(1u, dp->count(MSG_TYPE_DP_RUN_TASK_BACKUP));
  EXPECT_EQ(4, row(second).tstate);
}

// A stop during an export that never ends: the run ends at the cancel's
// time limit (stopped, code 4), the scheduler is idle, and the export's
// late answer ends nothing.
TEST_F(DbRunsTest, AStopDuringAHungExportEndsAtTheTimeLimit) {
  const uint64_t id = add_mysql_task(tmp.sub("one"), {"shop"});
  run(id);
  const int32_t hung_run = run_of_last(MSG_TYPE_DBP_DB_BACKUP_RESP);
  h.send(console, MSG_TYPE_TS_STOP_TASK, ctx_from_word(static_cast<uint32_t>(id)), static_cast<int32_t>(id >> 32));
  h.poll();
  ASSERT_EQ(vantorel::RunPhase::kCancelAwaitDb, sched().life.phase());
  h.advance(sched().cancel_limit_sec - 1);
  h.poll();
  EXPECT_EQ(vantorel::TS_BACKUP_CANCELLING, sched().status);
  h.advance(1);
  h.poll();
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
  EXPECT_EQ(1, row(id).tstate);
  EXPECT_EQ(plat::err::kRunStopped, row(id).errcode);
  EXPECT_NE(0u, row(id).finishtime);

  auto* late = new DbPContext;
  late->db_results = {{0, ""}};
  h.send(dbp, MSG_TYPE_DBP_DB_BACKUP_RESP, static_cast<asyncpp::MsgContext*>(late), hung_run, MSG_OWN_VIRTUAL);
  h.poll();
  EXPECT_EQ(0u, dp->count(MSG_TYPE_DP_RUN_TASK_BACKUP));
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
  EXPECT_EQ(plat::err::kRunStopped, row(id).errcode);
}

TEST_F(DbRunsTest, RefusedBeforeTheExport) {
  struct Case {
    const char* name;
    std::string backuppath;
    std::vector<std::string> dbs;
    int32_t want_code;
  };
  const std::string ok = tmp.sub("ok");
  const std::vector<Case> cases = {
      {"root", "/", {"shop"}, 22},
      {"root twice", "//", {"shop"}, 22},
      {"relative", "dumps", {"shop"}, 22},
      {"empty", "", {"shop"}, 22},
      {"no database", ok, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t id = add_mysql_task(c.backuppath, c.dbs);
    run(id);
    const TaskLegacyRecord r = row(id);
    EXPECT_EQ(1, r.tstate);
    EXPECT_EQ(c.want_code, r.errcode);
    EXPECT_EQ(vantorel::TS_IDLE, sched().status);
    EXPECT_FALSE(fs::exists(ok + "/" + std::to_string(id)));
  }
  EXPECT_EQ(0u, dbp->count(MSG_TYPE_DBP_DB_BACKUP));
  EXPECT_FALSE(fs::exists("dumps"));
}

TEST_F(DbRunsTest, MysqlRestoreInPlaceImportsTheRestoredDumps) {
  const std::string base = tmp.sub("dumps");
  const uint64_t id = add_mysql_task(base, {"shop", "crm"});
  const std::string dir = base + "/" + std::to_string(id);
  add_backup_version(id, 0);

  restore(id, "", {"shop", "../etc"});
  EXPECT_EQ((std::vector<std::string>{dir + "/shop.sql", dir + "/" + vantorel::encode_dump_name("../etc") + ".sql"}),
            restore_roots(0));
  EXPECT_EQ(0u, dbp->count(MSG_TYPE_DBP_DB_RESTORE));
  final_report();
  ThreadMsg* req = dbp->first(MSG_TYPE_DBP_DB_RESTORE);
  ASSERT_NE(nullptr, req);
  const auto* ctx = static_cast<const DbPContext*>(static_cast<asyncpp::MsgContext*>(req->ctx));
  EXPECT_EQ(dir + "/", ctx->local_map_path);
  EXPECT_EQ((std::vector<std::string>{"shop", "../etc"}), ctx->databases);
  EXPECT_EQ(24, row(id).tstate);
  EXPECT_EQ(vantorel::TS_MYSQL_RESTORE, sched().status);

  // The first failing database ends the version, whatever the overall result.
  auto* answer = new DbPContext;
  answer->db_results = {{0, ""}, {2, "no dump of ../etc"}};
  h.send(dbp, MSG_TYPE_DBP_DB_RESTORE_RESP, static_cast<asyncpp::MsgContext*>(answer),
         run_of_last(MSG_TYPE_DBP_DB_RESTORE_RESP), MSG_OWN_VIRTUAL);
  h.poll();
  const TaskLegacyRecord r = row(id);
  EXPECT_EQ(21, r.tstate);
  EXPECT_EQ(2, r.errcode);
  EXPECT_EQ("no dump of ../etc", r.errmsg);
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
}

TEST_F(DbRunsTest, MysqlRestoreRootsByVersionAndTarget) {
  const std::string base = tmp.sub("dumps");
  const std::string dest = tmp.sub("dest");
  const uint64_t id = add_mysql_task(base, {"shop", "crm"});
  const std::string dir = base + "/" + std::to_string(id);
  add_backup_version(id, 0);

  // Without names: the whole dump directory, into a chosen directory only as files.
  restore(id, dest, {});
  EXPECT_EQ(std::vector<std::string>{dir}, restore_roots(0));
  final_report();
  EXPECT_EQ(21, row(id).tstate);
  EXPECT_EQ(0, row(id).errcode);
  EXPECT_EQ(16u, row(id).flag & 16u);
  EXPECT_EQ(0u, dbp->count(MSG_TYPE_DBP_DB_RESTORE));
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);

  // A version with binary logs comes back whole, whatever names are asked for.
  h.advance(10);
  const uint64_t id2 = add_mysql_task(base, {"shop"});
  add_backup_version(id2, 4);
  restore(id2, dest, {"shop"}, kStart - 100);
  const std::string dir2 = base + "/" + std::to_string(id2);
  EXPECT_EQ((std::vector<std::string>{dir2, dir2 + "/binlog"}), restore_roots(1));
}

// The export and the import through the real database thread and a private
// MariaDB; the file walk is a fake that leaves the dumps where they are.
class DbRunsServerTest : public DbRunsTest {
 protected:
  DbRunsServerTest() {
    saved_install_dir_ = vantorel::system_info.install_dir;
    fs::create_directories(tmp.sub("install"));
    vantorel::system_info.install_dir = tmp.sub("install") + "/";
    h.kit().install(0, vantorel::dbprocessor_thread_id, new vantorel::DbProcessor);
  }
  ~DbRunsServerTest() override { vantorel::system_info.install_dir = saved_install_dir_; }

  // The task talks to the private server from now on.
  void point_at_server(uint64_t id) {
    TaskRecord t;
    t.taskid = id;
    ASSERT_EQ(0, task_store.get_task(t));
    t.port = server.port();
    t.username = testsupport::MariaDbServer::kUser;
    t.password = testsupport::MariaDbServer::kPassword;
    ASSERT_EQ(0, task_store.update_task(t));
  }

  std::string checksum() {
    std::string out;
    EXPECT_TRUE(server.exec("CHECKSUM TABLE shop.t", &out)) << out;
    return out;
  }

  std::string saved_install_dir_;
  testsupport::MariaDbServer server;
};

TEST_F(DbRunsServerTest, BackUpDropRestoreInPlace) {
  ASSERT_TRUE(server.ok()) << server.failure();
  ASSERT_TRUE(server.exec("CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY KEY, v VARCHAR(20));"
                          "INSERT INTO shop.t VALUES (1, 'one'), (2, NULL), (3, 'three');"));
  const std::string before = checksum();
  const std::string base = tmp.sub("dumps");
  const uint64_t id = add_mysql_task(base, {"absent"});
  ASSERT_NO_FATAL_FAILURE(point_at_server(id));

  // A run that backed up no database is no success.
  run(id);
  EXPECT_EQ(1, row(id).tstate);
  EXPECT_EQ(plat::err::kFileNotFound, row(id).errcode);
  EXPECT_EQ(0u, dp->count(MSG_TYPE_DP_RUN_TASK_BACKUP));
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);

  const std::vector<std::string> only_shop = {"shop"};
  int count = 1;
  ASSERT_EQ(0, task_store.add_taskfile_set(id, only_shop.data(), &count));
  h.advance(10);
  ASSERT_NO_FATAL_FAILURE(run(id, kStart + 10));
  ASSERT_EQ(1u, dp->count(MSG_TYPE_DP_RUN_TASK_BACKUP)) << row(id).errmsg;
  const std::string dir = base + "/" + std::to_string(id);
  EXPECT_TRUE(fs::is_regular_file(dir + "/shop.sql"));
  // The walk is the fake's: the version is ended here as a finished walk would.
  sched().end_run();
  ASSERT_EQ(0, h.add_version(id, kStart + 10, 1, 0, kStart + 10, kStart + 20));

  ASSERT_TRUE(server.exec("DROP DATABASE shop;"));
  h.advance(30);
  restore(id, "", only_shop, kStart + 15, 0);
  ASSERT_EQ(1u, dp->count(MSG_TYPE_DP_RUN_TASK_RESTORE));
  final_report();
  const TaskLegacyRecord r = row(id);
  EXPECT_EQ(21, r.tstate);
  EXPECT_EQ(0, r.errcode) << r.errmsg;
  EXPECT_EQ(before, checksum());
}

// A stop read while the database thread imports the dump (its client
// waiting for a lock another session holds) ends the import at once: the
// row ends stopped and says the server may hold a part of the dump, and the
// statement the client had sent never runs once the lock is let go.
TEST_F(DbRunsServerTest, AStopDuringTheImportCutsItShort) {
  ASSERT_TRUE(server.ok()) << server.failure();
  ASSERT_TRUE(server.exec("CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY KEY);"
                          "INSERT INTO shop.t VALUES (1), (2);"));
  const std::vector<std::string> only_shop = {"shop"};
  const std::string base = tmp.sub("dumps");
  const uint64_t id = add_mysql_task(base, only_shop);
  ASSERT_NO_FATAL_FAILURE(point_at_server(id));
  const std::string dir = base + "/" + std::to_string(id) + "/";
  fs::create_directories(dir);
  std::vector<DbResult> dumped;
  ASSERT_EQ(0, vantorel::backupmysqldatabases("127.0.0.1", server.port(), testsupport::MariaDbServer::kUser,
                                              testsupport::MariaDbServer::kPassword, dir, only_shop, &dumped)
                   .code);
  ASSERT_EQ(0, h.add_version(id, kStart + 10, 1, 0, kStart + 10, kStart + 20));
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (3);"));
  // The dump's DROP TABLE of shop.t waits for this session.
  vantorel::MysqlClient holder(testsupport::MariaDbServer::kUser, testsupport::MariaDbServer::kPassword, "",
                               "127.0.0.1", "", server.port(), vantorel::kMysqlCharset, "");
  ASSERT_EQ(0, holder.connect());
  ASSERT_EQ(0, holder.query("LOCK TABLES shop.t READ"));
  const auto waiters = [&] {
    std::string n;
    server.exec("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'Waiting for table metadata lock'",
                &n);
    return n;
  };
  h.kit().start(h.kit().at(0, vantorel::dbprocessor_thread_id));
  h.advance(30);
  restore(id, "", only_shop, kStart + 15, 0);
  final_report();
  const bool blocked = testsupport::wait_until([&] { return waiters() == "1\n"; });
  h.send(console, MSG_TYPE_TS_STOP_TASK, ctx_from_word(static_cast<uint32_t>(id)), static_cast<int32_t>(id >> 32),
         MSG_OWN_NONE);
  const bool ended = testsupport::wait_until([&] {
    h.poll();
    return row(id).tstate == 21;
  });
  // An import the stop did not end is let go, so the test ends.
  ASSERT_EQ(0, holder.query("UNLOCK TABLES"));
  ASSERT_TRUE(blocked) << "the import never waited for the lock";
  EXPECT_TRUE(ended) << "the stop did not end the import";
  h.kit().stop();
  const TaskLegacyRecord r = row(id);
  EXPECT_EQ(21, r.tstate);
  EXPECT_EQ(plat::err::kRunStopped, r.errcode) << r.errmsg;
  EXPECT_NE(std::string::npos, r.errmsg.find("may hold a part of the dump")) << r.errmsg;
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
  std::string rows;
  EXPECT_TRUE(server.exec("SELECT id FROM shop.t ORDER BY id", &rows));
  EXPECT_EQ("1\n2\n3\n", rows);
}

// A cancel that is not a stop (the control connection failing) leaves the
// import to its answer; once the time limit ends the row without it, the
// row says the server may hold a part of the dump, and nothing of that
// restore stays open for a later run's stop to cut.
TEST_F(DbRunsServerTest, AnImportEndedAtTheCancelLimitSaysWhatTheServerHoldsAndLeavesNothingOpen) {
  ASSERT_TRUE(server.ok()) << server.failure();
  ASSERT_TRUE(server.exec("CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY KEY);"
                          "INSERT INTO shop.t VALUES (1), (2);"));
  const std::vector<std::string> only_shop = {"shop"};
  const std::string base = tmp.sub("dumps");
  const uint64_t id = add_mysql_task(base, only_shop);
  ASSERT_NO_FATAL_FAILURE(point_at_server(id));
  const std::string dir = base + "/" + std::to_string(id) + "/";
  fs::create_directories(dir);
  std::vector<DbResult> dumped;
  ASSERT_EQ(0, vantorel::backupmysqldatabases("127.0.0.1", server.port(), testsupport::MariaDbServer::kUser,
                                              testsupport::MariaDbServer::kPassword, dir, only_shop, &dumped)
                   .code);
  ASSERT_EQ(0, h.add_version(id, kStart + 10, 1, 0, kStart + 10, kStart + 20));
  vantorel::MysqlClient holder(testsupport::MariaDbServer::kUser, testsupport::MariaDbServer::kPassword, "",
                               "127.0.0.1", "", server.port(), vantorel::kMysqlCharset, "");
  ASSERT_EQ(0, holder.connect());
  ASSERT_EQ(0, holder.query("LOCK TABLES shop.t READ"));
  const auto waiters = [&] {
    std::string n;
    server.exec("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'Waiting for table metadata lock'",
                &n);
    return n;
  };
  h.kit().start(h.kit().at(0, vantorel::dbprocessor_thread_id));
  h.advance(30);
  restore(id, "", only_shop, kStart + 15, 0);
  final_report();
  const bool blocked = testsupport::wait_until([&] { return waiters() == "1\n"; });
  sched().cancel_limit_sec = 1;
  sched().start_cancel_task(7, "Control connection error: 7", vantorel::RunEvent::kError);
  h.poll();
  // What a start after a kill -9 now finds: the row must still tell that
  // the server takes a dump back.
  const TaskLegacyRecord cancelling = row(id);
  EXPECT_TRUE(cancelling.tstate == vantorel::taskstore::TLS_RESTORE_DB_IMPORT ||
              cancelling.errmsg.find("may hold a part of the dump") != std::string::npos)
      << cancelling.tstate << " " << cancelling.errmsg;
  h.advance(2);
  const bool ended = testsupport::wait_until([&] {
    h.poll();
    return row(id).tstate == 21;
  });
  // The run is over: a stop of this task now finds no restore of it open,
  // and the import's statement was ended with it.
  const bool still_open = vantorel::restoreguard::cut(id);
  const bool import_ended = testsupport::wait_until([&] { return waiters() == "0\n"; });
  ASSERT_EQ(0, holder.query("UNLOCK TABLES"));
  h.kit().stop();
  ASSERT_TRUE(blocked) << "the import never waited for the lock";
  ASSERT_TRUE(ended);
  EXPECT_FALSE(still_open) << "the ended restore is still open to a cut";
  EXPECT_TRUE(import_ended) << "the import still applies after its run ended";
  const TaskLegacyRecord r = row(id);
  EXPECT_NE(std::string::npos, r.errmsg.find("may hold a part of the dump")) << r.errmsg;
}

TEST_F(DbRunsServerTest, RealTimeFullRunTakesTheDumpAndTheCurrentBinaryLog) {
  ASSERT_TRUE(server.ok()) << server.failure();
  const std::string base = tmp.sub("dumps");
  const uint64_t id = add_mysql_task(base, {"shop"}, 4);
  ASSERT_NO_FATAL_FAILURE(point_at_server(id));

  sched().ask_full_backup(id, dbruntest::kStart);
  run(id);
  ASSERT_EQ(1u, dp->count(MSG_TYPE_DP_RUN_TASK_BACKUP)) << row(id).errmsg;
  const auto* w = static_cast<const vantorel::DirProcessorRunTaskBackupMsgCtx*>(
      static_cast<asyncpp::MsgContext*>(dp->first(MSG_TYPE_DP_RUN_TASK_BACKUP)->ctx));
  const std::string dir = base + "/" + std::to_string(id);
  EXPECT_TRUE(fs::is_regular_file(dir + "/mysqlfull.sql"));
  ASSERT_EQ(2u, w->roots.size());
  EXPECT_EQ(dir, w->roots[0].path);
  EXPECT_EQ(0u, w->roots[1].path.rfind(dir + "/binlog/", 0)) << w->roots[1].path;
  EXPECT_TRUE(fs::is_regular_file(w->roots[1].real_path)) << w->roots[1].real_path;
  EXPECT_EQ(fs::path(w->roots[1].path).filename(), fs::path(w->roots[1].real_path).filename());
  EXPECT_EQ(0u, w->walk_opt1);
  EXPECT_EQ(4u, row(id).flag & 4u);
  EXPECT_EQ(4, row(id).tstate);
}

// Real-time runs and restores in place against the private server. The
// walks are fakes: each backup copies the files it would back up into kept,
// and the restore puts those copies where its walk would.
class DbRunsRealTimeTest : public DbRunsServerTest {
 protected:
  static int64_t wall() { return static_cast<int64_t>(::time(nullptr)); }

  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.failure();
    ASSERT_TRUE(server.exec("CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY KEY);"
                            "INSERT INTO shop.t VALUES (1), (2);"));
    const std::string base = tmp.sub("dumps");
    id = add_mysql_task(base, {"shop"}, 4);
    ASSERT_NO_FATAL_FAILURE(point_at_server(id));
    dir = base + "/" + std::to_string(id);
    kept = tmp.sub("kept");
    fs::create_directories(kept);
  }

  // One backup run at the wall clock's time, named `name` (0: a free name,
  // below), ended as a finished walk ends it, with the run's note.
  void backup(size_t walk, int64_t name = 0, const std::string& note = std::string()) {
    if (name == 0) name = free_name();
    const int64_t now = wall();
    h.set_time(now);
    ASSERT_NO_FATAL_FAILURE(run(id, static_cast<uint64_t>(name)));
    ASSERT_EQ(walk + 1, dp->count(MSG_TYPE_DP_RUN_TASK_BACKUP)) << row(id).errmsg;
    size_t n = walk;
    for (const ThreadMsg& m : dp->received) {
      if (m.type != MSG_TYPE_DP_RUN_TASK_BACKUP || n-- != 0) continue;
      const auto* w =
          static_cast<const vantorel::DirProcessorRunTaskBackupMsgCtx*>(static_cast<asyncpp::MsgContext*>(m.ctx));
      for (const auto& root : w->roots) {
        if (root.real_path.empty()) continue;
        fs::copy_file(root.real_path, kept + "/" + fs::path(root.path).filename().string(),
                      fs::copy_options::overwrite_existing);
      }
    }
    end_walk(id, note);
    sched().end_run();
    // A replay deletes the dump it applied; the next restore walk would bring it back.
    if (fs::is_regular_file(dir + "/mysqlfull.sql")) {
      fs::copy_file(dir + "/mysqlfull.sql", kept_dump, fs::copy_options::overwrite_existing);
    }
  }

  // A restore in place as the server was at `time` (a moment, or with
  // kVersion a version's name), its walk ended by the fake; with
  // stop_meanwhile a stop of the task reaches the scheduler's inbox while
  // the replay runs. The restore's row.
  TaskLegacyRecord restore_in_place(uint64_t time, vantorel::rtchain::TimeIs how, bool stop_meanwhile = false,
                                    bool console_cut = false) {
    const size_t walks = dp->count(MSG_TYPE_DP_RUN_TASK_RESTORE);
    h.set_time(wall() + 1);
    restore(id, "", {}, time, 0, how == vantorel::rtchain::TimeIs::kMoment);
    EXPECT_EQ(walks + 1, dp->count(MSG_TYPE_DP_RUN_TASK_RESTORE)) << row(id).errmsg;
    fs::create_directories(dir + "/binlog");
    for (const auto& e : fs::directory_iterator(kept)) {
      fs::copy_file(e.path(), dir + "/binlog/" + e.path().filename().string(), fs::copy_options::overwrite_existing);
    }
    if (!fs::exists(dir + "/mysqlfull.sql")) fs::copy_file(kept_dump, dir + "/mysqlfull.sql");
    auto* report = new vantorel::DirProcessorGroupReportStatCtx;
    report->running = 0;
    report->total_size = report->scanned_size = 10;
    report->totalfilenum = 1;
    h.send(dp, MSG_TYPE_DP_REPORT_TASK_STAT, static_cast<asyncpp::MsgContext*>(report), 0, MSG_OWN_VIRTUAL);
    if (stop_meanwhile) {
      // As the console sends a stop: marked coming, sent, then cut.
      const uint64_t mark = vantorel::restoreguard::stop_coming(id);
      h.send(console, MSG_TYPE_TS_STOP_TASK, ctx_from_word(static_cast<uint32_t>(id)),
             static_cast<int32_t>(id >> 32), MSG_OWN_NONE);
      if (console_cut) vantorel::restoreguard::cut_for_stop(mark);
    }
    h.poll();
    EXPECT_FALSE(fs::exists(dir + "/binlog"));
    return row(id);
  }

  // The database dropped and restored in place as it was at `time`; the rows then.
  std::string restore_at(uint64_t time, vantorel::rtchain::TimeIs how = vantorel::rtchain::TimeIs::kVersion) {
    EXPECT_TRUE(server.exec("DROP DATABASE shop;"));
    const TaskLegacyRecord r = restore_in_place(time, how);
    EXPECT_EQ(21, r.tstate);
    EXPECT_EQ(0, r.errcode) << r.errmsg;
    std::string rows;
    EXPECT_TRUE(server.exec("SELECT id FROM shop.t ORDER BY id", &rows));
    return rows;
  }

  // Waits for the wall clock's next second; that second.
  static int64_t next_second() {
    const int64_t now = wall();
    EXPECT_TRUE(testsupport::wait_until([&] { return wall() > now; }));
    return wall();
  }

  // The name of a run asked for now: the wall clock's second once it lies
  // after every row of the task. A row of the same second would be taken
  // over by the run's, and a restore's row may lie ahead of the clock.
  int64_t free_name() {
    const std::vector<TaskLegacyRecord> rows = h.versions(id);
    const int64_t newest = rows.empty() ? 0 : static_cast<int64_t>(rows[0].scheduletime);
    EXPECT_TRUE(testsupport::wait_until([&] { return wall() > newest; }));
    return wall();
  }

  uint64_t id = 0;
  std::string dir;
  std::string kept;
  std::string kept_dump = tmp.sub("kept-dump.sql");
};

// Full real-time backup, rows, an incremental run of the binary logs, more
// rows, then a restore in place to a time between: exactly the rows written
// up to that time come back.
TEST_F(DbRunsRealTimeTest, RealTimeRestoreToAPointInTime) {
  backup(0);  // no chain yet: a full dump
  ASSERT_TRUE(fs::is_regular_file(dir + "/mysqlfull.sql"));
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (3), (4);"));
  // The point lies a whole second after the rows above and before the rows below.
  const int64_t point = next_second();
  next_second();
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (5);"));
  backup(1);
  EXPECT_EQ(2u, row(id).flag & 3u) << "an incremental run of the binary logs";
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (6);"));
  EXPECT_EQ("1\n2\n3\n4\n", restore_at(static_cast<uint64_t>(point)));
}

// The restore's own result says what the dump it applied was saved without;
// a stop sent while the walk's last report waits ahead of it (the console's
// cut after the send lost) still keeps the replay from applying anything,
// and the next backup runs as ever.
TEST_F(DbRunsRealTimeTest, AnInPlaceRestoreSaysWhatItsDumpLacksAndTakesAStopSentDuringIt) {
  using vantorel::rtchain::TimeIs;
  const std::string note = "the scheduled events of database q'db are not in the full dump";
  backup(0, 0, note);
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (3);"));
  const int64_t point = next_second();
  next_second();
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (4);"));
  backup(1);
  EXPECT_EQ("1\n2\n3\n", restore_at(static_cast<uint64_t>(point), TimeIs::kMoment));
  EXPECT_NE(std::string::npos, row(id).errmsg.find(note)) << row(id).errmsg;

  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (5);"));
  const TaskLegacyRecord r = restore_in_place(static_cast<uint64_t>(point), TimeIs::kMoment, true);
  EXPECT_EQ(21, r.tstate);
  EXPECT_EQ(plat::err::kRunStopped, r.errcode) << r.errmsg;
  EXPECT_NE(std::string::npos, r.errmsg.find("before anything was applied")) << r.errmsg;
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
  std::string rows;
  EXPECT_TRUE(server.exec("SELECT id FROM shop.t ORDER BY id", &rows));
  EXPECT_EQ("1\n2\n3\n5\n", rows);
  backup(2);
  EXPECT_EQ(1, row(id).tstate);
  EXPECT_EQ(0, row(id).errcode) << row(id).errmsg;
}

// A stop sent while the replay waits for a lock another session holds (as
// the console sends it: the message, then the cut) ends the replay at once:
// the row ends stopped and says what the server may hold, and the statement
// the replay's client had sent never runs once the lock is let go.
TEST_F(DbRunsRealTimeTest, AStopDuringTheReplayCutsItShort) {
  using vantorel::rtchain::TimeIs;
  backup(0);
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (3);"));
  const int64_t point = next_second();
  next_second();
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (4);"));
  backup(1);
  // The dump's DROP TABLE of shop.t waits for this session.
  vantorel::MysqlClient holder(testsupport::MariaDbServer::kUser, testsupport::MariaDbServer::kPassword, "",
                               "127.0.0.1", "", server.port(), vantorel::kMysqlCharset, "");
  ASSERT_EQ(0, holder.connect());
  ASSERT_EQ(0, holder.query("LOCK TABLES shop.t READ"));
  const auto waiters = [&] {
    std::string n;
    server.exec("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'Waiting for table metadata lock'",
                &n);
    return n;
  };
  bool blocked = false;
  bool ended = false;
  std::thread stopper([&] {
    blocked = testsupport::wait_until([&] { return waiters() == "1\n"; });
    if (blocked) {
      h.send(console, MSG_TYPE_TS_STOP_TASK, ctx_from_word(static_cast<uint32_t>(id)), static_cast<int32_t>(id >> 32),
             MSG_OWN_NONE);
      vantorel::restoreguard::cut(id);
      ended = testsupport::wait_until([&] { return waiters() == "0\n"; });
    }
    // A replay the stop did not end is let go, so the test ends.
    if (!ended) holder.query("UNLOCK TABLES");
  });
  const TaskLegacyRecord r = restore_in_place(static_cast<uint64_t>(point), TimeIs::kMoment);
  stopper.join();
  ASSERT_TRUE(blocked) << "the replay never waited for the lock";
  EXPECT_TRUE(ended) << "the replay's statement still waits for the lock";
  EXPECT_EQ(21, r.tstate);
  EXPECT_EQ(plat::err::kRunStopped, r.errcode) << r.errmsg;
  EXPECT_NE(std::string::npos, r.errmsg.find("stopped while the full dump")) << r.errmsg;
  EXPECT_NE(std::string::npos, r.errmsg.find("may hold a part of the dump")) << r.errmsg;
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
  ASSERT_EQ(0, holder.query("UNLOCK TABLES"));
  std::string rows;
  EXPECT_TRUE(server.exec("SELECT id FROM shop.t ORDER BY id", &rows));
  EXPECT_EQ("1\n2\n3\n4\n", rows);
}

// A stop sent as the console sends it (the message, then the cut) while the
// walk's last report still waits in the scheduler's inbox ahead of it: the
// replay that report starts is the one the stop was meant for, and it
// applies nothing.
TEST_F(DbRunsRealTimeTest, AStopSentJustBeforeTheReplayBeginsAppliesNothing) {
  using vantorel::rtchain::TimeIs;
  backup(0);
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (3);"));
  const int64_t point = next_second();
  next_second();
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (4);"));
  backup(1);
  const TaskLegacyRecord r = restore_in_place(static_cast<uint64_t>(point), TimeIs::kMoment, true, true);
  EXPECT_EQ(21, r.tstate);
  EXPECT_EQ(plat::err::kRunStopped, r.errcode) << r.errmsg;
  std::string rows;
  EXPECT_TRUE(server.exec("SELECT id FROM shop.t ORDER BY id", &rows));
  EXPECT_EQ("1\n2\n3\n4\n", rows) << "the stopped restore was applied";
  // The server was not touched: its binary logs still continue the chain.
  backup(2);
  EXPECT_EQ(0, row(id).errcode) << row(id).errmsg;
  EXPECT_EQ(2u, row(id).flag & 3u) << "a restore that applied nothing forgot the chain";
}

// A replay cut short by a stop leaves nothing stuck: the event scheduler is
// back on, the next run starts a new chain with a full dump, and a restore
// to a moment of that chain gives that moment's rows.
TEST_F(DbRunsRealTimeTest, AReplayCutShortLeavesTheNextBackupAndRestoreSound) {
  using vantorel::rtchain::TimeIs;
  ASSERT_TRUE(server.exec("SET GLOBAL event_scheduler = ON;"));
  backup(0);
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (3);"));
  const int64_t point = next_second();
  next_second();
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (4);"));
  backup(1);
  vantorel::MysqlClient holder(testsupport::MariaDbServer::kUser, testsupport::MariaDbServer::kPassword, "",
                               "127.0.0.1", "", server.port(), vantorel::kMysqlCharset, "");
  ASSERT_EQ(0, holder.connect());
  ASSERT_EQ(0, holder.query("LOCK TABLES shop.t READ"));
  const auto waiters = [&] {
    std::string n;
    server.exec("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'Waiting for table metadata lock'",
                &n);
    return n;
  };
  bool blocked = false;
  std::thread stopper([&] {
    blocked = testsupport::wait_until([&] { return waiters() == "1\n"; });
    if (blocked) {
      h.send(console, MSG_TYPE_TS_STOP_TASK, ctx_from_word(static_cast<uint32_t>(id)), static_cast<int32_t>(id >> 32),
             MSG_OWN_NONE);
      vantorel::restoreguard::cut(id);
      testsupport::wait_until([&] { return waiters() == "0\n"; });
    }
    holder.query("UNLOCK TABLES");
  });
  const TaskLegacyRecord cut = restore_in_place(static_cast<uint64_t>(point), TimeIs::kMoment);
  stopper.join();
  ASSERT_TRUE(blocked);
  ASSERT_EQ(plat::err::kRunStopped, cut.errcode) << cut.errmsg;
  std::string on;
  EXPECT_TRUE(server.exec("SELECT @@GLOBAL.event_scheduler", &on));
  EXPECT_EQ("ON\n", on);
  ASSERT_TRUE(server.exec("SET GLOBAL event_scheduler = OFF;"));
  backup(2);
  EXPECT_EQ(0, row(id).errcode) << row(id).errmsg;
  EXPECT_EQ(0u, row(id).flag & 3u) << "a new chain's full dump";
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (5);"));
  const int64_t later = next_second();
  next_second();
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (6);"));
  backup(3);
  EXPECT_EQ("1\n2\n3\n4\n5\n", restore_at(static_cast<uint64_t>(later), TimeIs::kMoment));
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
}

// A restore refused before the server was touched (an object the dump does
// not hold) leaves the server's binary logs continuing the chain: the next
// run copies them on rather than making a new full dump.
TEST_F(DbRunsRealTimeTest, ARestoreRefusedBeforeTouchingTheServerLeavesTheChainGoingOn) {
  backup(0);
  ASSERT_TRUE(server.exec("CREATE TABLE shop.later (id INT PRIMARY KEY);"));
  const int64_t point = next_second();
  next_second();
  backup(1);
  const TaskLegacyRecord r = restore_in_place(static_cast<uint64_t>(point), vantorel::rtchain::TimeIs::kMoment);
  EXPECT_EQ(21, r.tstate);
  EXPECT_EQ(plat::err::kAlreadyExists, r.errcode) << r.errmsg;
  backup(2);
  EXPECT_EQ(2u, row(id).flag & 3u) << "an incremental run of the same chain";
  EXPECT_EQ(0, row(id).errcode) << row(id).errmsg;
}

// A version named before its run copied the logs (it waited for its turn),
// asked for by that name, restores as it was saved: its whole chain, not the
// logs up to its name.
TEST_F(DbRunsRealTimeTest, AVersionAskedForByItsNameRestoresItsWholeChain) {
  backup(0);
  const int64_t name = next_second();
  next_second();
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (3);"));
  backup(1, name);
  ASSERT_EQ(static_cast<uint64_t>(name), row(id).scheduletime);
  ASSERT_GT(row(id).starttime, row(id).scheduletime) << "the run began after its name";
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (4);"));
  EXPECT_EQ("1\n2\n3\n", restore_at(static_cast<uint64_t>(name)));
  // The same second asked for as a moment is that moment: the row written
  // after it, before the run that copied the logs, stays out.
  EXPECT_EQ("1\n2\n", restore_at(static_cast<uint64_t>(name), vantorel::rtchain::TimeIs::kMoment));
}

// A full run named before its dump was made: its name asked for as a moment
// lies before anything the task holds, so nothing is restored and the server
// keeps what it has, rather than getting the dump with a row from after it.
TEST_F(DbRunsRealTimeTest, AMomentNamingAFullRunMadeLaterIsRefused) {
  const int64_t name = next_second();
  next_second();
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (3);"));
  backup(0, name);
  ASSERT_EQ(0u, row(id).flag & 3u) << "the full dump";
  ASSERT_GT(row(id).starttime, row(id).scheduletime);
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (4);"));
  backup(1);
  h.set_time(wall() + 1);
  restore(id, "", {}, static_cast<uint64_t>(name), 0, true);
  final_report();
  const TaskLegacyRecord r = row(id);
  EXPECT_EQ(21, r.tstate);
  EXPECT_EQ(plat::err::kFileNotFound, r.errcode);
  EXPECT_NE(std::string::npos, r.errmsg.find("no version covers")) << r.errmsg;
  // The console hears the reason with the code, not only the row.
  EXPECT_EQ(plat::err::kFileNotFound, restore_answer());
  EXPECT_EQ(r.errmsg, restore_answer_reason());
  EXPECT_EQ(0u, dp->count(MSG_TYPE_DP_RUN_TASK_RESTORE));
  std::string rows;
  EXPECT_TRUE(server.exec("SELECT id FROM shop.t ORDER BY id", &rows));
  EXPECT_EQ("1\n2\n3\n4\n", rows);
}

// A moment just before a new chain's full dump: the chain that went on
// until then is first carried up to the dump by a last run of its own, so
// the moment comes back from that chain, not from the new dump made after
// it (nor is it refused as falling between the two chains).
TEST_F(DbRunsRealTimeTest, AMomentJustBeforeAFullDumpIsRestoredFromTheChainCarriedUpToIt) {
  backup(0);
  const std::string first_dump = tmp.sub("first-dump.sql");
  fs::copy_file(dir + "/mysqlfull.sql", first_dump);
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (3), (4);"));
  const int64_t moment = next_second();
  next_second();
  ASSERT_TRUE(server.exec("DELETE FROM shop.t WHERE id <= 2;"));
  const int64_t name = wall();
  sched().ask_full_backup(id, static_cast<uint64_t>(name));
  backup(1, name);
  const std::vector<TaskLegacyRecord> rows = h.versions(id);
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ(2u, rows[1].flag & 3u) << "the asked-for run first ends the chain with a run of its binary logs";
  EXPECT_EQ(0, rows[1].errcode) << rows[1].errmsg;
  EXPECT_EQ(static_cast<uint64_t>(name), rows[1].scheduletime);
  ASSERT_EQ(vantorel::taskstore::TLS_BACKUP_WAITING, rows[0].tstate) << "the full dump is queued after it";
  backup(2, static_cast<int64_t>(rows[0].scheduletime));
  EXPECT_EQ(0u, row(id).flag & 3u) << "a new chain's full dump";
  EXPECT_EQ(0, row(id).errcode) << row(id).errmsg;

  // The restore walk would bring back the older chain's dump.
  fs::copy_file(first_dump, dir + "/mysqlfull.sql", fs::copy_options::overwrite_existing);
  EXPECT_EQ("1\n2\n3\n4\n", restore_at(static_cast<uint64_t>(moment)));
}

// The chain's last run failing still leaves the full dump due: it follows,
// and as a full dump, not as one more last run of the same chain.
TEST_F(DbRunsRealTimeTest, AFailedLastRunOfTheChainIsStillFollowedByTheFullDump) {
  backup(0);
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (3);"));
  const int64_t name = free_name();
  sched().ask_full_backup(id, static_cast<uint64_t>(name));
  ASSERT_NO_FATAL_FAILURE(run(id, static_cast<uint64_t>(name)));
  ASSERT_EQ(2u, dp->count(MSG_TYPE_DP_RUN_TASK_BACKUP)) << row(id).errmsg;
  sched().update_tasklegacy_into_db_backup(vantorel::taskstore::TLS_BACKUP_ENDED, "walk failed", 5, 0, 0, 0, 0, 0, 0,
                                           0, 0, 0);
  sched().end_run();
  const std::vector<TaskLegacyRecord> rows = h.versions(id);
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ(5, rows[1].errcode);
  ASSERT_EQ(vantorel::taskstore::TLS_BACKUP_WAITING, rows[0].tstate);
  backup(2, static_cast<int64_t>(rows[0].scheduletime));
  EXPECT_EQ(0u, row(id).flag & 3u) << "the full dump";
  EXPECT_EQ(0, row(id).errcode) << row(id).errmsg;
}

// Which version a moment of a real-time task is restored from: the chain
// whose full run had finished by then and one of whose runs (copying the
// binary logs) began at or after it; a version's own name asked for as a
// version gives that version. The console's span of moments agrees.
TEST(DbRunsPieces, AMomentIsRestoredFromTheChainThatCoversIt) {
  using vantorel::rtchain::TimeIs;
  auto version = [](uint64_t name, uint64_t start, bool full) {
    TaskLegacyRecord v;
    v.scheduletime = name;
    v.starttime = start;
    v.finishtime = start + 5;
    v.flag = 4u | (full ? 0u : 2u);
    return v;
  };
  const std::vector<TaskLegacyRecord> versions = {
      version(100, 100, true), version(200, 200, false), version(290, 320, false),  // waited for its turn
      version(400, 400, true), version(500, 500, false)};
  const struct {
    uint64_t t;
    TimeIs how;
    int want;
  } cases[] = {
      {150, TimeIs::kMoment, 1}, {300, TimeIs::kMoment, 2},  // named before the moment, began after it
      {350, TimeIs::kMoment, -1},  // after the older chain's last copy, before the newer chain's dump
      {290, TimeIs::kMoment, 2}, {450, TimeIs::kMoment, 4},
      {400, TimeIs::kVersion, 3},  // the version as saved
      {400, TimeIs::kMoment, -1},  // its dump may come after its name: the moment is no version's
      {100, TimeIs::kMoment, -1}, {103, TimeIs::kMoment, -1},  // during the first full run
      {105, TimeIs::kMoment, 1},   // its finish: the dump lies before it
      {50, TimeIs::kMoment, -1},   // before any full dump
      {600, TimeIs::kMoment, -1},  // after the newest copy
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(c.want, vantorel::rtchain::covering_version(versions, c.t, c.how, &why)) << c.t;
    EXPECT_EQ(c.want < 0, why.find("no version covers") != std::string::npos) << c.t << ": " << why;
  }
  // The ranges of moments are those the cases above find covered.
  const auto ranges = [](const std::vector<TaskLegacyRecord>& v) {
    std::string text;
    for (const auto& r : vantorel::rtchain::covered_ranges(v)) {
      text += std::to_string(r.first) + "-" + std::to_string(r.last) + " ";
    }
    return text;
  };
  // Every moment in a range is restored, and none outside.
  const auto agree = [](const std::vector<TaskLegacyRecord>& v) {
    const auto in = vantorel::rtchain::covered_ranges(v);
    for (uint64_t t = 0; t < 620; ++t) {
      std::string why;
      const bool covered = vantorel::rtchain::covering_version(v, t, TimeIs::kMoment, &why) >= 0;
      const bool listed = std::any_of(in.begin(), in.end(), [&](const auto& r) { return r.first <= t && t <= r.last; });
      EXPECT_EQ(covered, listed) << t;
    }
  };
  EXPECT_EQ("105-320 405-500 ", ranges(versions));
  agree(versions);
  // A full run with no copy after it covers no moment.
  EXPECT_EQ("", ranges({version(100, 100, true)}));
  // A run that waited for its turn until after the next chain's dump: the
  // older chain answers up to that dump's finish, the newer one from there
  // on, so the two ranges meet and are one.
  const std::vector<TaskLegacyRecord> waited = {version(100, 100, true), version(200, 450, false),
                                                version(400, 400, true), version(500, 500, false)};
  EXPECT_EQ("105-500 ", ranges(waited));
  agree(waited);
}

TEST(DbRunsPieces, BinlogNamesAndRanges) {
  vantorel::dbruns::BinlogName n;
  ASSERT_EQ(0, vantorel::dbruns::split_binlog_path("C:\\data\\mysql-bin.000009", &n));
  EXPECT_EQ("C:/data/mysql-bin", n.prefix);
  EXPECT_EQ("mysql-bin", n.base);
  EXPECT_EQ(9, n.end);
  EXPECT_EQ(6, n.width);
  EXPECT_EQ("000007", vantorel::dbruns::binlog_digits(7, n.width));
  for (const char* bad : {"", "mysql-bin", "mysql-bin.", "mysql-bin.00x1", "/var/lib/.000001"}) {
    EXPECT_NE(0, vantorel::dbruns::split_binlog_path(bad, &n)) << bad;
  }

  struct Range {
    int64_t stored;
    int32_t end;
    int32_t want;
  };
  const Range ranges[] = {
      {7, 9, 7},        // every file since the previous version's, that one included
      {-1, 9, 9},       // after a full dump: the current file only
      {0, 3, 0},        // nothing stored yet
      {12, 9, 9},       // the server's numbering went back
      {1, 5000, 4001},  // at most 1000 files a run
  };
  for (const Range& r : ranges) {
    EXPECT_EQ(r.want, vantorel::dbruns::binlog_range_start(r.stored, r.end)) << r.stored << ".." << r.end;
  }
}

}  // namespace
