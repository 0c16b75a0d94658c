// The installed loader with the process service backend: its arguments,
// console texts, exit statuses and log, its stop of a service that ignores
// SIGTERM, and its refusal without root. Stand-in programs (svcstub) play
// both services.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "autoupdate/installjournal.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_service.h"
#include "lib/platform/plat_servicecontrol.h"
#include "tests/loader/loaderrun.h"
#include "tests/support/boundedwait.h"
#include "tests/support/childprocess.h"
#include "tests/support/installprocesses.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using loadertest::read_file;
using loadertest::run;
using loadertest::service_pid;
using loadertest::write_file;
using testsupport::TempDir;

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loadertest::install_with_stubs(dir.path());
  }
  void TearDown() override { testsupport::end_installation(dir.path()); }

  loadertest::RunResult loader(std::vector<std::string> args, bool stdin_closed = false) {
    args.insert(args.begin(), dir.sub("zervaloader"));
    return run(args, dir.path(), stdin_closed);
  }
  // The backup service as the update service's watchdog would have made it.
  void create_backup_service() {
    auto sc = plat::make_process_service_control(dir.sub("services"));
    plat::ServiceDefinition def;
    def.name = "zervasrv";
    def.exe_path = dir.sub("zervasrv");
    ASSERT_EQ(sc->create(def), 0);
    ASSERT_EQ(sc->start("zervasrv"), 0);
  }
  std::string log() { return read_file(dir.sub("au.log")); }

  TempDir dir;
};

