// Whether a file system was mounted by an account other than root (or this
// process's user). Owners and modes on such a mount are whatever its maker
// made them say, so nothing there is taken as root's.
//
// Other accounts can mount two kinds of file system, and the mount tables
// name both:
//  - FUSE (type "fuse", "fuse.<name>" or "fuseblk" in /proc/self/mountinfo)
//    whose super options say user_id= some other account;
//  - a mount the system's mount helper made for an account, recorded in
//    /run/mount/utab with "user", "users", "user=<name>" or "uhelper=<name>"
//    (a file-system table entry marked "user"/"users", removable media).
// nosuid alone says nothing: administrators mount /home or /tmp so.
//
// A missing utab means no such mount. A mount table that cannot be read
// (where the answer needs it), a mount it does not list, or a FUSE mount
// without user_id= counts as another account's: trust is never given on a
// table nobody could read.
//
// Codes as in plat_errors.h. Reentrant.
#pragma once
#include <cstdint>
#include <string>

#include "lib/platform/plat_fs.h"

namespace plat {

// Where the tables are read from; tests point these at files of their own.
struct MountTables {
  std::string mountinfo = "/proc/self/mountinfo";
  std::string utab = "/run/mount/utab";
};

// The tables as read once, for several questions about one walk.
class MountOwners {
 public:
  explicit MountOwners(MountTables tables = MountTables());
  // Whether the mount with this id (mountinfo's first field) is another
  // account's; the tables are read at the first question.
  bool others(uint64_t mount_id);
  // The same for the mount the open fd lies on; also true when fd cannot be
  // looked at. Where fd is on no FUSE file system and utab records no user
  // mount at all, the answer is known without mountinfo.
  bool others_fd(FileHandle fd);

 private:
  void load_utab();
  void load_mountinfo();

  MountTables tables_;
  bool utab_loaded_ = false;
  bool utab_unreadable_ = false;
  bool utab_names_users_ = false;
  bool info_loaded_ = false;
  bool info_unreadable_ = false;
  std::string mountinfo_;
  std::string utab_;
};

// *id is the id of the mount the open fd lies on.
int mount_id_of(FileHandle fd, uint64_t* id);

// *others is true when the open fd lies on a mount another account made
// (see above); it is true as well when the answer is not known.
int on_others_mount(FileHandle fd, bool* others);

}  // namespace plat
