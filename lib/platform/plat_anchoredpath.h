// Opening a directory by its whole path for writing into it as root: from
// "/" (or the working directory for a relative path) one name at a time,
// each opened in the directory before it without following a link, and the
// missing ones made on the way. The service writes restores into places
// other accounts can change; a link one of them leaves on the way (or swaps
// in while the path is opened) must never carry root's writes elsewhere.
//
// Also the identity of a directory (device and inode), the test whether
// an open directory lies at or below another one, which sees through links
// and bind mounts because it climbs the opened directory's real parents, and
// the test whether only root could have put an open directory where it is.
//
// Codes as in plat_errors.h; 1921 for a link that is not followed. All
// functions are reentrant.
#pragma once
#include <cstdint>
#include <string>

#include "lib/platform/plat_fs.h"

namespace plat {

struct DirIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool valid = false;
};

// The identity of the directory at path (links followed) or of an open one.
int dir_identity_of(const char* path, DirIdentity* id);
int dir_identity_fd(FileHandle fd, DirIdentity* id);
// The same for whatever is at path, a file as well: whether a name still
// leads to the file a program opened.
int file_identity_of(const char* path, DirIdentity* id);

struct AnchoredDirOptions {
  bool create = false;        // make missing directories (mkdirat)
  unsigned mode = 0777;       // mode of the directories made above the last one (less the umask)
  unsigned last_mode = 0777;  // mode of the last one when it is made
  // ".." in the path goes to the real parent of the directory reached, as
  // the kernel's own lookup does; else such a path is refused. Only for
  // paths the service builds itself, never for one from a request.
  bool allow_dotdot = false;
  // For the service's own directories: every directory the walk passes
  // through must belong to root (or this process's user) and be writable
  // by nobody else, or be sticky (nobody else can take a name away there);
  // the last one, when it was there already, must be writable by nobody
  // else at all. Checked before anything is made in it: 5 when not.
  bool root_only = false;
  // The last name may also be a regular file, opened for reading (a backup
  // root that is one file); anything else there fails with 1920.
  bool last_any_kind = false;
  // For a restore in place, where the path above a root was recorded by
  // nobody: a directory on the way that was there already and belongs to
  // another account is taken only where its parent is root's and writable
  // by nobody else (so no other account could have made it there), else 5.
  // The last one is left to the caller, who may know its owner, unless
  // guard_last is set.
  bool guard_reused = false;
  bool guard_last = false;
};

// Opens the directory path names. A link on the way is followed only when
// nobody but the administrator could have put it there: the link and the
// directory holding it belong to root (or to this process's user), that
// directory is writable by neither group nor others, and it lies on no
// mount another account made (plat_mountowner.h); its target is then
// walked the same way. Any other link fails with 1921. root_only and
// guard_reused take no directory on such a mount for root's, and
// guard_reused refuses every directory there that was there already, the
// top of the mount too (whatever its parent): its maker made them all. A
// ".." in path is refused (87) unless options allow it. *existed (may be
// null) tells whether the last directory was there already; *where (may be
// null) gets the path up to the name that failed, for the caller's message.
int open_dir_path_nofollow(const std::string& path, const AnchoredDirOptions& options, FileHandle* out,
                           bool* existed, std::string* where);

// *inside is true when the open directory fd is top or lies below it, found
// by climbing fd's parents ("..") to the root of the file system tree.
int dir_is_at_or_below(FileHandle fd, const DirIdentity& top, bool* inside);

// *held is true when no account but root (or this process's user) could
// have put the open directory fd where it now is: climbing its real parents
// ("..") to "/", each parent belongs to root (or this user) and is writable
// by no group or other account, or is sticky and the directory below it is
// root's (or this user's), so nobody else can rename it away; and no file
// system met on the way is another account's mount (plat_mountowner.h). The directory's own owner and mode are left to
// the caller.
int dir_held_by_root(FileHandle fd, bool* held);

}  // namespace plat
