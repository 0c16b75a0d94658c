/*
 * Lowers the process's soft limit on open files, has the platform layer raise it, and checks the
 * reported value against what the kernel then holds.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "lib/platform/plat_limits.h"

namespace {

// The soft limit is lowered first, so the raise has something to do.
TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardLimit) {
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit lowered = before;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  uint64_t limit = 0;
  EXPECT_EQ(plat::raise_open_file_limit(&limit), 0);
  struct rlimit after;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(static_cast<uint64_t>(after.rlim_cur), limit);
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  } else {
    EXPECT_GT(after.rlim_cur, 256u);
  }
  // The limit belongs to the whole process, so tests run after this one in it would inherit the
  // raised value.
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
