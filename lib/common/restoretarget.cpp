/*
 * Decides where a restore may write and opens the directories it writes into, handing back
 * descriptors so that later steps act on the object that was checked rather than on a path.
 * Targets are cut into names and joined again for each prefix; the path openers differ only in the
 * options they give one shared walk, and directories found already there are judged by owner, mode
 * and mount. The acceptance checks probe from the full path towards "/" and let the first prefix
 * that opens decide.
 */
#include "lib/common/restoretarget.h"

#include <vector>

#include "lib/platform/plat_anchoredpath.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_mountowner.h"
#include "lib/platform/plat_peeruser.h"

// Works on the text alone and never looks at the file system. With "/" as separator, "/a//./b/"
// gives a and b. At a ".." it stops at once, so *names may already hold the names before it and is
// of no use when the result is false.
bool path_names(const std::string& path, const char* separators, std::vector<std::string>* names) {
  size_t pos = 0;
  // After a trailing separator pos equals the size; that last round yields an empty part, which is
  // skipped.
  while (pos <= path.size()) {
    size_t end = path.find_first_of(separators, pos);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(pos, end - pos);
    if (part == "..") return false;
    if (!part.empty() && part != ".") names->push_back(std::move(part));
    pos = end + 1;
  }
  return true;
}

namespace {

// '\' counts as '/' in a target: the prefix a restore builds turns it into one.
constexpr const char* kTargetSeparators = "/\\";

// Lowering count walks towards the root: for the names a and b, 2 gives "/a/b", 1 gives "/a" and 0
// gives "/". count must not exceed names.size().
std::string join_names(const std::vector<std::string>& names, size_t count) {
  std::string path = "/";
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) path += '/';
    path += names[i];
  }
  return path;
}

void say(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
}

}  // namespace

// Sets none of the reuse guards that open_in_place_dir asks for. open_root_work_dir therefore uses
// it for the parents only and judges the last directory separately.
int open_restore_dir(const std::string& path, bool create, unsigned last_mode, FileHandle* out, bool* existed,
                     std::string* where) {
  plat::AnchoredDirOptions options;
  options.create = create;
  options.last_mode = last_mode;
  return plat::open_dir_path_nofollow(path, options, out, existed, where);
}

int open_in_place_dir(const std::string& path, bool create, unsigned last_mode, bool guard_last, FileHandle* out,
                      bool* existed, std::string* where) {
  plat::AnchoredDirOptions options;
  options.create = create;
  options.last_mode = last_mode;
  options.guard_reused = true;
  options.guard_last = guard_last;
  return plat::open_dir_path_nofollow(path, options, out, existed, where);
}

namespace {

// Counting the process's own user like root lets the same rules work when the process does not run
// as root.
bool is_own_uid(uint32_t uid) { return uid == 0 || uid == plat::current_user_id(); }

// With the restore's tables where it holds them.
int on_others_mount(FileHandle fd, plat::MountOwners* owners, bool* others) {
  if (owners == nullptr) return plat::on_others_mount(fd, others);
  *others = true;
  // *others is already true, so a failed look leaves the refusing answer in place. others_fd gives
  // only a bool; this call is what turns an unusable descriptor into an error code.
  plat::FileStat st;
  const int rc = plat::file_stat_fd(fd, &st);
  if (rc != 0) return rc;
  *others = owners->others_fd(fd);
  return 0;
}

// No account but root (or this process's user) can add a name to the open
// directory fd.
int only_root_writes(FileHandle fd, bool* only_root, plat::MountOwners* owners) {
  *only_root = false;
  plat::FileStat st;
  int rc = plat::file_stat_fd(fd, &st);
  if (rc != 0) return rc;
  // 022 is the write permission of group and others: 0755 passes, while 0775 and 01777 do not, the
  // sticky bit making no difference. Returning 0 here means that the look succeeded and the answer
  // is no.
  if (!is_own_uid(st.uid) || (st.mode & 022) != 0) return 0;
  bool others = true;
  rc = on_others_mount(fd, owners, &others);
  if (rc != 0) return rc;
  *only_root = !others;
  return 0;
}

}  // namespace

// Folds answer and error into one code: a failed look keeps its own code, a plain no becomes
// kAccessDenied.
int check_root_only_dir(FileHandle fd) {
  bool only_root = false;
  const int rc = only_root_writes(fd, &only_root, nullptr);
  if (rc != 0) return rc;
  return only_root ? 0 : plat::err::kAccessDenied;
}

int open_root_dir(const std::string& path, unsigned mode, FileHandle* out, std::string* where) {
  plat::AnchoredDirOptions options;
  options.create = true;
  // Parents made on the way get the same mode as the directory itself, whereas open_restore_dir
  // sets a mode for the last one only.
  options.mode = mode;
  options.last_mode = mode;
  options.allow_dotdot = true;
  options.root_only = true;
  return plat::open_dir_path_nofollow(path, options, out, nullptr, where);
}

