// Opening the directories a restore writes into, from "/" name by name, and
// the check that keeps targets out of the installation directory: links of
// another account refused wherever they stand, the administrator's own links
// followed, missing parts made, and the installation recognised through a
// link or a bind mount.
#include "lib/common/restoretarget.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/platform/usermount.h"
#include "tests/support/asnobody.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;

int in_child(const std::function<int()>& body, bool as_nobody) {
  testsupport::ChildGuard child(testsupport::fork_child());
  if (child.pid() == 0) {
    if (as_nobody) testsupport::become_nobody();
    ::_exit(body());
  }
  int status = 0;
  if (!child.wait(as_nobody ? "a step run as 65534" : "a step run in a child", &status)) return -1;
  return testsupport::exit_code_of(status);
}

class RestoreTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    home = tmp.sub("home");
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    fs::create_directories(tmp.sub("victim"));
  }
  // 0 and the descriptor closed, or the code; *where as the opener gave it.
  int open_path(const std::string& path, bool create, std::string* where = nullptr, bool* existed = nullptr) {
    FileHandle fd = kInvalidFileHandle;
    const int rc = open_restore_dir(path, create, 0700, &fd, existed, where);
    if (rc == 0) ::close(fd);
    return rc;
  }
  testsupport::TempDir tmp;
  std::string home;
};

