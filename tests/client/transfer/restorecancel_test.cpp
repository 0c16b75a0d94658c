// A restore cancelled part-way while the node answers slowly, again and
// again; then the same version restored with the node answering at once
// brings every file back. The whole restore path runs in this process (the
// round-trip driver and a real transmitter) against the simulated node.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/transfer/ntgfixture.h"
#include "tests/support/filebytes.h"
#include "tests/support/roundtripdriver.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::random_bytes;
using testsupport::read_bytes;

// How many held requests the node answers every 5 ms while the cancelled
// restores run (0: a silent node, each restore cancelled at once).
class RestoreCancel : public ::testing::TestWithParam<int> {};

TEST_P(RestoreCancel, ARestoreCancelledPartWayAgainAndAgainDoesNotKeepTheNextFromEnding) {
  testsupport::TempDir tmp;
  const fs::path src = tmp.sub("src");
  fs::create_directories(src);
  for (int i = 0; i < 60; ++i) {
    std::ofstream out(src / ("f" + std::to_string(i)), std::ios::binary);
    out << random_bytes(150000 + 900 * static_cast<size_t>(i), static_cast<uint32_t>(i % 40));
  }
  fs::create_directories(tmp.sub("node"));
  ntgtest::DataNodeProcess node(tmp.sub("node"));
  testsupport::RoundTripDriver::Options o;
  o.workdir = tmp.sub("work");
  o.datanode_port = node.port();
  o.cloud = true;
  o.chunk_threads = 3;
  o.run_limit_sec = 240;
  fs::create_directories(o.workdir);
  testsupport::RoundTripDriver driver(o);
  ASSERT_EQ(0, driver.status());
  testsupport::RunOutcome backup = driver.backup(7, {src.string()});
  ASSERT_TRUE(backup.finished);
  ASSERT_EQ(0, backup.errcode) << backup.errmsg;
  ASSERT_EQ(0, driver.record_run(7, backup));

  ASSERT_EQ("ok", node.cmd("hold on"));
  std::atomic<bool> done{false};
  std::thread slow([&] {
    while (!done.load()) {
      if (GetParam() > 0) node.cmd("release " + std::to_string(GetParam()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // A failed assertion below ends the test with the failure, not with the
  // abort of a thread left running.
  struct Joined {
    std::atomic<bool>& done;
    std::thread& t;
    ~Joined() {
      done.store(true);
      if (t.joinable()) t.join();
    }
  } joined{done, slow};
  for (int round = 0; round < 4; ++round) {
    const testsupport::RunOutcome cut = driver.restore_and_cancel(
        backup.version, tmp.sub("c" + std::to_string(round)), {src.string()}, 7, GetParam() > 0 ? 1000000 * (round + 1) : 0);
    ASSERT_TRUE(cut.finished) << "round " << round << ": the cancel was not confirmed";
    EXPECT_TRUE(cut.cancelled) << "round " << round << ": precondition: cancelled part-way (" << cut.errcode << ")";
  }
  done.store(true);
  slow.join();
  ASSERT_EQ("ok", node.cmd("hold off"));
  const testsupport::RunOutcome again = driver.restore(backup.version, tmp.sub("r"), {src.string()}, 7);
  ASSERT_TRUE(again.finished) << "the restore after the cancelled ones never ended";
  EXPECT_EQ(0, again.errcode) << again.errmsg;
  size_t bad = 0;
  for (const auto& e : fs::directory_iterator(src)) {
    const fs::path back = fs::path(tmp.sub("r")) / fs::relative(e.path(), "/");
    if (read_bytes(back) != read_bytes(e.path())) ++bad;
  }
  EXPECT_EQ(bad, 0u) << "files not restored";
}

INSTANTIATE_TEST_SUITE_P(Paces, RestoreCancel, ::testing::Values(0, 3));

}  // namespace
