// For tests that run in a mount namespace of their own (unshare): records
// the mount at dir in /run/mount/utab as one the mount helper made for
// another account, as a "user" entry of the file-system table or removable
// media would be. The first call puts a tmpfs of the namespace's own on
// /run/mount, so the system's table is never touched.
#pragma once
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace testsupport {

inline bool record_user_mount(const std::string& dir) {
  static bool own_table = false;
  if (!own_table) {
    ::mkdir("/run/mount", 0755);
    if (::mount("tmpfs", "/run/mount", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return false;
    own_table = true;
  }
  struct statx stx;
  if (::statx(AT_FDCWD, dir.c_str(), 0, STATX_MNT_ID, &stx) != 0 || (stx.stx_mask & STATX_MNT_ID) == 0) return false;
  std::FILE* f = std::fopen("/run/mount/utab", "a");
  if (f == nullptr) return false;
  std::fprintf(f, "ID=%llu SRC=/dev/sdz1 TARGET=%s ROOT=/ OPTS=uhelper=udisks2\n",
               static_cast<unsigned long long>(stx.stx_mnt_id), dir.c_str());
  return std::fclose(f) == 0;
}

}  // namespace testsupport