// One installation driven through every argument form in turn, as an
// installer and a user would.
TEST_F(LoaderTest, ArgumentsActConsoleAndExitStatus) {
  const std::string kPause = "Press Enter to continue . . .\n";
  struct Row {
    std::vector<std::string> args;
    bool stdin_closed;
    int status;
    std::string out;
    bool update_runs;   // afterwards
    bool backup_runs;   // afterwards
    const char* log_tail;  // what the run added to au.log ends so
  };
  const Row rows[] = {
      {{}, false, 0, "Success\n", true, true, "success\ninstallService close sc:zervaautoupdate\n"},
      // Already running: only the close line.
      {{"-i"}, false, 0, "", true, true, "installService close sc:zervaautoupdate\n"},
      {{"-h"}, false, 0, "Stopped\n", false, false, ""},
      {{"/s"}, false, 0, "Success\n", true, false, "success\ninstallService close sc:zervaautoupdate\n"},
      {{"-r"}, false, 0, "Stopped\nSuccess\n", true, false, "success\ninstallService close sc:zervaautoupdate\n"},
      // Unknown arguments are refused (87) and act on nothing.
      {{"-x", "-I"}, false, 87, "error: x\n" + kPause, true, false, ""},
      {{"foo", "-I"}, false, 87, "error: foo\n", true, false, ""},
      {{"/"}, false, 87, "error: \n", true, false, ""},
      {{"-v"}, false, 0, "zervaloader 2.2.01.0033\n", true, false, ""},
      {{"-h", "-I"}, true, 0, "Stopped\n" + kPause, false, false, ""},
      {{"-d"}, false, 0, "Stopped\nRemoved\n", false, false, ""},
      // Neither service exists any more.
      {{"-d"}, false, 0, "Stopped\nRemoved\n", false, false, ""},
  };
  create_backup_service();
  int first_pid = 0;
  for (const Row& row : rows) {
    std::string name = row.args.empty() ? "(none)" : row.args[0];
    size_t log_before = log().size();
    int pid_before = service_pid(dir.path(), "zervaautoupdate");
    loadertest::RunResult r = loader(row.args, row.stdin_closed);
    EXPECT_EQ(r.status, row.status) << name << r.err;
    EXPECT_EQ(r.out, row.out) << name;
    int pid = service_pid(dir.path(), "zervaautoupdate");
    EXPECT_EQ(pid != 0, row.update_runs) << name;
    EXPECT_EQ(service_pid(dir.path(), "zervasrv") != 0, row.backup_runs) << name;
    std::string added = log().substr(log_before);
    std::string tail = row.log_tail;
    EXPECT_TRUE(added.size() >= tail.size() && added.compare(added.size() - tail.size(), tail.size(), tail) == 0)
        << name << ": " << added;
    if (name == "(none)") first_pid = pid;
    if (name == "-i") {
      EXPECT_EQ(pid, first_pid);
    }
    if (row.status != 0 || name == "-v") {
      EXPECT_EQ(added, "") << name;
      EXPECT_EQ(pid, pid_before) << name;
    }
    if (name == "-r") {
      EXPECT_NE(pid, pid_before);
    }
    if (name == "-d") {
      EXPECT_FALSE(fs::exists(dir.sub("services/zervaautoupdate.service")));
      EXPECT_FALSE(fs::exists(dir.sub("services/zervasrv.service")));
    }
  }
  // The update service's definition as the loader made it.
  loader({});
  std::string record = read_file(dir.sub("services/zervaautoupdate.service"));
  EXPECT_NE(record.find("exe=" + dir.sub("zervaautoupdate") + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("description=TestProduct客户端自动升级与监控服务\n"), std::string::npos) << record;
  EXPECT_NE(record.find("mainonly=1\n"), std::string::npos) << record;
  // Stopping a service that does not run logs the failed stop, no kill.
  loader({"-h"});
  size_t before = log().size();
  EXPECT_EQ(loader({"-h"}).out, "Stopped\n");
  EXPECT_EQ(log().substr(before), "StopService zervaautoupdate fail: 1062\n");
  // The exit status is that of reading the language file.
  fs::remove(dir.sub("resource/lang"));
  EXPECT_EQ(loader({"-h"}).status, plat::err::kFileNotFound);
}

// An unknown argument is refused before anything is done: an install a
// kill interrupted is left for the next real action, and nothing is stopped.
TEST_F(LoaderTest, UnknownArgumentActsOnNothing) {
  create_backup_service();
  int backup = service_pid(dir.path(), "zervasrv");
  write_file(dir.sub("resource/lang"), "fn=New\n");
  vantorel::InstallJournal j;
  j.version = "2.2.02.0001";
  vantorel::JournalFile lang{"resource/lang"};
  ASSERT_TRUE(vantorel::file_crc32(dir.sub("resource/lang"), &lang.crc32, &lang.size));
  j.files = {lang};
  write_file(dir.sub("update.journal"), vantorel::journal_text(j));
  for (const char* arg : {"-q", "install"}) {
    loadertest::RunResult r = loader({arg});
    EXPECT_EQ(r.status, plat::err::kInvalidParameter) << arg;
    EXPECT_TRUE(fs::exists(dir.sub("update.journal"))) << arg;
    EXPECT_EQ(service_pid(dir.path(), "zervasrv"), backup) << arg;
    EXPECT_EQ(log(), "") << arg;
  }
  // The next real action finishes the install (and stops what may run old files).
  loader({"-i"});
  EXPECT_FALSE(fs::exists(dir.sub("update.journal")));
  EXPECT_EQ(service_pid(dir.path(), "zervasrv"), 0);
}

// A loader started while another one installs (update.lock held) finds
// both services stopped by that install: it starts neither, nor does a
// guard of its own once it has ended, and says so.
TEST_F(LoaderTest, ALoaderThatFindsTheInstallLockHeldStartsNothing) {
  plat::InstanceLock installing;
  ASSERT_EQ(installing.acquire(dir.sub("update.lock")), 0);
  for (const char* arg : {"-u", "-i", "-r"}) {
    loadertest::RunResult r = loader({arg});
    EXPECT_EQ(r.status, plat::kInstanceLockHeld) << arg << r.err;
    EXPECT_EQ(service_pid(dir.path(), "zervaautoupdate"), 0) << arg << "\n" << log();
    EXPECT_NE(log().find("update.lock held: nothing started"), std::string::npos) << arg << "\n" << log();
  }
  // Once the install is done the lock is free and a start goes ahead.
  installing.release();
  EXPECT_EQ(loader({"-i"}).status, 0);
  EXPECT_GT(service_pid(dir.path(), "zervaautoupdate"), 0) << log();
}

// An update.lock that cannot be opened (here a directory takes its name)
// is no other loader installing: the services still come up, the error is
// said as itself, and no update installs without the lock.
TEST_F(LoaderTest, AnInstallLockThatCannotBeOpenedIsNotTakenForHeld) {
  fs::create_directory(dir.sub("update.lock"));
  for (const char* arg : {"-i", "-r", "-u"}) {
    loadertest::RunResult r = loader({arg});
    if (std::string(arg) == "-u") {
      EXPECT_NE(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << arg << r.err;
    }
    EXPECT_NE(r.status, plat::kInstanceLockHeld) << arg;
    EXPECT_GT(service_pid(dir.path(), "zervaautoupdate"), 0) << arg << "\n" << log();
    EXPECT_EQ(log().find("held"), std::string::npos) << arg << "\n" << log();
    EXPECT_NE(log().find("update.lock cannot be taken"), std::string::npos) << arg << "\n" << log();
  }
}

TEST_F(LoaderTest, ServiceIgnoringStopIsKilledByItsRecordedPidOnly) {
  write_file(dir.sub("zervasrv.stubborn"), "");
  create_backup_service();
  int recorded = service_pid(dir.path(), "zervasrv");
  ASSERT_GT(recorded, 0);
  // Another process of the same program, not the service.
  testsupport::ChildProcess other({dir.sub("zervasrv")}, dir.path());
  ASSERT_TRUE(other.started());
  // The stub ignores the stop only once it has started up; on a busy
  // machine the loader's stop could come first and end it.
  ASSERT_TRUE(testsupport::wait_until([&] { return loadertest::ignores_sigterm(recorded); }));

  loadertest::RunResult r = loader({"-h"});
  EXPECT_EQ(r.out, "Stopped\n");
  EXPECT_EQ(service_pid(dir.path(), "zervasrv"), 0);
  EXPECT_FALSE(plat::process_runs_exe(recorded, dir.sub("zervasrv")));
  EXPECT_TRUE(plat::process_runs_exe(other.pid(), dir.sub("zervasrv")));
  EXPECT_NE(log().find("StopService zervasrv fail: 1053\n"), std::string::npos) << log();
}

// The loader runs as root from whatever directory it is started in: an
// au.log there that is a link, a second name of another file or a FIFO is
// never written through; the lines go to standard error instead.
TEST_F(LoaderTest, AuLogIsNeverAppendedThroughALinkOrToAnotherFile) {
  TempDir other;
  ASSERT_EQ(chmod(other.path().c_str(), 0755), 0);
  ASSERT_EQ(chown(other.path().c_str(), 65534, 65534), 0);
  std::string victim = dir.sub("rootfile");
  write_file(victim, "root data\n");
  std::string au_log = other.sub("au.log");
  struct Case {
    const char* name;
    std::function<void()> make;
    int code;
  } cases[] = {
      {"symbolic link", [&] { ASSERT_EQ(symlink(victim.c_str(), au_log.c_str()), 0); }, 1921},
      {"dangling link", [&] { ASSERT_EQ(symlink(dir.sub("newfile").c_str(), au_log.c_str()), 0); }, 1921},
      {"hard link", [&] { ASSERT_EQ(link(victim.c_str(), au_log.c_str()), 0); }, 5},
      {"fifo", [&] { ASSERT_EQ(mkfifo(au_log.c_str(), 0666), 0); }, 5},
  };
  for (const Case& c : cases) {
    fs::remove(au_log);
    c.make();
    loadertest::RunResult r = run({dir.sub("zervaloader"), "-i"}, other.path());
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, "Success\n") << c.name;
    EXPECT_NE(r.err.find("cannot open au.log (" + std::to_string(c.code) + ")"), std::string::npos)
        << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("installService close sc:zervaautoupdate\n"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(read_file(victim), "root data\n") << c.name;
    EXPECT_FALSE(fs::exists(dir.sub("newfile"))) << c.name;
    testsupport::end_installation(dir.path());
  }
  // A regular file of its own is appended to.
  fs::remove(au_log);
  write_file(au_log, "before\n");
  loadertest::RunResult r = run({dir.sub("zervaloader"), "-i"}, other.path());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(au_log), "before\nsuccess\ninstallService close sc:zervaautoupdate\n");
}

TEST_F(LoaderTest, RefusesWithoutRoot) {
  chmod(dir.path().c_str(), 0755);
  chmod(dir.sub("zervaloader").c_str(), 0755);
  loadertest::RunResult r =
      run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", dir.sub("zervaloader"), "-i"},
          dir.path());
  EXPECT_EQ(r.status, plat::err::kAccessDenied);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("must be run as root"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("OpenSCManager fail: 5"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir.sub("services")));
}

