// A store killed in the middle of its writes: every row a call reported
// written is in the files the next open finds, and every file is whole.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/catalogue/taskstore.h"
#include "tests/support/catalogueschema.h"
#include "tests/support/killedwriter.h"
#include "tests/support/tempdir.h"

using namespace vantorel::taskstore;

namespace {

constexpr uint64_t kTime = 1000;
constexpr uint64_t kDir = 7;

// Step i's rows get file hash i + 1, so they spread over every table.
uint64_t hash_of(int64_t i) { return static_cast<uint64_t>(i) + 1; }

void block_id(int64_t i, uint8_t* out) {
  std::memset(out, 0, kBlockHashLen);
  std::memcpy(out, &i, sizeof i);
}

// One step: a file row, a directory row, a block list and a queue row, each
// a call with its own commit; every 40th step also writes 400 file rows in
// one call (a journal of many pages). False when a call fails.
bool write_step(TaskStore& s, int64_t i) {
  std::vector<FileRecord> files(i % 40 == 39 ? 401 : 1);
  for (size_t k = 0; k < files.size(); ++k) {
    files[k].filehash = k == 0 ? hash_of(i) : (uint64_t{1} << 40) + static_cast<uint64_t>(i) * 1000 + k;
    files[k].namehash = files[k].filehash;
    files[k].name = "file " + std::to_string(files[k].filehash);
    files[k].backuptime = kTime;
  }
  int n = static_cast<int>(files.size());
  if (s.add_file(files.data(), &n) != 0) return false;
  uint64_t fh = hash_of(i);
  n = 1;
  if (s.add_dirfile(kDir, kTime, &fh, &n) != 0 || n != 1) return false;
  uint8_t id[kBlockHashLen];
  block_id(i, id);
  n = 1;
  if (s.add_fileindex(fh, id, &n, kTime, 0) != 0 || n != 1) return false;
  return s.add_swap_block(id) == 0;
}

// The queue rows of s, read in pages.
int64_t queue_rows(TaskStore& s) {
  std::vector<uint8_t> ids(256 * kBlockHashLen);
  std::vector<int64_t> rowids(256);
  int64_t after = 0, total = 0;
  for (;;) {
    int count = 256;
    int64_t last = s.get_swap_blocks(ids.data(), rowids.data(), &count, after);
    if (count <= 0 || last <= after) return total;
    total += count;
    after = last;
  }
}

TEST(TaskStoreKill, AKilledWriterLosesNoReportedRowOfAnyFile) {
  for (int round = 0; round < 3; ++round) {
    testsupport::TempDir dir;
    std::unique_ptr<TaskStore> writer;
    // Kill after a different number of reported steps each round.
    const int64_t kill_after = 30 + round * 70;
    const testsupport::KilledWriter run = testsupport::run_writer_until_killed(
        kill_after,
        [&] {
          writer = std::make_unique<TaskStore>();
          writer->set_dir(dir.path());
          return writer->open() == 0;
        },
        [&](int64_t i) { return write_step(*writer, i); });
    ASSERT_TRUE(run.started);
    const int64_t last = run.last;
    const int status = run.status;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    ASSERT_GE(last, kill_after);

    TaskStore s;
    s.set_dir(dir.path());
    ASSERT_EQ(0, s.open()) << "round " << round;
    for (int64_t i = 0; i <= last; ++i) {
      FileRecord f;
      f.filehash = hash_of(i);
      ASSERT_EQ(0, s.get_latest_file(f)) << "round " << round << " step " << i;
      uint8_t id[kBlockHashLen], want[kBlockHashLen];
      block_id(i, want);
      int n = 1;
      ASSERT_EQ(0, s.get_fileindex(f.filehash, id, &n, 0, kTime)) << "round " << round << " step " << i;
      ASSERT_EQ(1, n) << "round " << round << " step " << i;
      EXPECT_EQ(0, std::memcmp(id, want, kBlockHashLen)) << "round " << round << " step " << i;
    }
    // The step in flight at the kill may have written some of its rows.
    std::vector<uint64_t> children(static_cast<size_t>(last) + 2);
    int n = static_cast<int>(children.size());
    ASSERT_EQ(0, s.get_dirfile_hashes(kDir, children.data(), &n, 0, kTime));
    EXPECT_GE(n, last + 1) << "round " << round;
    const int64_t queued = queue_rows(s);
    EXPECT_GE(queued, last + 1) << "round " << round;
    EXPECT_LE(queued, last + 2) << "round " << round;
    s.close();
    EXPECT_EQ(testsupport::catalogue_gaps(dir.path(), true), std::vector<std::string>{}) << "round " << round;
  }
}

}  // namespace
