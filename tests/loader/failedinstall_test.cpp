// A release that cannot be installed here, end to end: the update service
// (built with the test key) downloads it, the watchdog starts the loader,
// the install fails after the stop (the unpacking tool ends with 50, as a
// full disk makes unzip end). The services start again, and until the
// retry time of the failure record nothing is downloaded again and no
// loader runs, so nothing is stopped; then the next version check tries
// the install again from the archive already staged. The clocks are
// shortened through the settings (watchdog 1 s, version check 5 s, retry
// 40 s); the verdict reads the failure records' own times, never a timing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "autoupdate/installfailure.h"
#include "tests/loader/loaderrun.h"
#include "tests/support/boundedwait.h"
#include "tests/support/childprocess.h"
#include "tests/support/installprocesses.h"
#include "tests/support/tempdir.h"
#include "tests/support/updatesigner.h"
#include "tests/support/zipwriter.h"

namespace {

namespace fs = std::filesystem;
using loadertest::read_file;
using loadertest::service_pid;
using loadertest::write_file;
using testsupport::ChildProcess;
using testsupport::TempDir;
using testsupport::wait_until;

constexpr int kRetrySeconds = 40;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Download requests the update server received (every request that is not
// a version check).
int downloads(const TempDir& server) {
  int n = 0;
  for (int i = 1; fs::exists(server.sub("request." + std::to_string(i))); ++i) {
    if (read_file(server.sub("request." + std::to_string(i))).find("/upgrade/") == std::string::npos) ++n;
  }
  return n;
}

vantorel::InstallFailure failure(const TempDir& dir) {
  vantorel::InstallFailure f;
  vantorel::read_install_failure(dir.path() + "/", &f);
  return f;
}

// The services outlive the loader by design, and a loader the watchdog
// started may still be starting them: all are ended however the test ends.
struct ServicesEnded {
  ~ServicesEnded() { testsupport::end_installation(dir); }
  std::string dir;
};

TEST(FailedInstall, IsTriedOnceAndAgainOnlyAfterItsRetryTime) {
  TempDir dir;
  TempDir server;
  ServicesEnded ended{dir.path()};
  fs::copy_file(ZERVALOADER_PATH, dir.sub("zervaloader"));
  fs::copy_file(ZERVAAUTOUPDATE_TESTKEY_PATH, dir.sub("zervaautoupdate"));
  fs::copy_file(FAKECONSOLE_PATH, dir.sub("zervasrv"));
  fs::create_directory(dir.sub("profiles"));
  fs::create_directory(dir.sub("resource"));
  write_file(dir.sub("resource/lang"), "fn=TestProduct\n");
  write_file(dir.sub("profiles/zerva.ini"),
             "[LoginSrv]\nport=40000\n[Autoupdate]\nServiceControl=process\nUpdateHost=127.0.0.1\n"
             "SrvHost=127.0.0.1\nWatchdogSeconds=1\nCheckSeconds=5\nRetrySeconds=" +
                 std::to_string(kRetrySeconds) + "\n");
  write_file(dir.sub("profiles/aulog.cfg"), "file=zervaautoupdate.log\nlevel=INFO\n");
  // The unpacking tool runs, but unpacking fails as on a full disk.
  std::string tool = dir.sub("unzip-full");
  write_file(tool, "#!/bin/sh\n[ \"$1\" = -v ] && exit 0\necho 'write error (disk full?)' >&2\nexit 50\n");
  ASSERT_EQ(chmod(tool.c_str(), 0700), 0);

  testsupport::UpdateSigner signer;
  std::string archive = testsupport::make_zip({{"zervasrv", std::string(200000, 'n')}});
  write_file(server.sub("archive.bin"), archive);
  write_file(server.sub("answer.json"),
             signer.version_answer("http://127.0.0.1/release/zerva_2.2.02.0001.zip", "2.2.02.0001", archive));
  ChildProcess update_server({UPDATESRV_PATH, server.path()}, server.path());
  ASSERT_TRUE(update_server.started());

  // The installer's start; the services it starts inherit the tool.
  setenv("ZERVA_TEST_UNZIP", tool.c_str(), 1);
  loadertest::RunResult installed = loadertest::run({dir.sub("zervaloader"), "-i"}, dir.path());
  unsetenv("ZERVA_TEST_UNZIP");
  ASSERT_EQ(installed.status, 0) << installed.err;
  auto log = [&] { return read_file(dir.sub("zervaautoupdate.log")); };

  ASSERT_TRUE(wait_until([&] { return read_file(dir.sub("au.log")).find("failed 1 time(s)") != std::string::npos; },
                         std::chrono::seconds(120)))
      << log();
  vantorel::InstallFailure first = failure(dir);
  EXPECT_EQ(first.version, "2.2.02.0001");
  EXPECT_EQ(first.code, 50);
  EXPECT_EQ(first.reason, "unzip error: 50");
  // The update service the loader started again holds the release back.
  ASSERT_TRUE(wait_until([&] { return log().find("update 2.2.02.0001 not fetched: its install failed 1 time(s) (50: "
                                                 "unzip error: 50)") != std::string::npos; },
                         std::chrono::seconds(120)))
      << log();
  int held_back_by = service_pid(dir.path(), "zervaautoupdate");
  EXPECT_GT(held_back_by, 0);
  EXPECT_EQ(downloads(server), 1);

  auto tried_twice = [&] {
    return read_file(dir.sub("au.log")).find("install of 2.2.02.0001 failed 2 time(s) in a row (50): unzip error: 50\n") !=
           std::string::npos;
  };
  ASSERT_TRUE(wait_until(tried_twice, std::chrono::seconds(180))) << log();
  vantorel::InstallFailure second = failure(dir);
  // Tried again no earlier than its retry time, from the archive staged at
  // the first download, and by the update service that held it back.
  EXPECT_GE(second.at - first.at, kRetrySeconds);
  EXPECT_EQ(downloads(server), 1);
  std::string text = log();
  EXPECT_NE(text.find("update 2.2.02.0001 staged already and verified, not downloaded again"), std::string::npos)
      << text;
  std::string au = read_file(dir.sub("au.log"));
  EXPECT_EQ(count_of(au, "install of 2.2.02.0001 failed"), 2u) << au;
  // Between the two tries the update service ran on: one process held the
  // release back and started the second try (which stopped it).
  EXPECT_EQ(count_of(text, "=== start, pid:" + std::to_string(held_back_by) + " ==="), 1u) << text;
  // Each try starts with the watchdog finding the staged release idle; a
  // check that comes again before the loader has stopped the service starts
  // a loader that finds the install under way and leaves, so a slow stop may
  // log a try's start twice. The two failures above count the tries.
  EXPECT_GE(count_of(text, "zervasrv idle, update from 2.2.01.0033 to 2.2.02.0001"), 2u) << text;
}

}  // namespace
