// A restore from a data node that fell silent ends with the time-out; the
// same version restored again once the node answers brings every file back.
// The whole restore path runs in this process (the round-trip driver, its
// held clock and a real transmitter) against the simulated node program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "client/backup/chunk.h"
#include "lib/common/processclock.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/client/transfer/ntgfixture.h"
#include "tests/support/filebytes.h"
#include "tests/support/plainonly.h"
#include "tests/support/roundtripdriver.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::random_bytes;
using testsupport::read_bytes;
using testsupport::RoundTripDriver;
using testsupport::RunOutcome;

// The files of src missing from, or different in, the restore below target.
std::vector<std::string> not_restored(const fs::path& src, const fs::path& target) {
  std::vector<std::string> bad;
  for (const auto& e : fs::directory_iterator(src)) {
    const fs::path back = target / fs::relative(e.path(), "/");
    std::error_code ec;
    if (!fs::exists(back, ec) || read_bytes(back) != read_bytes(e.path())) bad.push_back(e.path().filename().string());
  }
  return bad;
}

void append_bytes(const fs::path& p, size_t n, uint32_t seed) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << random_bytes(n, seed);
}

// What happens between the timed-out restore and the next one.
struct Case {
  const char* name;
  // Backups that fail against the silent node, the wall clock stepped an
  // hour ahead during the first and back during the second (the monotonic
  // clock, which the deadlines keep, does not step), then one against a
  // node that answers slowly but steadily; the next restore is of its
  // version.
  bool backups_between;
};

class RestoreAgain : public ::testing::TestWithParam<Case> {};

TEST_P(RestoreAgain, AfterATimedOutRestoreEveryFileComesBack) {
  // The scene with backups between waits out three answer deadlines, more
  // than AtOnce's one. What it adds to the scene without them (uploads
  // failing against the silent node, the wall clock stepped, a node that
  // answers slowly) is the transmitter's, and the transmitter's deadline
  // tests run those paths under the sanitizers; the timed-out restore and
  // the restore after it run there in AtOnce.
  if (GetParam().backups_between && testsupport::sanitized_build()) {
    GTEST_SKIP() << "plain build only: the sanitized transmitter tests and AtOnce run its paths";
  }
  testsupport::TempDir tmp;
  const fs::path src = tmp.sub("src");
  fs::create_directories(src);
  // Files of several chunks each, some sharing chunks, so that the timed-out
  // restore leaves requests for one chunk from more than one file.
  for (int i = 0; i < 110; ++i) {
    std::ofstream out(src / ("f" + std::to_string(i)), std::ios::binary);
    out << random_bytes(150000 + 700 * static_cast<size_t>(i), static_cast<uint32_t>(i % 100));
  }
  fs::create_directories(tmp.sub("node"));
  ntgtest::DataNodeProcess node(tmp.sub("node"));
  RoundTripDriver::Options o;
  o.workdir = tmp.sub("work");
  o.datanode_port = node.port();
  o.cloud = true;
  o.chunk_threads = 3;
  // Held seconds pass ten at a time while the node keeps silent.
  o.idle_step_sec = 10;
  fs::create_directories(o.workdir);
  RoundTripDriver driver(o);
  ASSERT_EQ(0, driver.status());

  RunOutcome backup = driver.backup(7, {src.string()});
  ASSERT_TRUE(backup.finished);
  ASSERT_EQ(0, backup.errcode) << backup.errmsg;
  ASSERT_EQ(0, driver.record_run(7, backup));

  // The node's last answer came before the restore asked for anything:
  // the restore ends one answer deadline after it began, on the held clock,
  // not after the requests waiting behind the first hundred had their own.
  ASSERT_EQ("ok", node.cmd("hold on"));
  const int64_t asked = process_clock_mono_sec();
  const RunOutcome silent = driver.restore(backup.version, tmp.sub("r1"), {src.string()}, 7);
  const int64_t took = process_clock_mono_sec() - asked;
  ASSERT_TRUE(silent.finished) << "the restore from the silent node never ended";
  EXPECT_EQ(plat::err::kWsaTimedOut, silent.errcode) << silent.errmsg;
  EXPECT_LE(took, vantorel::kNtgAnswerTimeoutSec + 30) << "ended " << took << " s after it began";

  if (GetParam().backups_between) {
    for (int64_t step : {int64_t{3600}, int64_t{-3600}}) {
      for (int i = 0; i < 110; i += 11) append_bytes(src / ("f" + std::to_string(i)), 70000, 500 + i);
      const int64_t wall_before = now_sec.load();
      const int64_t started = process_clock_mono_sec();
      driver.step_wall_clock(step);  // while the backup's uploads wait on the node
      const RunOutcome failed = driver.backup(7, {src.string()});
      const int64_t failed_after = process_clock_mono_sec() - started;
      ASSERT_TRUE(failed.finished) << "the backup to the silent node never ended";
      EXPECT_NE(0, failed.errcode);
      EXPECT_NEAR(now_sec.load() - wall_before - failed_after, step, 1) << "precondition: the wall clock stepped";
      // Deadlines that kept the wall clock would fail the uploads at the
      // step ahead, or an hour late after the step back; on the monotonic
      // clock they fail one answer deadline after they were asked.
      EXPECT_GE(failed_after, vantorel::kNtgAnswerTimeoutSec) << "failed " << failed_after << " s after it began";
      EXPECT_LT(failed_after, 2 * vantorel::kNtgAnswerTimeoutSec) << "failed " << failed_after << " s after it began";
    }
    ASSERT_EQ("ok", node.cmd("hold off"));
    ASSERT_EQ("ok", node.cmd("hold on"));
    for (int i = 0; i < 110; i += 11) append_bytes(src / ("f" + std::to_string(i)), 70000, 900 + i);
    // The node answers the oldest held request now and then, as long as the
    // backup runs.
    std::atomic<bool> done{false};
    std::thread slow([&] {
      while (!done.load()) {
        node.cmd("release 2");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    backup = driver.backup(7, {src.string()});
    done.store(true);
    slow.join();
    ASSERT_TRUE(backup.finished);
    ASSERT_EQ(0, backup.errcode) << backup.errmsg;
    ASSERT_EQ(0, driver.record_run(7, backup));
  }
  ASSERT_EQ("ok", node.cmd("hold off"));
  const RunOutcome again = driver.restore(backup.version, tmp.sub("r2"), {src.string()}, 7);
  ASSERT_TRUE(again.finished) << "the second restore never ended";
  EXPECT_EQ(0, again.errcode) << again.errmsg;
  const std::vector<std::string> bad = not_restored(src, tmp.sub("r2"));
  EXPECT_TRUE(bad.empty()) << bad.size() << " files not restored, the first " << bad.front();
}

INSTANTIATE_TEST_SUITE_P(Scenes, RestoreAgain,
                         ::testing::Values(Case{"AtOnce", false}, Case{"AfterBackupsAndClockSteps", true}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
