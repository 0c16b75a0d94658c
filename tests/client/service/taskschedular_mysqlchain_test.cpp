// The chain of a real-time MySQL task's versions against a private MariaDB:
// where a full run's chain of binary logs begins, and a server whose
// numbering started again ending the chain with a new full dump. The walks
// are fakes; the scheduler's binary-log questions go to the real server.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "client/backup/dirprocessor.h"
#include "client/catalogue/rtchainversions.h"
#include "client/catalogue/taskstore.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "client/database/dbprocessor.h"
#include "client/database/mysqlbackup.h"
#include "client/service/taskschedular.h"
#include "tests/client/service/dbrun_fixture.h"
#include "tests/support/boundedwait.h"
#include "tests/support/mariadbfixture.h"

namespace {

namespace fs = std::filesystem;
using vantorel::taskstore::TaskRecord;
using vantorel::taskstore::task_store;

class MysqlChainTest : public dbruntest::DbRunFixture {
 protected:
  MysqlChainTest() {
    saved_install_dir_ = vantorel::system_info.install_dir;
    fs::create_directories(tmp.sub("install"));
    vantorel::system_info.install_dir = tmp.sub("install") + "/";
    h.kit().install(0, vantorel::dbprocessor_thread_id, new vantorel::DbProcessor);
  }
  ~MysqlChainTest() override {
    vantorel::set_full_dump_hook(nullptr);
    vantorel::system_info.install_dir = saved_install_dir_;
  }

  // A real-time task of the private server, its dumps below tmp.
  uint64_t add_task() {
    const uint64_t id = add_task_row(1, 4, {"shop"}, [&](TaskRecord& t) {
      t.backuppath = tmp.sub("dumps");
      t.host = "127.0.0.1";
      t.port = server.port();
      t.username = testsupport::MariaDbServer::kUser;
      t.password = testsupport::MariaDbServer::kPassword;
    });
    dir = tmp.sub("dumps") + "/" + std::to_string(id);
    return id;
  }

  // One run at a later time (at the same time when advance is false: the
  // run a round made waiting), ended as a finished walk ends it; the file
  // names of the binary logs its walk was given. The walk is a fake that
  // copies them into kept, over the copies of the same names, as the
  // backup's tree holds them.
  std::vector<std::string> backup(uint64_t id, bool advance = true) {
    if (advance) when += 100;
    h.set_time(static_cast<int64_t>(when));
    const size_t walks = dp->count(MSG_TYPE_DP_RUN_TASK_BACKUP);
    run(id, when);
    EXPECT_EQ(walks + 1, dp->count(MSG_TYPE_DP_RUN_TASK_BACKUP)) << row(id).errmsg;
    std::vector<std::string> names;
    size_t n = walks;
    for (const ThreadMsg& m : dp->received) {
      if (m.type != MSG_TYPE_DP_RUN_TASK_BACKUP || n-- != 0) continue;
      const auto* w =
          static_cast<const vantorel::DirProcessorRunTaskBackupMsgCtx*>(static_cast<asyncpp::MsgContext*>(m.ctx));
      for (const auto& root : w->roots) {
        if (root.real_path.empty()) continue;  // the dump directory
        names.push_back(fs::path(root.path).filename().string());
        fs::create_directories(kept(id));
        fs::copy_file(root.real_path, kept(id) + "/" + names.back(), fs::copy_options::overwrite_existing);
      }
    }
    end_walk(id, sched().run_note);
    sched().end_run();
    return names;
  }

  // A restore in place of the newest version to its own end: the walk puts
  // the kept copies where it would.
  void restore_in_place(uint64_t id) {
    h.set_time(static_cast<int64_t>(when + 1));
    restore(id, "", {}, when, 0);
    ASSERT_EQ(1u, dp->count(MSG_TYPE_DP_RUN_TASK_RESTORE)) << row(id).errmsg;
    fs::create_directories(dir + "/binlog");
    for (const auto& e : fs::directory_iterator(kept(id))) {
      fs::copy_file(e.path(), dir + "/binlog/" + e.path().filename().string());
    }
    final_report();
  }

  std::string kept(uint64_t id) { return tmp.sub("kept-" + std::to_string(id)); }

