// Descriptor-relative access: what a walk meets below its starting directory
// is taken by name in its open parent, a link is never followed, and a file
// being written has no name until it is complete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/platform/plat_anchoredpath.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_fs.h"
#include "tests/support/filebytes.h"
#include "tests/support/leaseholder.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::read_bytes;

class FsAtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(tmp.sub("file")) << "12345";
    ASSERT_EQ(0, plat::make_dir(tmp.sub("dir").c_str()));
    ASSERT_EQ(0, ::symlink(tmp.sub("dir").c_str(), tmp.sub("dirlink").c_str()));
    ASSERT_EQ(0, ::symlink(tmp.sub("file").c_str(), tmp.sub("filelink").c_str()));
    ASSERT_EQ(0, ::mkfifo(tmp.sub("fifo").c_str(), 0600));
    ASSERT_EQ(0, plat::dir_open_path(tmp.path().c_str(), &dirfd));
  }
  void TearDown() override { plat::file_close(dirfd); }

  testsupport::TempDir tmp;
  plat::FileHandle dirfd = plat::kNoFile;
};

TEST_F(FsAtTest, OpensByNameNeverThroughALinkAndOnlyWhatWasAsked) {
  plat::FileHandle fd = plat::kNoFile;
  EXPECT_EQ(1921, plat::dir_open_at(dirfd, "dirlink", &fd));
  EXPECT_EQ(3, plat::dir_open_at(dirfd, "file", &fd));
  EXPECT_EQ(2, plat::dir_open_at(dirfd, "missing", &fd));
  EXPECT_EQ(plat::kNoFile, fd);
  ASSERT_EQ(0, plat::dir_open_at(dirfd, "dir", &fd));
  plat::file_close(fd);

  plat::FileStat st;
  EXPECT_EQ(1921, plat::file_open_read_at(dirfd, "filelink", &fd, &st));
  EXPECT_EQ(plat::kNotRegularFile, plat::file_open_read_at(dirfd, "fifo", &fd, &st));  // and it did not wait
  EXPECT_EQ(plat::kNotRegularFile, plat::file_open_read_at(dirfd, "dir", &fd, &st));
  EXPECT_EQ(plat::kNoFile, fd);
  ASSERT_EQ(0, plat::file_open_read_at(dirfd, "file", &fd, &st));
  EXPECT_EQ(5u, st.size);
  plat::file_close(fd);

  // A name with a backslash is one name.
  std::ofstream(tmp.sub("a\\b")) << "x";
  ASSERT_EQ(0, plat::file_open_read_at(dirfd, "a\\b", &fd, &st));
  plat::file_close(fd);

  // The attributes of a link are its own; the status-change time is kept.
  ASSERT_EQ(0, plat::file_stat_at(dirfd, "filelink", &st));
  EXPECT_FALSE(st.is_regular);
  EXPECT_EQ(static_cast<uint32_t>(S_IFLNK), st.mode & S_IFMT);
  ASSERT_EQ(0, plat::file_stat_at(dirfd, "file", &st));
  EXPECT_NE(0, st.ctime_ns);
}

// The owner of a file may hold a write lease on it and never let it break:
// every read open says "in use" at once, not "try again", and none waits
// for the lease.
TEST_F(FsAtTest, AFileUnderAWriteLeaseIsInUseAtOnce) {
  testsupport::LeaseHolder lease(tmp.sub("file"));
  if (!lease.held()) GTEST_SKIP() << "no write lease on this file system";
  plat::FileHandle fd = plat::kNoFile;
  plat::FileStat st;
  EXPECT_EQ(plat::err::kSharingViolation, plat::file_open_read_at(dirfd, "file", &fd, &st));
  EXPECT_EQ(plat::kNoFile, fd);
  plat::AnchoredDirOptions options;
  options.last_any_kind = true;
  EXPECT_EQ(plat::err::kSharingViolation, plat::open_dir_path_nofollow(tmp.sub("file"), options, &fd, nullptr, nullptr));
  EXPECT_EQ(plat::kNoFile, fd);
  EXPECT_EQ(plat::err::kSharingViolation, plat::file_open(tmp.sub("file").c_str(), plat::kOpenRead, &fd));
  uint64_t size = 0;
  EXPECT_EQ(plat::err::kSharingViolation, plat::file_open_read_sized(tmp.sub("file").c_str(), &fd, &size));
  EXPECT_EQ(plat::kNoFile, fd);
}

TEST_F(FsAtTest, ATemporaryFileHasNoNameUntilItIsLinkedAndThenTakesOnlyAFreeName) {
  plat::FileHandle fd = plat::kNoFile;
  std::string name = "unset";
  ASSERT_EQ(0, plat::file_create_temp_at(dirfd, &fd, &name));
  EXPECT_EQ("", name) << "this file system makes unnamed files";
  size_t written = 0;
  ASSERT_EQ(0, plat::file_pwrite(fd, "new", 3, 0, &written));
  const std::vector<std::string> before = tmp.names();
  EXPECT_EQ(183, plat::file_link_unnamed_at(fd, dirfd, "file"));
  ASSERT_EQ(0, plat::file_set_mode_fd(fd, 0751));
  ASSERT_EQ(0, plat::file_set_times_fd(fd, -1, 1500000000123456789LL));
  ASSERT_EQ(0, plat::file_link_unnamed_at(fd, dirfd, "placed"));
  plat::file_close(fd);
  EXPECT_EQ("new", read_bytes(tmp.sub("placed")));
  EXPECT_EQ("12345", read_bytes(tmp.sub("file")));
  struct stat st;
  ASSERT_EQ(0, ::stat(tmp.sub("placed").c_str(), &st));
  EXPECT_EQ(0751u, st.st_mode & 07777);
  EXPECT_EQ(1500000000, st.st_mtim.tv_sec);
  EXPECT_EQ(123456789, st.st_mtim.tv_nsec);
  EXPECT_EQ(before.size() + 1, tmp.names().size());

  std::string candidate;
  ASSERT_EQ(0, plat::make_temp_name(&candidate));
  EXPECT_EQ(0u, candidate.rfind(plat::kTempNamePrefix, 0));
  EXPECT_EQ(std::string(plat::kTempNamePrefix).size() + 6, candidate.size());
}

TEST_F(FsAtTest, AListingOfAnOpenDirectoryLeavesItOpenForItsEntries) {
  plat::DirStream* ds = nullptr;
  ASSERT_EQ(0, plat::dir_stream_open_fd(dirfd, &ds));
  EXPECT_EQ(dirfd, plat::dir_stream_fd(ds));
  std::string name;
  int type = 0;
  int entries = 0;
  while (plat::dir_stream_next(ds, &name, &type) == 0) ++entries;
  plat::dir_stream_close(ds);
  EXPECT_EQ(7, entries);  // five entries, "." and ".."
  plat::FileStat st;
  EXPECT_EQ(0, plat::file_stat_fd(dirfd, &st)) << "the descriptor is still the caller's";
  EXPECT_TRUE(st.is_dir);
}

}  // namespace
