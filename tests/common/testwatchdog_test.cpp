// The test programs' watchdog: a test that hangs past its deadline ends the
// program with its name and the deadline in the output, and takes the
// children it forked with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/childguard.h"
#include "tests/support/childprocess.h"
#include "tests/support/plainonly.h"
#include "tests/support/tempdir.h"
#include "tests/support/testclock.h"

namespace {

// Run only by the test below, in a program of its own: forks a child that
// waits for ever, writes its pid to $ZERVA_WATCHDOG_PROBE and hangs.
TEST(TestWatchdog, HungTestWithAChild) {
  const char* probe = std::getenv("ZERVA_WATCHDOG_PROBE");
  if (probe == nullptr) GTEST_SKIP() << "run by TestWatchdog.EndsAHungTestAndItsChild";
  testsupport::ChildGuard child(testsupport::fork_child());
  if (child.pid() == 0) {
    for (;;) ::pause();
  }
  std::ofstream(probe) << child.pid() << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(TestWatchdog, EndsAHungTestAndItsChild) {
  if (testsupport::sanitized_build()) GTEST_SKIP() << "plain build only: the sanitized build runs no watchdog";
  testsupport::TempDir dir;
  const std::string probe = dir.path() + "/child.pid";
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  testsupport::ChildProcess run({self, "--gtest_filter=TestWatchdog.HungTestWithAChild"}, dir.path(),
                                {"ZERVA_TEST_DEADLINE_SEC=1", "ZERVA_WATCHDOG_PROBE=" + probe});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait(120000)) << run.output();
  EXPECT_EQ(run.exit_code(), 1) << run.output();
  EXPECT_NE(run.output().find("TestWatchdog.HungTestWithAChild: deadline of 1 s reached"), std::string::npos)
      << run.output();
  pid_t child = 0;
  std::ifstream(probe) >> child;
  ASSERT_GT(child, 0) << run.output();
  // Killed and reaped by the program: no such process is left.
  EXPECT_EQ(::kill(child, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
