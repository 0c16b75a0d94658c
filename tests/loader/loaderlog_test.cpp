#include "loader/loaderlog.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/tempdir.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A log the disk stops taking (here: past the process's file-size limit)
// loses nothing: what the file did not take goes to standard error, after
// one line that says so.
TEST(LoaderLog, LinesTheFileDoesNotTakeGoToStandardError) {
  testsupport::TempDir dir;
  const std::string path = dir.sub("au.log");
  vantorel::LoaderLog log;
  ASSERT_EQ(log.open(path), 0);
  log.line("install %s\n", "1.2.3");
  // Room below the limit for what standard error is captured in.
  log.append(std::string(4096, '.') + "\n");
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit small = saved;
  small.rlim_cur = std::filesystem::file_size(path) + 4;
  testing::internal::CaptureStderr();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  log.line("replace %s fail: %d\n", "zervasrv", 112);
  log.line("rolled back\n");
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old_action, nullptr);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.find("zervaloader: au.log cannot be written"), 0u) << said;
  EXPECT_EQ(said.find("cannot be written", 21), std::string::npos) << "said more than once: " << said;
  EXPECT_NE(said.find("\nreplace zervasrv fail: 112\nrolled back\n"), std::string::npos) << said;
  EXPECT_EQ(read_file(path).find("install 1.2.3\n"), 0u);
}

}  // namespace