TEST_F(RestoreTarget, MakesMissingPartsAndSaysWhetherTheLastWasThere) {
  bool existed = true;
  ASSERT_EQ(open_path(tmp.sub("a/b/c"), true, nullptr, &existed), 0);
  EXPECT_FALSE(existed);
  EXPECT_TRUE(fs::is_directory(tmp.sub("a/b/c")));
  EXPECT_EQ(fs::status(tmp.sub("a/b/c")).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_EQ(open_path(tmp.sub("a/b/c"), true, nullptr, &existed), 0);
  EXPECT_TRUE(existed);
  EXPECT_EQ(open_path(tmp.sub("a/missing"), false), 2);
  EXPECT_EQ(open_path(tmp.sub("a/../a"), true), 87);
  // The service's own paths may climb (a store beside another).
  EXPECT_EQ(mkdir_recursive(tmp.sub("m/n/../o"), 0700), 0);
  EXPECT_TRUE(fs::is_directory(tmp.sub("m/o")));
}

TEST_F(RestoreTarget, ALinkOfAnotherAccountIsRefusedWhereverItStands) {
  const std::string victim = tmp.sub("victim");
  ASSERT_EQ(in_child([&] { return ::symlink(victim.c_str(), (home + "/l").c_str()); }, true), 0);
  struct Case {
    std::string path;
    bool create;
  } cases[] = {{home + "/l", false}, {home + "/l", true}, {home + "/l/x/y", true}};
  for (const Case& c : cases) {
    std::string where;
    EXPECT_EQ(open_path(c.path, c.create, &where), 1921) << c.path;
    EXPECT_EQ(where, home + "/l") << c.path;
    // The service's own directories stop at that account's home already.
    EXPECT_EQ(mkdir_recursive(c.path, 0700), 5) << c.path;
  }
  EXPECT_TRUE(fs::is_empty(victim));

  // Even root's own link, where another account could swap it.
  fs::create_directories(tmp.sub("open"));
  ASSERT_EQ(::chmod(tmp.sub("open").c_str(), 0777), 0);
  fs::create_directory_symlink(victim, tmp.sub("open/l"));
  EXPECT_EQ(open_path(tmp.sub("open/l/x"), true), 1921);
  EXPECT_TRUE(fs::is_empty(victim));
}

// Whose directory root may write restored files (or dumps) into when it is
// there already: root's anywhere; another account's only in place, when the
// backup saw that account own it or, for versions that recorded no owner,
// when no other account could have made it there.
TEST_F(RestoreTarget, AnotherAccountsDirectoryIsReusedOnlyWhereItWasItsOwn) {
  const std::string shared = tmp.sub("shared");
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::create_directories(tmp.sub("roots"));
  ASSERT_EQ(in_child([&] {
              return ::mkdir((shared + "/made").c_str(), 0777) == 0 && ::mkdir((home + "/mine").c_str(), 0777) == 0 ? 0
                                                                                                                   : 1;
            },
                     true),
            0);
  RecordedOwner nobody;
  nobody.known = true;
  nobody.uid = nobody.gid = kNobody;
  RecordedOwner root;
  root.known = true;
  const RecordedOwner unknown;
  struct Case {
    std::string path;
    ReuseRule rule;
    RecordedOwner seen;
    int want;
  } const cases[] = {
      {tmp.sub("roots"), ReuseRule::kRootOnly, unknown, 0},
      {home, ReuseRule::kRootOnly, nobody, 5},
      {home, ReuseRule::kInPlace, nobody, 0},
      {home, ReuseRule::kInPlace, root, 5},
      {home, ReuseRule::kInPlace, unknown, 0},            // its parent is root's alone
      {shared + "/made", ReuseRule::kInPlace, unknown, 5},  // anyone could have made it
      {home + "/mine", ReuseRule::kInPlace, unknown, 5},
  };
  for (const Case& c : cases) {
    FileHandle fd = kInvalidFileHandle;
    ASSERT_EQ(open_restore_dir(c.path, false, 0, &fd, nullptr, nullptr), 0) << c.path;
    EXPECT_EQ(check_reused_dir(fd, c.rule, c.seen), c.want) << c.path << " rule " << static_cast<int>(c.rule);
    ::close(fd);
  }

  // A dump directory: made where missing, refused where another account
  // made it first, whoever owns the directory above it.
  std::string where;
  FileHandle fd = kInvalidFileHandle;
  ASSERT_EQ(open_root_work_dir(shared + "/dumps/7", &fd, &where), 0) << where;
  ::close(fd);
  EXPECT_EQ(open_root_work_dir(shared + "/made", &fd, &where), 5);
  EXPECT_EQ(where, shared + "/made");
  EXPECT_EQ(open_root_work_dir(home + "/mine/7", &fd, &where), 0) << where;
  ::close(fd);
}

// In place, the directories above a root were recorded by nobody: one that
// was there already is reused when root's or where only root could have
// made it; the last one is the caller's to judge unless asked.
TEST_F(RestoreTarget, InPlaceTheDirectoriesOnTheWayAreOnesNoOtherAccountCouldHaveMade) {
  const std::string shared = tmp.sub("shared");
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(in_child([&] { return ::mkdir((shared + "/made").c_str(), 0777) == 0 &&
                                  ::mkdir((home + "/mine").c_str(), 0777) == 0 ? 0 : 1; },
                     true),
            0);
  struct Case {
    std::string path;
    bool guard_last;
    int want;
    std::string where;
  } const cases[] = {
      {shared + "/made/root", false, 5, shared + "/made"},  // anyone could have made it
      {shared + "/made", false, 0, ""},                     // the last one: the caller's
      {shared + "/made", true, 5, shared + "/made"},
      {home + "/x", false, 0, ""},                          // home's parent is root's alone
      {home + "/mine/x", false, 5, home + "/mine"},
      {shared + "/new/deeper", false, 0, ""},               // made by root
  };
  for (const Case& c : cases) {
    FileHandle fd = kInvalidFileHandle;
    std::string where;
    EXPECT_EQ(open_in_place_dir(c.path, true, 0700, c.guard_last, &fd, nullptr, &where), c.want) << c.path;
    if (c.want != 0) {
      EXPECT_EQ(where, c.where) << c.path;
    }
    if (fd != kInvalidFileHandle) ::close(fd);
  }
  // Nothing was made below a refused directory.
  EXPECT_FALSE(fs::exists(shared + "/made/root"));
}

// On a mount another account made, every owner is its maker's word: no
// directory there is root's, and the top of one is not taken for a name only
// root could have put in a directory of root's. An administrator's nosuid
// mount is root's as any other.
TEST_F(RestoreTarget, NoDirectoryOnAMountAnotherAccountMadeIsReused) {
  const std::string media = tmp.sub("media-user");  // root's alone, as such mounts' parents are
  fs::create_directories(media + "/stick");
  fs::create_directories(tmp.sub("admin"));
  RecordedOwner root;
  root.known = true;
  const RecordedOwner unknown;
  const int rc = in_child(
      [&] {
        if (::unshare(CLONE_NEWNS) != 0) return 90;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 91;
        for (const std::string& at : {media + "/stick", tmp.sub("admin")}) {
          if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) return 92;
          fs::create_directories(at + "/etc");
        }
        if (!testsupport::record_user_mount(media + "/stick")) return 93;
        struct Case {
          std::string path;
          ReuseRule rule;
          RecordedOwner seen;
          int want;
        } const cases[] = {
            {media + "/stick", ReuseRule::kInPlace, unknown, 5},
            {media + "/stick", ReuseRule::kRootOnly, unknown, 5},
            {media + "/stick/etc", ReuseRule::kInPlace, root, 5},
            {tmp.sub("admin"), ReuseRule::kInPlace, unknown, 0},
            {tmp.sub("admin/etc"), ReuseRule::kRootOnly, unknown, 0},
        };
        int failed = 0;
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
          FileHandle fd = kInvalidFileHandle;
          if (open_restore_dir(cases[i].path, false, 0, &fd, nullptr, nullptr) != 0) return 94;
          if (check_reused_dir(fd, cases[i].rule, cases[i].seen) != cases[i].want) failed |= 1 << i;
          ::close(fd);
        }
        FileHandle fd = kInvalidFileHandle;
        if (open_root_work_dir(media + "/stick/etc", &fd, nullptr) != 5) failed |= 1 << 6;
        if (fd != kInvalidFileHandle) ::close(fd);
        if (open_root_work_dir(tmp.sub("admin/dumps"), &fd, nullptr) != 0) failed |= 1 << 7;
        if (fd != kInvalidFileHandle) ::close(fd);
        return failed;
      },
      false);
  // Each bit set is a case that failed, numbered as listed.
  EXPECT_EQ(rc, 0);
}

