// Opening a path from "/" through mounts: on a mount another account made
// (here one the mount helper recorded for it) owners are its maker's word,
// so a link there that claims root is not followed and no directory there,
// the mount's top included, is taken for root's; an administrator's mount,
// nosuid as hardened hosts mount /home or /tmp, is root's as any other.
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
#include "lib/platform/plat_mountowner.h"
#include "tests/platform/usermount.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// How the mount at dir came to be: an administrator's; one the helper
// recorded for another account; one at a place fstab lets accounts mount,
// of which no record was left (the account killed the helper first); an
// administrator's while fstab lets accounts mount elsewhere; a bind of a
// recorded one.
enum class Made { kAdmin, kRecorded, kListed, kAdminBesideListed, kBindOfRecorded };

// A nosuid tmpfs at dir in a mount namespace of the child's own.
void mount_at(const std::string& dir, Made made) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "no mount namespace of its own\n");
    ::_exit(2);
  }
  fs::create_directories(dir);
  const std::string at = made == Made::kBindOfRecorded ? dir + ".orig" : dir;
  fs::create_directories(at);
  if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) ::_exit(3);
  bool ok = true;
  if (made == Made::kRecorded || made == Made::kBindOfRecorded) ok = testsupport::record_user_mount(at);
  if (made == Made::kListed) ok = testsupport::list_user_place(dir);
  if (made == Made::kAdminBesideListed) ok = testsupport::list_user_place(dir + ".elsewhere");
  if (made == Made::kBindOfRecorded) ok = ok && ::mount(at.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
  if (!ok) ::_exit(4);
}

int open_code(const std::string& path, bool in_place) {
  plat::AnchoredDirOptions options;
  options.guard_reused = in_place;
  options.guard_last = in_place;
  plat::FileHandle fd = plat::kNoFile;
  const int rc = plat::open_dir_path_nofollow(path, options, &fd, nullptr, nullptr);
  if (fd != plat::kNoFile) ::close(fd);
  return rc;
}

// The mount holds a directory "d" and root's link "l" to top/target. The
// codes of a plain open through the link and of in-place opens of the
// mount's top and of d, as "link top d".
void open_through(const std::string& top, const std::string& dir, Made made) {
  mount_at(dir, made);
  fs::create_directories(top + "/target");
  fs::create_directories(dir + "/d");
  fs::create_symlink(top + "/target", dir + "/l");
  std::fprintf(stderr, "codes %d %d %d\n", open_code(dir + "/l", false), open_code(dir, true),
               open_code(dir + "/d", true));
  ::_exit(0);
}

TEST(AnchoredMount, OwnersOnAMountAnotherAccountMadeAreNotRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  testsupport::TempDir tmp;
  // A place others may write to, as /tmp is, and one only root may, as the
  // directory removable media is mounted in for an account is.
  const std::string shared = tmp.sub("shared");
  const std::string media = tmp.sub("media-user");
  fs::create_directories(shared);
  fs::create_directories(media);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(media.c_str(), 0755), 0);
  // The top of an account's mount in /tmp is refused in any case: its parent
  // is open to all.
  EXPECT_EXIT(open_through(tmp.path(), shared + "/user", Made::kRecorded), ::testing::ExitedWithCode(0), "codes 1921 5 5\n");
  EXPECT_EXIT(open_through(tmp.path(), media + "/stick", Made::kRecorded), ::testing::ExitedWithCode(0), "codes 1921 5 5\n");
  EXPECT_EXIT(open_through(tmp.path(), shared + "/admin", Made::kAdmin), ::testing::ExitedWithCode(0), "codes 0 0 0\n");
  EXPECT_EXIT(open_through(tmp.path(), media + "/admin", Made::kAdmin), ::testing::ExitedWithCode(0), "codes 0 0 0\n");
}

// Whose a mount is does not hang on the record the account's own helper
// writes, nor on the mount id the record names.
TEST(AnchoredMount, AnAccountsMountIsItsOwnWithoutARecordAndUnderABind) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  testsupport::TempDir tmp;
  const std::string media = tmp.sub("media-user");
  fs::create_directories(media);
  ASSERT_EQ(::chmod(media.c_str(), 0755), 0);
  EXPECT_EXIT(open_through(tmp.path(), media + "/cd", Made::kListed), ::testing::ExitedWithCode(0), "codes 1921 5 5\n");
  EXPECT_EXIT(open_through(tmp.path(), media + "/bound", Made::kBindOfRecorded), ::testing::ExitedWithCode(0),
              "codes 1921 5 5\n");
  EXPECT_EXIT(open_through(tmp.path(), media + "/admin", Made::kAdminBesideListed), ::testing::ExitedWithCode(0),
              "codes 0 0 0\n");
}

// One set of tables held for a run: root's mount goes, and a mount at a
// place accounts may mount comes, which the kernel gives the freed id (and
// device number). The held answer for that id is not the new mount's.
void ask_across_a_remount(const std::string& dir) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
  const std::string admin = dir + "/admin";
  const std::string user = dir + "/user";
  fs::create_directories(admin);
  fs::create_directories(user);
  if (!testsupport::list_user_place(user)) ::_exit(4);
  plat::MountOwners owners;
  if (::mount("tmpfs", admin.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) ::_exit(3);
  int fd = ::open(admin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool before = owners.others_fd(fd);
  ::close(fd);
  if (::umount(admin.c_str()) != 0 || ::mount("tmpfs", user.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) ::_exit(3);
  fd = ::open(user.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool after = owners.others_fd(fd);
  ::close(fd);
  std::fprintf(stderr, "others %d %d\n", before ? 1 : 0, after ? 1 : 0);
  ::_exit(0);
}

TEST(AnchoredMount, AMountMadeSinceTheTablesWereReadIsJudgedAnew) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  testsupport::TempDir tmp;
  EXPECT_EXIT(ask_across_a_remount(tmp.path()), ::testing::ExitedWithCode(0), "others 0 1\n");
}

}  // namespace
