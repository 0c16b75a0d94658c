// The split of a deletion round: which version rows stay in the target, which
// index rows are copied there, and that the live store is only read.
#include "client/maintenance/taskstorespliter.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "client/catalogue/taskrows.h"
#include "client/catalogue/taskstore.h"
#include "tests/client/catalogue/versionfixture.h"
#include "tests/support/cataloguefixture.h"

using namespace vantorel::taskstore;
using testsupport::VersionFixture;
using vantorel::TaskStoreSpliter;
using vantorel::VersionDeleteRange;

namespace {

class Split : public testsupport::OpenCatalogue {
 protected:
  void SetUp() override {
    OpenCatalogue::SetUp();
    task = VersionFixture::build(store);
  }
  // The target as the version deleter makes it: the live task database
  // exported beside an empty index.
  void make_target() {
    const std::string dir = tmp.sub("reserved") + "/";
    std::filesystem::create_directories(dir);
    ASSERT_EQ(0, store.export_taskdb(dir + "t"));
    ASSERT_EQ(0, store.export_queuedb(dir + "m"));
    target.set_dir(dir);
    ASSERT_EQ(0, target.open());
  }
  int split(std::vector<VersionDeleteRange> ranges) {
    make_target();
    TaskStoreSpliter s(&store, &target, std::move(ranges));
    return s.process();
  }
  VersionDeleteRange range(uint64_t begin, uint64_t end) { return VersionDeleteRange{end, begin, task}; }

