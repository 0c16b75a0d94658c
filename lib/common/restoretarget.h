// Where a restore or a migration may write. Its directories (the target, the
// prefix below it, every root restored in place) are opened by one function
// from "/", never through a link another account could have placed, and the
// missing ones made on the way; and no target lies in the installation
// directory, where restored files would replace the service's own (pages,
// settings, catalogue) or be served to anyone. The installation is compared
// by device and inode of every real parent of the opened directory, so a
// link or a bind mount that leads there counts as the installation.
//
// Used by the directory processor when a restore starts and by the console,
// the control session and the scheduler when they accept a target. Codes
// as plat::last_error() gives them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "lib/common/fsutil.h"
#include "lib/platform/plat_anchoredpath.h"
#include "lib/platform/plat_mountowner.h"

// Appends the names of path, cut at any of separators, to *names, leaving
// out empty ones and "."; false when one is "..".
bool path_names(const std::string& path, const char* separators, std::vector<std::string>* names);

// Opens the directory at path, made (with its missing parents) when create
// is set: the parents get 0777 and the last one last_mode, less the umask.
// 1921 for a link on the way that is not followed; *where (may be null)
// names the path up to the name that failed. *existed (may be null) tells
// whether the last directory was there already.
int open_restore_dir(const std::string& path, bool create, unsigned last_mode, FileHandle* out, bool* existed,
                     std::string* where);

// As open_restore_dir, for a restore in place, where nobody recorded the
// owners of the directories above a root: one on the way that was there
// already (and the last one too with guard_last) is reused only when root's
// or where only root could have made it (its parent root's and writable by
// nobody else), else 5 with *where naming it.
int open_in_place_dir(const std::string& path, bool create, unsigned last_mode, bool guard_last, FileHandle* out,
                      bool* existed, std::string* where);

// Whom a directory that is there already may belong to for root to write
// restored data into it. Another account's directory at a place a restore
// fills would let that account read what is restored there (and run a
// restored set-user-id program), so only these are reused:
enum class ReuseRule : uint8_t {
  kRootOnly = 0,  // below a target: only root's (or this process's user's)
  kInPlace = 1,   // where it was backed up from: also the owner the backup saw
};

// 0 when root may write into the open directory fd under rule, 5 when not,
// else the code of the look that failed. seen is the owner the backup
// recorded; where it recorded none (older versions) an in-place directory
// of another account is taken only when its parent is root's and writable
// by nobody else (so no other account could have made it there). No
// directory on a mount another account made is taken (plat_mountowner.h):
// owners, when given, are the restore's tables of whose mount is whose,
// else the tables are read for this one question.
int check_reused_dir(FileHandle fd, ReuseRule rule, const RecordedOwner& seen, plat::MountOwners* owners = nullptr);

// Makes (mode less the umask) or opens the directory name in the open
// directory at, never through a link (1921), and refuses (5) one that was
// there already and rule does not allow. *existed tells whether it was there.
int make_restore_child(FileHandle at, const std::string& name, unsigned mode, ReuseRule rule,
                       const RecordedOwner& seen, FileHandle* out, bool* existed,
                       plat::MountOwners* owners = nullptr);

// Makes (or opens) the directory at the absolute path as open_restore_dir
// does, for files root writes there (a database dump): its parents may be
// anyone's, the directory itself is reused only when root's and writable
// by nobody else (5). *where
// (may be null) names the path that failed.
int open_root_work_dir(const std::string& path, FileHandle* out, std::string* where);

// Makes (mode less the umask, missing parents too) or opens the directory
// at path for the service's own files (catalogues, settings, caches): no
// link followed but the administrator's own; one that was there already is
// taken only when root (or this process's user) owns it and nobody else can
// write it; and every directory on the way must be root's and writable by
// nobody else or sticky, since another account that can rename a name in
// it can swap the whole directory for one of its own. Checked before
// anything is made in it (plat::AnchoredDirOptions::root_only). 5 when refused,
// 1921 for a link, else the code of the step that failed; *where (may be
// null) names the path that failed. ".." is taken (paths the service
// builds).
int open_root_dir(const std::string& path, unsigned mode, FileHandle* out, std::string* where);

// 0 when the open directory fd belongs to root (or this process's user)
// and no other account can add or remove a name in it (nor made the mount
// it lies on), 5 when not, else the code of the look that failed.
int check_root_only_dir(FileHandle fd);

// 0 when the open directory fd lies outside install_dir (or install_dir is
// empty), 5 when it is the installation directory or below it, else the code
// of the look that failed (which is no permission either).
int check_outside_installation(FileHandle fd, const std::string& install_dir);

// The installation directory's device and inode, for is_installation_dir;
// not valid when there is none.
plat::DirIdentity installation_identity(const std::string& install_dir);

// True when the open directory fd is the installation directory itself (or
// a bind mount of it). A walk down from a root that holds the installation
// reaches the service's files only through it.
bool is_installation_dir(FileHandle fd, const plat::DirIdentity& install);

// The check of a target that may not exist yet, by its deepest existing
// part: 0; 87 for a relative path or one with ".."; 1921 for a link on the
// way that open_restore_dir would refuse; 5 in the installation; else the
// code of the look that failed (2 or 3 for a dangling link: nobody can tell
// where the directories made for it would land). *where (may be null) names the path checked.
int check_restore_destination(const std::string& dest, const std::string& install_dir, std::string* where);

// The check when a target is accepted (it may not exist yet): absolute, no
// "..", no link on the way that a restore would refuse, and not in the
// installation directory, judged by its deepest existing part. False with
// *why (may be null) saying which.
bool restore_destination_allowed(const std::string& dest, const std::string& install_dir, std::string* why);

// True when the absolute path, links followed as a backup or a restore in
// place would reach it, is the installation directory or lies below it,
// judged by its deepest existing part (for the roots of a task).
bool path_in_installation(const std::string& path, const std::string& install_dir);
