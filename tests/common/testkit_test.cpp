// The test kit itself: a temporary directory that cannot be made fails the
// test at once, naming it, and a forked child does not outlive its guard.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/support/childguard.h"
#include "tests/support/tempdir.h"

namespace testsupport {
namespace {

// Sets TMPDIR for its lifetime.
class TmpdirIs {
 public:
  explicit TmpdirIs(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old, had_ = true;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpdirIs() {
    if (had_) ::setenv("TMPDIR", saved_.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// The error TempDir gives under TMPDIR dir; empty when it made one.
std::string tempdir_error(const std::string& dir) {
  TmpdirIs env(dir);
  try {
    TempDir t;
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(TestKit, ATempDirThatCannotBeMadeFailsAtOnceNamingIt) {
  TempDir top;
  std::ofstream(top.sub("file")) << "x";
  for (const std::string& dir : {top.sub("file"), top.sub("file/below"), top.sub("missing")}) {
    const std::string error = tempdir_error(dir);
    EXPECT_NE(std::string::npos, error.find(dir)) << dir << ": " << error;
  }
}

// TMPDIR on a read-only file system, in a mount namespace of its own.
TEST(TestKit, ATempDirOnAReadOnlyFileSystemFailsAtOnceNamingIt) {
  TempDir top;
  const std::string ro = top.sub("ro");
  ASSERT_EQ(0, ::mkdir(ro.c_str(), 0755));
  ChildGuard child(fork_child());
  if (child.pid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) {
      ::_exit(77);
    }
    const std::string error = tempdir_error(ro);
    ::_exit(error.find(ro + "/zerva-test-") != std::string::npos && error.find("Read-only") != std::string::npos ? 0 : 1);
  }
  ASSERT_GT(child.pid(), 0);
  int status = 0;
  ASSERT_TRUE(child.wait("TempDir under a read-only TMPDIR", &status, std::chrono::seconds(30)));
  if (exit_code_of(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(0, exit_code_of(status));
}

TEST(TestKit, AGuardedChildEndsWithItsGuard) {
  pid_t pid = -1;
  {
    ChildGuard child(fork_child());
    if (child.pid() == 0) {
      for (;;) ::pause();
    }
    pid = child.pid();
    ASSERT_GT(pid, 0);
  }
  EXPECT_EQ(-1, ::kill(pid, 0));
  EXPECT_EQ(ESRCH, errno);
}

}  // namespace
}  // namespace testsupport
