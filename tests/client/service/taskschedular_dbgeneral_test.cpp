// SQL Server and Oracle runs of the scheduler through the scheduler harness:
// the export and import requests to the database thread and their answers,
// the dump directory and its network share, and the walks that follow.
// The last tests put the real database thread in place, on a scripted SQL
// Server session and on fake RMAN and SQL*Plus programs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/backup/dirprocessor.h"
#include "client/backup/fsentry.h"
#include "client/catalogue/taskstore.h"
#include "client/database/dbpcontext.h"
#include "client/database/dbprocessor.h"
#include "client/database/sqlserversession.h"
#include "client/service/sharemount.h"
#include "client/core/systeminfo.h"
#include "client/service/taskschedular.h"
#include "client/core/threadaddresses.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/client/database/scriptedsqlsession.h"
#include "tests/client/service/dbrun_fixture.h"
#include "tests/support/logcapture.h"

namespace {

namespace fs = std::filesystem;
using dbruntest::kStart;
using dbruntest::Strings;
using vantorel::DbPContext;
using vantorel::DbResult;
using vantorel::taskstore::TaskLegacyRecord;
using vantorel::taskstore::TaskRecord;

// Passed as the task type by these tests and expected back unchanged as db_type in the request to
// the database thread.
const int32_t kSqlServer = 2;
const int32_t kOracle = 4;

// Both casts are unchecked, so this may only be used on a message that carries a DbPContext, as
// the backup and restore requests read here do.
const DbPContext* db_ctx(const ThreadMsg* m) {
  return static_cast<const DbPContext*>(static_cast<asyncpp::MsgContext*>(m->ctx));
}

// A share mounter that stands a share at a local directory and notes what it was given.
class TestMounter : public vantorel::ShareMounter {
 public:
  // Notes the call first, then hands out local whatever result says, so a test that sets a failing
  // result still sees the attempt in calls.
  DbResult mount(const std::string& share, const std::string& user, const std::string& password,
                 std::string* local_dir) override {
    // The three values are joined by single spaces, which lets a test compare a whole mount
    // request as one string.
    calls.push_back(share + " " + user + " " + password);
    *local_dir = local;
    return result;
  }
  // The test must set this to an existing directory before the run, since it is what the scheduler
  // gets as the mount point.
  std::string local;
  DbResult result;
  Strings calls;
};

// With the fake database thread a run stops at its request: the test reads that from dbp and plays
// the reply through answer(). A subclass passes false to put another thread in that place.
class DbGeneralTest : public dbruntest::DbRunFixture {
 protected:
  explicit DbGeneralTest(bool fake_db_thread = true) : DbRunFixture(fake_db_thread) {}

