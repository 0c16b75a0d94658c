#include "autoupdate/installfailure.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/platform/plat_errcodes.h"
#include "tests/autoupdate/autest_util.h"
#include "tests/support/tempdir.h"

namespace vantorel {
namespace {

using testsupport::TempDir;

// The wait doubles per failure of one version, from the first wait up to a
// day, and starts over for another version.
TEST(InstallFailure, RecordCountsPerVersionAndTheWaitDoublesUpToADay) {
  TempDir dir;
  std::string d = dir.path() + "/";
  InstallFailure f;
  EXPECT_EQ(read_install_failure(d, &f), plat::err::kFileNotFound);
  const uint32_t waits[] = {3600, 7200, 14400, 28800, 57600, 86400, 86400};
  for (uint32_t n = 1; n <= 7; ++n) {
    ASSERT_EQ(record_install_failure(d, "2.2.02.0001", 50, "unzip error: 50\r\nforged line", 1000 * n), 0);
    ASSERT_EQ(read_install_failure(d, &f), 0);
    EXPECT_EQ(f.failures, n);
    EXPECT_EQ(f.reason, "unzip error: 50  forged line");
    EXPECT_EQ(install_retry_seconds(n, kInstallRetrySeconds), waits[n - 1]) << n;
    EXPECT_EQ(install_retry_at(f, kInstallRetrySeconds), f.at + waits[n - 1]) << n;
  }
  ASSERT_EQ(record_install_failure(d, "2.2.02.0002", plat::err::kDiskFull, "too little space", 9000), 0);
  ASSERT_EQ(read_install_failure(d, &f), 0);
  EXPECT_EQ(f.failures, 1u);
  EXPECT_EQ(f.code, plat::err::kDiskFull);
  EXPECT_EQ(clear_install_failure(d), 0);
  EXPECT_EQ(read_install_failure(d, &f), plat::err::kFileNotFound);
  // A record cut short is damaged, never a reason to hold anything back.
  autest::write_file(d + kInstallFailureName, "zerva-install-failure 1\nversion=2.2.02.0001\ncode=50\n");
  EXPECT_EQ(read_install_failure(d, &f), 13);
}

TEST(InstallFailure, HeldBackOnlyThatVersionUntilItsRetryTime) {
  InstallFailure f;
  f.version = "2.2.02.0001";
  f.failures = 2;  // a wait of two hours
  f.at = 100000;
  struct Row {
    const char* version;
    int64_t now;
    bool held;
  } rows[] = {
      {"2.2.02.0001", 100000, true},
      {"2.2.02.0001", 100000 + 7199, true},
      {"2.2.02.0001", 100000 + 7200, false},
      {"2.2.02.0002", 100001, false},
      // The clock set back: no longer than one wait.
      {"2.2.02.0001", 100000 - 60, true},
      {"2.2.02.0001", 100000 - 7200, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(install_held_back(f, r.version, r.now, kInstallRetrySeconds), r.held) << r.version << " " << r.now;
  }
  // A failure that named no version holds back every one.
  f.version.clear();
  EXPECT_TRUE(install_held_back(f, "2.2.02.0002", 100001, kInstallRetrySeconds));
}

// The record is read as the file in the installation it is, and only as
// large as a record can be: a link (to a record elsewhere, or a device)
// and a file of any size are damaged records, read no further.
TEST(InstallFailure, ALinkOrAnOversizedRecordIsNotRead) {
  TempDir dir;
  TempDir elsewhere;
  std::string d = dir.path() + "/";
  ASSERT_EQ(record_install_failure(elsewhere.path() + "/", "2.2.02.0001", 50, "planted", 1000), 0);
  std::string record = d + kInstallFailureName;
  ASSERT_EQ(symlink((elsewhere.path() + "/" + kInstallFailureName).c_str(), record.c_str()), 0);
  InstallFailure f;
  EXPECT_NE(read_install_failure(d, &f), 0) << f.reason;
  ASSERT_EQ(unlink(record.c_str()), 0);
  autest::write_file(record, install_failure_text(InstallFailure{"2.2.02.0001", 50, 1, 1000, "big"}));
  ASSERT_EQ(truncate(record.c_str(), 64 << 20), 0);
  EXPECT_EQ(read_install_failure(d, &f), 13);
}

}  // namespace
}  // namespace vantorel
