// Whether a file system was mounted by an account other than root (or this
// process's user). Owners and modes on such a mount are whatever its maker
// made them say, so nothing there is taken as root's.
//
// Other accounts can mount these, and the tables name them:
//  - FUSE (type "fuse", "fuse.<name>" or "fuseblk" in /proc/self/mountinfo)
//    whose super options say user_id= some other account;
//  - whatever /etc/fstab lets an account mount (an entry marked "user",
//    "users", "owner" or "group"): a mount at that entry's target, or of its
//    device, is another account's whoever mounted it. Only root writes
//    fstab, while utab is written by the account's own mount helper, which
//    the account can kill before it writes;
//  - a mount the system's mount helper made for an account, recorded in
//    /run/mount/utab with "user", "users", "user=<name>" or "uhelper=<name>"
//    (removable media). A record counts only where the mount of its id is
//    still at its target (and of its source): a record left behind by a
//    mount since gone says nothing of the next mount that takes its id. A
//    record whose id no mount has (written in another mount namespace) is
//    matched by its target and root.
// Every mount of the same device as one of these (a bind, a copy another
// namespace or propagation made) is the account's too: it is the same file
// system. nosuid alone says nothing: administrators mount /home or /tmp so.
//
// A missing utab or fstab means no such mount. A mount table that cannot be
// read (where the answer needs it), a mount it does not list, or a FUSE
// mount without user_id= counts as another account's: trust is never given
// on a table nobody could read.
//
// Codes as in plat_errors.h. Reentrant.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/platform/plat_fs.h"

namespace plat {

// Where the tables are read from; tests point these at files of their own.
struct MountTables {
  std::string mountinfo = "/proc/self/mountinfo";
  std::string utab = "/run/mount/utab";
  std::string fstab = "/etc/fstab";
};

// The tables as read once, for every question of one walk, run or restore
// (each answer is kept by mount id). They are read again when a mount id
// is asked about that the tables read do not list (that is how a mount made
// since shows), and whenever utab has changed since. One object may be
// shared by threads.
class MountOwners {
 public:
  explicit MountOwners(MountTables tables = MountTables());
  ~MountOwners();
  MountOwners(const MountOwners&) = delete;
  MountOwners& operator=(const MountOwners&) = delete;
  // Whether the mount with this id (mountinfo's first field) is another
  // account's; the tables are read at the first question.
  bool others(uint64_t mount_id);
  // The same for the mount the open fd lies on; also true when fd cannot be
  // looked at. Where fd is on no FUSE file system and neither utab nor
  // fstab names any mount of an account, the answer is known without
  // mountinfo.
  bool others_fd(FileHandle fd);
  // How often the tables were read (mountinfo), for tests of the cost.
  unsigned reads() const;

 private:
  struct Device {
    unsigned major;
    unsigned minor;
    bool operator<(const Device& o) const { return major != o.major ? major < o.major : minor < o.minor; }
  };
  // The helper replaces utab whole for every change: a new file, or one
  // changed in place, means the tables read are out of date.
  bool utab_changed() const;
  void load_names();
  bool load_info();
  bool others_locked(uint64_t mount_id);
  bool mounts_changed() const;
  bool others_device_locked(Device dev);

  MountTables tables_;
  mutable std::mutex mu_;
  bool names_loaded_ = false;
  bool names_unreadable_ = false;
  bool names_users_ = false;  // utab or fstab names some mount of an account
  std::string utab_;
  std::string fstab_;
  uint64_t utab_stamp_[4] = {0, 0, 0, 0};  // device, inode, size, change time of utab read
  bool info_loaded_ = false;
  int info_fd_ = -1;  // mountinfo, kept open to learn of changes
  bool info_unreadable_ = false;
  unsigned reads_ = 0;
  std::map<uint64_t, bool> answers_;  // mount id: another account's
  std::set<uint64_t> gone_;           // ids not listed even when read again
  std::set<Device> devices_;          // every device mountinfo lists
  std::set<Device> others_devices_;   // devices of another account's mounts
};

// *id is the id of the mount the open fd lies on.
int mount_id_of(FileHandle fd, uint64_t* id);

// *others is true when the open fd lies on a mount another account made
// (see above); it is true as well when the answer is not known.
int on_others_mount(FileHandle fd, bool* others);

}  // namespace plat