  // Every row gets the same login and share credentials, while rpcpath, the dump directory as the
  // database server sees it, stays empty unless a test gives one. The returned id also names the
  // subdirectory that the dumps go to.
  uint64_t add_db_task(int32_t ttype, const std::string& backuppath, const Strings& dbs,
                       const std::string& rpcpath = "") {
    return add_task_row(ttype, 0, dbs, [&](TaskRecord& t) {
      t.backuppath = backuppath;
      t.host = "db1";
      t.instance = "db1\\SALES";
      t.username = "sa";
      t.password = "pw1";
      t.rpcusername = "filer\\backup";
      t.rpcpassword = "s3cret-share";
      t.rpcpath = rpcpath;
    });
  }
};

// Follows one run through its states: 3 while the export is pending, 4 once the walk has been
// requested, 1 after a failed export.
TEST_F(DbGeneralTest, SqlServerExportThenWalkOfTheDumpDirectory) {
  const std::string base = tmp.sub("dumps");
  // The trailing slash on the local path and its absence on the server path are deliberate: both
  // must come out with exactly one separator before the id.
  const uint64_t id = add_db_task(kSqlServer, base + "/", {"sales", "hr"}, "D:\\bak");
  run(id);

  const std::string dir = base + "/" + std::to_string(id);
  EXPECT_TRUE(fs::is_directory(dir));
  ThreadMsg* req = dbp->first(MSG_TYPE_DBP_DB_BACKUP);
  ASSERT_NE(nullptr, req);
  const DbPContext* ctx = db_ctx(req);
  EXPECT_EQ(kSqlServer, ctx->db_type);
  EXPECT_EQ(0, ctx->backup_mode);
  EXPECT_EQ(dir + "/", ctx->local_map_path);
  EXPECT_EQ("D:\\bak\\" + std::to_string(id) + "\\", ctx->rpc_path);
  EXPECT_EQ((Strings{"sales", "hr"}), ctx->databases);
  EXPECT_EQ("db1\\SALES", ctx->instance);
  EXPECT_EQ("pw1", ctx->password);
  EXPECT_EQ(vantorel::TS_MSSQL_BACKUP, sched().status);
  EXPECT_EQ(3, row(id).tstate);
  // The walk has to wait for the export's answer, otherwise it would read dumps that are missing
  // or half written.
  EXPECT_EQ(0u, dp->count(MSG_TYPE_DP_RUN_TASK_BACKUP));

  answer(MSG_TYPE_DBP_DB_BACKUP_RESP, 0, "", {{0, ""}, {0, ""}});
  EXPECT_EQ(Strings{dir}, backup_roots(0));
  EXPECT_EQ(4, row(id).tstate);

  // A failing database ends the next run before any walk.
  sched().end_run();
  ASSERT_EQ(0, h.add_version(id, kStart, 1, 0, kStart, kStart + 5));
  h.advance(10);
  run(id, kStart + 10);
  // The overall code is 0 here, so the failure can only be found in the per-database list. The
  // cast is needed because 0x80040E14 does not fit a positive int32_t.
  answer(MSG_TYPE_DBP_DB_BACKUP_RESP, 0, "", {{0, ""}, {static_cast<int32_t>(0x80040E14u), "Cannot open hr"}});
  EXPECT_EQ(1, row(id).tstate);
  EXPECT_EQ("Cannot open hr", row(id).errmsg);
  // The count covers both runs, so 1 means that the failed run added no walk to the one from the
  // first run.
  EXPECT_EQ(1u, dp->count(MSG_TYPE_DP_RUN_TASK_BACKUP));
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
}

// Oracle backs the whole instance up: no database list, an answer without
// per-database results is a success, and the plan's mode is kept on the row.
TEST_F(DbGeneralTest, OracleExportOfTheWholeInstance) {
  const std::string base = tmp.sub("ora");
  const uint64_t id = add_db_task(kOracle, base, {});
  const std::string dir = base + "/" + std::to_string(id);
  ASSERT_EQ(0, h.add_version(id, kStart - 100, 1, 0, kStart - 100, kStart - 90));  // a full one before
  run(id);
  ThreadMsg* req = dbp->first(MSG_TYPE_DBP_DB_BACKUP);
  ASSERT_NE(nullptr, req);
  EXPECT_EQ(kOracle, db_ctx(req)->db_type);
  // The version added above makes this run mode 1, whereas the first SQL Server run, with no
  // version before it, asks for mode 0.
  EXPECT_EQ(1, db_ctx(req)->backup_mode);
  EXPECT_TRUE(db_ctx(req)->databases.empty());
  EXPECT_EQ(dir + "/", db_ctx(req)->local_map_path);
  EXPECT_EQ(vantorel::TS_ORACLE_BACKUP, sched().status);
  // The low two bits of flag hold the mode, so they match the backup_mode of 1 in the request, and
  // must still do so after the answer.
  EXPECT_EQ(1u, row(id).flag & 3u);

  answer(MSG_TYPE_DBP_DB_BACKUP_RESP, 0, "", {});
  EXPECT_EQ(Strings{dir}, backup_roots(0));
  EXPECT_EQ(4, row(id).tstate);
  EXPECT_EQ(1u, row(id).flag & 3u);

  sched().end_run();
  ASSERT_EQ(0, h.add_version(id, kStart, 1, 0, kStart, kStart + 5));
  h.advance(10);
  run(id, kStart + 10);
  // With no per-database results the overall code and text are all there is, and both reach the
  // row unaltered, including the trailing newline.
  answer(MSG_TYPE_DBP_DB_BACKUP_RESP, 1, "RMAN-03002: failure of backup command\n", {});
  EXPECT_EQ(1, row(id).tstate);
  EXPECT_EQ(1, row(id).errcode);
  EXPECT_EQ("RMAN-03002: failure of backup command\n", row(id).errmsg);
  EXPECT_EQ(1u, dp->count(MSG_TYPE_DP_RUN_TASK_BACKUP));
}

// Nothing is exported, and nothing created outside the dump directory, for
// a task that cannot run.
TEST_F(DbGeneralTest, RefusedBeforeTheExport) {
  // A regular file, used further down as the parent of a dump directory, so that creating the
  // subdirectory is bound to fail.
  const std::string file = tmp.sub("plain");
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    int32_t ttype;
    std::string backuppath;
    Strings dbs;
    int32_t want_code;
  };
  // Each entry breaks one rule and expects the code for it. The SQL Server task without databases
  // has a usable path, which shows that the list is checked before the directory is made. Oracle's
  // empty list is no error, so those two entries fail on the path alone.
  const std::vector<Case> cases = {
      {"sql relative", kSqlServer, "dumps", {"sales"}, 22},
      {"sql root", kSqlServer, "/", {"sales"}, 22},
      {"sql no database", kSqlServer, tmp.sub("ok"), {}, 2},
      {"oracle empty", kOracle, "", {}, 22},
      {"oracle network path", kOracle, "//filer/bak", {}, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t id = add_db_task(c.ttype, c.backuppath, c.dbs);
    run(id);
    const TaskLegacyRecord r = row(id);
    EXPECT_EQ(1, r.tstate);
    EXPECT_EQ(c.want_code, r.errcode);
    EXPECT_EQ(vantorel::TS_IDLE, sched().status);
  }
  // A dump directory that cannot be made: the system's text and the directory.
  for (int32_t ttype : {kSqlServer, kOracle}) {
    // A database is named so that the SQL Server task gets past the empty-list check and fails on
    // the directory instead.
    const uint64_t id = add_db_task(ttype, file, {"sales"});
    run(id);
    const TaskLegacyRecord r = row(id);
    EXPECT_EQ(1, r.tstate);
    EXPECT_NE(0, r.errcode);
    // The directory follows the system's text directly, with no separator added between them; for
    // id 7 the message ends in plain/7.
    EXPECT_EQ(vantorel::format_system_error(r.errcode) + file + "/" + std::to_string(id), r.errmsg);
  }
  EXPECT_EQ(0u, dbp->count(MSG_TYPE_DBP_DB_BACKUP));
  // A relative path would have been created under the working directory of the test program, so
  // that is where this looks.
  EXPECT_FALSE(fs::exists("dumps"));
  EXPECT_FALSE(fs::exists(tmp.sub("ok")));
}

// The scheduler mounts the share, exports into the mount point, and names the dumps to the walk by
// a symbolic root instead of the local path. The test checks that root on backup, again on
// restore, and finally with no mounter set.
TEST_F(DbGeneralTest, SqlServerDumpsOnANetworkShare) {
  TestMounter mounter;
  mounter.local = tmp.sub("mnt");
  fs::create_directories(mounter.local);
  vantorel::set_share_mounter(&mounter);
  testsupport::LogCapture log;
  // The share credentials are kept only with the server's path of the dump directory.
  const uint64_t id = add_db_task(kSqlServer, "//filer/bak", {"sales"}, "\\\\filer\\bak");
  run(id);

  const std::string dir = mounter.local + "/" + std::to_string(id);
  // The share reaches the mounter with a slash appended, hence the one between bak and the space.
  EXPECT_EQ(Strings{"//filer/bak/ filer\\backup s3cret-share"}, mounter.calls);
  EXPECT_TRUE(fs::is_directory(dir));
  ThreadMsg* req = dbp->first(MSG_TYPE_DBP_DB_BACKUP);
  ASSERT_NE(nullptr, req);
  EXPECT_EQ(dir + "/", db_ctx(req)->local_map_path);
  EXPECT_EQ("\\\\filer\\bak\\" + std::to_string(id) + "\\", db_ctx(req)->rpc_path);
  answer(MSG_TYPE_DBP_DB_BACKUP_RESP, 0, "", {{0, ""}});
  // The walk gets this root in place of the mount point, and real_path_of turns it back: for id 7,
  // ZRVRPH_7/sales.bak becomes sales.bak in subdirectory 7 of the mount point.
  const std::string root = "ZRVRPH_" + std::to_string(id);
  EXPECT_EQ(Strings{root}, backup_roots(0));
  EXPECT_EQ(dir, vantorel::real_path_of(root));
  EXPECT_EQ(dir + "/sales.bak", vantorel::real_path_of(root + "/sales.bak"));

  // The restore reaches the same directory through the same root.
  sched().end_run();
  ASSERT_EQ(0, h.add_version(id, kStart - 100, 1, 0, kStart - 100, kStart - 90));
  ASSERT_EQ(0, h.add_version(id, kStart, 1, 0, kStart, kStart + 5));
  // Drops the mapping left by the backup, so that the lookup after the restore only succeeds if
  // the restore has set it up again.
  vantorel::real_path_base.clear();
  h.advance(10);
  // The slash in the second name must be escaped as %2F, or the dump would be looked for as b.bak
  // in a subdirectory a.
  restore(id, "", {"sales", "a/b"});
  EXPECT_EQ((Strings{root + "/sales.bak", root + "/a%2Fb.bak"}), restore_roots(0));
  EXPECT_EQ(dir + "/sales.bak", vantorel::real_path_of(root + "/sales.bak"));
  // One mount for the backup and one for the restore: the second operation connects the share
  // anew.
  EXPECT_EQ(2u, mounter.calls.size());
  EXPECT_TRUE(log.contains("passwd=******")) << log.text();
  EXPECT_FALSE(log.contains("s3cret-share")) << "the share password is never logged";

  // Without a mounter that can connect it, the share ends the run with the reason.
  final_report();
  // Removes the first run's backup request, without which the zero count checked after the refused
  // run could not hold.
  dbp->received.clear();
  answer(MSG_TYPE_DBP_DB_RESTORE_RESP, 0, "", {{0, ""}, {0, ""}});
  ASSERT_EQ(vantorel::TS_IDLE, sched().status);
  // Sets up the case without a mounter and also drops the global pointer to the local mounter
  // object before that goes out of scope.
  vantorel::set_share_mounter(nullptr);
  h.advance(10);
  const uint64_t id2 = add_db_task(kSqlServer, "//filer/bak", {"sales"});
  run(id2, kStart + 20);
  EXPECT_EQ(1, row(id2).tstate);
  EXPECT_EQ(plat::err::kNotSupported, row(id2).errcode);
  EXPECT_NE(std::string::npos, row(id2).errmsg.find("mount it")) << row(id2).errmsg;
  EXPECT_EQ(0u, dbp->count(MSG_TYPE_DBP_DB_BACKUP));
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);

