#include "lib/platform/plat_pseudofs.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace plat {

namespace {

// The statfs types of the kernel's pseudo file systems.
constexpr unsigned long kPseudoTypes[] = {
    0x9fa0,      // proc
    0x62656572,  // sysfs
    0x1cd1,      // devpts
    0x27e0eb,    // cgroup
    0x63677270,  // cgroup2
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0x6165676c,  // pstore
    0xcafe4a11,  // bpf
    0x62656570,  // configfs
    0x65735543,  // fusectl
    0x19800202,  // mqueue
    0x42494e4d,  // binfmt_misc
    0xde5e81e4,  // efivarfs
    0xf97cff8c,  // selinuxfs
    0x6e736673,  // nsfs
    0x67596969,  // rpc_pipefs
};
constexpr unsigned long kTmpfsType = 0x01021994;

// devtmpfs reports the type of tmpfs: the mount table tells them apart by
// the device number of the mount.
bool is_devtmpfs_mount(dev_t dev) {
  FILE* f = std::fopen("/proc/self/mountinfo", "re");
  if (f == nullptr) return false;
  char line[4096];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    unsigned id = 0, parent = 0, major_no = 0, minor_no = 0;
    if (std::sscanf(line, "%u %u %u:%u", &id, &parent, &major_no, &minor_no) != 4) continue;
    if (makedev(major_no, minor_no) != dev) continue;
    // The file system type follows the " - " separator.
    const char* sep = std::strstr(line, " - ");
    found = sep != nullptr && std::strncmp(sep + 3, "devtmpfs ", 9) == 0;
  }
  std::fclose(f);
  return found;
}

}  // namespace

bool on_pseudo_file_system(FileHandle dirfd) {
  struct statfs sf;
  if (::fstatfs(dirfd, &sf) != 0) return false;
  const auto type = static_cast<unsigned long>(sf.f_type) & 0xffffffffUL;
  for (unsigned long t : kPseudoTypes) {
    if (type == t) return true;
  }
  if (type != kTmpfsType) return false;
  struct stat st;
  if (::fstat(dirfd, &st) != 0) return false;
  // A walk meets one tmpfs directory after the other: the mount table is
  // read again only for another device.
  thread_local dev_t last_dev = 0;
  thread_local bool last_known = false;
  thread_local bool last_result = false;
  if (!last_known || last_dev != st.st_dev) {
    last_dev = st.st_dev;
    last_result = is_devtmpfs_mount(st.st_dev);
    last_known = true;
  }
  return last_result;
}

}  // namespace plat
