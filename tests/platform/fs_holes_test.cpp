// The holes of a sparse file as a reader sees them: the stretches that may
// hold data, the end of the file behind a last hole, and the whole rest as
// data where the file system keeps no account of holes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_fs.h"
#include "tests/support/tempdir.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kKiB64 = 64 * 1024;

TEST(FsHoles, TheNextDataSkipsHolesUpToTheEndOfTheFile) {
  testsupport::TempDir tmp;
  const std::string path = tmp.sub("sparse");
  const int w = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(w, 0);
  const std::string block(kKiB64, 'd');
  ASSERT_EQ(::pwrite(w, block.data(), block.size(), 1 * kMiB), static_cast<ssize_t>(block.size()));
  ASSERT_EQ(::pwrite(w, block.data(), block.size(), 5 * kMiB), static_cast<ssize_t>(block.size()));
  ASSERT_EQ(::pwrite(w, block.data(), block.size(), 5 * kMiB + kKiB64), static_cast<ssize_t>(block.size()));
  ASSERT_EQ(::ftruncate(w, 8 * kMiB), 0);
  ::close(w);
  plat::FileHandle fd = plat::kNoFile;
  ASSERT_EQ(plat::file_open(path.c_str(), plat::kOpenRead, &fd), 0);

  const struct {
    uint64_t from;
    int rc;
    uint64_t start;
    uint64_t end;
  } cases[] = {
      {0, 0, 1 * kMiB, 1 * kMiB + kKiB64},
      {1 * kMiB + 100, 0, 1 * kMiB + 100, 1 * kMiB + kKiB64},     // within data: from there on
      {1 * kMiB + kKiB64, 0, 5 * kMiB, 5 * kMiB + 2 * kKiB64},    // two writes, one stretch
      {5 * kMiB + 2 * kKiB64, plat::err::kHandleEof, 8 * kMiB, 8 * kMiB},  // a hole to the end
      {8 * kMiB, plat::err::kHandleEof, 8 * kMiB, 8 * kMiB},
      {9 * kMiB, plat::err::kHandleEof, 8 * kMiB, 8 * kMiB},      // past the end: the length
  };
  for (const auto& c : cases) {
    uint64_t start = 1;
    uint64_t end = 1;
    EXPECT_EQ(plat::file_next_data(fd, c.from, &start, &end), c.rc) << c.from;
    EXPECT_EQ(start, c.start) << c.from;
    EXPECT_EQ(end, c.end) << c.from;
  }
  uint64_t start = 0;
  uint64_t end = 0;
  EXPECT_EQ(plat::file_next_data(fd, UINT64_MAX, &start, &end), plat::err::kInvalidParameter);
  plat::file_close(fd);
}

TEST(FsHoles, AFileSystemWithoutHolesGivesTheWholeRestAsData) {
  // The process's status is read through a sequence file, which knows no
  // data or holes: the same answer as a file system without them gives.
  plat::FileHandle fd = plat::kNoFile;
  ASSERT_EQ(plat::file_open("/proc/self/status", plat::kOpenRead, &fd), 0);
  uint64_t start = 0;
  uint64_t end = 0;
  EXPECT_EQ(plat::file_next_data(fd, 10, &start, &end), 0);
  EXPECT_EQ(start, 10u);
  EXPECT_EQ(end, UINT64_MAX);
  plat::file_close(fd);
}

}  // namespace
