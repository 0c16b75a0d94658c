// The loader's "-u" on a staged archive: a verified archive of a later
// version replaces every program (the running loader included) with the
// modes a program and a data file must have, the staged archive goes, and
// the update service is started from the new files; an archive that does
// not verify, names an earlier or the installed version, does not unpack or
// holds entries that would leave the installation directory replaces
// nothing, and the old update service is started again. A kill at any step
// of the install leaves one whole version running: at once when the
// loader's guard survives it, else after the next start.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "autoupdate/installfailure.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_service.h"
#include "lib/platform/plat_servicecontrol.h"
#include "tests/loader/loaderrun.h"
#include "tests/support/boundedwait.h"
#include "tests/support/childguard.h"
#include "tests/support/installprocesses.h"
#include "tests/support/sweepstride.h"
#include "tests/support/tempdir.h"
#include "tests/support/updatesigner.h"
#include "tests/support/zipwriter.h"

namespace {

namespace fs = std::filesystem;
using loadertest::read_file;
using loadertest::service_pid;
using loadertest::write_file;
using testsupport::TempDir;
using testsupport::UpdateSigner;
using testsupport::ZipItem;

const std::string kInstalled = "2.2.01.0033";  // the test loader's own version
const std::string kNew = "2.2.02.0001";

// A program of the new version: the old one with a mark at its end (the
// kernel loads an ELF file by its headers, so it still runs).
std::string marked(const std::string& program) { return read_file(program) + "\nzerva test version 2.2.02.0001\n"; }

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

unsigned mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The program file a process runs, as the kernel names it (" (deleted)"
// after it when the file was replaced since its start).
std::string exe_of(int pid) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : p.string();
}

struct Installation {
  Installation() {
    loadertest::install_with_stubs(dir.path());
    for (const char* name : {"zervaloader", "zervaautoupdate", "zervasrv", "resource/lang"})
      old_files[name] = read_file(dir.sub(name));
  }
  ~Installation() { testsupport::end_installation(dir.path()); }
  void stage(const std::string& archive, const std::string& sig_file) {
    write_file(dir.sub("zerva.zip"), archive);
    write_file(dir.sub("zerva.zip.sig"), sig_file);
  }
  void stage(const std::string& archive, const std::string& version, const UpdateSigner& signer) {
    stage(archive, signer.signature_file(version, archive));
  }
  bool unchanged() {
    for (const auto& f : old_files) {
      if (read_file(dir.sub(f.first)) != f.second) return false;
    }
    return true;
  }
  loadertest::RunResult loader(const std::vector<std::string>& args) {
    std::vector<std::string> argv{dir.sub("zervaloader")};
    argv.insert(argv.end(), args.begin(), args.end());
    return loadertest::run(argv, dir.path());
  }
  loadertest::RunResult update() { return loader({"-u"}); }
  std::string log() { return read_file(dir.sub("au.log")); }