  // The ranges of moments the task's versions cover.
  std::vector<vantorel::rtchain::CoveredRange> ranges(uint64_t id) {
    std::vector<vantorel::taskstore::TaskLegacyRecord> chain;
    EXPECT_EQ(0, vantorel::rtchain::read_chain_versions(id, &chain));
    return vantorel::rtchain::covered_ranges(chain);
  }

  // The number of the server's current binary-log file.
  int current_number() {
    const std::string status = server.value("SHOW MASTER STATUS");
    const size_t dot = status.find('.');
    return dot == std::string::npos ? -1 : std::atoi(status.c_str() + dot + 1);
  }

  // The scheduler's rounds pass over a task that is not active.
  void activate(uint64_t id) {
    TaskRecord t;
    t.taskid = id;
    ASSERT_EQ(0, task_store.get_task(t));
    t.tistate = 0;
    ASSERT_EQ(0, task_store.update_task(t));
  }

  int64_t reached(uint64_t id) { return task_store.get_int64_value(std::to_string(id) + "_last_mysqlbinlog_index"); }

  // The backup a user asks for: the message the console sends.
  void ask_backup(uint64_t id) {
    auto* ctx = new vantorel::TaskSchedularBackupMsgCtx;
    ctx->taskid = id;
    h.send(console, MSG_TYPE_TS_START_BACKUP, static_cast<asyncpp::MsgContext*>(ctx), 0, MSG_OWN_VIRTUAL);
    h.poll();
  }