  // Dumps restored into a chosen directory need no share.
  h.advance(10);
  restore(id, tmp.sub("dest"), {"sales"});
  EXPECT_EQ(Strings{root + "/sales.bak"}, restore_roots(1));
  EXPECT_EQ(0, restore_answer());
}

// A SQL Server restore has two stages: the dump files come back first, and only after the final
// report is the import requested. State 24 marks the pending import, and 21 marks the end whether
// it succeeded or not, so errcode has to tell the two apart.
TEST_F(DbGeneralTest, SqlServerRestoreImportsTheListedDatabases) {
  const std::string base = tmp.sub("dumps");
  const uint64_t id = add_db_task(kSqlServer, base, {"sales", "hr"});
  const std::string dir = base + "/" + std::to_string(id);
  add_backup_version(id);

  // Nothing named: nothing restored, and no success recorded.
  restore(id, "", {});
  EXPECT_EQ(plat::err::kCrtBadArgument, restore_answer());
  EXPECT_EQ(21, row(id).tstate);
  EXPECT_EQ(plat::err::kCrtBadArgument, row(id).errcode);
  EXPECT_EQ("No db selected!!!", row(id).errmsg);
  EXPECT_EQ(0u, dp->count(MSG_TYPE_DP_RUN_TASK_RESTORE));

  h.advance(10);
  restore(id, "", {"sales"});
  EXPECT_EQ(0, restore_answer());
  EXPECT_EQ(Strings{dir + "/sales.bak"}, restore_roots(0));
  // The import must not be requested yet, because the dump file it reads is still being restored.
  EXPECT_EQ(0u, dbp->count(MSG_TYPE_DBP_DB_RESTORE));
  final_report();
  ThreadMsg* req = dbp->first(MSG_TYPE_DBP_DB_RESTORE);
  ASSERT_NE(nullptr, req);
  EXPECT_EQ(kSqlServer, db_ctx(req)->db_type);
  EXPECT_EQ(dir + "/", db_ctx(req)->local_map_path);
  EXPECT_EQ(Strings{"sales"}, db_ctx(req)->databases);
  EXPECT_EQ(static_cast<uint64_t>(kStart - 90), db_ctx(req)->restore_time);
  EXPECT_EQ(24, row(id).tstate);
  answer(MSG_TYPE_DBP_DB_RESTORE_RESP, -1, "restore set empty", {{-1, "restore set empty"}});
  EXPECT_EQ(21, row(id).tstate);
  EXPECT_EQ(-1, row(id).errcode);
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
}

