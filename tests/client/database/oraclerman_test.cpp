// Oracle backups and restores against fake RMAN and SQL*Plus programs
// written by the tests into a fake Oracle home: each records its argument
// vector and standard input per run and answers from files the test puts
// beside it (output, RMAN log, exit status).
#include "client/database/oraclerman.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/database/dbprocessor.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"

namespace {

using namespace vantorel;

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// on a missing file instead of throwing.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before chmod and before anything can execute it.
void write_program(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

// A fake Oracle home with its tools, a record directory and a backup
// directory; oracle_bin_dir points at the home while the object lives.
class FakeOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.sub("oracle/product/19c/");
    bin = home + "bin/";
    rec = tmp.sub("rec/");
    dir = tmp.sub("bak/4/");
    // Parents stand before their children in this list because mkdir creates one level at a time
    // and its result is not checked here.
    for (const std::string& d : {tmp.sub("oracle"), tmp.sub("oracle/product"), home, bin, home + "rdbms", rec,
                                 tmp.sub("bak"), dir}) {
      mkdir(d.c_str(), 0700);
    }
    // Each run n leaves argv.n and stdin.n; rman copies log.n to its log
    // file; status.n is the exit status.
    write_program(bin + "rman",
                  "#!/bin/sh\nR=" + rec + "\nn=$(( $(cat $R/rman.count 2>/dev/null || echo 0) + 1 ))\n"
                  "echo $n > $R/rman.count\nprintf '%s\\n' \"$@\" > $R/rman.argv.$n\ncat > $R/rman.stdin.$n\n"
                  "[ -f $R/rman.log.$n ] && cp $R/rman.log.$n \"$4\"\n"
                  "exit $(cat $R/rman.status.$n 2>/dev/null || echo 0)\n");
    // Unlike the fake rman, this one keeps no run counter: a later run overwrites sqlplus.argv and
    // sqlplus.stdin. Without a status file it exits with 0.
    write_program(bin + "sqlplus",
                  "#!/bin/sh\nR=" + rec + "\nprintf '%s\\n' \"$@\" > $R/sqlplus.argv\ncat > $R/sqlplus.stdin\n"
                  "cat $R/sqlplus.out\nexit $(cat $R/sqlplus.status 2>/dev/null || echo 0)\n");
    // The default answer imitates a query result with heading, rule and a padded number, so a
    // backup has to pick the number line out. A test that needs a failing query overwrites this
    // file.
    std::ofstream(rec + "sqlplus.out") << "\nCURRENT_SCN\n-----------\n    2345678\n\n";
    // oracle_bin_dir is a global that outlives the fixture, so its old value is kept for TearDown.
    // That also lets a test clear it without restoring it itself.
    saved_bin_dir = oracle_bin_dir;
    oracle_bin_dir = bin;
  }
  void TearDown() override { oracle_bin_dir = saved_bin_dir; }

  // The count file is written by the fake rman itself, so a missing file means it was never
  // started. std::stoi stops at the trailing newline.
  int rman_runs() const { return exists(rec + "rman.count") ? std::stoi(slurp(rec + "rman.count")) : 0; }
  std::string rman_stdin(int n) const { return slurp(rec + "rman.stdin." + std::to_string(n)); }
  // The time stamp t of a backup script (from its tag).
  static std::string stamp_of(const std::string& script) {
    size_t tag = script.find("TAG '");
    if (tag == std::string::npos) return std::string();
    size_t begin = tag + 6;
    return script.substr(begin, script.find('\'', begin) - begin);
  }
  // The stamp is passed in because it comes from the clock; tests take it from the recorded script
  // with stamp_of. As t goes into the tag and both FORMAT names, a script that mixed two stamps
  // would not compare equal.
  std::string backup_script(const std::string& level, const std::string& tag, const std::string& t) const {
    return "startup\nrun {\nCONFIGURE CONTROLFILE AUTOBACKUP ON;\nCONFIGURE BACKUP OPTIMIZATION ON;\n"
           "allocate channel c1 device type disk;\nsql 'alter system archive log current';\n"
           "BACKUP INCREMENTAL LEVEL=" + level + " SKIP INACCESSIBLE TAG '" + tag + t + "' FORMAT '" + dir + "O" + t +
           "_%d_%u_%s_%p' DATABASE PLUS ARCHIVELOG DELETE INPUT;\n"
           "BACKUP CURRENT controlfile FORMAT '" + dir + "P" + t + "_%d_%u_%s_%p';\n"
           "CONFIGURE CONTROLFILE AUTOBACKUP OFF;\nsql 'alter system archive log current';\n"
           "release channel c1;\n}\nexit\n";
  }

  testsupport::TempDir tmp;
  std::string home, bin, rec, dir, saved_bin_dir;
};