  uint64_t task = 0;
  TaskStore target;
};

TEST_F(Split, CopiesWhatTheSurvivorsNeedAndLeavesTheRest) {
  ASSERT_EQ(0, split({range(0, 150)}));

  EXPECT_FALSE(VersionFixture::has_version(target, task, 100));
  EXPECT_TRUE(VersionFixture::has_version(target, task, 200));
  EXPECT_TRUE(VersionFixture::has_version(target, task, 300));
  // Rows of v2 and v3, the unchanged A once; B@105 and v1's root only in v1.
  EXPECT_TRUE(VersionFixture::has_row(target, task, 210));
  EXPECT_TRUE(VersionFixture::has_row(target, task, 310));
  EXPECT_FALSE(VersionFixture::has_row(target, task, 110));
  EXPECT_TRUE(VersionFixture::has_row(target, VersionFixture::kA, 105));
  EXPECT_TRUE(VersionFixture::has_row(target, VersionFixture::kB, 205));
  EXPECT_TRUE(VersionFixture::has_row(target, VersionFixture::kC, 305));
  EXPECT_FALSE(VersionFixture::has_row(target, VersionFixture::kB, 105));
  for (char kept : {'1', '2', '4', '5'}) EXPECT_TRUE(VersionFixture::has_block(target, kept)) << kept;
  EXPECT_FALSE(VersionFixture::has_block(target, '3'));

  // Directory lists and block lists come along in their order.
  EXPECT_EQ((std::vector<uint64_t>{VersionFixture::kA, VersionFixture::kC}),
            VersionFixture::children(target, task, 310));
  uint8_t ids[2 * kBlockHashLen];
  int n = 2;
  ASSERT_EQ(0, target.get_fileindex(VersionFixture::kC, ids, &n, 0, 305));
  ASSERT_EQ(2, n);
  uint8_t c1[kBlockHashLen], a1[kBlockHashLen];
  VersionFixture::id_of('5', c1);
  VersionFixture::id_of('1', a1);
  EXPECT_EQ(0, std::memcmp(ids, c1, kBlockHashLen));
  EXPECT_EQ(0, std::memcmp(ids + kBlockHashLen, a1, kBlockHashLen));

  // The live store was only read.
  EXPECT_TRUE(VersionFixture::has_row(store, VersionFixture::kB, 105));
  EXPECT_TRUE(VersionFixture::has_row(store, VersionFixture::kA, 105));
  EXPECT_TRUE(VersionFixture::has_block(store, '1'));
  EXPECT_TRUE(VersionFixture::has_version(store, task, 100));
}

TEST_F(Split, EveryVersionInARangeCopiesNothing) {
  ASSERT_EQ(0, split({range(0, 300)}));
  for (uint64_t sched : {100u, 200u, 300u}) EXPECT_FALSE(VersionFixture::has_version(target, task, sched));
  EXPECT_FALSE(VersionFixture::has_row(target, VersionFixture::kA, 105));
  EXPECT_FALSE(VersionFixture::has_block(target, '1'));
  // The task itself stays.
  EXPECT_EQ(1u, target.get_tasknum());
}

TEST_F(Split, FailedRowsGoRestoresAndRunningRowsStay) {
  TaskLegacyRecord failed = VersionFixture::version(task, 400, 1, 5);
  failed.finishtime = 410;
  TaskLegacyRecord restore = VersionFixture::version(task, 50, 21);
  TaskLegacyRecord waiting = VersionFixture::version(task, 60, 2);
  for (const TaskLegacyRecord& v : {failed, restore, waiting}) ASSERT_EQ(0, store.add_tasklegacy(task, &v, 1));
  // The failed run wrote a root of its own listing a new file.
  VersionFixture::add_row(store, VersionFixture::row(task, 405, 1, ""));
  VersionFixture::add_row(store, VersionFixture::row(2001, 404, 0, "D"));
  VersionFixture::add_dir(store, task, 405, {VersionFixture::kA, 2001});

  ASSERT_EQ(0, split({range(0, 150)}));
  EXPECT_FALSE(VersionFixture::has_version(target, task, 400));
  EXPECT_TRUE(VersionFixture::has_row(target, 2001, 404));  // its files are kept all the same
  EXPECT_TRUE(VersionFixture::has_version(target, task, 50));
  EXPECT_TRUE(VersionFixture::has_version(target, task, 60));
  EXPECT_FALSE(VersionFixture::has_version(target, task, 100));
}

// A failed run's rows are kept for the task's next version, which found
// its file unchanged since; its row leaves the list. Another task's backup
// ended in between: the kept rows stay the failed run's task's.
TEST_F(Split, TheRowsOfADroppedFailedRunStayItsTasks) {
  TaskRecord other;
  other.taskname = "other";
  int one = 1;
  ASSERT_EQ(0, store.add_task(&other, &one));
  const TaskLegacyRecord runs[] = {VersionFixture::version(task, 400, 1, 4), VersionFixture::version(other.taskid, 450),
                                   VersionFixture::version(task, 500)};
  for (const TaskLegacyRecord& v : runs) ASSERT_EQ(0, store.add_tasklegacy(v.taskid, &v, 1));
  VersionFixture::add_row(store, VersionFixture::row(2001, 404, 0, "D"));
  VersionFixture::add_row(store, VersionFixture::row(task, 505, 1, ""));
  VersionFixture::add_dir(store, task, 505, {VersionFixture::kA, 2001});

  ASSERT_EQ(0, split({range(0, 150)}));
  EXPECT_FALSE(VersionFixture::has_version(target, task, 400));
  struct Case {
    uint64_t taskid, at;
    bool sees;
  } cases[] = {{task, 510, true}, {other.taskid, 460, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taskid);
    const ScopedTaskRows own(&target, c.taskid);
    ASSERT_EQ(0, own.rc());
    FileRecord r;
    int n = 1;
    ASSERT_EQ(0, target.get_file(2001, &r, &n, c.at));
    EXPECT_EQ(c.sees ? 1 : 0, n);
    if (n == 1) {
      EXPECT_EQ(404u, r.backuptime);
    }
  }
}

TEST_F(Split, RangesAreInclusiveAndPerTask) {
  TaskStoreSpliter s(&store, &store, {VersionDeleteRange{200, 0, 7}, VersionDeleteRange{500, 300, 8}});
  struct Case {
    uint64_t taskid, sched;
    bool in;
  } cases[] = {{7, 0, true},   {7, 200, true},  {7, 201, false}, {8, 299, false},
               {8, 300, true}, {8, 500, true},  {9, 100, false}, {8, 0xFFFFFFFFFFFFFFFFull, false}};
  for (const Case& c : cases) EXPECT_EQ(c.in, s.in_delete_range(c.taskid, c.sched)) << c.taskid << "@" << c.sched;
}

TEST_F(Split, AnErrorInTheTargetIsReported) {
  make_target();
  target.mark_failed();
  TaskStoreSpliter s(&store, &target, {range(0, 150)});
  EXPECT_NE(0, s.process());
}

}  // namespace
