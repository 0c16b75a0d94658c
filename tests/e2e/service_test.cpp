// The backup service as a user starts it: the binary copied into an empty
// installation directory, driven by its command line and signals.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>

#include "tests/support/childprocess.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::TempDir;

std::string install(const TempDir& dir) {
  std::string target = dir.sub("zervasrv");
  fs::copy_file(ZERVASRV_PATH, target);
  return target;
}

TEST(ServiceE2E, AnyArgumentPrintsTheVersionAndTouchesNothing) {
  TempDir dir;
  std::string program = install(dir);
  std::string out;
  EXPECT_EQ(testsupport::run_program({program, "x"}, dir.path(), &out), 0);
  EXPECT_EQ(out, "zervasrv 2.2.01.0033\n");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.path().filename() == "zervasrv" ? 0 : 1;
  EXPECT_EQ(entries, 0u);
}

TEST(ServiceE2E, StopsWithExitCodeZeroSoonAfterSigterm) {
  TempDir dir;
  std::string program = install(dir);
  ChildProcess service({program}, dir.path());
  ASSERT_TRUE(service.started());
  ASSERT_FALSE(service.wait(300)) << service.output();  // still running
  service.signal(SIGTERM);
  ASSERT_TRUE(service.wait(10000)) << "no stop after SIGTERM";
  EXPECT_EQ(service.exit_code(), 0) << service.output();
  EXPECT_NE(service.output().find("stop, signal:"), std::string::npos);
}

}  // namespace