TEST_F(FakeOracle, FullBackupEmptiesTheDirectoryAndWritesTwoSets) {
  // An old piece and a subdirectory are laid out beforehand to show what the emptying removes and
  // what it leaves.
  std::ofstream(dir + "O1_ORCL_old") << "old piece";
  mkdir((dir + "keep").c_str(), 0700);
  DbResult r = oraclerman(RmanOp::kBackup, dir, 0);
  EXPECT_EQ(0, r.code) << r.message;
  EXPECT_EQ("", r.message);
  EXPECT_FALSE(exists(dir + "O1_ORCL_old"));
  EXPECT_TRUE(exists(dir + "keep")) << "only files directly in the directory go";
  // The saved line keeps the padding of the SQL*Plus output; the blanks are dropped when a restore
  // reads the file.
  EXPECT_EQ("    2345678\n", slurp(dir + "scn"));
  EXPECT_EQ("-S\n/\nas\nsysdba\n", slurp(rec + "sqlplus.argv"));
  EXPECT_EQ("select current_scn from v$database;\n", slurp(rec + "sqlplus.stdin"));

  ASSERT_EQ(2, rman_runs());
  for (int n : {1, 2}) {
    // The path after "log" is the fourth argument, which the fake rman uses as the target when it
    // copies a prepared log.
    EXPECT_EQ("target\n/\nlog\n" + dir + "rman.out\n", slurp(rec + "rman.argv." + std::to_string(n)));
  }
  std::string first = rman_stdin(1), second = rman_stdin(2);
  std::string t1 = stamp_of(first), t2 = stamp_of(second);
  // stamp_of answers an empty string when there is no tag, and std::stoull further down would
  // throw on it, so the test stops here in that case.
  ASSERT_FALSE(t1.empty());
  EXPECT_EQ(backup_script("0", "D", t1), first);
  EXPECT_EQ(backup_script("1", "I", t2), second);
  // Equal stamps are accepted because both runs can start within the same clock tick.
  EXPECT_LE(std::stoull(t1), std::stoull(t2));
}

TEST_F(FakeOracle, IncrementalBackupKeepsPiecesAndRefreshesTheScn) {
  std::ofstream(dir + "O1_ORCL_old") << "old piece";
  // The file starts with a different number, so the later comparison proves that it was rewritten
  // and not just left in place.
  std::ofstream(dir + "scn") << "    1\n";
  DbResult r = oraclerman(RmanOp::kBackup, dir, 1);
  EXPECT_EQ(0, r.code) << r.message;
  EXPECT_TRUE(exists(dir + "O1_ORCL_old"));
  EXPECT_EQ("    2345678\n", slurp(dir + "scn"));
  ASSERT_EQ(1, rman_runs());
  EXPECT_EQ(backup_script("1", "I", stamp_of(rman_stdin(1))), rman_stdin(1));
}

TEST_F(FakeOracle, RestoreRecoversToTheSavedScn) {
  std::ofstream(dir + "scn") << "    2345678\n";
  DbResult r = oraclerman(RmanOp::kRestore, dir, 0);
  EXPECT_EQ(0, r.code) << r.message;
  ASSERT_EQ(1, rman_runs());
  // The padded line from the scn file arrives here as a bare number: "    2345678" becomes UNTIL
  // SCN 2345678.
  EXPECT_EQ(
      "SHUTDOWN IMMEDIATE;\nrun {\nSTARTUP MOUNT;\nRESTORE DATABASE;\nRECOVER DATABASE UNTIL SCN 2345678;\n"
      "ALTER DATABASE OPEN RESETLOGS;\n}\nexit\n",
      rman_stdin(1));
}

TEST_F(FakeOracle, ScriptFailuresRunNoRman) {
  testsupport::LogCapture log;
  DbResult r = oraclerman(RmanOp::kRestore, dir, 0);
  EXPECT_EQ(-1, r.code);
  EXPECT_EQ("put cmd fail", r.message);
  EXPECT_TRUE(log.contains("missing scn file")) << log.text();

  // The content of the scn file becomes part of the RMAN script, so a leading digit is not enough:
  // text after the number has to be refused too.
  std::ofstream(dir + "scn") << "1; DROP TABLESPACE users\n";
  EXPECT_EQ("put cmd fail", oraclerman(RmanOp::kRestore, dir, 0).message) << "the scn file must hold a number";
  std::ofstream(dir + "scn") << "  \n";
  EXPECT_EQ("put cmd fail", oraclerman(RmanOp::kRestore, dir, 0).message);

  // SQL*Plus can print an error and still exit with 0, as the fake does here, so output without a
  // number must count as a failure.
  std::ofstream(rec + "sqlplus.out") << "ERROR:\nORA-01034: ORACLE not available\n";
  r = oraclerman(RmanOp::kBackup, dir, 1);
  EXPECT_EQ(-1, r.code);
  EXPECT_EQ("put cmd fail", r.message);
  // The output is valid again, which leaves the exit status 3 as the sole reason for the next
  // failure.
  std::ofstream(rec + "sqlplus.out") << "\nCURRENT_SCN\n-----------\n    2345678\n";
  std::ofstream(rec + "sqlplus.status") << "3";
  EXPECT_EQ("put cmd fail", oraclerman(RmanOp::kBackup, dir, 1).message) << "a failing SQL*Plus";
  EXPECT_EQ(0, rman_runs());
}

