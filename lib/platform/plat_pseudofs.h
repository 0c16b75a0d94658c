// Pseudo file systems: the kernel's views of processes, devices, control
// groups and the like (proc, sysfs, devtmpfs, devpts, cgroup ...). Their
// files are no data to back up (some are endless, some block, some change
// while read), so a walk never goes down into one below the root it was
// given. Any thread may call it.
#pragma once
#include "lib/platform/plat_fs.h"

namespace plat {

// True when the open directory dirfd lies on a pseudo file system. A
// directory that cannot be asked is taken for an ordinary one.
bool on_pseudo_file_system(FileHandle dirfd);

}  // namespace plat
