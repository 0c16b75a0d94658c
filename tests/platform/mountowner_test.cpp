// Whose mount is it, read from mount tables the test writes itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "lib/platform/plat_mountowner.h"
#include "tests/support/tempdir.h"

namespace {

// Ids 20-29 are mounts no account but root made; 30-39 are another's.
const char* const kMountinfo =
    "20 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "21 20 0:40 / /home rw,nosuid,nodev shared:2 - ext4 /dev/sda2 rw\n"
    "22 20 0:41 / /tmp rw,nosuid,nodev shared:3 - tmpfs tmpfs rw,size=1024k\n"
    "23 21 0:42 / /root/remote rw,nosuid,nodev shared:4 - fuse.sshfs root@host: rw,user_id=0,group_id=0\n"
    "24 21 0:50 / /srv/a\\040b rw - tmpfs tmpfs rw\n"
    "30 21 0:43 / /home/alice/remote rw,nosuid,nodev shared:5 - fuse.sshfs alice@host: rw,user_id=1000,group_id=1000\n"
    "31 21 0:44 / /home/alice/img rw,nosuid,nodev - fuseblk /dev/loop0 rw,user_id=1000,group_id=1000,allow_other\n"
    "32 21 0:45 / /home/alice/bare rw,nosuid,nodev - fuse bare rw,group_id=0\n"
    "33 20 8:17 / /media/alice/STICK rw,nosuid,nodev shared:6 - vfat /dev/sdb1 rw,uid=1000\n"
    "34 20 8:33 / /mnt/cd ro,nosuid,nodev - iso9660 /dev/sr0 ro\n"
    "35 20 0:51 / /srv/a\\040b rw - tmpfs tmpfs rw\n";

// The helper's records: by mount id, and by place (older helpers).
const char* const kUtab =
    "ID=33 SRC=/dev/sdb1 TARGET=/media/alice/STICK ROOT=/ OPTS=uhelper=udisks2\n"
    "SRC=/dev/sr0 TARGET=/mnt/cd ROOT=/ OPTS=user=alice\n"
    "ID=22 SRC=tmpfs TARGET=/tmp ROOT=/ ATTRS=x-systemd.automount\n"
    "ID=35 SRC=tmpfs TARGET=/srv/a\\040b ROOT=/ OPTS=users\n";

void write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(MountOwners, MountsAnotherAccountMadeAreToldFromTheTables) {
  testsupport::TempDir tmp;
  plat::MountTables tables;
  tables.mountinfo = tmp.sub("mountinfo");
  tables.utab = tmp.sub("utab");
  tables.fstab = tmp.sub("none/fstab");
  write(tables.mountinfo, kMountinfo);
  write(tables.utab, kUtab);
  plat::MountOwners owners(tables);
  const struct {
    uint64_t id;
    bool others;
    const char* what;
  } cases[] = {
      {20, false, "root file system"},
      {21, false, "administrator's nosuid /home"},
      {22, false, "nosuid tmpfs, utab entry without a user"},
      {23, false, "root's own FUSE mount"},
      {24, false, "an administrator's mount at the place another one stacks on"},
      {30, true, "FUSE of user 1000"},
      {31, true, "fuseblk of user 1000"},
      {32, true, "FUSE that names no user"},
      {33, true, "removable media by id"},
      {34, true, "fstab user mount by place"},
      {35, true, "users mount by id, escaped place"},
      {99, true, "a mount the table does not list"},
  };
  for (const auto& c : cases) EXPECT_EQ(owners.others(c.id), c.others) << c.what;
}

TEST(MountOwners, MissingUtabMeansNoUserMountsButUnreadableTablesTrustNothing) {
  testsupport::TempDir tmp;
  const std::string info = tmp.sub("mountinfo");
  write(info, kMountinfo);
  plat::MountTables no_utab;
  no_utab.mountinfo = info;
  no_utab.utab = tmp.sub("none/utab");
  no_utab.fstab = tmp.sub("none/fstab");
  plat::MountOwners without(no_utab);
  EXPECT_FALSE(without.others(21));
  EXPECT_FALSE(without.others(34));
  EXPECT_TRUE(without.others(30));

  plat::MountTables no_info = no_utab;
  no_info.mountinfo = tmp.sub("none/mountinfo");
  EXPECT_TRUE(plat::MountOwners(no_info).others(20));
  // A utab that is there but cannot be read is not taken for an empty one.
  plat::MountTables bad_utab = no_utab;
  bad_utab.utab = tmp.path();
  EXPECT_TRUE(plat::MountOwners(bad_utab).others(20));
}

// An open directory: the system's tables take the test's temporary
// directory for an administrator's; without mountinfo it is known for one
// only while no FUSE file system and no user mount could be in question.
TEST(MountOwners, AnOpenDirectoryIsJudgedByItsMount) {
  testsupport::TempDir tmp;
  const int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  bool others = true;
  EXPECT_EQ(plat::on_others_mount(fd, &others), 0);
  EXPECT_FALSE(others);
  plat::MountTables blind;
  blind.mountinfo = tmp.sub("none/mountinfo");
  blind.utab = tmp.sub("utab");
  blind.fstab = tmp.sub("none/fstab");
  plat::MountOwners kept(blind);
  EXPECT_FALSE(kept.others_fd(fd));
  write(blind.utab, "ID=99999 SRC=/dev/sdz1 TARGET=/media/x ROOT=/ OPTS=user=alice\n");
  EXPECT_TRUE(plat::MountOwners(blind).others_fd(fd));
  EXPECT_TRUE(kept.others_fd(fd)) << "a user mount recorded since the first answer";
  ::close(fd);
}

// The account's file system stays its own wherever it is seen: a bind of
// it into a directory of root's, a copy propagated to another place, or the
// same mount seen from a mount namespace of its own (where every mount has
// a new id, while utab keeps the ids of the namespace that wrote it).
TEST(MountOwners, AnotherAccountsFileSystemIsItsOwnUnderEveryMountOfIt) {
  testsupport::TempDir tmp;
  plat::MountTables tables;
  tables.mountinfo = tmp.sub("mountinfo");
  tables.utab = tmp.sub("utab");
  tables.fstab = tmp.sub("none/fstab");
  write(tables.mountinfo,
        "20 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "33 20 8:17 / /media/alice/STICK rw,nosuid,nodev shared:6 - vfat /dev/sdb1 rw,uid=1000\n"
        "36 20 8:17 / /srv/stick rw,nosuid,nodev shared:6 - vfat /dev/sdb1 rw,uid=1000\n"
        "37 20 8:17 /sub /srv/sub rw,nosuid,nodev shared:6 - vfat /dev/sdb1 rw,uid=1000\n"
        "40 20 8:33 / /media/alice/CD ro,nosuid,nodev - iso9660 /dev/sr0 ro\n");
  write(tables.utab,
        "ID=33 SRC=/dev/sdb1 TARGET=/media/alice/STICK ROOT=/ OPTS=uhelper=udisks2\n"
        "ID=140 SRC=/dev/sr0 TARGET=/media/alice/CD ROOT=/ OPTS=uhelper=udisks2\n");
  plat::MountOwners owners(tables);
  EXPECT_TRUE(owners.others(33));
  EXPECT_TRUE(owners.others(36)) << "a bind of the account's mount";
  EXPECT_TRUE(owners.others(37)) << "a bind of a directory of it";
  EXPECT_TRUE(owners.others(40)) << "the account's mount under an id of this namespace";
  EXPECT_FALSE(owners.others(20));
}

// fstab is root's word on which places and devices an account may mount:
// such a mount is the account's whoever mounted it and whether or not the
// account's helper left a record of it; nosuid, as /home is mounted, is not.
TEST(MountOwners, PlacesFstabLetsAccountsMountAreTheirsWithoutARecord) {
  testsupport::TempDir tmp;
  plat::MountTables tables;
  tables.mountinfo = tmp.sub("mountinfo");
  tables.utab = tmp.sub("none/utab");
  tables.fstab = tmp.sub("fstab");
  write(tables.mountinfo,
        "20 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "21 20 8:2 / /home rw,nosuid,nodev shared:2 - ext4 /dev/sda2 rw\n"
        "22 20 0:60 / /mnt/admin rw,nosuid - tmpfs tmpfs rw\n"
        "30 20 0:61 / /mnt/users rw,nosuid,nodev,noexec - tmpfs tmpfs rw\n"
        "31 20 11:0 / /media/elsewhere ro - iso9660 /dev/sr0 ro\n"
        "32 20 8:33 / /mnt/own rw - vfat /dev/sdc1 rw\n"
        "33 20 0:62 / /mnt/grp rw - tmpfs tmpfs rw\n"
        "34 20 0:63 / /mnt/a\\040b rw - tmpfs tmpfs rw\n"
        "35 20 0:61 / /srv/bound rw - tmpfs tmpfs rw\n"
        "36 20 8:1 /srv/share /mnt/share rw - ext4 /dev/sda1 rw\n");
  write(tables.fstab,
        "# <file system> <mount point> <type> <options>\n"
        "/dev/sda1 / ext4 defaults 0 1\n"
        "/dev/sda2\t/home\text4\tdefaults,nosuid,nodev 0 2\n"
        "tmpfs /mnt/admin tmpfs nosuid,nouser 0 0\n"
        "tmpfs /mnt/users tmpfs users,noauto 0 0\n"
        "/dev/sr0 /mnt/cd iso9660 ro,user,noauto 0 0\n"
        "/dev/sdc1\t/mnt/own\tvfat\towner,noauto 0 0\n"
        "tmpfs /mnt/grp tmpfs group,noauto 0 0\n"
        "tmpfs /mnt/a\\040b tmpfs users 0 0\n"
        "/srv/share /mnt/share none bind,users,noauto 0 0\n");
  plat::MountOwners owners(tables);
  const struct {
    uint64_t id;
    bool others;
    const char* what;
  } cases[] = {
      {20, false, "root file system, which a users bind shows elsewhere"},
      {21, false, "administrator's nosuid /home"},
      {22, false, "an entry no account may mount"},
      {30, true, "users entry, no record"},
      {31, true, "the device of a user entry, mounted elsewhere"},
      {32, true, "owner entry"},
      {33, true, "group entry"},
      {34, true, "users entry at an escaped place"},
      {35, true, "a bind of the users mount"},
      {36, true, "a users bind of root's own directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(owners.others(c.id), c.others) << c.what;

  // No fstab lists nothing; one that cannot be read trusts nothing.
  tables.fstab = tmp.sub("none/fstab");
  EXPECT_FALSE(plat::MountOwners(tables).others(30));
  tables.fstab = tmp.path();
  EXPECT_TRUE(plat::MountOwners(tables).others(20));
}

// A record the helper left behind (its mount gone, the account having
// stopped umount before it removed the record) says nothing of the mount
// that takes its id next, nor of a mount of another source there.
// An fstab place or source is taken as written: an account that may write
// where its place lies (its home) could otherwise point it at root's own
// file system with a link. And a device's other parts (a subvolume beside
// the account's) are not the account's for sharing its number.
TEST(MountOwners, AnAccountsLinksInFstabNameNoneOfRootsMounts) {
  testsupport::TempDir tmp;
  plat::MountTables tables;
  tables.mountinfo = tmp.sub("mountinfo");
  tables.utab = tmp.sub("none/utab");
  tables.fstab = tmp.sub("fstab");
  ASSERT_EQ(::symlink("/", tmp.sub("place").c_str()), 0);
  // A block device of the machine's, for a loop image name that is a link to it.
  struct stat disk {};
  const bool have_disk = ::stat("/dev/loop0", &disk) == 0 && S_ISBLK(disk.st_mode);
  ASSERT_EQ(::symlink("/dev/loop0", tmp.sub("image").c_str()), 0);
  const std::string disk_nums =
      have_disk ? std::to_string(major(disk.st_rdev)) + ":" + std::to_string(minor(disk.st_rdev)) : "7:0";
  write(tables.mountinfo,
        "20 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "21 20 " + disk_nums + " / /srv/data rw - ext4 /dev/loop0p rw\n"
        "40 20 0:70 /@snap /mnt/snap rw - btrfs /dev/sdd rw\n"
        "41 20 0:70 /@home /home2 rw - btrfs /dev/sdd rw\n"
        "42 20 0:70 /@snap/sub /srv/sub rw - btrfs /dev/sdd rw\n");
  write(tables.fstab,
        "tmpfs " + tmp.sub("place") + " tmpfs users,noauto 0 0\n" +
        tmp.sub("image") + " /mnt/img ext4 loop,user,noauto 0 0\n"
        "UUID=0f0f /mnt/snap btrfs subvol=@snap,users,noauto 0 0\n");
  plat::MountOwners owners(tables);
  const struct {
    uint64_t id;
    bool others;
    const char* what;
  } cases[] = {
      {20, false, "root's file system, which the account's place links to"},
      {21, false, "root's mount of the disk the account's image name links to"},
      {40, true, "the account's subvolume at its place"},
      {41, false, "another subvolume of the same file system"},
      {42, true, "a part of the account's subvolume shown elsewhere"},
  };
  for (const auto& c : cases) EXPECT_EQ(owners.others(c.id), c.others) << c.what;
}

TEST(MountOwners, ARecordCountsOnlyForTheMountItDescribes) {
  testsupport::TempDir tmp;
  plat::MountTables tables;
  tables.mountinfo = tmp.sub("mountinfo");
  tables.utab = tmp.sub("utab");
  tables.fstab = tmp.sub("none/fstab");
  write(tables.mountinfo,
        "20 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "50 20 0:70 / /srv/new rw,nosuid - tmpfs tmpfs rw\n"
        "51 20 8:49 / /mnt/x rw - ext4 /dev/sdd1 rw\n"
        "52 20 8:65 / /mnt/y rw - vfat /dev/sde1 rw\n");
  write(tables.utab,
        "ID=50 SRC=tmpfs TARGET=/mnt/old ROOT=/ OPTS=user=nobody\n"
        "ID=51 SRC=/dev/sdb1 TARGET=/mnt/x ROOT=/ OPTS=uhelper=udisks2\n"
        "ID=52 SRC=/dev/sde1 TARGET=/mnt/y ROOT=/ OPTS=uhelper=udisks2\n");
  plat::MountOwners owners(tables);
  EXPECT_FALSE(owners.others(50)) << "root's mount that took a gone mount's id";
  EXPECT_FALSE(owners.others(51)) << "another device at the recorded place";
  EXPECT_TRUE(owners.others(52)) << "the recorded mount itself";
}

// One set of tables answers every question of a run; a mount made since
// they were read is found by reading them again.
TEST(MountOwners, TablesAreReadOnceAndAgainForAMountMadeSince) {
  testsupport::TempDir tmp;
  plat::MountTables tables;
  tables.mountinfo = tmp.sub("mountinfo");
  tables.utab = tmp.sub("utab");
  tables.fstab = tmp.sub("none/fstab");
  write(tables.mountinfo, kMountinfo);
  write(tables.utab, kUtab);
  plat::MountOwners owners(tables);
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(owners.others(21));
  EXPECT_TRUE(owners.others(30));
  EXPECT_EQ(owners.reads(), 1u);
  write(tables.mountinfo, std::string(kMountinfo) + "77 20 0:90 / /srv/late rw - tmpfs tmpfs rw\n" +
                              "78 20 0:91 / /mnt/late rw - tmpfs tmpfs rw\n");
  write(tables.utab, std::string(kUtab) + "ID=78 SRC=tmpfs TARGET=/mnt/late ROOT=/ OPTS=user=alice\n");
  EXPECT_FALSE(owners.others(77));
  EXPECT_TRUE(owners.others(78));
  EXPECT_FALSE(owners.others(21));
  EXPECT_EQ(owners.reads(), 2u);
  // A mount no table lists is nobody's known, and asking again costs nothing.
  EXPECT_TRUE(owners.others(999));
  EXPECT_TRUE(owners.others(999));
  EXPECT_EQ(owners.reads(), 3u);
  // A record the helper wrote since, for a mount answered before.
  write(tables.utab, std::string(kUtab) + "ID=78 SRC=tmpfs TARGET=/mnt/late ROOT=/ OPTS=user=alice\n" +
                         "ID=21 SRC=/dev/sda2 TARGET=/home ROOT=/ OPTS=user=alice\n");
  EXPECT_TRUE(owners.others(21));
}

}  // namespace
