/*
 * Adjusts two process-wide settings, the umask and the soft descriptor limit, which later files
 * and child processes inherit.
 */
#include "lib/platform/plat_limits.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>

#include "lib/platform/plat_errors.h"

namespace plat {

namespace {

// The kernel refuses a limit above fs.nr_open, and "unlimited" is above it.
rlim_t open_file_ceiling() {
  FILE* f = fopen("/proc/sys/fs/nr_open", "re");
  if (f == nullptr) return 0;
  unsigned long long value = 0;
  if (fscanf(f, "%llu", &value) != 1) value = 0;
  fclose(f);
  return static_cast<rlim_t>(value);
}

}  // namespace

void set_private_umask() { umask(077); }

int raise_open_file_limit(uint64_t* limit) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return last_error();
  rlim_t target = rl.rlim_max;
  if (target == RLIM_INFINITY) {
    rlim_t ceiling = open_file_ceiling();
    // A ceiling of 0 means it could not be read; the target then stays unlimited and setrlimit
    // decides.
    if (ceiling != 0) target = ceiling;
  }
  // The limit is never lowered: soft 1024 with hard 4096 becomes 4096, while equal values skip the
  // call.
  if (target > rl.rlim_cur) {
    struct rlimit raised = rl;
    raised.rlim_cur = target;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return last_error();
    rl.rlim_cur = target;
  }
  *limit = static_cast<uint64_t>(rl.rlim_cur);
  return 0;
}

}  // namespace plat
