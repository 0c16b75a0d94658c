// For tests that run in a mount namespace of their own (unshare): records
// the mount at dir in /run/mount/utab as one the mount helper made for
// another account, as removable media would be, or lists dir in a
// file-system table as a place accounts may mount ("users"). The first call
// puts a tmpfs of the namespace's own on /run/mount (and the table over
// /etc/fstab), so the system's tables are never touched.
#pragma once
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace testsupport {

inline bool own_mount_tables() {
  static bool own_table = false;
  if (!own_table) {
    ::mkdir("/run/mount", 0755);
    if (::mount("tmpfs", "/run/mount", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return false;
    own_table = true;
  }
  return true;
}

inline bool record_user_mount(const std::string& dir) {
  if (!own_mount_tables()) return false;
  struct statx stx;
  if (::statx(AT_FDCWD, dir.c_str(), 0, STATX_MNT_ID, &stx) != 0 || (stx.stx_mask & STATX_MNT_ID) == 0) return false;
  std::FILE* f = std::fopen("/run/mount/utab", "a");
  if (f == nullptr) return false;
  std::fprintf(f, "ID=%llu SRC=tmpfs TARGET=%s ROOT=/ OPTS=uhelper=udisks2\n",
               static_cast<unsigned long long>(stx.stx_mnt_id), dir.c_str());
  return std::fclose(f) == 0;
}

inline bool list_user_place(const std::string& dir) {
  static bool own_fstab = false;
  if (!own_mount_tables()) return false;
  std::FILE* f = std::fopen("/run/mount/fstab", "a");
  if (f == nullptr) return false;
  std::fprintf(f, "tmpfs %s tmpfs users,noauto 0 0\n", dir.c_str());
  if (std::fclose(f) != 0) return false;
  if (!own_fstab && ::mount("/run/mount/fstab", "/etc/fstab", nullptr, MS_BIND, nullptr) != 0) return false;
  own_fstab = true;
  return true;
}

}  // namespace testsupport
