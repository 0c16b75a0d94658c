#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "lib/platform/plat_service.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::TempDir;

TEST(InstanceLock, OneHolderAtATimeAndReleaseLetsTheNextIn) {
  TempDir dir;
  std::string path = dir.sub("zervasrv.lock");
  plat::InstanceLock first;
  ASSERT_EQ(first.acquire(path), 0);
  EXPECT_TRUE(first.held());

  // flock belongs to the open file, so a second open in the same process
  // meets the lock as another process would.
  plat::InstanceLock second;
  EXPECT_EQ(second.acquire(path), plat::kInstanceLockHeld);
  EXPECT_FALSE(second.held());

  first.release();
  EXPECT_EQ(second.acquire(path), 0);
}

// One instance per installation: the lock file is a name anyone with root
// may remove (a clean-up of *.lock files, an administrator) while the first
// instance runs. A second start must still find the installation taken: it
// would otherwise open the catalogue beside the first and end the first's
// running backup as "left running" (code 4), a successful version recorded
// as failed.
TEST(InstanceLock, ALockFileRemovedWhileHeldStillKeepsASecondInstanceOut) {
  TempDir dir;
  std::string path = dir.sub("zervasrv.lock");
  plat::InstanceLock first;
  ASSERT_EQ(first.acquire(path), 0);
  ASSERT_EQ(unlink(path.c_str()), 0);

  plat::InstanceLock second;
  EXPECT_EQ(second.acquire(path), plat::kInstanceLockHeld);
  EXPECT_FALSE(second.held());
}

TEST(InstanceLock, ALeftOverLockFileDoesNotBlockAndStaysPrivate) {
  TempDir dir;
  std::string path = dir.sub("zervasrv.lock");
  std::ofstream(path) << "4711 left by a killed instance";
  plat::InstanceLock lock;
  EXPECT_EQ(lock.acquire(path), 0);

  std::string fresh = dir.sub("fresh.lock");
  mode_t old_mask = umask(0);
  plat::InstanceLock created;
  int rc = created.acquire(fresh);
  umask(old_mask);
  ASSERT_EQ(rc, 0);
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InstanceLock, AFileThatCannotBeOpenedIsNotTakenForABusyLock) {
  TempDir dir;
  std::ofstream(dir.sub("file")) << "x";
  std::string link = dir.sub("link.lock");
  ASSERT_EQ(symlink(dir.sub("target").c_str(), link.c_str()), 0);
  const struct {
    std::string path;
    int code;
  } cases[] = {{dir.sub("file/zervasrv.lock"), 3},  // a path through a regular file
               {link, 1921}};  // never followed: a planted link must not redirect the file
  for (const auto& c : cases) {
    plat::InstanceLock lock;
    EXPECT_EQ(lock.acquire(c.path), c.code) << c.path;
    EXPECT_FALSE(lock.held());
  }
}

}  // namespace
