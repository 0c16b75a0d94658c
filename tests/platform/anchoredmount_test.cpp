// Opening a path from "/" through a file system another account could have
// mounted (one mounted nosuid, as its FUSE mount or removable media is):
// owners there are the mount's word, so a link there that claims root is
// not followed and the top of the mount is not taken for root's directory.
// Each case runs in a child with mounts of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "lib/platform/plat_anchoredpath.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// In a mount namespace of the child's own, a tmpfs at dir (nosuid or not)
// holding a directory "d" and a link "l" to top/target.
void mount_with_link(const std::string& top, const std::string& dir, bool nosuid) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "no mount namespace of its own\n");
    ::_exit(2);
  }
  fs::create_directories(dir);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", nosuid ? MS_NOSUID : 0, "mode=0755") != 0) ::_exit(3);
  fs::create_directories(top + "/target");
  fs::create_directories(dir + "/d");
  fs::create_symlink(top + "/target", dir + "/l");
}

// The codes of a plain open through the link and of an in-place open of
// the mount's directory d, as "link in-place".
void open_through(const std::string& top, const std::string& dir, bool nosuid) {
  mount_with_link(top, dir, nosuid);
  plat::FileHandle fd = plat::kNoFile;
  plat::AnchoredDirOptions plain;
  const int link_rc = plat::open_dir_path_nofollow(dir + "/l", plain, &fd, nullptr, nullptr);
  if (fd != plat::kNoFile) ::close(fd);
  plat::AnchoredDirOptions in_place;
  in_place.guard_reused = true;
  in_place.guard_last = true;
  const int place_rc = plat::open_dir_path_nofollow(dir + "/d", in_place, &fd, nullptr, nullptr);
  if (fd != plat::kNoFile) ::close(fd);
  std::fprintf(stderr, "codes %d %d\n", link_rc, place_rc);
  ::_exit(0);
}

TEST(AnchoredMount, OwnersOnAMountAnotherAccountCouldHaveMadeAreNotRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  testsupport::TempDir tmp;
  // A place others may write to, as /tmp is.
  const std::string shared = tmp.sub("shared");
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  EXPECT_EXIT(open_through(tmp.path(), shared + "/nosuid", true), ::testing::ExitedWithCode(0), "codes 1921 5\n");
  EXPECT_EXIT(open_through(tmp.path(), shared + "/admin", false), ::testing::ExitedWithCode(0), "codes 0 0\n");
}

}  // namespace