// A chosen directory only receives the files, while an empty destination restores in place and
// then imports. In both cases the root is the whole dump directory, and a database name given for
// Oracle does not narrow it.
TEST_F(DbGeneralTest, OracleRestoreInPlaceOrIntoADirectory) {
  const std::string base = tmp.sub("ora");
  const uint64_t id = add_db_task(kOracle, base, {});
  const std::string dir = base + "/" + std::to_string(id);
  add_backup_version(id);

  restore(id, tmp.sub("dest"), {"ignored"});
  EXPECT_EQ(Strings{dir}, restore_roots(0));
  final_report();
  EXPECT_EQ(21, row(id).tstate);
  // Bit 16 of flag is set on the row after the restore into a chosen directory, and no import
  // request follows it.
  EXPECT_EQ(16u, row(id).flag & 16u);
  EXPECT_EQ(0u, dbp->count(MSG_TYPE_DBP_DB_RESTORE));

  h.advance(10);
  restore(id, "", {});
  // Index 1 is the second restore request of this test, as the one from the chosen directory is
  // still in the list.
  EXPECT_EQ(Strings{dir}, restore_roots(1));
  final_report();
  ThreadMsg* req = dbp->first(MSG_TYPE_DBP_DB_RESTORE);
  ASSERT_NE(nullptr, req);
  EXPECT_EQ(kOracle, db_ctx(req)->db_type);
  EXPECT_EQ(dir + "/", db_ctx(req)->local_map_path);
  answer(MSG_TYPE_DBP_DB_RESTORE_RESP, 0, "", {});
  EXPECT_EQ(21, row(id).tstate);
  EXPECT_EQ(0, row(id).errcode);
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
}

