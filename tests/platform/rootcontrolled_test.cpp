// Which programs only the administrator can change: the file and every
// directory above it, as written and with links resolved, owned by root and
// writable by neither group nor others.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/platform/plat_fs.h"
#include "tests/platform/usermount.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;

TEST(RootControlled, SystemProgramsAreAndTemporaryFilesAreNot) {
  std::string why;
  EXPECT_EQ(0, plat::root_controlled("/bin/sh", &why)) << why;
  EXPECT_EQ(0, plat::root_controlled("/usr/bin/env", &why)) << why;

  // A directory every account may write, of the test's own making: the
  // machine's /tmp may be anyone's or root's alone.
  testsupport::TempDir tmp;
  const std::string shared = tmp.sub("shared");
  ASSERT_EQ(0, mkdir(shared.c_str(), 0700));
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  std::ofstream(shared + "/tool") << "#!/bin/sh\n";
  ASSERT_EQ(0, chmod((shared + "/tool").c_str(), 0755));
  why.clear();
  EXPECT_EQ(5, plat::root_controlled(shared + "/tool", &why));
  EXPECT_NE("", why);
  EXPECT_EQ(2, plat::root_controlled("/usr/bin/zerva-no-such-tool", &why));
  EXPECT_EQ(5, plat::root_controlled("relative/tool", &why));
  EXPECT_EQ(5, plat::root_controlled(shared, &why)) << "writable by others, sticky or not";
}

// A tree below the test's working directory, when root runs the tests and
// that directory is itself only root's to change.
TEST(RootControlled, EachNameOfTheTreeCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the files";
  const std::string base = fs::absolute("rootcontrolled-tree").string();
  std::string why;
  if (plat::root_controlled(fs::current_path().string(), &why) != 0) GTEST_SKIP() << why;
  std::error_code ec;
  fs::remove_all(base, ec);
  ASSERT_EQ(0, mkdir(base.c_str(), 0755));
  ASSERT_EQ(0, chmod(base.c_str(), 0755));
  ASSERT_EQ(0, mkdir((base + "/bin").c_str(), 0755));
  ASSERT_EQ(0, chmod((base + "/bin").c_str(), 0755));
  const std::string tool = base + "/bin/tool";
  std::ofstream(tool) << "#!/bin/sh\n";
  ASSERT_EQ(0, chmod(tool.c_str(), 0755));
  EXPECT_EQ(0, plat::root_controlled(tool, &why)) << why;

  ASSERT_EQ(0, chmod(tool.c_str(), 0775));
  EXPECT_EQ(5, plat::root_controlled(tool, &why));
  EXPECT_EQ(tool + " is writable by its group", why);
  ASSERT_EQ(0, chmod(tool.c_str(), 0755));

  for (const mode_t open_mode : {0757, 01777}) {  // sticky or not
    ASSERT_EQ(0, chmod((base + "/bin").c_str(), open_mode));
    EXPECT_EQ(5, plat::root_controlled(tool, &why));
    EXPECT_EQ(base + "/bin is writable by others", why);
  }
  ASSERT_EQ(0, chmod((base + "/bin").c_str(), 0755));

  ASSERT_EQ(0, chown(tool.c_str(), 65534, 65534));
  EXPECT_EQ(5, plat::root_controlled(tool, &why));
  EXPECT_EQ(tool + " is owned by user 65534, not root", why);
  ASSERT_EQ(0, chown(tool.c_str(), 0, 0));
  ASSERT_EQ(0, chmod(tool.c_str(), 0755));

  // A link counts by its owner and by where it leads: here a file of
  // another account, whatever the mode of the temporary directory.
  testsupport::TempDir tmp;
  std::ofstream(tmp.sub("elsewhere")) << "#!/bin/sh\n";
  ASSERT_EQ(0, chown(tmp.sub("elsewhere").c_str(), 65534, 65534));
  ASSERT_EQ(0, symlink(tmp.sub("elsewhere").c_str(), (base + "/bin/out").c_str()));
  EXPECT_EQ(5, plat::root_controlled(base + "/bin/out", &why));
  ASSERT_EQ(0, symlink("/usr/bin/env", (base + "/bin/env").c_str()));
  EXPECT_EQ(0, plat::root_controlled(base + "/bin/env", &why)) << why;
  ASSERT_EQ(0, lchown((base + "/bin/env").c_str(), 65534, 65534));
  EXPECT_EQ(5, plat::root_controlled(base + "/bin/env", &why));
  // A directory link in the path: the path as written and the real one.
  ASSERT_EQ(0, symlink((base + "/bin").c_str(), (base + "/via").c_str()));
  EXPECT_EQ(0, plat::root_controlled(base + "/via/tool", &why)) << why;
  fs::remove_all(base, ec);
}

// A program on a mount another account made is its maker's, whatever owner
// it shows; one on the administrator's nosuid mount is root's.
TEST(RootControlled, AProgramOnAMountAnotherAccountMadeIsNotRoots) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  const std::string base = fs::absolute("rootcontrolled-mounts").string();
  std::string why;
  if (plat::root_controlled(fs::current_path().string(), &why) != 0) GTEST_SKIP() << why;
  std::error_code ec;
  fs::remove_all(base, ec);
  ASSERT_EQ(0, mkdir(base.c_str(), 0755));
  ASSERT_EQ(0, chmod(base.c_str(), 0755));
  const auto run = [&base](bool others) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
    if (::mount("tmpfs", base.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) ::_exit(3);
    if (others && !testsupport::record_user_mount(base)) ::_exit(4);
    std::ofstream(base + "/tool") << "#!/bin/sh\n";
    if (chmod((base + "/tool").c_str(), 0755) != 0) ::_exit(5);
    std::string said;
    const int rc = plat::root_controlled(base + "/tool", &said);
    std::fprintf(stderr, "code %d: %s\n", rc, said.c_str());
    ::_exit(0);
  };
  EXPECT_EXIT(run(true), ::testing::ExitedWithCode(0), "code 5: " + base + " lies on a file system another user mounted");
  EXPECT_EXIT(run(false), ::testing::ExitedWithCode(0), "code 0: \n");
  fs::remove_all(base, ec);
}

}  // namespace
