// The SQL Server engines against scripted sessions: the statement
// sequences of listing, backup and restore (ordinary names and names with
// ']', '\'' and blanks), their results for the failure cases, the instance
// names; and the FreeTDS backend against a port where nothing listens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "client/database/sqlserverbackup.h"
#include "client/database/sqlserverfreetds.h"
#include "client/database/sqlserverinfo.h"
#include "client/database/sqlserverrestore.h"
#include "tests/client/database/scriptedsqlsession.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"

namespace {

using namespace vantorel;
using testsupport::ScriptedSqlSession;
using Strings = std::vector<std::string>;

const SqlStatus kLoginFailed{kSqlEAuthFailed, "Login failed for user 'sa'."};
// The log checks below expect this code as 80040e14, followed by the start of this text in
// brackets.
const SqlStatus kNoFile{kSqlEErrorsInCommand, "Cannot open backup device '/bak/3/x.bak'."};

// Cells belong to columns by position, so each row must list its values in the order of the column
// names.
SqlRows table(Strings columns, std::vector<Strings> rows) {
  SqlRows t;
  t.columns = std::move(columns);
  t.rows = std::move(rows);
  return t;
}

// Pins the local time zone for the point-in-time texts.
class UtcZone {
 public:
  // The new zone takes effect through tzset, since localtime_r is not required to read TZ again by
  // itself. had_ keeps an unset variable apart from one set to an empty string, and the value is
  // copied because setenv may invalidate the pointer.
  UtcZone() {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  ~UtcZone() {
    // A variable that was not set before is removed again, because an empty TZ is not the same as
    // none.
    if (had_) setenv("TZ", saved_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// A closing bracket is doubled inside brackets and a quote inside a literal, so "a]; DROP" stays
// part of the name. In file names a slash becomes %2F, which keeps the file in its directory, and
// a name that is just "." becomes %2E while the dot of the extension stays.
TEST(SqlServerQuoting, IdentifiersAndLiteralsCannotBeLeft) {
  EXPECT_EQ("[sales]", sql_bracket_name("sales"));
  EXPECT_EQ("[a]]; DROP DATABASE x; --]", sql_bracket_name("a]; DROP DATABASE x; --"));
  EXPECT_EQ("N'o''brien'", sql_nstring("o'brien"));
  EXPECT_EQ("N''''", sql_nstring("'"));
  EXPECT_EQ("/bak/3/a%2Fb.bak", sqlserver_backup_file("/bak/3/", "a/b"));
  EXPECT_EQ("D:\\bak\\%2E.bak", sqlserver_backup_file("D:\\bak\\", "."));
}

// MSSQLSERVER gives the bare host and MSSQL$NAME gives host\NAME. Other services are dropped, and
// so is "mssql$lower", because the prefix is compared with regard to case.
TEST(SqlServerInstances, NamesFollowTheServiceNames) {
  Strings services = {"MSSQLSERVER", "MSSQL$SQLEXPRESS", "MSSQLFDLauncher", "mssql$lower", "SQLAgent$X"};
  EXPECT_EQ((Strings{"LOCALHOST", "LOCALHOST\\SQLEXPRESS"}), sqlserver_instance_names(services, "LOCALHOST"));
  EXPECT_EQ((Strings{"dbhost", "dbhost\\SQLEXPRESS"}), sqlserver_instance_names(services, "dbhost"));
}

TEST(SqlServerInstances, ServiceNamesComeFromTheConfiguration) {
  testsupport::TempDir tmp;
  std::string local_conf = tmp.sub("mssql.conf");
  // Neither file exists at this point, so there is neither a configured service nor a sign of a
  // local installation.
  EXPECT_EQ(Strings{}, configured_sqlserver_services("", local_conf));
  std::ofstream(local_conf) << "[network]\ntcpport = 1433\n";
  EXPECT_EQ(Strings{"MSSQLSERVER"}, configured_sqlserver_services(tmp.sub("missing.ini"), local_conf))
      << "a local installation is the default instance";
  // Blanks around the entries are trimmed, the empty entries left by the trailing commas are
  // dropped, and the order of the list is kept.
  std::ofstream(tmp.sub("zerva.ini")) << "[Database]\nSqlServerServices= MSSQL$SALES , MSSQLSERVER,,\n";
  EXPECT_EQ((Strings{"MSSQL$SALES", "MSSQLSERVER"}), configured_sqlserver_services(tmp.sub("zerva.ini"), local_conf));
  // A key that is present but empty means no services, even though mssql.conf still exists; a
  // missing key file, as above, falls back to the local installation.
  std::ofstream(tmp.sub("empty.ini")) << "[Database]\nSqlServerServices=\n";
  EXPECT_EQ(Strings{}, configured_sqlserver_services(tmp.sub("empty.ini"), local_conf)) << "the key rules";
}

TEST(SqlServerDatabases, ListsAllButTempdb) {
  ScriptedSqlSession s;
  // "TempDB" is in the script to show that just the exact spelling "tempdb" is filtered out.
  s.on("SELECT Name FROM Master..SysDatabases", SqlStatus{},
       table({"name"}, {{"master"}, {"tempdb"}, {"model"}, {"msdb"}, {"sales"}, {"TempDB"}}));
  Strings list;
  // The password holds both kinds of quotes and must reach open() unchanged, so it may not be
  // escaped or built into a connection text on the way.
  DbResult r = get_sqlserver_databases(s, ".\\SQLEXPRESS", "sa", "pw'\"x", &list);
  EXPECT_EQ(0, r.code);
  EXPECT_EQ((Strings{"master", "model", "msdb", "sales", "TempDB"}), list);
  EXPECT_EQ((Strings{"open .\\SQLEXPRESS sa", "SELECT Name FROM Master..SysDatabases"}), s.calls);
  EXPECT_EQ("pw'\"x", s.opened_password);
  EXPECT_FALSE(s.is_open());
}

TEST(SqlServerDatabases, FailuresAnswerTheCodeAndText) {
  ScriptedSqlSession wrong_password;
  wrong_password.open_status = kLoginFailed;
  Strings list;
  DbResult r = get_sqlserver_databases(wrong_password, ".", "sa", "bad", &list);
  EXPECT_EQ(kSqlEAuthFailed, r.code);
  EXPECT_EQ(kLoginFailed.text, r.message);
  EXPECT_TRUE(list.empty());

  ScriptedSqlSession no_session;
  no_session.create_status = SqlStatus{kSqlEOutOfMemory, "out of memory"};
  r = get_sqlserver_databases(no_session, ".", "sa", "pw", &list);
  EXPECT_EQ(kSqlEOutOfMemory, r.code);
  // A failed create() is reported by its code in hexadecimal, without the status text, and open()
  // is not attempted.
  EXPECT_EQ("create connect instance fail #0x8007000e", r.message);
  EXPECT_TRUE(no_session.calls.empty());
}

class SqlServerBackup : public ::testing::Test {
 protected:
  DbResult run(uint8_t mode, const Strings& names) {
    // The vector is shared by the tests' calls, so it is cleared to make its size count the
    // databases of this run alone.
    results.clear();
    return backupsqlserverdatabases(s, ".", "sa", "pw", "/bak/3/", names, mode, &results);
  }
  // The scripted session finds replies by exact statement text, so these builders must match the
  // engine letter for letter; a difference would quietly give success with no rows. The caller
  // passes the file name already escaped, for example o''brien.
  static std::string header(const std::string& file) { return "RESTORE HEADERONLY FROM DISK=N'" + file + "'"; }
  // The literal includes its own prefix and quotes, as in N'sales'.
  static std::string history(const std::string& literal) {
    return "select top 1 * from msdb.dbo.backupset a join msdb.dbo.backupmediafamily b on a.media_set_id = "
           "b.media_set_id where database_name=" +
           literal + " and type='D' order by backup_set_id desc";
  }

  ScriptedSqlSession s;
  std::vector<DbResult> results;
};

// In mode 0 no header is read before the backup. The bracket is doubled just in the identifier and
// the quote just in the literal, so we]ird and o'brien are each escaped in one place and plain in
// the other.
TEST_F(SqlServerBackup, FullBackupsQuoteEveryName) {
  DbResult r = run(0, {"sales", "we]ird", "o'brien", "my db"});
  EXPECT_EQ(0, r.code);
  EXPECT_EQ((Strings{
                "BACKUP DATABASE [sales] TO DISK=N'/bak/3/sales.bak' WITH INIT",
                "BACKUP DATABASE [we]]ird] TO DISK=N'/bak/3/we]ird.bak' WITH INIT",
                "BACKUP DATABASE [o'brien] TO DISK=N'/bak/3/o''brien.bak' WITH INIT",
                "BACKUP DATABASE [my db] TO DISK=N'/bak/3/my db.bak' WITH INIT",
            }),
            s.statements());
  ASSERT_EQ(4u, results.size());
  for (const DbResult& d : results) EXPECT_EQ(0, d.code);
  // The long timeout is set on the session itself and is still in force after the run.
  EXPECT_EQ(kSqlServerLongCommandTimeout, s.timeout);
}

TEST_F(SqlServerBackup, DifferentialOnlyWhileTheChainHolds) {
  // sales: the file's first full set matches the server's history.
  s.on(header("/bak/3/sales.bak"), SqlStatus{},
       table({"BackupType", "DatabaseBackupLSN"}, {{"5", "999"}, {"1", "42000000012300037"}, {"5", "7"}}));
  // This equals the LSN of the type 1 row above. The type 5 rows around it carry 999 and 7, so
  // taking the first or the last row instead would break the match.
  s.on(history("N'sales'"), SqlStatus{}, table({"database_backup_lsn"}, {{"42000000012300037"}}));
  // o'brien: no file yet.
  s.on(header("/bak/3/o''brien.bak"), kNoFile);
  testsupport::LogCapture log;
  // The order matters: sales keeps its chain, o'brien breaks it because its header cannot be read,
  // and "my db" is then backed up in full without its header being read.
  DbResult r = run(1, {"sales", "o'brien", "my db"});
  EXPECT_EQ(0, r.code);
  EXPECT_EQ((Strings{
                header("/bak/3/sales.bak"),
                history("N'sales'"),
                "BACKUP DATABASE [sales] TO DISK=N'/bak/3/sales.bak' WITH DIFFERENTIAL",
                header("/bak/3/o''brien.bak"),
                "BACKUP DATABASE [o'brien] TO DISK=N'/bak/3/o''brien.bak' WITH INIT",
                "BACKUP DATABASE [my db] TO DISK=N'/bak/3/my db.bak' WITH INIT",
            }),
            s.statements())
      << "once off the chain, the rest of the run is full";
  EXPECT_TRUE(log.contains("query lsn of o'brien fail:80040e14[Cannot open backup device")) << log.text();
  // After the failed header read the two values are 0 and 1, which differ, so the full backup is
  // chosen without asking for the history of o'brien.
  EXPECT_TRUE(log.contains("lsn doesn't match, change to full backup. self:0, sys:1")) << log.text();
}

TEST_F(SqlServerBackup, MismatchOrNoFullSetMeansFull) {
  // The file's full set has LSN 100 and the server's history has 200, so a differential backup
  // would build on a full backup that is not in this file.
  s.on(header("/bak/3/a.bak"), SqlStatus{}, table({"BackupType", "DatabaseBackupLSN"}, {{"1", "100"}}));
  s.on(history("N'a'"), SqlStatus{}, table({"database_backup_lsn"}, {{"200"}}));
  run(1, {"a"});
  EXPECT_EQ("BACKUP DATABASE [a] TO DISK=N'/bak/3/a.bak' WITH INIT", s.statements().back());

  // A file with differential sets alone leaves its own LSN at 0. The history answers 1, so the two
  // differ and a full backup follows.
  ScriptedSqlSession only_diffs;
  only_diffs.on(header("/bak/3/a.bak"), SqlStatus{}, table({"BackupType", "DatabaseBackupLSN"}, {{"5", "1"}}));
  only_diffs.on(history("N'a'"), SqlStatus{}, table({"database_backup_lsn"}, {{"1"}}));
  results.clear();
  backupsqlserverdatabases(only_diffs, ".", "sa", "pw", "/bak/3/", {"a"}, 1, &results);
  EXPECT_EQ("BACKUP DATABASE [a] TO DISK=N'/bak/3/a.bak' WITH INIT", only_diffs.statements().back())
      << "own LSN stays 0 without a full set";
}

TEST_F(SqlServerBackup, FailedBackupsAreReportedPerDatabase) {
  for (const char* name : {"a", "b"}) {
    std::string n = name;
    // Both databases get a matching LSN of 9, so each starts with a differential backup and the
    // refusals below decide what comes next.
    s.on(header("/bak/3/" + n + ".bak"), SqlStatus{}, table({"BackupType", "DatabaseBackupLSN"}, {{"1", "9"}}));
    s.on(history("N'" + n + "'"), SqlStatus{}, table({"database_backup_lsn"}, {{"9"}}));
  }
  const SqlStatus refused{kSqlEErrorsInCommand, "BACKUP DATABASE is terminating abnormally."};
  s.on("BACKUP DATABASE [a] TO DISK=N'/bak/3/a.bak' WITH DIFFERENTIAL", refused);
  s.on("BACKUP DATABASE [b] TO DISK=N'/bak/3/b.bak' WITH DIFFERENTIAL", refused);
  // For b the full backup is refused as well. For a that statement is not scripted and therefore
  // succeeds, which makes the difference between the two results.
  s.on("BACKUP DATABASE [b] TO DISK=N'/bak/3/b.bak' WITH INIT", refused);
  DbResult r = run(1, {"a", "b"});
  EXPECT_EQ(0, r.code) << "the backups' outcomes are only per database";
  ASSERT_EQ(2u, results.size());
  EXPECT_EQ(0, results[0].code) << "the full backup after a failed differential one counts";
  EXPECT_EQ(kSqlEErrorsInCommand, results[1].code);
  EXPECT_EQ(refused.text, results[1].message);
  Strings st = s.statements();
  // Statements 0 to 2 are the header query, the history query and the refused differential backup
  // of a, so its full backup is at index 3.
  EXPECT_EQ("BACKUP DATABASE [a] TO DISK=N'/bak/3/a.bak' WITH INIT", st[3]);


  // A mode the system does not know makes no backup once the chain holds.
  ScriptedSqlSession other_mode;
  other_mode.on(header("/bak/3/a.bak"), SqlStatus{}, table({"BackupType", "DatabaseBackupLSN"}, {{"1", "9"}}));
  other_mode.on(history("N'a'"), SqlStatus{}, table({"database_backup_lsn"}, {{"9"}}));
  results.clear();
  backupsqlserverdatabases(other_mode, ".", "sa", "pw", "/bak/3/", {"a"}, 2, &results);
  // These two statements are the header and the history query; no BACKUP follows, yet the database
  // still gets a result with code 0.
  EXPECT_EQ(2u, other_mode.statements().size());
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(0, results[0].code);
}

TEST_F(SqlServerBackup, ConnectionFailuresEndTheRun) {
  s.open_status = kLoginFailed;
  DbResult r = run(0, {"a", "b"});
  EXPECT_EQ(kSqlEAuthFailed, r.code);
  EXPECT_EQ(kLoginFailed.text, r.message);
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(s.statements().empty());

  ScriptedSqlSession no_session;
  no_session.create_status = SqlStatus{kSqlEOutOfMemory, "out of memory"};
  r = backupsqlserverdatabases(no_session, ".", "sa", "pw", "/bak/3/", {"a"}, 0, &results);
  EXPECT_EQ(kSqlEOutOfMemory, r.code);
  // Here a failed create() gives the code with an empty message, unlike the database listing,
  // which puts the code into its text.
  EXPECT_EQ("", r.message);
}

class SqlServerRestore : public ::testing::Test {
 protected:
  // Sets finishing at 10:00 (full), 11:00, 12:00 and 13:00 on 2026-03-01 (UTC).
  void four_sets(const std::string& file) {
    // One full set (type 1) is at position 1 and three differential sets (type 5) at positions 2
    // to 4. The position is what ends up in the FILE= clause of a restore.
    s.on("RESTORE HEADERONLY FROM DISK=N'" + file + "'", SqlStatus{},
         table({"BackupType", "Position", "BackupSize", "BackupFinishDate"},
               {{"1", "1", "1000", "2026-03-01 10:00:00.000"},
                {"5", "2", "10", "2026-03-01 11:00:00.000"},
                {"5", "3", "20", "2026-03-01 12:00:00.000"},
                {"5", "4", "30", "2026-03-01 13:00:00.000"}}));
  }
  DbResult run(const Strings& names, uint64_t when) {
    results.clear();
    return restoresqlserverdatabases(s, ".", "sa", "pw", "/bak/3/", names, when, &results);
  }

  // Declared first, so the zone is set before the other members are built and restored after they
  // are gone. The finish dates are texts without a zone, and the restore point is turned into
  // local time to compare with them.
  UtcZone utc;
  ScriptedSqlSession s;
  std::vector<DbResult> results;
  const uint64_t k1030 = 1772361000;  // 2026-03-01 10:30:00 UTC
  // Two hours, or 7200 seconds, after k1030: the sets of 10:00, 11:00 and 12:00 qualify and the
  // one of 13:00 does not.
  const uint64_t k1230 = 1772368200;
  // Half an hour before the first set finished, so nothing qualifies.
  const uint64_t k0930 = 1772357400;
};

TEST_F(SqlServerRestore, FullSetAloneIsRestoredWithReplace) {
  four_sets("/bak/3/o''brien.bak");
  // At 10:30 just the 10:00 set qualifies, so one RESTORE is enough. Taking the database offline
  // first ends the connections that would block it.
  DbResult r = run({"o'brien"}, k1030);
  EXPECT_EQ(0, r.code);
  EXPECT_EQ("", r.message);
  EXPECT_EQ((Strings{
                "RESTORE HEADERONLY FROM DISK=N'/bak/3/o''brien.bak'",
                "ALTER DATABASE [o'brien] SET OFFLINE WITH ROLLBACK IMMEDIATE",
                "RESTORE DATABASE [o'brien] FROM DISK=N'/bak/3/o''brien.bak' WITH REPLACE",
                "ALTER DATABASE [o'brien] SET ONLINE",
            }),
            s.statements());
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(0, results[0].code);
}

TEST_F(SqlServerRestore, DifferentialSetIsAppliedAfterTheFullOne) {
  four_sets("/bak/3/we]ird db.bak");
  // Of the two differential sets that qualify, the later one at position 3 is used; the one at 2
  // is skipped, since a differential set holds all changes since the full one. The full set is
  // restored WITH NORECOVERY because the database must stay in the restoring state to accept it.
  run({"we]ird db"}, k1230);
  EXPECT_EQ((Strings{
                "RESTORE HEADERONLY FROM DISK=N'/bak/3/we]ird db.bak'",
                "ALTER DATABASE [we]]ird db] SET OFFLINE WITH ROLLBACK IMMEDIATE",
                "RESTORE DATABASE [we]]ird db] FROM DISK=N'/bak/3/we]ird db.bak' WITH NORECOVERY",
                "RESTORE DATABASE [we]]ird db] FROM DISK=N'/bak/3/we]ird db.bak' WITH RECOVERY,FILE=3",
                "ALTER DATABASE [we]]ird db] SET ONLINE",
            }),
            s.statements());
}

TEST_F(SqlServerRestore, NoQualifyingSetLeavesTheDatabaseAlone) {
  four_sets("/bak/3/a.bak");
  four_sets("/bak/3/b.bak");
  DbResult r = run({"a", "b"}, k0930);
  EXPECT_EQ(-1, r.code);
  EXPECT_EQ("restore set empty", r.message);
  // The header is read but no ALTER DATABASE follows, so a database without a usable set is not
  // taken offline.
  EXPECT_EQ((Strings{"RESTORE HEADERONLY FROM DISK=N'/bak/3/a.bak'", "RESTORE HEADERONLY FROM DISK=N'/bak/3/b.bak'"}),
            s.statements());
  ASSERT_EQ(2u, results.size());
  EXPECT_EQ(-1, results[1].code);
  EXPECT_EQ("restore set empty", results[1].message);

  run({"a"}, 0);
  EXPECT_EQ(-1, results[0].code) << "1970 selects nothing";
}

TEST_F(SqlServerRestore, OverallCodeFollowsTheLastDatabase) {
  four_sets("/bak/3/late.bak");
  // The set finished 3 milliseconds after the restore point of 12:30:00.000, so it does not
  // qualify. A comparison in whole seconds would let it in.
  s.on("RESTORE HEADERONLY FROM DISK=N'/bak/3/early.bak'", SqlStatus{},
       table({"BackupType", "Position", "BackupSize", "BackupFinishDate"},
             {{"1", "1", "5", "2026-03-01 12:30:00.003"}}));
  DbResult r = run({"early", "late"}, k1230);
  // The code comes from the last database, while the message of the earlier one stays, so a code
  // of 0 can come with a text. The results per database tell which one failed.
  EXPECT_EQ(0, r.code);
  EXPECT_EQ("restore set empty", r.message) << "kept from the earlier database";
  ASSERT_EQ(2u, results.size());
  EXPECT_EQ(-1, results[0].code);
  EXPECT_EQ(0, results[1].code);

  r = run({"late", "early"}, k1230);
  EXPECT_EQ(-1, r.code);
  EXPECT_EQ(0, results[0].code);
}

TEST_F(SqlServerRestore, FailuresStillBringTheDatabaseOnline) {
  four_sets("/bak/3/busy.bak");
  const SqlStatus in_use{kSqlEErrorsInCommand,
                         "Exclusive access could not be obtained because the database is in use."};
  s.on("RESTORE DATABASE [busy] FROM DISK=N'/bak/3/busy.bak' WITH REPLACE", in_use);
  // A failed switch to offline is logged and the restore is still tried, which matters for a
  // database that does not exist yet.
  s.on("ALTER DATABASE [busy] SET OFFLINE WITH ROLLBACK IMMEDIATE",
       SqlStatus{kSqlEErrorsInCommand, "Database 'busy' does not exist."});
  s.on("RESTORE HEADERONLY FROM DISK=N'/bak/3/gone.bak'", kNoFile);
  testsupport::LogCapture log;
  DbResult r = run({"busy", "gone"}, k1030);
  // Errors of the restore or of the header read appear in the results per database and do not
  // change the overall code here, unlike an empty restore set, which gives -1.
  EXPECT_EQ(0, r.code);
  ASSERT_EQ(2u, results.size());
  EXPECT_EQ(in_use.code, results[0].code);
  EXPECT_EQ(in_use.text, results[0].message);
  EXPECT_EQ(kNoFile.code, results[1].code);
  EXPECT_EQ(kNoFile.text, results[1].message);
  Strings st = s.statements();
  // Four statements belong to busy: header, offline, the failed restore and online. The fifth is
  // the header query of gone, after which nothing more is sent for it.
  ASSERT_EQ(5u, st.size());
  EXPECT_EQ("ALTER DATABASE [busy] SET ONLINE", st[3]);
  EXPECT_EQ("RESTORE HEADERONLY FROM DISK=N'/bak/3/gone.bak'", st[4]) << "a file that is not read is not restored";
  EXPECT_TRUE(log.contains("database busy offline fail:80040e14[Database 'busy' does not exist.]")) << log.text();
  EXPECT_TRUE(log.contains("getsqlserverrestoreinfo of gone fail:80040e14")) << log.text();

  ScriptedSqlSession refused;
  refused.open_status = kLoginFailed;
  results.clear();
  r = restoresqlserverdatabases(refused, ".", "sa", "pw", "/bak/3/", {"a"}, k1030, &results);
  EXPECT_EQ(kSqlEAuthFailed, r.code);
  EXPECT_EQ(kLoginFailed.text, r.message);
  EXPECT_TRUE(results.empty());
}

TEST(SqlServerRestorePoint, IsLocalTimeAndBounded) {
  UtcZone utc;
  EXPECT_EQ("1970-01-01 00:00:00.000", restore_point_of(0).text);
  EXPECT_TRUE(restore_point_of(0).valid);
  // This number of seconds is far beyond any calendar date that can be written out, so the point
  // is marked as not valid instead of getting a text.
  EXPECT_FALSE(restore_point_of(UINT64_MAX).valid) << "every set qualifies then";
}

TEST(FreetdsSession, ServerNamesAsTheLibraryFindsThem) {
  EXPECT_EQ("127.0.0.1", freetds_server_name("."));
  EXPECT_EQ("127.0.0.1\\SQLEXPRESS", freetds_server_name(".\\SQLEXPRESS"));
  EXPECT_EQ("127.0.0.1:1433", freetds_server_name(".,1433"));
  EXPECT_EQ("db.example:1500", freetds_server_name("db.example,1500"));
  EXPECT_EQ("db\\SALES", freetds_server_name("db\\SALES"));
}

TEST(FreetdsSession, ClosedPortIsAConnectionFailure) {
  testsupport::LogCapture log;
  std::unique_ptr<SqlServerSession> session = make_sqlserver_session();
  Strings list;
  // Port 1 is chosen because nothing is expected to listen there, so the connection attempt fails
  // without a server. The distinctive password makes the log check further down meaningful.
  DbResult r = get_sqlserver_databases(*session, "127.0.0.1,1", "sa", "s3cret-pw", &list);
  EXPECT_EQ(kSqlEFail, r.code) << r.message;
  EXPECT_NE("", r.message);
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(session->is_open());
  EXPECT_FALSE(log.contains("s3cret-pw"));
  // A statement without a connection fails instead of reaching the library.
  SqlRows rows;
  EXPECT_EQ(kSqlEFail, session->query("SELECT 1", &rows).code);
}

}  // namespace