  TempDir dir;
  std::map<std::string, std::string> old_files;
};

// Version 2 of the installation: every program, a replaced data file and
// a new directory with a new file.
std::vector<ZipItem> version2() {
  return {{"zervaloader", marked(ZERVALOADER_PATH)},
          {"zervaautoupdate", marked(SVCSTUB_PATH), 0100700},
          {"zervasrv", marked(SVCSTUB_PATH), 0100600},
          {"web/", "", 040777},
          {"web/index.html", "<html>2</html>", 0100777},
          {"resource/lang", "fn=TestProduct 2\n", 0104755}};
}

// Both services of the installation in dir running, as the installer and
// the update service's watchdog leave them.
void start_both(const std::string& dir) {
  ASSERT_EQ(loadertest::run({dir + "/zervaloader", "-i"}, dir).status, 0);
  auto sc = plat::make_process_service_control(dir + "/services");
  plat::ServiceDefinition def;
  def.name = "zervasrv";
  def.exe_path = dir + "/zervasrv";
  ASSERT_EQ(sc->create(def), 0);
  ASSERT_EQ(sc->start("zervasrv"), 0);
}

TEST(LoaderUpdate, VerifiedArchiveReplacesEveryProgramAndStartsTheNewUpdateService) {
  ASSERT_EQ(UpdateSigner().public_hex(), TEST_UPDATE_PUBKEY);
  Installation in;
  std::vector<ZipItem> items = version2();
  std::string archive = testsupport::make_zip(items);
  in.stage(archive, kNew, UpdateSigner());
  // An earlier try that failed; the success ends its record.
  ASSERT_EQ(vantorel::record_install_failure(in.dir.path() + "/", kNew, 112, "too little space", 1), 0);

  loadertest::RunResult r = in.update();
  EXPECT_EQ(r.status, 0) << r.err << in.log();
  EXPECT_EQ(r.out, "Stopped\nSuccess\n");
  EXPECT_FALSE(fs::exists(in.dir.sub("update.failed")));
  for (const ZipItem& it : items) {
    if (it.name.back() != '/') {
      EXPECT_TRUE(read_file(in.dir.sub(it.name)) == it.data) << it.name;
    }
  }
  // Whatever the archive stored: programs 0755, everything else 0644.
  EXPECT_EQ(mode_of(in.dir.sub("zervaloader")), 0755u);
  EXPECT_EQ(mode_of(in.dir.sub("zervaautoupdate")), 0755u);
  EXPECT_EQ(mode_of(in.dir.sub("zervasrv")), 0755u);
  EXPECT_EQ(mode_of(in.dir.sub("web/index.html")), 0644u);
  EXPECT_EQ(mode_of(in.dir.sub("resource/lang")), 0644u);
  EXPECT_EQ(mode_of(in.dir.sub("web")), 0755u);
  int pid = service_pid(in.dir.path(), "zervaautoupdate");
  EXPECT_GT(pid, 0) << "the new update service runs";
  EXPECT_EQ(exe_of(pid), in.dir.sub("zervaautoupdate"));
  EXPECT_FALSE(fs::exists(in.dir.sub("update.staging")));
  EXPECT_FALSE(fs::exists(in.dir.sub("update.journal")));
  // Installed once: a later "-u" finds nothing to install again.
  EXPECT_FALSE(fs::exists(in.dir.sub("zerva.zip")));
  EXPECT_FALSE(fs::exists(in.dir.sub("zerva.zip.sig")));
  std::string log = in.log();
  EXPECT_NE(log.find("installed version 2.2.02.0001\n"), std::string::npos) << log;
  EXPECT_NE(log.find("success\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("error"), std::string::npos) << log;
}

// Every failure is recorded with its version and reason for the update
// service (update.failed); whatever can be known before the stop (the
// signature, the version, the index and its names) stops nothing.
TEST(LoaderUpdate, ArchiveThatFailsReplacesNothingAndTheOldServiceRunsAgain) {
  UpdateSigner signer;
  UpdateSigner stranger(true);
  std::string good = testsupport::make_zip({{"zervasrv", "new backup service"}});
  std::string corrupt(200000, 'z');
  std::string with_link = testsupport::make_zip({{"lib", "/etc", 0120777}, {"zervasrv", "new"}});
  // The unpacking tool takes the Unix file type from entries made elsewhere too.
  std::string foreign_link = testsupport::make_zip({{"lib", "/etc", 0120777, 0}, {"zervasrv", "new"}});
  std::string file_on_the_way = testsupport::make_zip({{"web", "x", 0100644}, {"web/index.html", "y"}, {"zervasrv", "new"}});
  std::string climbing = testsupport::make_zip({{"../outside", "x"}, {"zervasrv", "new"}});
  std::string line_end = testsupport::make_zip({{"web/a\nfile x", "x"}, {"zervasrv", "new"}});
  std::string reserved = testsupport::make_zip({{"update.journal", "x"}, {"zervasrv", "new"}});
  std::string record_name = testsupport::make_zip({{"update.failed", "x"}, {"zervasrv", "new"}});
  std::string truncated = good.substr(0, good.size() - 10);
  // The index reads well; the bytes of the one file do not match its CRC.
  std::string damaged = good;
  damaged[30 + 8 + 2] ^= 0x55;
  std::string sha = UpdateSigner::sha256_hex(good);
  struct Case {
    const char* name;
    std::string archive;
    std::string sig_file;
    int status;
    std::string logged;
    bool stopped;  // the services were stopped for the install
  };
  const Case cases[] = {
      {"corrupt", corrupt, signer.signature_file(kNew, corrupt), 13,
       "update archive refused: no end of central directory\n", false},
      {"truncated", truncated, signer.signature_file(kNew, truncated), 13,
       "update archive refused: no end of central directory\n", false},
      {"damaged data", damaged, signer.signature_file(kNew, damaged), 2, "unzip error: 2\n", true},
      {"foreign signature", good, stranger.signature_file(kNew, good), 13,
       "update archive refused: signature does not verify\n", false},
      {"no signature", good, "version=" + kNew + "\nsha256=" + sha + "\nsig=\n", 13,
       "update archive refused: no valid signature", false},
      {"signature of the bytes alone", good, "version=" + kNew + "\nsha256=" + sha + "\nsig=" + signer.sign_hex(good) + "\n",
       13, "update archive refused: signature does not verify\n", false},
      {"no version", good, "sha256=" + sha + "\nsig=" + signer.sign_release_hex(kNew, good) + "\n", 13,
       "update archive refused: no version, digest and signature in zerva.zip.sig\n", false},
      // An archive signed once for an earlier release, staged as a later one.
      {"earlier release renamed", good,
       "version=2.2.09.9999\nsha256=" + sha + "\nsig=" + signer.sign_release_hex("2.2.00.0001", good) + "\n", 13,
       "update archive refused: signature does not verify\n", false},
      {"earlier release", good, signer.signature_file("2.2.00.0001", good), 13,
       "update archive refused: version 2.2.00.0001 is not newer than the installed 2.2.01.0033\n", false},
      {"the installed release", good, signer.signature_file(kInstalled, good), 13,
       "update archive refused: version 2.2.01.0033 is not newer than the installed 2.2.01.0033\n", false},
      {"symbolic link", with_link, signer.signature_file(kNew, with_link), 13,
       "update archive refused: symbolic link entry lib\n", false},
      {"symbolic link made on FAT", foreign_link, signer.signature_file(kNew, foreign_link), 13,
       "update archive refused: symbolic link entry lib\n", false},
      {"a file where a directory must be", file_on_the_way, signer.signature_file(kNew, file_on_the_way), 13,
       "update archive refused: entry web/index.html lies below the file web\n", false},
      {"climbing name", climbing, signer.signature_file(kNew, climbing), 13,
       "update archive refused: unsafe entry name ../outside\n", false},
      {"line end in a name", line_end, signer.signature_file(kNew, line_end), 13,
       "update archive refused: unsafe entry name web/a\nfile x\n", false},
      {"reserved name", reserved, signer.signature_file(kNew, reserved), 13,
       "update archive refused: reserved entry name update.journal\n", false},
      {"the failure record's name", record_name, signer.signature_file(kNew, record_name), 13,
       "update archive refused: reserved entry name update.failed\n", false},
  };
  for (const Case& c : cases) {
    Installation in;
    in.stage(c.archive, c.sig_file);
    in.loader({"-i"});
    int update_pid = service_pid(in.dir.path(), "zervaautoupdate");
    ASSERT_GT(update_pid, 0) << c.name;
    loadertest::RunResult r = in.update();
    EXPECT_EQ(r.status, c.status) << c.name << r.err;
    EXPECT_EQ(r.out, c.stopped ? "Stopped\nSuccess\n" : "") << c.name;
    EXPECT_EQ(service_pid(in.dir.path(), "zervaautoupdate") == update_pid, !c.stopped) << c.name;
    EXPECT_TRUE(in.unchanged()) << c.name;
    EXPECT_FALSE(fs::exists(in.dir.sub("update.staging"))) << c.name;
    EXPECT_FALSE(fs::exists(in.dir.sub("update.journal"))) << c.name;
    EXPECT_FALSE(fs::exists(in.dir.sub("web"))) << c.name;
    EXPECT_FALSE(fs::exists(fs::path(in.dir.path()).parent_path() / "outside")) << c.name;
    std::string log = in.log();
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << ": " << log;
    EXPECT_GT(service_pid(in.dir.path(), "zervaautoupdate"), 0) << c.name;
    vantorel::InstallFailure f;
    ASSERT_EQ(vantorel::read_install_failure(in.dir.path() + "/", &f), 0) << c.name;
    EXPECT_EQ(f.code, c.status) << c.name;
    EXPECT_EQ(f.failures, 1u) << c.name;
    EXPECT_EQ(f.version.empty(), c.name == std::string("no version")) << c.name << ": " << f.version;
    std::string first_line = c.logged.substr(0, c.logged.find('\n'));
    EXPECT_EQ(f.reason.compare(0, first_line.size(), first_line), 0) << c.name << ": " << f.reason;
  }
}

// Which version the installation holds: "old", "new", or "mixed".
std::string holds(Installation& in, const std::vector<ZipItem>& items) {
  bool all_old = in.unchanged() && !fs::exists(in.dir.sub("web/index.html"));
  bool all_new = true;
  for (const ZipItem& it : items) {
    if (it.name.back() != '/' && read_file(in.dir.sub(it.name)) != it.data) all_new = false;
  }
  return all_old ? "old" : all_new ? "new" : "mixed";
}

// One whole version in place and running: nothing of an install is left,
// and the update service runs the program file now in place.
void expect_one_whole_version(Installation& in, const std::vector<ZipItem>& items, const std::string& what) {
  EXPECT_NE(holds(in, items), "mixed") << what << "\n" << in.log();
  EXPECT_FALSE(fs::exists(in.dir.sub("update.journal"))) << what;
  EXPECT_FALSE(fs::exists(in.dir.sub("update.staging"))) << what;
  int pid = service_pid(in.dir.path(), "zervaautoupdate");
  EXPECT_GT(pid, 0) << what << "\n" << in.log();
  EXPECT_EQ(exe_of(pid), in.dir.sub("zervaautoupdate")) << what;
  if (holds(in, items) == "new") {
    EXPECT_EQ(mode_of(in.dir.sub("zervasrv")), 0755u) << what;
    EXPECT_EQ(mode_of(in.dir.sub("web/index.html")), 0644u) << what;
  } else {
    EXPECT_FALSE(fs::exists(in.dir.sub("web"))) << what;
  }
}

// The loader ends by SIGKILL at an install step: alone (kill -9; its guard
// outlives it), or with its guard (a power cut).
loadertest::RunResult killed_at(Installation& in, int step, const std::vector<std::string>& args,
                                bool with_guard = false) {
  const char* hook = with_guard ? "ZERVA_TEST_CUT_AT_STEP" : "ZERVA_TEST_KILL_AT_STEP";
  setenv(hook, std::to_string(step).c_str(), 1);
  loadertest::RunResult r = in.loader(args);
  unsetenv(hook);
  return r;
}

// An install that ended half way is recorded as failed, one finished by
// the recovery is not.
void expect_recorded(Installation& in, const std::vector<ZipItem>& items, const std::string& what) {
  vantorel::InstallFailure f;
  int rc = vantorel::read_install_failure(in.dir.path() + "/", &f);
  if (holds(in, items) == "new") {
    EXPECT_EQ(rc, plat::err::kFileNotFound) << what << ": " << f.reason;
    return;
  }
  ASSERT_EQ(rc, 0) << what;
  EXPECT_EQ(f.version, kNew) << what;
  EXPECT_EQ(f.code, plat::err::kProcessAborted) << what;
  EXPECT_EQ(f.failures, 1u) << what;
}

// The install killed before each change it makes (the journal, each rename,
// the removal of the staged archive, of the staging directory and of the
// journal). Killed alone, its guard finishes the install or
// rolls it back and starts the update service; killed with its guard, the
// installer's next start ("-i") does. Either way one whole version runs,
// and an install that did not finish is recorded as failed.
TEST(LoaderUpdate, AKillAtAnyStepOfTheInstallLeavesOneWholeVersionRunning) {
  std::vector<ZipItem> items = version2();
  std::string archive = testsupport::make_zip(items);
  UpdateSigner signer;
  for (bool with_guard : {false, true}) {
    bool killed_before_journal = false;
    bool finished_by_recovery = false;
    int step = 1;
    for (;; ++step) {
      ASSERT_LT(step, 30);
      Installation in;
      in.stage(archive, kNew, signer);
      loadertest::RunResult r = killed_at(in, step, {"-u"}, with_guard);
      std::string what = std::string(with_guard ? "cut" : "kill") + " at step " + std::to_string(step);
      if (r.status != 128 + SIGKILL) {
        // No step left to kill at: the install went through.
        EXPECT_EQ(r.status, 0) << what << r.err << in.log();
        EXPECT_EQ(holds(in, items), "new");
        expect_one_whole_version(in, items, what);
        break;
      }
      if (!fs::exists(in.dir.sub("update.journal")) && holds(in, items) == "old") killed_before_journal = true;
      if (with_guard) {
        EXPECT_EQ(service_pid(in.dir.path(), "zervaautoupdate"), 0) << what;
        loadertest::RunResult start = in.loader({"-i"});
        EXPECT_EQ(start.status, 0) << what << start.err;
        EXPECT_EQ(start.out, "Success\n") << what;
      } else {
        // The guard's word; the loader's own may have died in its buffer.
        EXPECT_TRUE(ends_with(r.out, "Success\n")) << what << ": " << r.out;
        EXPECT_NE(in.log().find("its guard takes over\n"), std::string::npos) << what << "\n" << in.log();
      }
      expect_one_whole_version(in, items, what);
      expect_recorded(in, items, what);
      if (holds(in, items) == "new") {
        finished_by_recovery = true;
        EXPECT_NE(in.log().find("interrupted install of 2.2.02.0001 finished\n"), std::string::npos) << in.log();
        EXPECT_FALSE(fs::exists(in.dir.sub("zerva.zip"))) << what;
      }
    }
    EXPECT_TRUE(killed_before_journal);
    EXPECT_TRUE(finished_by_recovery);
    // The journal, the new directory, five renames, the staged archive's,
    // the staging directory's and the journal's removal.
    EXPECT_EQ(step, 11);
  }
}

// The unpacking tool ends the loader after the stop, as the out-of-memory
// killer would: the loader's guard removes what was unpacked, records the
// failure and starts the update service again (which starts the backup
// service); the staged release waits for its retry time.
TEST(LoaderUpdate, ALoaderKilledWhileItUnpacksLeavesTheUpdateServiceRunning) {
  Installation in;
  std::string archive = testsupport::make_zip(version2());
  in.stage(archive, kNew, UpdateSigner());
  start_both(in.dir.path());
  int update = service_pid(in.dir.path(), "zervaautoupdate");
  std::string tool = in.dir.sub("unzip-killer");
  write_file(tool, "#!/bin/sh\n[ \"$1\" = -v ] && exit 0\nkill -9 $PPID\nexit 1\n");
  ASSERT_EQ(chmod(tool.c_str(), 0700), 0);
  setenv("ZERVA_TEST_UNZIP", tool.c_str(), 1);
  loadertest::RunResult r = in.update();
  unsetenv("ZERVA_TEST_UNZIP");
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.err << in.log();
  EXPECT_TRUE(ends_with(r.out, "Success\n")) << r.out;
  int again = service_pid(in.dir.path(), "zervaautoupdate");
  EXPECT_GT(again, 0) << in.log();
  EXPECT_NE(again, update);
  EXPECT_TRUE(in.unchanged());
  EXPECT_FALSE(fs::exists(in.dir.sub("update.staging")));
  EXPECT_TRUE(fs::exists(in.dir.sub("zerva.zip")));
  vantorel::InstallFailure f;
  ASSERT_EQ(vantorel::read_install_failure(in.dir.path() + "/", &f), 0) << in.log();
  EXPECT_EQ(f.version, kNew);
  EXPECT_EQ(f.code, plat::err::kProcessAborted);
  EXPECT_EQ(f.reason, "the install was interrupted (nothing was in place yet)");
  std::string log = in.log();
  EXPECT_NE(log.find("the loader ended before the services ran again, its guard takes over\n"
                     "interrupted install of 2.2.02.0001 ended before anything was in place, its staging removed\n"
                     "install of 2.2.02.0001 failed 1 time(s) in a row (1067): the install was interrupted (nothing "
                     "was in place yet)\n"),
            std::string::npos)
      << log;
}

// "-r" with the loader killed just after it asked the update service to
// stop, while that service is still on its way down: its guard waits until
// it is gone, starts it again and sees it run.
TEST(LoaderUpdate, ALoaderKilledAsItStopsTheUpdateServiceLeavesItRunning) {
  Installation in;
  start_both(in.dir.path());
  int update = service_pid(in.dir.path(), "zervaautoupdate");
  ASSERT_TRUE(testsupport::wait_until([&] { return loadertest::catches_sigterm(update); }));
  write_file(in.dir.sub("zervaautoupdate.stopkill"), "");
  loadertest::RunResult r = in.loader({"-r"});
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.err << in.log();
  EXPECT_FALSE(fs::exists(in.dir.sub("zervaautoupdate.stopkill")));
  int again = service_pid(in.dir.path(), "zervaautoupdate");
  EXPECT_GT(again, 0) << in.log();
  EXPECT_NE(again, update) << in.log();
  EXPECT_NE(in.log().find("its guard takes over\n"), std::string::npos) << in.log();
}

// The loader and one of its guards killed one after the other, in either
// order: a guard first (the unpacking tool ends the loader's other
// children, then the loader), or the loader and then the guard that took
// over from it. The other guard carries on: one whole version is in place
// and the update service runs.
TEST(LoaderUpdate, KillsOfTheLoaderAndAGuardInTurnLeaveTheUpdateServiceRunning) {
  std::vector<ZipItem> items = version2();
  std::string archive = testsupport::make_zip(items);
  UpdateSigner signer;
  {
    Installation in;
    in.stage(archive, kNew, signer);
    start_both(in.dir.path());
    std::string tool = in.dir.sub("unzip-killer");
    write_file(tool,
               "#!/bin/sh\n[ \"$1\" = -v ] && exit 0\n"
               "for s in /proc/[0-9]*/stat; do\n"
               "  set -- $(cat \"$s\" 2>/dev/null)\n"
               "  [ \"$4\" = \"$PPID\" ] && [ \"$1\" != \"$$\" ] && kill -9 \"$1\"\n"
               "done\nkill -9 $PPID\nexit 1\n");
    ASSERT_EQ(chmod(tool.c_str(), 0700), 0);
    setenv("ZERVA_TEST_UNZIP", tool.c_str(), 1);
    loadertest::RunResult r = in.update();
    unsetenv("ZERVA_TEST_UNZIP");
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.err << in.log();
    EXPECT_EQ(holds(in, items), "old");
    expect_one_whole_version(in, items, "a guard, then the loader");
    expect_recorded(in, items, "a guard, then the loader");
  }
  {
    Installation in;
    in.stage(archive, kNew, signer);
    const std::string marker = in.dir.sub("guard-killed");
    setenv("ZERVA_TEST_KILL_GUARD_ONCE", marker.c_str(), 1);
    // Killed after the journal, the new directory and the first two renames.
    loadertest::RunResult r = killed_at(in, 5, {"-u"});
    unsetenv("ZERVA_TEST_KILL_GUARD_ONCE");
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.err << in.log();
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(holds(in, items), "new") << in.log();
    expect_one_whole_version(in, items, "the loader, then its guard");
  }
}

// The recovery itself killed at each of its steps, and a staged file that
// no longer matches its journal, which rolls the install back; a roll-back
// killed half way goes on as one.
TEST(LoaderUpdate, AKilledRecoveryAndARollBackEndInOneWholeVersion) {
  std::vector<ZipItem> items = version2();
  std::string archive = testsupport::make_zip(items);
  UpdateSigner signer;
  for (int step = 1; step <= 6; ++step) {
    Installation in;
    in.stage(archive, kNew, signer);
    // Cut after the journal, the new directory and the first two renames.
    ASSERT_EQ(killed_at(in, 5, {"-u"}, true).status, 128 + SIGKILL);
    EXPECT_EQ(killed_at(in, step, {"-i"}).status, 128 + SIGKILL) << step;
    EXPECT_EQ(in.loader({"-i"}).status, 0);
    EXPECT_EQ(holds(in, items), "new") << step;
    expect_one_whole_version(in, items, "recovery killed at " + std::to_string(step));
  }
  for (int step = 0; step <= 3; ++step) {
    Installation in;
    in.stage(archive, kNew, signer);
    ASSERT_EQ(killed_at(in, 5, {"-u"}, true).status, 128 + SIGKILL);
    // A file not yet in place is damaged on the disk.
    write_file(in.dir.sub("update.staging/files/web/index.html"), "<html>damaged</html>");
    if (step > 0) {
      EXPECT_EQ(killed_at(in, step, {"-h"}).status, 128 + SIGKILL) << step;
    }
    EXPECT_EQ(in.loader({"-i"}).status, 0);
    EXPECT_EQ(holds(in, items), "old") << step << "\n" << in.log();
    expect_one_whole_version(in, items, "roll-back killed at " + std::to_string(step));
    EXPECT_NE(in.log().find("install of 2.2.02.0001 rolled back\n"), std::string::npos) << in.log();
    // The archive stays staged: a later "-u" may try again.
    EXPECT_TRUE(fs::exists(in.dir.sub("zerva.zip")));
  }
}

// A journal that is not whole is never acted on, and nothing is installed
// on top of it.
TEST(LoaderUpdate, ADamagedJournalIsLeftAsItIs) {
  Installation in;
  std::string archive = testsupport::make_zip(version2());
  in.stage(archive, kNew, UpdateSigner());
  write_file(in.dir.sub("update.journal"), "zerva-install-journal 1\nversion 2.2.02.0001\nstate placing\n");
  loadertest::RunResult r = in.update();
  EXPECT_EQ(r.status, plat::err::kInvalidData);
  EXPECT_TRUE(in.unchanged());
  EXPECT_TRUE(fs::exists(in.dir.sub("update.journal")));
  std::string log = in.log();
  EXPECT_NE(log.find("update.journal damaged, left as it is\n"), std::string::npos) << log;
  EXPECT_NE(log.find("an interrupted install is still unfinished (update.journal)\n"), std::string::npos) << log;
}

// A private tmpfs of `megabytes` at dir, in a mount namespace of this test
// process alone (each test case runs as a process of its own); unmounted
// at the end, so the directory can be removed.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& dir, int megabytes) : dir_(dir) {
    fs::create_directories(dir);
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    std::string opts = "size=" + std::to_string(megabytes) + "m,mode=0700";
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Fills the file system until `left` bytes stay free.
  void fill_to(uint64_t left) {
    struct statvfs vfs;
    ASSERT_EQ(statvfs(dir_.c_str(), &vfs), 0);
    uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    ASSERT_GT(avail, left);
    write_file(dir_ + "/filler", std::string(avail - left, 'f'));
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// What can fail before the stop fails with both services still running,
// and the failure is recorded, counted per version: the unpacking tool
// that cannot be started, and a file system without room for the unpacked
// files.
TEST(LoaderUpdate, AnInstallThatCannotSucceedStopsNothing) {
  UpdateSigner signer;
  std::string archive = testsupport::make_zip({{"zervasrv", std::string(1 << 20, 'n')}});
  {
    Installation in;
    in.stage(archive, kNew, signer);
    start_both(in.dir.path());
    int update = service_pid(in.dir.path(), "zervaautoupdate");
    int backup = service_pid(in.dir.path(), "zervasrv");
    setenv("ZERVA_TEST_UNZIP", "/nonexistent/unzip", 1);
    for (uint32_t attempt = 1; attempt <= 2; ++attempt) {
      loadertest::RunResult r = in.update();
      EXPECT_EQ(r.status, 127) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(service_pid(in.dir.path(), "zervaautoupdate"), update);
      EXPECT_EQ(service_pid(in.dir.path(), "zervasrv"), backup);
      vantorel::InstallFailure f;
      ASSERT_EQ(vantorel::read_install_failure(in.dir.path() + "/", &f), 0);
      EXPECT_EQ(f.version, kNew);
      EXPECT_EQ(f.code, 127);
      EXPECT_EQ(f.failures, attempt);
      EXPECT_EQ(f.reason, "the unpacking tool /nonexistent/unzip cannot be started: 2");
    }
    unsetenv("ZERVA_TEST_UNZIP");
    EXPECT_TRUE(in.unchanged());
    EXPECT_NE(in.log().find("update 2.2.02.0001 not started, nothing stopped\n"), std::string::npos) << in.log();
  }
  {
    TempDir base;
    std::string dir = base.sub("inst");
    SmallFileSystem small(dir, 16);
    ASSERT_TRUE(small.mounted());
    loadertest::install_with_stubs(dir);
    write_file(dir + "/zerva.zip", archive);
    write_file(dir + "/zerva.zip.sig", signer.signature_file(kNew, archive));
    start_both(dir);
    int backup = service_pid(dir, "zervasrv");
    // Room for the archive's copy, not for it and its unpacked file.
    small.fill_to(archive.size() + 512 * 1024);
    loadertest::RunResult r = loadertest::run({dir + "/zervaloader", "-u"}, dir);
    EXPECT_EQ(r.status, plat::err::kDiskFull) << r.err;
    EXPECT_EQ(service_pid(dir, "zervasrv"), backup);
    vantorel::InstallFailure f;
    ASSERT_EQ(vantorel::read_install_failure(dir + "/", &f), 0);
    EXPECT_EQ(f.code, plat::err::kDiskFull);
    EXPECT_EQ(f.reason.find("too little space in " + dir + "/: "), 0u) << f.reason;
    EXPECT_FALSE(fs::exists(dir + "/update.staging"));
    testsupport::end_installation(dir);
  }
}

}  // namespace

namespace {

// "-u" with no release staged (run by hand, or after the staged files were
// removed) tried nothing: it records no failure, which would hold back
// every release, and leaves the record of an earlier failure as it was.
TEST(LoaderUpdate, NothingStagedRecordsNoFailure) {
  for (bool earlier : {false, true}) {
    Installation in;
    in.loader({"-i"});
    vantorel::InstallFailure before;
    if (earlier) {
      ASSERT_EQ(vantorel::record_install_failure(in.dir.path() + "/", kNew, 127, "tool", 1000, &before), 0);
    }
    loadertest::RunResult r = in.update();
    EXPECT_EQ(r.status, plat::err::kFileNotFound) << r.err;
    EXPECT_EQ(r.out, "");
    vantorel::InstallFailure f;
    int rc = vantorel::read_install_failure(in.dir.path() + "/", &f);
    if (!earlier) {
      EXPECT_EQ(rc, plat::err::kFileNotFound) << f.version << " " << f.reason;
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(f.version, kNew);
    EXPECT_EQ(f.failures, 1u);
    EXPECT_EQ(f.at, 1000);
  }
}

}  // namespace

namespace {

// The loader started as the update service starts it, without waiting for
// it: the loader, ended with the test, and the read end of its standard
// output (which its guard keeps open until the guard's work is done).
struct Started {
  std::unique_ptr<testsupport::ChildGuard> loader;
  int out = -1;
  pid_t pid() const { return loader ? loader->pid() : -1; }
};

Started start_loader(const std::string& dir, const std::string& arg) {
  Started s;
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return s;
  s.loader = std::make_unique<testsupport::ChildGuard>(testsupport::fork_child());
  if (s.pid() == 0) {
    setpgid(0, 0);
    if (chdir(dir.c_str()) != 0) _exit(126);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(null_fd, 2);
    std::string exe = dir + "/zervaloader";
    execl(exe.c_str(), exe.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out_pipe[1]);
  s.out = out_pipe[0];
  return s;
}

// Reads fd to its end (every writer gone) or for at most a minute.
void drain(int fd) {
  char buf[512];
  for (int i = 0; i < 600; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (read(fd, buf, sizeof buf) <= 0) break;
  }
  close(fd);
}

// kill -9 of the loader at moments in time rather than at its install
// steps, as the out-of-memory killer or an impatient administrator would
// end it: whatever it had done by then, the update service runs again
// (started by the loader's guard, or never stopped), one whole version is
// in place, and an update that stopped the services without finishing is
// recorded as failed. A sanitized build takes every n-th moment
// (ZERVA_SWEEP_STRIDE), the two actions each their own; the steps these
// kills can land at are killed one by one there (AKillAtAnyStepOfTheInstall,
// AKilledRecoveryAndARollBack).
TEST(LoaderUpdate, ALoaderKilledAtAnyMomentLeavesTheUpdateServiceRunning) {
  std::vector<ZipItem> items = version2();
  std::string archive = testsupport::make_zip(items);
  UpdateSigner signer;
  const std::vector<int> delays = {0, 1, 2, 4, 7, 10, 15, 20, 30, 45, 60, 80, 100, 130, 170, 220, 300, 400};
  const int64_t stride = testsupport::sweep_stride();
  int64_t first = 0;
  for (const std::string action : {"-u", "-r"}) {
    for (int64_t i = first++ % stride; i < static_cast<int64_t>(delays.size()); i += stride) {
      const int delay_ms = delays[static_cast<size_t>(i)];
      std::string what = action + " killed after " + std::to_string(delay_ms) + " ms";
      Installation in;
      if (action == "-u") in.stage(archive, kNew, signer);
      start_both(in.dir.path());
      int update = service_pid(in.dir.path(), "zervaautoupdate");
      Started l = start_loader(in.dir.path(), action);
      ASSERT_GT(l.pid(), 0);
      usleep(static_cast<useconds_t>(delay_ms) * 1000);
      kill(l.pid(), SIGKILL);
      l.loader->wait("the killed loader");
      drain(l.out);
      int again = 0;
      testsupport::wait_until([&] { return (again = service_pid(in.dir.path(), "zervaautoupdate")) != 0; });
      EXPECT_GT(again, 0) << what << "\n" << in.log();
      expect_one_whole_version(in, items, what);
      if (action == "-u" && again != update && holds(in, items) == "old") {
        vantorel::InstallFailure f;
        EXPECT_EQ(vantorel::read_install_failure(in.dir.path() + "/", &f), 0) << what << "\n" << in.log();
      }
    }
  }
}

}  // namespace

namespace {

// The name the kernel shows for a process (what killall matches).
std::string process_name(int pid) {
  std::string name;
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::getline(in, name);
  return name;
}

// An administrator ends a hung update by name (killall -9 zervaloader)
// while the unpacking tool works, after both services were stopped: the
// loader's guards, forks of the same program, must not end with it, or
// nothing starts the update service again (with the process backend
// nothing ever does, under systemd only a reboot).
TEST(LoaderUpdate, AnUpdateEndedByNameLeavesTheUpdateServiceRunning) {
  Installation in;
  std::string archive = testsupport::make_zip(version2());
  in.stage(archive, kNew, UpdateSigner());
  start_both(in.dir.path());
  std::string tool = in.dir.sub("unzip-slow");
  const std::string at_work = in.dir.sub("unzip-at-work");
  write_file(tool, "#!/bin/sh\n[ \"$1\" = -v ] && exit 0\n: > '" + at_work + "'\nsleep 2\nexec /usr/bin/unzip \"$@\"\n");
  ASSERT_EQ(chmod(tool.c_str(), 0700), 0);
  setenv("ZERVA_TEST_UNZIP", tool.c_str(), 1);
  Started l = start_loader(in.dir.path(), "-u");
  unsetenv("ZERVA_TEST_UNZIP");
  ASSERT_GT(l.pid(), 0);
  // The tool at work, so both services are stopped (the loader unpacks only
  // after it stopped them), however long a busy machine took to get there.
  EXPECT_TRUE(testsupport::wait_until([&] { return fs::exists(at_work); })) << in.log();
  // As killall does: every process of this installation's loader program
  // whose process name is the loader's.
  std::vector<int> loaders;
  for (int pid : testsupport::pids_running(in.dir.sub("zervaloader"))) {
    if (process_name(pid) == "zervaloader") loaders.push_back(pid);
  }
  EXPECT_FALSE(loaders.empty());
  for (int pid : loaders) kill(pid, SIGKILL);
  l.loader->wait("the loader ended by name");
  drain(l.out);
  int again = 0;
  testsupport::wait_until([&] { return (again = service_pid(in.dir.path(), "zervaautoupdate")) != 0; });
  EXPECT_GT(again, 0) << "nothing runs after the loader was ended by name\n" << in.log();
}


// A loader that starts the services ("-r") took update.lock for its
// recovery and let it go before its stop; an update ("-u") takes the lock
// in that gap and installs while the first is still stopping a hung backup
// service. The first must not start the old update service in the middle of
// that install: the update service that runs at the end is the new program.
TEST(LoaderUpdate, ARestartThatPassedTheLockStartsNothingInTheMiddleOfAnInstall) {
  std::vector<ZipItem> items = version2();
  Installation in;
  in.stage(testsupport::make_zip(items), kNew, UpdateSigner());
  // The restart's stop of the backup service waits for it (killed after
  // 10 s): the update takes the lock meanwhile.
  write_file(in.dir.sub("zervasrv.stubborn"), "");
  start_both(in.dir.path());
  ASSERT_TRUE(testsupport::wait_until([&] {
    int pid = service_pid(in.dir.path(), "zervasrv");
    return pid > 0 && loadertest::ignores_sigterm(pid);
  }));
  const std::string restart_done = in.dir.sub("restart-done");
  std::thread restart([&] {
    in.loader({"-r"});
    write_file(restart_done, "");
  });
  // The restart is past the lock once it has stopped the update service.
  EXPECT_TRUE(testsupport::wait_until([&] { return service_pid(in.dir.path(), "zervaautoupdate") == 0; }));
  // The unpacking tool lets the install go on only once the restart ended,
  // and notes whether an update service ran in the middle of the install.
  std::string tool = in.dir.sub("unzip-waits");
  const std::string seen = in.dir.sub("update-service-seen");
  write_file(tool, "#!/bin/sh\n[ \"$1\" = -v ] && exit 0\nn=0\nwhile [ ! -e '" + restart_done +
                       "' ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done\n"
                       "p=$(cat '" + in.dir.sub("services/zervaautoupdate.pid") + "' 2>/dev/null)\n"
                       "[ -n \"$p\" ] && kill -0 \"$p\" 2>/dev/null && : > '" + seen + "'\n"
                       "exec /usr/bin/unzip \"$@\"\n");
  ASSERT_EQ(chmod(tool.c_str(), 0700), 0);
  setenv("ZERVA_TEST_UNZIP", tool.c_str(), 1);
  loadertest::RunResult r = in.update();
  unsetenv("ZERVA_TEST_UNZIP");
  restart.join();
  // Either the update went ahead after the restart or it was refused while
  // the restart held the lock; never an old program started mid-install.
  EXPECT_TRUE(r.status == 0 || r.status == plat::kInstanceLockHeld) << r.status << r.err << in.log();
  EXPECT_NE(holds(in, items), "mixed") << in.log();
  EXPECT_FALSE(fs::exists(seen)) << "the old update service ran during the install\n" << in.log();
  int pid = service_pid(in.dir.path(), "zervaautoupdate");
  EXPECT_GT(pid, 0) << in.log();
  EXPECT_EQ(exe_of(pid), in.dir.sub("zervaautoupdate")) << in.log();
}


// An install whose files are all in place (or all rolled back) but whose
// staging directory cannot be removed (here a mount point inside it; an
// immutable file, an I/O error or a file system turned read-only do the
// same): the journal stays. The update service must still come up and
// start the backup service, not take the install for finished and start
// itself again at every start; a later recovery stops nothing and counts
// no failure again.
TEST(LoaderUpdate, AStagingDirectoryThatCannotBeRemovedLeavesTheServicesRunning) {
  // A port no other test's service holds: the watchdog would take that one's
  // answer for its backup service.
  int port = 0;
  {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(s);
  }
  ASSERT_GT(port, 0);
  for (const char* state : {"placing", "rollback"}) {
    SCOPED_TRACE(state);
    TempDir dir;
    fs::copy_file(ZERVALOADER_PATH, dir.sub("zervaloader"));
    fs::copy_file(ZERVAAUTOUPDATE_TESTKEY_PATH, dir.sub("zervaautoupdate"));
    fs::copy_file(FAKECONSOLE_PATH, dir.sub("zervasrv"));
    fs::create_directory(dir.sub("profiles"));
    fs::create_directory(dir.sub("resource"));
    write_file(dir.sub("resource/lang"), "fn=TestProduct\n");
    write_file(dir.sub("profiles/zerva.ini"),
               "[LoginSrv]\nport=" + std::to_string(port) +
                   "\n[Autoupdate]\nServiceControl=process\nUpdateHost=127.0.0.1\nWatchdogSeconds=1\n");
    write_file(dir.sub("profiles/aulog.cfg"), "file=zervaautoupdate.log\nlevel=INFO\n");
    write_file(dir.sub("update.journal"),
               "zerva-install-journal 1\nversion " + kNew + "\nstate " + state + "\nend\n");
    SmallFileSystem busy(dir.sub("update.staging/files/busy"), 1);
    ASSERT_TRUE(busy.mounted());
    loadertest::run({dir.sub("zervaloader"), "-i"}, dir.path());
    int backup = 0;
    testsupport::wait_until([&] { return (backup = service_pid(dir.path(), "zervasrv")) != 0; });
    loadertest::run({dir.sub("zervaloader"), "-i"}, dir.path());
    const int backup_after = service_pid(dir.path(), "zervasrv");
    std::string log = read_file(dir.sub("zervaautoupdate.log"));
    size_t restarts = 0;
    for (size_t at = log.find("start again from"); at != std::string::npos; at = log.find("start again from", at + 1))
      ++restarts;
    vantorel::InstallFailure f;
    const bool recorded = vantorel::read_install_failure(dir.path() + "/", &f) == 0;
    testsupport::end_installation(dir.path());
    EXPECT_GT(backup, 0) << "the backup service was never started\n" << read_file(dir.sub("au.log")) << log;
    EXPECT_EQ(backup_after, backup) << "a second recovery stopped the backup service\n" << read_file(dir.sub("au.log"));
    EXPECT_LE(restarts, 1u) << "the update service started itself again " << restarts << " times";
    if (recorded) {
      EXPECT_LE(f.failures, 1u) << log;
    }
    EXPECT_TRUE(fs::exists(dir.sub("update.journal")));
  }
}

}  // namespace

namespace {

// A staging directory left before the journal was written (nothing in
// place yet) that cannot be removed: each loader run finds it again. The
// interrupted install failed once; each later run must neither count it
// again nor say the staging was removed.
TEST(LoaderUpdate, AStagingWithoutJournalThatCannotBeRemovedCountsOneFailure) {
  Installation in;
  UpdateSigner signer;
  write_file(in.dir.sub("zerva.zip.sig"), signer.signature_file(kNew, "archive"));
  SmallFileSystem busy(in.dir.sub("update.staging/files/busy"), 1);
  ASSERT_TRUE(busy.mounted());
  for (int i = 0; i < 3; ++i) in.loader({"-h"});
  vantorel::InstallFailure f;
  ASSERT_EQ(vantorel::read_install_failure(in.dir.path() + "/", &f), 0);
  EXPECT_EQ(f.failures, 1u) << in.log();
  EXPECT_EQ(in.log().find("its staging removed"), std::string::npos) << in.log();
}

// An install that failed and was recorded, whose staging its loader could
// not remove: the next run removes the staging without counting the same
// failure again.
TEST(LoaderUpdate, AStagingLeftByARecordedFailureIsRemovedWithoutCountingAgain) {
  Installation in;
  UpdateSigner signer;
  write_file(in.dir.sub("zerva.zip.sig"), signer.signature_file(kNew, "archive"));
  fs::create_directories(in.dir.sub("update.staging/files"));
  write_file(in.dir.sub("update.staging/files/zervasrv"), "half");
  ASSERT_EQ(vantorel::record_install_failure(in.dir.path() + "/", kNew, 5, "unzip error: 5", time(nullptr)), 0);
  in.loader({"-h"});
  vantorel::InstallFailure f;
  ASSERT_EQ(vantorel::read_install_failure(in.dir.path() + "/", &f), 0);
  EXPECT_EQ(f.failures, 1u) << in.log();
  EXPECT_FALSE(fs::exists(in.dir.sub("update.staging"))) << in.log();
}

}  // namespace