  std::string saved_install_dir_;
  testsupport::MariaDbServer server;
  std::string dir;
  uint64_t when = dbruntest::kStart;
};

// The server rotates its binary log between the end of the dump and the
// scheduler's question for the current file: the rows written in the dump's
// own file must stay in the chain.
TEST_F(MysqlChainTest, AFullRunsChainBeginsWithTheDumpsOwnBinaryLog) {
  ASSERT_TRUE(server.ok()) << server.failure();
  ASSERT_TRUE(server.exec("CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY KEY)"));
  const uint64_t id = add_task();
  vantorel::set_full_dump_hook([this] {
    ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (1); FLUSH BINARY LOGS"));
  });
  sched().ask_full_backup(id, when + 100);
  const std::vector<std::string> files = backup(id);
  vantorel::set_full_dump_hook(nullptr);
  std::string dump_file;
  uint64_t position = 0;
  ASSERT_TRUE(vantorel::read_dump_binlog_position(dir + "/mysqlfull.sql", &dump_file, &position));
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ(dump_file, files[0]);
  EXPECT_LT(files[0], files[1]) << "then the file current after the rotation";
  EXPECT_EQ(0u, row(id).flag & 3u) << "a full version";
}

// RESET MASTER numbers the files from 1 again: an incremental run would
// join files of two numberings into one chain that no restore can replay.
TEST_F(MysqlChainTest, ANumberGoingBackMakesTheNextRunAFullDump) {
  ASSERT_TRUE(server.ok()) << server.failure();
  ASSERT_TRUE(server.exec("CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY KEY)"));
  const uint64_t id = add_task();
  sched().ask_full_backup(id, when + 100);
  ASSERT_FALSE(backup(id).empty());
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (1); FLUSH BINARY LOGS; FLUSH BINARY LOGS"));
  ASSERT_FALSE(backup(id).empty());
  EXPECT_EQ(2u, row(id).flag & 3u) << "an incremental run";
  const std::string key = std::to_string(id) + "_last_mysqlbinlog_index";
  const int64_t reached = task_store.get_int64_value(key);
  ASSERT_GE(reached, 3);

  ASSERT_TRUE(server.exec("RESET MASTER; INSERT INTO shop.t VALUES (2)"));
  fs::remove(dir + "/mysqlfull.sql");
  const std::vector<std::string> files = backup(id);
  EXPECT_EQ(0u, row(id).flag & 3u) << "a full version begins a new chain";
  EXPECT_TRUE(fs::is_regular_file(dir + "/mysqlfull.sql")) << "dumped anew";
  ASSERT_FALSE(files.empty());
  EXPECT_LT(task_store.get_int64_value(key), reached);
  EXPECT_EQ("mysql_bin.000002", files.front()) << "the dump's own file of the new numbering";
}

// RESET MASTER and rotations back to the number the chain stored, or past
// it (the parameter: rotations beyond it): the file of that number is
// another one now. The run notices it by the file's first bytes and dumps
// anew, so the restore keeps the rows written before and after the reset,
// and the scheduled event; the restore in place ends the chain, and the
// next round resumes with a full dump.
class MysqlChainResetTest : public MysqlChainTest, public ::testing::WithParamInterface<int> {};

TEST_P(MysqlChainResetTest, AResetBackToTheStoredNumberMakesAFullDumpAndTheRestoreKeepsEveryRow) {
  ASSERT_TRUE(server.ok()) << server.failure();
  ASSERT_TRUE(server.exec("CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY KEY);"
                          "CREATE EVENT shop.tidy ON SCHEDULE EVERY 1 DAY DO DELETE FROM shop.t WHERE id < 0"));
  const uint64_t id = add_task();
  ASSERT_FALSE(backup(id).empty());
  EXPECT_EQ(0u, row(id).flag & 3u) << "no chain yet: a full version";
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (30)"));
  ASSERT_FALSE(backup(id).empty());
  ASSERT_EQ(2u, row(id).flag & 3u) << "an incremental run";
  const int64_t stored = reached(id);
  ASSERT_GE(stored, 2);

  std::string reset = "RESET MASTER;";
  for (int64_t i = 1; i < stored + GetParam(); ++i) reset += " FLUSH BINARY LOGS;";
  ASSERT_TRUE(server.exec(reset));
  ASSERT_EQ(stored + GetParam(), current_number()) << "the server is back at (or past) the stored number";
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (31)"));
  const uint64_t before = fs::file_size(dir + "/mysqlfull.sql");
  fs::remove(dir + "/mysqlfull.sql");
  backup(id);
  EXPECT_EQ(0u, row(id).flag & 3u) << "the broken chain ends with a full dump";
  ASSERT_TRUE(fs::is_regular_file(dir + "/mysqlfull.sql")) << before;

  ASSERT_TRUE(server.exec("DROP DATABASE shop"));
  ASSERT_NO_FATAL_FAILURE(restore_in_place(id));
  const vantorel::taskstore::TaskLegacyRecord r = row(id);
  EXPECT_EQ(vantorel::taskstore::TLS_RESTORE_ENDED, r.tstate);
  EXPECT_EQ(0, r.errcode) << r.errmsg;
  std::string rows;
  ASSERT_TRUE(server.exec("SELECT id FROM shop.t ORDER BY id", &rows));
  EXPECT_EQ("30\n31\n", rows);
  EXPECT_EQ("tidy", server.value("SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = 'shop'"));

  // Real-time protection goes on after the restore, with a new chain.
  ASSERT_NO_FATAL_FAILURE(activate(id));
  when += 100;
  h.set_time(static_cast<int64_t>(when));
  const size_t walks = dp->count(MSG_TYPE_DP_RUN_TASK_BACKUP);
  sched().task_sched(false, ~0ull);
  h.poll();
  ASSERT_EQ(walks + 1, dp->count(MSG_TYPE_DP_RUN_TASK_BACKUP)) << row(id).errmsg;
  EXPECT_EQ(vantorel::taskstore::TLS_BACKUP_FILES, row(id).tstate);
  EXPECT_EQ(0u, row(id).flag & 3u) << "resumed with a full dump";
}

INSTANTIATE_TEST_SUITE_P(Rotations, MysqlChainResetTest, ::testing::Values(0, 2));

// Two real-time tasks asked for by their users (the console's backup
// message) in one round, then a periodic round: each run carries its own
// task's chain up to the full dump its user asked for, which follows as
// that task's next run.
TEST_F(MysqlChainTest, EachUsersFullBackupBelongsToItsOwnTasksRun) {
  ASSERT_TRUE(server.ok()) << server.failure();
  ASSERT_TRUE(server.exec("CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY KEY)"));
  const uint64_t first = add_task();
  const uint64_t second = add_task();
  ASSERT_FALSE(backup(first).empty());
  ASSERT_FALSE(backup(second).empty());
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (1)"));
  ASSERT_FALSE(backup(first).empty());
  ASSERT_EQ(2u, row(first).flag & 3u) << "unasked, the chain goes on";

  ASSERT_NO_FATAL_FAILURE(activate(first));
  ASSERT_NO_FATAL_FAILURE(activate(second));
  when += 100;
  h.set_time(static_cast<int64_t>(when));
  ask_backup(second);
  ask_backup(first);
  sched().task_sched(false, ~0ull);
  for (uint64_t id : {second, first}) {
    backup(id, false);
    EXPECT_EQ(2u, h.versions(id).at(1).flag & 3u) << "task " << id << ": the chain's last run";
    EXPECT_EQ(vantorel::taskstore::TLS_BACKUP_WAITING, row(id).tstate) << "task " << id << ": the full dump queued";
  }
  for (uint64_t id : {second, first}) {
    when = row(id).scheduletime;
    backup(id, false);
    EXPECT_EQ(0u, row(id).flag & 3u) << "task " << id << " runs the full dump its user asked for";
  }
  ASSERT_FALSE(backup(second).empty());
  EXPECT_EQ(2u, row(second).flag & 3u) << "a request is taken once";
}

// Account statements after the full dump: the dump puts the account tables
// back as they were, and the replay makes the accounts again, so the
// server's accounts must be read anew from those tables in between.
TEST_F(MysqlChainTest, AnAccountMadeAfterTheFullDumpComesBackWithTheRowsAfterIt) {
  ASSERT_TRUE(server.ok()) << server.failure();
  ASSERT_TRUE(server.exec("CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY KEY)"));
  const uint64_t id = add_task();
  ASSERT_FALSE(backup(id).empty());
  ASSERT_EQ(0u, row(id).flag & 3u);
  ASSERT_TRUE(server.exec("CREATE USER 'late'@'localhost' IDENTIFIED BY 'pw'; GRANT SELECT ON shop.* TO "
                          "'late'@'localhost'; INSERT INTO shop.t VALUES (7)"));
  ASSERT_FALSE(backup(id).empty());
  ASSERT_EQ(2u, row(id).flag & 3u) << "an incremental run";

  ASSERT_TRUE(server.exec("DROP DATABASE shop"));
  ASSERT_NO_FATAL_FAILURE(restore_in_place(id));
  const vantorel::taskstore::TaskLegacyRecord r = row(id);
  EXPECT_EQ(vantorel::taskstore::TLS_RESTORE_ENDED, r.tstate);
  EXPECT_EQ(0, r.errcode) << r.errmsg;
  EXPECT_EQ("7", server.value("SELECT id FROM shop.t"));
  EXPECT_EQ("1", server.value("SELECT COUNT(*) FROM mysql.user WHERE User = 'late'"));
}

// The dump tool cannot dump the events of a database named with a quote:
// the full dump is made with every other database's events rather than not
// at all, and the run's result says which events it left out.
TEST_F(MysqlChainTest, AnEventOfADatabaseNamedWithAQuoteNeverLeavesTheServerWithoutABackup) {
  ASSERT_TRUE(server.ok()) << server.failure();
  ASSERT_TRUE(server.exec("CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY KEY);"
                          "CREATE EVENT shop.ev ON SCHEDULE EVERY 1 DAY DO DELETE FROM shop.t WHERE id < 0;"
                          "CREATE DATABASE `a'b`; CREATE TABLE `a'b`.t (id INT);"
                          "CREATE EVENT `a'b`.e ON SCHEDULE EVERY 1 DAY DO DELETE FROM `a'b`.t WHERE id < 0"));
  const uint64_t id = add_task();
  ASSERT_FALSE(backup(id).empty());
  EXPECT_EQ(0, row(id).errcode) << row(id).errmsg;
  EXPECT_EQ(0u, row(id).flag & 3u) << "a full version";
  EXPECT_NE(std::string::npos, row(id).errmsg.find("a'b")) << "the version's text names the database";
  EXPECT_NE(std::string::npos, row(id).errmsg.find("events")) << row(id).errmsg;
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (1); INSERT INTO `a'b`.t VALUES (2)"));
  ASSERT_FALSE(backup(id).empty());

  ASSERT_TRUE(server.exec("DROP DATABASE shop; DROP DATABASE `a'b`"));
  ASSERT_NO_FATAL_FAILURE(restore_in_place(id));
  EXPECT_EQ(0, row(id).errcode) << row(id).errmsg;
  EXPECT_EQ("1", server.value("SELECT id FROM shop.t"));
  EXPECT_EQ("2", server.value("SELECT id FROM `a'b`.t"));
  EXPECT_EQ("ev", server.value("SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = 'shop'"));
}

// A restore in place over a server that still holds the event the dump
// could not save: the server after the restore holds it no more, and the
// restore's result says so rather than ending as if nothing were lost.
TEST_F(MysqlChainTest, ARestoreThatDropsAnEventTheBackupCouldNotHoldSaysSo) {
  ASSERT_TRUE(server.ok()) << server.failure();
  ASSERT_TRUE(server.exec("CREATE DATABASE `q'db`; CREATE TABLE `q'db`.t (id INT);"
                          "CREATE EVENT `q'db`.ev ON SCHEDULE EVERY 1 DAY DO DELETE FROM `q'db`.t WHERE id < 0"));
  const uint64_t id = add_task();
  ASSERT_FALSE(backup(id).empty());
  ASSERT_NE(std::string::npos, row(id).errmsg.find("q'db")) << row(id).errmsg;
  ASSERT_TRUE(server.exec("INSERT INTO `q'db`.t VALUES (1)"));
  ASSERT_FALSE(backup(id).empty());

  ASSERT_NO_FATAL_FAILURE(restore_in_place(id));
  const vantorel::taskstore::TaskLegacyRecord r = row(id);
  EXPECT_EQ(vantorel::taskstore::TLS_RESTORE_ENDED, r.tstate);
  EXPECT_EQ("1", server.value("SELECT id FROM `q'db`.t"));
  EXPECT_EQ("0", server.value("SELECT COUNT(*) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = 'q''db'"));
  EXPECT_NE(std::string::npos, r.errmsg.find("gone after it: `q'db`.`ev`")) << r.errmsg;
  EXPECT_NE(std::string::npos, r.errmsg.find("not in the full dump")) << "and why: " << r.errmsg;
}

// The server stops during the chain: the failed run is retried once its
// back-off has passed, and goes on with the chain after the restart; purged
// binary logs make the next run a full dump.
TEST_F(MysqlChainTest, AFailedRunIsRetriedAfterItsBackOffAndPurgedLogsDumpAnew) {
  ASSERT_TRUE(server.ok()) << server.failure();
  ASSERT_TRUE(server.exec("CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY KEY)"));
  const uint64_t id = add_task();
  ASSERT_FALSE(backup(id).empty());
  ASSERT_TRUE(server.stop());

  when += 100;
  h.set_time(static_cast<int64_t>(when));
  run(id, when);
  h.advance(sched().cancel_limit_sec + 1);  // no worker ran: the cancel ends at its limit
  h.poll();
  sched().end_run();  // the fake workers confirm no reset
  when += sched().cancel_limit_sec + 1;
  const vantorel::taskstore::TaskLegacyRecord failed = row(id);
  ASSERT_EQ(vantorel::taskstore::TLS_BACKUP_ENDED, failed.tstate);
  ASSERT_NE(0, failed.errcode);
  const size_t versions = h.versions(id).size();
  ASSERT_NO_FATAL_FAILURE(activate(id));
  h.set_time(static_cast<int64_t>(when + 10));
  sched().task_sched(false, ~0ull);
  EXPECT_EQ(versions, h.versions(id).size()) << "not at once";
  when += 3600;
  h.set_time(static_cast<int64_t>(when));
  sched().task_sched(false, ~0ull);
  ASSERT_EQ(versions + 1, h.versions(id).size()) << "retried after the back-off";
  EXPECT_EQ(vantorel::taskstore::TLS_BACKUP_WAITING, row(id).tstate);

  ASSERT_TRUE(server.restart()) << server.failure();
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (1)"));
  ASSERT_FALSE(backup(id, false).empty());
  EXPECT_EQ(0, row(id).errcode) << row(id).errmsg;
  EXPECT_EQ(2u, row(id).flag & 3u) << "the restart left the chain whole";

  ASSERT_TRUE(server.exec("FLUSH BINARY LOGS"));
  const std::string current = server.value("SHOW MASTER STATUS");
  char chain_file[32];
  snprintf(chain_file, sizeof chain_file, "mysql_bin.%06d", static_cast<int>(reached(id)));
  // The server keeps a file until its crash-recovery checkpoint has passed it.
  ASSERT_TRUE(testsupport::wait_until([&] {
    server.exec("PURGE BINARY LOGS TO '" + current.substr(0, current.find('\t')) + "'");
    return !fs::exists(server.datadir() + chain_file);
  })) << chain_file;
  ASSERT_FALSE(backup(id).empty());
  EXPECT_EQ(0u, row(id).flag & 3u) << "the chain's file is gone: a full dump";
  // The new chain's version says why, and the moments lost show as a gap
  // between the chains' ranges.
  const std::string note = row(id).errmsg;
  EXPECT_NE(std::string::npos, note.find(vantorel::rtchain::kNewChainNote)) << note;
  EXPECT_NE(std::string::npos, note.find(std::string(chain_file) + " is gone")) << note;
  EXPECT_NE(std::string::npos, note.find("cannot be restored")) << note;
  ASSERT_FALSE(backup(id).empty());
  EXPECT_EQ(2u, ranges(id).size());
}

// A full run that fails during its dump (as one the service's end cuts
// off) leaves the chain before it ended: the next run dumps anew, says
// that the full backup before it did not end, and the moments from the
// older chain's last copy to the new dump are a gap in the covered range.
TEST_F(MysqlChainTest, AFullDumpCutOffLeavesAGapTheNextChainExplains) {
  ASSERT_TRUE(server.ok()) << server.failure();
  ASSERT_TRUE(server.exec("CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY KEY)"));
  const uint64_t id = add_task();
  ASSERT_FALSE(backup(id).empty());
  ASSERT_TRUE(server.exec("INSERT INTO shop.t VALUES (1)"));
  ASSERT_FALSE(backup(id).empty());
  ASSERT_EQ(2u, row(id).flag & 3u);
  ASSERT_EQ(1u, ranges(id).size());

  // The dump is left without its end, as a cut-off dump is.
  vantorel::set_full_dump_hook([this] { fs::resize_file(dir + "/mysqlfull.sql", 0); });
  sched().ask_full_backup(id, when + 100);
  ASSERT_FALSE(backup(id).empty());
  ASSERT_EQ(2u, h.versions(id).at(1).flag & 3u) << "the chain's last run";
  ASSERT_EQ(vantorel::taskstore::TLS_BACKUP_WAITING, row(id).tstate) << "the full dump queued";
  when = row(id).scheduletime;
  h.set_time(static_cast<int64_t>(when));
  const size_t walks = dp->count(MSG_TYPE_DP_RUN_TASK_BACKUP);
  run(id, when);
  h.advance(sched().cancel_limit_sec + 1);  // no worker ran: the cancel ends at its limit
  h.poll();
  sched().end_run();
  when += sched().cancel_limit_sec + 1;
  vantorel::set_full_dump_hook(nullptr);
  EXPECT_EQ(walks, dp->count(MSG_TYPE_DP_RUN_TASK_BACKUP)) << "the dump failed before the walk";
  ASSERT_EQ(vantorel::taskstore::TLS_BACKUP_ENDED, row(id).tstate);
  ASSERT_NE(0, row(id).errcode);

  ASSERT_FALSE(backup(id).empty());
  EXPECT_EQ(0u, row(id).flag & 3u) << "a new chain";
  const std::string note = row(id).errmsg;
  EXPECT_NE(std::string::npos, note.find(vantorel::rtchain::kNewChainNote)) << note;
  EXPECT_NE(std::string::npos, note.find("did not end")) << note;
  ASSERT_FALSE(backup(id).empty());
  EXPECT_EQ(2u, ranges(id).size());
}

}  // namespace