// Under kInPlace with a recorded uid of 1000, a directory of uid 1000 passes and one of 1001 is
// refused; the parent is looked at only when no owner was recorded. A directory of root's passes
// whatever its mode, so a caller that also needs it closed to other writers adds
// check_root_only_dir.
int check_reused_dir(FileHandle fd, ReuseRule rule, const RecordedOwner& seen, plat::MountOwners* owners) {
  plat::FileStat st;
  int rc = plat::file_stat_fd(fd, &st);
  if (rc != 0) return rc;
  if (!is_own_uid(st.uid) && rule == ReuseRule::kRootOnly) return plat::err::kAccessDenied;
  // Owners on another account's mount are its maker's word, and the top of
  // one is its maker's whatever directory it was mounted in.
  bool others = true;
  rc = on_others_mount(fd, owners, &others);
  if (rc != 0) return rc;
  if (others) return plat::err::kAccessDenied;
  if (is_own_uid(st.uid)) return 0;
  if (rule == ReuseRule::kRootOnly) return plat::err::kAccessDenied;
  if (seen.known) return st.uid == seen.uid ? 0 : plat::err::kAccessDenied;
  FileHandle up = kInvalidFileHandle;
  // Going up from the open descriptor finds the parent of this very directory, whatever its path
  // names by now.
  rc = plat::dir_open_at(fd, "..", &up);
  if (rc != 0) return rc;
  ScopedFile parent(up);
  bool only_root = false;
  rc = only_root_writes(parent.get(), &only_root, owners);
  if (rc != 0) return rc;
  return only_root ? 0 : plat::err::kAccessDenied;
}

// existed must not be null, since it is read here to decide whether a check is needed. *out is
// written only on success; on a refusal the ScopedFile closes the descriptor, but the directory
// stays where it was.
int make_restore_child(FileHandle at, const std::string& name, unsigned mode, ReuseRule rule,
                       const RecordedOwner& seen, FileHandle* out, bool* existed, plat::MountOwners* owners) {
  FileHandle fd = kInvalidFileHandle;
  int rc = dir_make_child(at, name, mode, &fd, existed);
  if (rc != 0) return rc;
  ScopedFile opened(fd);
  // Judged on what was opened: a swap after the look changes nothing.
  if (*existed) rc = check_reused_dir(opened.get(), rule, seen, owners);
  if (rc != 0) return rc;
  *out = opened.release();
  return 0;
}

// Works in two stages: for "/var/tmp/dump" the parent "/var/tmp" is opened or made first, then
// "dump" is made relative to that descriptor and judged strictly.
int open_root_work_dir(const std::string& path, FileHandle* out, std::string* where) {
  *out = kInvalidFileHandle;
  std::string ignored;
  // Gives the failure branches a string to write to even when the caller passed null.
  std::string* failed = where != nullptr ? where : &ignored;
  std::vector<std::string> names;
  // "/" is refused too: it has no names, and names.back() below needs one.
  if (path.empty() || path[0] != '/' || !path_names(path, kTargetSeparators, &names) || names.empty()) {
    *failed = path;
    return plat::err::kInvalidParameter;
  }
  FileHandle parent_fd = kInvalidFileHandle;
  int rc = open_restore_dir(join_names(names, names.size() - 1), true, 0777, &parent_fd, nullptr, failed);
  if (rc != 0) return rc;
  ScopedFile parent(parent_fd);
  bool existed = false;
  FileHandle fd = kInvalidFileHandle;
  // Under kRootOnly the recorded owner is never consulted, so an empty one will do.
  rc = make_restore_child(parent.get(), names.back(), 0777, ReuseRule::kRootOnly, RecordedOwner(), &fd, &existed);
  // make_restore_child leaves fd at kInvalidFileHandle when it fails, so opened owns a directory
  // only after success.
  ScopedFile opened(fd);
  // Root's, yet open to all: anyone could have put a name in it for the dumps.
  if (rc == 0 && existed) rc = check_root_only_dir(opened.get());
  if (rc != 0) {
    *failed = join_names(names, names.size());
    return rc;
  }
  *out = opened.release();
  return 0;
}

int check_outside_installation(FileHandle fd, const std::string& install_dir) {
  if (install_dir.empty()) return 0;
  plat::DirIdentity top;
  int rc = plat::dir_identity_of(install_dir.c_str(), &top);
  // No installation directory to compare with: nothing can lie in it.
  if (rc == plat::err::kFileNotFound || rc == plat::err::kPathNotFound) return 0;
  // Other failures are passed on, so that an installation directory that cannot be examined is not
  // mistaken for an absent one.
  if (rc != 0) return rc;
  bool inside = false;
  rc = plat::dir_is_at_or_below(fd, top, &inside);
  if (rc != 0) return rc;
  return inside ? plat::err::kAccessDenied : 0;
}