// ---------------------------------------------------------------- the real database thread

// The scripted session every SQL Server session of the database thread talks to.
testsupport::ScriptedSqlSession* scripted = nullptr;

// The factory has to hand over a session that its caller owns, but the test needs one lasting
// object to script and inspect. Each instance therefore keeps no state and passes every call to
// scripted, which must be set while any of them is in use.
class ForwardingSession : public vantorel::SqlServerSession {
 public:
  vantorel::SqlStatus create() override { return scripted->create(); }
  vantorel::SqlStatus open(const std::string& server, const std::string& user, const std::string& password) override {
    return scripted->open(server, user, password);
  }
  int32_t connection_timeout() const override { return scripted->connection_timeout(); }
  int32_t command_timeout() const override { return scripted->command_timeout(); }
  void set_command_timeout(int32_t seconds) override { scripted->set_command_timeout(seconds); }
  vantorel::SqlStatus query(const std::string& sql, vantorel::SqlRows* rows) override {
    return scripted->query(sql, rows);
  }
  vantorel::SqlStatus execute(const std::string& sql) override { return scripted->execute(sql); }
  bool is_open() const override { return scripted->is_open(); }
  void close() override { scripted->close(); }
};

std::unique_ptr<vantorel::SqlServerSession> forwarding_session() { return std::make_unique<ForwardingSession>(); }