// A test ends what its installation runs, recorded or not (a service its
// starter was starting right then has no record yet), and only that: the
// same program run from another directory goes on.
TEST_F(LoaderTest, EndingAnInstallationEndsItsUnrecordedProcessesOnly) {
  write_file(dir.sub("zervasrv.stubborn"), "");
  TempDir other;
  loadertest::install_with_stubs(other.path());
  struct Ended {
    ~Ended() { testsupport::end_installation(dir); }
    std::string dir;
  } other_ended{other.path()};
  std::string out;
  // Started in the background by a shell that ends at once: orphans, as a
  // service is, and in no pid record.
  ASSERT_EQ(testsupport::run_program({"/bin/sh", "-c", "\"$1\" & \"$2\" &", "sh", dir.sub("zervasrv"),
                                      other.sub("zervasrv")},
                                     dir.path(), &out),
            0)
      << out;
  ASSERT_TRUE(testsupport::wait_until([&] {
    return !testsupport::pids_running(dir.sub("zervasrv")).empty() &&
           !testsupport::pids_running(other.sub("zervasrv")).empty();
  }));
  EXPECT_EQ(service_pid(dir.path(), "zervasrv"), 0);

  EXPECT_TRUE(testsupport::end_installation(dir.path()));
  EXPECT_TRUE(testsupport::pids_running(dir.sub("zervasrv")).empty());
  EXPECT_EQ(testsupport::pids_running(other.sub("zervasrv")).size(), 1u);
  EXPECT_TRUE(testsupport::end_installation(other.path()));
  EXPECT_TRUE(testsupport::pids_running(other.sub("zervasrv")).empty());
}

}  // namespace
