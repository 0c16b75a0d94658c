// A version-deletion round killed with SIGKILL at twenty moments: each time
// the next start finds a complete catalogue, either the one before the round
// or the one after it, and every version that catalogue lists restores byte
// for byte. The round runs in the round-trip driver program, which stands in
// for the service.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "client/catalogue/catalogueswap.h"
#include "client/catalogue/taskstore.h"
#include "tests/support/catalogueschema.h"
#include "tests/support/childprocess.h"
#include "tests/support/filebytes.h"
#include "tests/support/roundtripdriver.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace vantorel::taskstore;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kTask = 1;

using testsupport::random_bytes;
using testsupport::read_bytes;
using testsupport::write_bytes;

// Size and hash of a file's bytes: a failure names files, not megabytes.
std::string digest(const std::string& bytes) {
  return std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>()(bytes));
}

std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    out[e.path().lexically_relative(root).string()] = e.is_directory() ? std::string("<dir>") : digest(read_bytes(e.path()));
  }
  return out;
}

// Schedule times of the versions the catalogue in dir lists.
std::vector<uint64_t> listed_versions(const std::string& dir) {
  TaskStore s;
  s.set_dir(dir);
  EXPECT_EQ(0, s.open());
  TaskLegacyRecord v[16];
  int n = 16;
  EXPECT_EQ(0, s.get_tasklegacies(kTask, v, &n, 0, INT64_MAX, TLC_ALL));
  std::vector<uint64_t> out;
  for (int i = 0; i < n; ++i) out.push_back(v[i].finishtime);
  return out;
}

TEST(VersionDeleteCrash, EveryKillLeavesACompleteCatalogue) {
  testsupport::TempDir tmp;
  const std::string src = tmp.sub("src");
  const std::string base = tmp.sub("base");
  fs::create_directories(src + "/sub");
  std::map<uint64_t, std::map<std::string, std::string>> expected;
  std::vector<uint64_t> versions;
  {
    testsupport::RoundTripDriver::Options o;
    o.workdir = base;
    testsupport::RoundTripDriver driver(o);
    ASSERT_EQ(0, driver.status());
    for (int v = 1; v <= 5; ++v) {
      for (int f = 0; f < 4; ++f) {
        if (v == 1 || f == v % 4) write_bytes(src + "/sub/f" + std::to_string(f), random_bytes(400000, 10 * v + f));
      }
      const testsupport::RunOutcome r = driver.backup(kTask, {src});
      ASSERT_TRUE(r.finished && r.errcode == 0) << r.errmsg;
      versions.push_back(r.version);
      expected[r.version] = tree_of(src);
    }
  }
  {
    TaskStore s;
    s.set_dir(base + "/data");
    ASSERT_EQ(0, s.open());
    TaskRecord t;
    t.taskname = "crash";
    t.servertaskid = kTask;
    int n = 1;
    ASSERT_EQ(0, s.add_task(&t, &n));
    for (uint64_t v : versions) {
      TaskLegacyRecord l;
      l.taskid = kTask;
      l.tstate = TLS_BACKUP_ENDED;
      l.scheduletime = v - 3;
      l.finishtime = v;
      ASSERT_EQ(0, s.add_tasklegacy(kTask, &l, 1));
    }
    ASSERT_EQ(0, s.sync_files());
  }
  const std::string end = std::to_string(versions[1] - 3);
  auto copy_base = [&](const std::string& work) {
    fs::copy(base, work, fs::copy_options::recursive);
  };

  // One whole round, watched from outside: when the reserved directory
  // appears (the round begins) and when the old catalogue is moved aside
  // (the swap). The kills fall from a little before the first to well
  // after the second.
  long round_ms = 0, swap_ms = 0;
  {
    const std::string whole = tmp.sub("whole");
    copy_base(whole);
    const std::string reserved = catalogue_base(reserved_dir_of(whole + "/data"));
    const std::string deleted = deleted_dir_of(whole + "/data");
    testsupport::ChildProcess child({ROUNDTRIP_PATH, whole, "delete", "1", "0", end}, tmp.path());
    ASSERT_TRUE(child.started());
    const Clock::time_point t0 = Clock::now();
    auto since = [&] { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()); };
    while (!child.wait(1)) {
      if (round_ms == 0 && fs::exists(reserved)) round_ms = since();
      if (swap_ms == 0 && fs::exists(deleted)) swap_ms = since();
    }
    ASSERT_EQ(0, child.exit_code()) << child.output();
    if (swap_ms == 0) swap_ms = since();
    EXPECT_EQ(3u, listed_versions(whole + "/data").size());
    fs::remove_all(whole);
  }
  std::printf("round begins after %ld ms, swap after %ld ms\n", round_ms, swap_ms);

  std::mt19937 gen(27);
  const long span = swap_ms - round_ms;
  // The syncs before the swap take what the disk gives them: the window
  // reaches well past the swap seen here.
  std::uniform_int_distribution<long> moment(round_ms > span / 4 ? round_ms - span / 4 : 0, swap_ms + span);
  int completed = 0;
  int kept_old = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    const std::string work = tmp.sub("w" + std::to_string(round));
    copy_base(work);
    {
      testsupport::ChildProcess child({ROUNDTRIP_PATH, work, "delete", "1", "0", end}, tmp.path());
      ASSERT_TRUE(child.started());
      const long at = moment(gen);
      std::this_thread::sleep_for(std::chrono::milliseconds(at));
      std::printf("kill at %ld ms: ", at);
      child.signal(SIGKILL);
      ASSERT_TRUE(child.wait(60000));
      if (child.exit_code() == 0) ++completed;
    }
    // The start: the catalogue's open path recovers what the kill left.
    const std::vector<uint64_t> listed = listed_versions(work + "/data");
    EXPECT_TRUE(testsupport::catalogue_gaps(work + "/data", true).empty());
    ASSERT_TRUE(listed.size() == 5 || listed.size() == 3) << listed.size() << " versions";
    if (listed.size() == 5) ++kept_old;
    std::printf("%zu versions\n", listed.size());
    {
      testsupport::RoundTripDriver::Options o;
      o.workdir = work;
      testsupport::RoundTripDriver driver(o);
      ASSERT_EQ(0, driver.status());
      for (uint64_t v : listed) {
        const std::string target = work + "/r" + std::to_string(v);
        const testsupport::RunOutcome r = driver.restore(v, target, {src});
        ASSERT_TRUE(r.finished && r.errcode == 0 && r.refused == 0) << "version " << v << ": " << r.errmsg;
        EXPECT_EQ(expected[v], tree_of(fs::path(target) / fs::path(src).relative_path())) << "version " << v;
      }
    }
    fs::remove_all(work);
  }
  // Not asserted (timing decides): how the kills fell.
  std::printf("rounds that ended before their kill: %d of 20; starts on the old catalogue: %d\n", completed, kept_old);
}

}  // namespace