// A missing file gives an empty string, so it shows up as a failed comparison in the test and not
// as a separate error.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the same scheduler steps with a real DbProcessor answering, so these tests never call
// answer() themselves. The constructor changes process-wide settings, namely the session factory
// and the Oracle program directory, and the destructor puts them back for the tests that follow.
class DbGeneralThreadTest : public DbGeneralTest {
 protected:
  DbGeneralThreadTest() : DbGeneralTest(false) {
    h.kit().install(0, vantorel::dbprocessor_thread_id, new vantorel::DbProcessor);
    scripted = &session;
    vantorel::set_sqlserver_session_factory(forwarding_session);
    saved_oracle_ = vantorel::oracle_bin_dir;
  }
  ~DbGeneralThreadTest() override {
    // The factory goes first, so that no new forwarding session can be made once scripted is null.
    // The session member itself is destroyed only after this body has run.
    vantorel::set_sqlserver_session_factory(nullptr);
    scripted = nullptr;
    vantorel::oracle_bin_dir = saved_oracle_;
  }

  // A fake Oracle home whose rman notes each script and exits with the
  // status in rec/rman.status (0 when absent).
  void fake_oracle() {
    const std::string home = tmp.sub("oracle/product/19c/");
    rec = tmp.sub("rec/");
    fs::create_directories(home + "bin");
    fs::create_directories(home + "rdbms");
    fs::create_directories(rec);
    const std::string rman = home + "bin/rman";
    // Input is appended, so rman.stdin collects the scripts of all runs in a test and has to be
    // searched, not compared whole. Without a status file cat fails and the fallback prints 0.
    std::ofstream(rman) << "#!/bin/sh\nR=" << rec << "\ncat >> $R/rman.stdin\n"
                        << "exit $(cat $R/rman.status 2>/dev/null || echo 0)\n";
    const std::string sqlplus = home + "bin/sqlplus";
    // Reads its input to the end before printing, so the writer does not meet a closed pipe, then
    // answers any query with the same padded SCN, 777.
    std::ofstream(sqlplus) << "#!/bin/sh\ncat > /dev/null\nprintf '\\nCURRENT_SCN\\n-----------\\n    777\\n\\n'\n";
    // A file written through ofstream has no execute permission, and without it neither script
    // could be started.
    chmod(rman.c_str(), 0755);
    chmod(sqlplus.c_str(), 0755);
    vantorel::oracle_bin_dir = home + "bin/";
  }

  // Holds the scripted replies and the log of calls. It belongs to the fixture, so both outlast
  // the sessions that the database thread opens and closes.
  testsupport::ScriptedSqlSession session;
  std::string rec;
  std::string saved_oracle_;
};