TEST_F(FakeOracle, FailingRmanAnswersItsStatusAndLog) {
  std::ofstream(dir + "scn") << "5\n";
  std::ofstream(rec + "rman.status.1") << "1";
  DbResult r = oraclerman(RmanOp::kRestore, dir, 0);
  EXPECT_EQ(1, r.code);
  EXPECT_EQ("rman fail", r.message) << "no log to read";

  std::ofstream(rec + "rman.status.2") << "1";
  // The expected message begins after the closing RMAN-00571 line and takes three lines, so
  // ORA-27101, the fourth, is left out. The opening banner line is in lower case, unlike the
  // closing one.
  std::ofstream(rec + "rman.log.2") << "Recovery Manager\n"
                                       "rman-00571: ===========================================================\n"
                                       "RMAN-00569: =============== ERROR MESSAGE STACK FOLLOWS ===============\n"
                                       "RMAN-00571: ===========================================================\n"
                                       "RMAN-03002: failure of restore command\n"
                                       "RMAN-06054: media recovery requesting unknown archived log\n"
                                       "ORA-01034: ORACLE not available\n"
                                       "ORA-27101: shared memory realm does not exist\n";
  r = oraclerman(RmanOp::kRestore, dir, 0);
  EXPECT_EQ(1, r.code);
  EXPECT_EQ(
      "RMAN-03002: failure of restore command\nRMAN-06054: media recovery requesting unknown archived log\n"
      "ORA-01034: ORACLE not available\n",
      r.message);

  // The second run of a full backup fails with a log that has no banner.
  std::ofstream(rec + "rman.status.4") << "2";
  // The two restores above were runs 1 and 2, and the level 0 run of this backup is run 3 and
  // succeeds, so the files numbered 4 belong to its level 1 run.
  std::ofstream(rec + "rman.log.4") << "connected to target database\n";
  r = oraclerman(RmanOp::kBackup, dir, 0);
  EXPECT_EQ(2, r.code);
  EXPECT_EQ("rman unknown error", r.message);
  EXPECT_EQ(4, rman_runs());
}

TEST_F(FakeOracle, RmanOnPathMustSitInAnOracleHome) {
  // With no configured directory the tool is looked up through PATH, which the rest of this test
  // rearranges.
  oracle_bin_dir.clear();
  const char* old = getenv("PATH");
  // The value is copied before setenv is called, since the pointer from getenv may no longer be
  // valid after the variable changes.
  std::string saved = old != nullptr ? old : "";
  std::string other = tmp.sub("usrbin");
  mkdir(other.c_str(), 0700);
  write_program(other + "/rman", "#!/bin/sh\necho formatted > " + rec + "wrong.ran\n");
  std::ofstream(dir + "scn") << "5\n";

  setenv("PATH", (other + ":" + saved).c_str(), 1);
  testsupport::LogCapture log;
  DbResult r = oraclerman(RmanOp::kRestore, dir, 0);
  EXPECT_EQ(-1, r.code);
  EXPECT_EQ("execute rman fail", r.message);
  EXPECT_FALSE(exists(rec + "wrong.ran"));
  EXPECT_TRUE(log.contains("is not Oracle's rman")) << log.text();

  // The Oracle directory now comes first and its rman is accepted. The saved PATH stays at the end
  // because the fake scripts need cat and cp from it.
  setenv("PATH", (bin + ":" + other + ":" + saved).c_str(), 1);
  r = oraclerman(RmanOp::kRestore, dir, 0);
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(0, r.code) << r.message;
  EXPECT_EQ(1, rman_runs());
}

TEST_F(FakeOracle, DirectoriesThatCannotStandInAScriptAreRefused) {
  // The directory is placed between single quotes in the script, so a quote or a line break would
  // end the literal or the line. A relative path, the root and a path with ".." are refused as
  // well.
  for (const std::string& bad : {std::string("relative/"), std::string("/"), tmp.sub("it's/"), tmp.sub("a\nb/"),
                                 tmp.sub("x/../y/")}) {
    DbResult r = oraclerman(RmanOp::kBackup, bad, 0);
    EXPECT_EQ(plat::err::kCrtBadArgument, r.code) << bad;
  }
  // Neither tool left a record, so the directory is checked before SQL*Plus is asked for the SCN.
  EXPECT_EQ(0, rman_runs());
  EXPECT_FALSE(exists(rec + "sqlplus.argv"));
}

}  // namespace