// Reports no error: after a failed look the identity is not valid and is_installation_dir answers
// false for every descriptor. A walk can take it once and compare many directories with it.
plat::DirIdentity installation_identity(const std::string& install_dir) {
  plat::DirIdentity id;
  if (install_dir.empty() || plat::dir_identity_of(install_dir.c_str(), &id) != 0) return plat::DirIdentity();
  return id;
}

bool is_installation_dir(FileHandle fd, const plat::DirIdentity& install) {
  if (!install.valid) return false;
  plat::DirIdentity id;
  // Both numbers must match, since inode numbers repeat from one file system to another.
  return plat::dir_identity_fd(fd, &id) == 0 && id.dev == install.dev && id.ino == install.ino;
}

// For "/srv/new/data" with only "/srv" there, the first two probes find nothing and "/srv"
// decides.
int check_restore_destination(const std::string& dest, const std::string& install_dir, std::string* where) {
  std::vector<std::string> names;
  // An embedded NUL is refused because a system call would end the path there and look at a
  // shorter one. A leading '\' passes, as it separates names like '/'.
  if (dest.empty() || (dest[0] != '/' && dest[0] != '\\') || dest.find('\0') != std::string::npos ||
      !path_names(dest, kTargetSeparators, &names)) {
    if (where != nullptr) *where = dest;
    return plat::err::kInvalidParameter;
  }
  // The deepest part that exists decides; what is missing a restore makes
  // below it.
  for (size_t count = names.size() + 1; count-- > 0;) {
    // count runs from names.size() down to 0, where the part is "/" itself.
    const std::string part = join_names(names, count);
    FileHandle opened = kInvalidFileHandle;
    std::string failed;
    // create is false: a probe must leave no directories behind for a target that may still be
    // refused.
    const int rc = open_restore_dir(part, false, 0, &opened, nullptr, &failed);
    ScopedFile fd(opened);
    // Missing, and not a dangling link either: a link whose target is
    // missing would have the restore make that target, wherever it is.
    if ((rc == plat::err::kFileNotFound || rc == plat::err::kPathNotFound) && !path_exists(part)) continue;
    if (where != nullptr) *where = rc != 0 ? failed : part;
    if (rc != 0) return rc;
    return check_outside_installation(fd.get(), install_dir);
  }
  // Reached only when even "/" was reported missing.
  if (where != nullptr) *where = "/";
  return plat::err::kPathNotFound;
}

// Turns the code of check_restore_destination into a sentence; *why is left untouched when the
// answer is yes.
bool restore_destination_allowed(const std::string& dest, const std::string& install_dir, std::string* why) {
  std::string where;
  const int rc = check_restore_destination(dest, install_dir, &where);
  switch (rc) {
    case 0: return true;
    case plat::err::kInvalidParameter: say(why, "the destination is not an absolute path without '..'"); break;
    case plat::err::kCantResolveFilename: say(why, "a link on the way to the destination: " + where); break;
    case plat::err::kAccessDenied: say(why, "the destination lies in the installation directory: " + where); break;
    default: say(why, "the destination cannot be checked: " + where); break;
  }
  return false;
}

namespace {

// The deepest existing directory of the absolute path, links followed, is
// the installation or lies below it.
bool deepest_dir_in_installation(const std::string& path, const std::string& install_dir) {
  std::vector<std::string> names;
  if (path.empty() || path[0] != '/' || !path_names(path, kTargetSeparators, &names)) return false;
  for (size_t count = names.size() + 1; count-- > 0;) {
    FileHandle opened = kInvalidFileHandle;
    // Follows links, unlike the probe in check_restore_destination, because the question here is
    // where the path really leads.
    const int rc = plat::dir_open_path(join_names(names, count).c_str(), &opened);
    if (rc == plat::err::kFileNotFound || rc == plat::err::kPathNotFound) continue;
    if (rc != 0) return false;
    ScopedFile fd(opened);
    // Only a definite "inside" gives true; a comparison that failed gives false, like a directory
    // that lies outside.
    return check_outside_installation(fd.get(), install_dir) == plat::err::kAccessDenied;
  }
  return false;
}

}  // namespace

bool path_in_installation(const std::string& path, const std::string& install_dir) {
  std::vector<std::string> names;
  if (install_dir.empty() || path.empty() || path[0] != '/' || !path_names(path, kTargetSeparators, &names)) return false;
  if (deepest_dir_in_installation(path, install_dir)) return true;
  // A link to a file: the directory it leads to decides too.
  std::string real;
  // When resolving changed nothing, real equals path and the second look is spared, as it would
  // repeat the first.
  return real_path_of_longest_prefix(path, &real) && real != path && deepest_dir_in_installation(real, install_dir);
}