// Goes from a refused login through a good backup to a restore, checking the exact SQL sent at
// each stage.
TEST_F(DbGeneralThreadTest, SqlServerBackUpAndRestoreThroughTheDatabaseThread) {
  const std::string base = tmp.sub("dumps");
  const uint64_t id = add_db_task(kSqlServer, base, {"sales"});
  const std::string dir = base + "/" + std::to_string(id);
  const std::string file = dir + "/sales.bak";

  session.open_status = vantorel::SqlStatus{vantorel::kSqlEAuthFailed, "Login failed for user 'sa'."};
  run(id);
  EXPECT_EQ(1, row(id).tstate);
  EXPECT_EQ(vantorel::kSqlEAuthFailed, row(id).errcode);
  EXPECT_EQ("Login failed for user 'sa'.", row(id).errmsg);
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);

  session.open_status = vantorel::SqlStatus{};
  // Forgets the calls of the refused login, so that the comparison below sees the statements of
  // this run alone.
  session.calls.clear();
  h.advance(10);
  run(id, kStart + 10);
  // The task has no server path, so the statement names the dump by its local path.
  EXPECT_EQ((Strings{"BACKUP DATABASE [sales] TO DISK=N'" + file + "' WITH INIT"}), session.statements());
  EXPECT_EQ(Strings{dir}, backup_roots(0));
  EXPECT_EQ(4, row(id).tstate);
  sched().end_run();
  ASSERT_EQ(0, h.add_version(id, kStart + 10, 1, 0, kStart + 10, kStart + 20));

  // One backup set for the header query that the import sends before it touches the database.
  vantorel::SqlRows header;
  header.columns = {"BackupType", "Position", "BackupSize", "BackupFinishDate"};
  header.rows = {{"1", "1", "100", "2027-01-15 08:00:15.000"}};
  session.on("RESTORE HEADERONLY FROM DISK=N'" + file + "'", vantorel::SqlStatus{}, header);
  session.calls.clear();
  h.advance(10);
  restore(id, "", {"sales"}, kStart + 15, 0);
  final_report();
  // The order matters: the headers are read while the database is still up, then it is taken
  // offline with open transactions rolled back, because a restore needs exclusive access, and it
  // is brought online only after the restore.
  EXPECT_EQ((Strings{"RESTORE HEADERONLY FROM DISK=N'" + file + "'",
                     "ALTER DATABASE [sales] SET OFFLINE WITH ROLLBACK IMMEDIATE",
                     "RESTORE DATABASE [sales] FROM DISK=N'" + file + "' WITH REPLACE", "ALTER DATABASE [sales] SET ONLINE"}),
            session.statements());
  EXPECT_EQ(21, row(id).tstate);
  EXPECT_EQ(0, row(id).errcode) << row(id).errmsg;
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
}

TEST_F(DbGeneralThreadTest, OracleBackUpAndRestoreThroughTheDatabaseThread) {
  fake_oracle();
  const std::string base = tmp.sub("ora");
  const uint64_t id = add_db_task(kOracle, base, {});
  const std::string dir = base + "/" + std::to_string(id);

  // Makes the fake rman exit with 3, which must arrive as the row's error code and keep the walk
  // from starting.
  std::ofstream(rec + "rman.status") << "3";
  run(id);
  EXPECT_EQ(1, row(id).tstate);
  EXPECT_EQ(3, row(id).errcode);
  EXPECT_EQ(0u, dp->count(MSG_TYPE_DP_RUN_TASK_BACKUP));

  fs::remove(rec + "rman.status");
  h.advance(10);
  run(id, kStart + 10);
  EXPECT_EQ(Strings{dir}, backup_roots(0)) << row(id).errmsg;
  // The SCN line is stored as sqlplus printed it, padding and newline included.
  EXPECT_EQ("    777\n", slurp(dir + "/scn"));
  EXPECT_NE(std::string::npos, slurp(rec + "rman.stdin").find("FORMAT '" + dir + "/O")) << slurp(rec + "rman.stdin");
  sched().end_run();
  ASSERT_EQ(0, h.add_version(id, kStart + 10, 1, 0, kStart + 10, kStart + 20));

  h.advance(10);
  restore(id, "", {}, kStart + 15, 0);
  final_report();
  // The padded line has been reduced to the bare number by the time it reaches the recovery
  // script.
  EXPECT_NE(std::string::npos, slurp(rec + "rman.stdin").find("RECOVER DATABASE UNTIL SCN 777;"));
  EXPECT_EQ(21, row(id).tstate);
  EXPECT_EQ(0, row(id).errcode) << row(id).errmsg;
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
}

}  // namespace