// The service's own directories (catalogues, settings): reused only when
// no other account has a say in them or in any directory on the way; a
// sticky directory of root's on the way is no say. Nothing is made below
// a directory that is refused.
TEST_F(RestoreTarget, TheServicesOwnDirectoriesAreRootsAlone) {
  const std::string sticky = tmp.sub("sticky");
  const std::string open = tmp.sub("open");
  fs::create_directories(sticky);
  fs::create_directories(open);
  fs::create_directories(home + "/rootsown");
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(in_child([&] { return ::mkdir((sticky + "/theirs").c_str(), 0700); }, true), 0);
  struct Case {
    std::string path;
    int want;
  } const cases[] = {
      {tmp.sub("made/here"), 0},  {sticky + "/mine", 0},        {sticky + "/theirs", 5},
      {open, 5},                  {open + "/below", 5},         {home, 5},
      {home + "/rootsown", 5},    {home + "/new/deeper", 5},
  };
  for (const Case& c : cases) {
    FileHandle fd = kInvalidFileHandle;
    std::string where;
    EXPECT_EQ(open_root_dir(c.path, 0700, &fd, &where), c.want) << c.path << " at " << where;
    if (fd != kInvalidFileHandle) ::close(fd);
  }
  EXPECT_FALSE(fs::exists(open + "/below"));
  EXPECT_FALSE(fs::exists(home + "/new"));
}

TEST_F(RestoreTarget, TheAdministratorsOwnLinksAreFollowed) {
  // Root's link in a directory only root can change, with a relative target
  // and a link behind it, as systems keep /lib or /var/run.
  fs::create_directories(tmp.sub("sys/real/deep"));
  ASSERT_EQ(::chmod(tmp.sub("sys").c_str(), 0755), 0);
  fs::create_directory_symlink("real", tmp.sub("sys/rel"));
  fs::create_directory_symlink(tmp.sub("sys/rel/deep"), tmp.sub("sys/abs"));
  ASSERT_EQ(open_path(tmp.sub("sys/abs/made"), true), 0);
  EXPECT_TRUE(fs::is_directory(tmp.sub("sys/real/deep/made")));
  // A loop ends.
  fs::create_directory_symlink("loop", tmp.sub("sys/loop"));
  EXPECT_EQ(open_path(tmp.sub("sys/loop/x"), true), 1921);
}

TEST_F(RestoreTarget, TheInstallationIsKnownThroughALinkOrABindMount) {
  const std::string inst = tmp.sub("inst");
  fs::create_directories(inst + "/web");
  fs::create_directories(tmp.sub("elsewhere"));
  fs::create_directory_symlink(inst, tmp.sub("via"));
  fs::create_directory_symlink(inst + "/gone", tmp.sub("dangling"));
  struct Case {
    std::string dest;
    int rc;
  } cases[] = {
      {inst, 5}, {inst + "/web", 5}, {inst + "/new/deeper", 5}, {tmp.sub("via/web/x"), 5},
      {tmp.sub("dangling/x"), 2}, {tmp.sub("elsewhere/x"), 0}, {tmp.path(), 0}, {"relative/x", 87}, {tmp.sub("x/../inst"), 87},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(check_restore_destination(c.dest, inst, nullptr), c.rc) << c.dest;
    EXPECT_EQ(restore_destination_allowed(c.dest, inst, &why), c.rc == 0) << c.dest << ": " << why;
  }
  EXPECT_TRUE(path_in_installation(tmp.sub("via/web"), inst));
  EXPECT_FALSE(path_in_installation(tmp.sub("elsewhere"), inst));
  EXPECT_FALSE(fs::exists(inst + "/new"));

  // A bind mount of the installation, in a mount namespace of its own.
  fs::create_directories(tmp.sub("bind"));
  const int rc = in_child(
      [&] {
        if (::unshare(CLONE_NEWNS) != 0) return 90;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 91;
        if (::mount(inst.c_str(), tmp.sub("bind").c_str(), nullptr, MS_BIND, nullptr) != 0) return 92;
        if (check_restore_destination(tmp.sub("bind/web/x"), inst, nullptr) != 5) return 1;
        if (check_restore_destination(tmp.sub("bind"), inst, nullptr) != 5) return 2;
        FileHandle fd = kInvalidFileHandle;
        if (open_restore_dir(tmp.sub("bind/web"), false, 0, &fd, nullptr, nullptr) != 0) return 3;
        const int inside = check_outside_installation(fd, inst);
        ::close(fd);
        return inside == 5 ? 0 : 4;
      },
      false);
  EXPECT_EQ(rc, 0);
}

}  // namespace
