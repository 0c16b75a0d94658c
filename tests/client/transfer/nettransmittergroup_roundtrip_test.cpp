// The whole backup path with a real transmitter and the simulated data node:
// a tree backed up and restored in both storage modes compares equal, and
// chunks the node corrupts never reach a restored file as its content.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/client/transfer/ntgfixture.h"
#include "tests/support/filebytes.h"
#include "tests/support/roundtripdriver.h"

namespace ntgtest {
namespace {

namespace fs = std::filesystem;
using testsupport::read_bytes;

// A few files: random bytes over several chunks, text, an empty file.
std::vector<std::pair<std::string, std::string>> make_tree(const fs::path& root) {
  std::mt19937 rng(7);
  std::string random(3 * 1024 * 1024 + 123, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of the text\n";
  std::vector<std::pair<std::string, std::string>> files = {
      {"a/random.bin", random}, {"a/b/text.txt", text}, {"empty.txt", ""}, {"small.txt", "small"}};
  for (auto& f : files) {
    fs::create_directories((root / f.first).parent_path());
    std::ofstream(root / f.first, std::ios::binary).write(f.second.data(), static_cast<std::streamsize>(f.second.size()));
  }
  return files;
}

size_t count_files(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    n += it->is_regular_file() ? 1 : 0;
  }
  return n;
}

// A driver whose transmitter stores on the node, with its work files in tmp.
testsupport::RoundTripDriver::Options node_options(const testsupport::TempDir& tmp, const DataNodeProcess& node,
                                                   bool cloud) {
  testsupport::RoundTripDriver::Options opt;
  opt.workdir = tmp.sub("work");
  opt.datanode_port = node.port();
  opt.cloud = cloud;
  opt.run_limit_sec = 120;
  return opt;
}

TEST(NtgRoundTrip, BackupAndRestoreThroughTheDataNodeInBothStorageModes) {
  for (bool cloud : {true, false}) {
    SCOPED_TRACE(cloud ? "cloud" : "local store");
    testsupport::TempDir tmp;
    DataNodeProcess node(tmp.path());
    const fs::path src = fs::path(tmp.path()) / "src";
    auto files = make_tree(src);
    testsupport::RoundTripDriver driver(node_options(tmp, node, cloud));
    ASSERT_EQ(driver.status(), 0);
    testsupport::RunOutcome b = driver.backup(1, {src.string()});
    ASSERT_TRUE(b.finished);
    ASSERT_EQ(b.errcode, 0) << b.errmsg;
    // Chunks went to the node only in cloud mode; index objects always.
    EXPECT_EQ(count_files(node.store() + "/chunks") > 0, cloud);
    EXPECT_GT(count_files(node.store() + "/index"), 0u);

    const std::string target = tmp.sub("restored");
    testsupport::RunOutcome r = driver.restore(b.version, target, {src.string()});
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(r.errcode, 0) << r.errmsg;
    for (auto& f : files) EXPECT_EQ(read_bytes(fs::path(target + src.string()) / f.first), f.second) << f.first;
  }
}

TEST(NtgRoundTrip, CorruptedChunksFailTheRestoreAndNeverBecomeFileContent) {
  testsupport::TempDir tmp;
  DataNodeProcess node(tmp.path());
  const fs::path src = fs::path(tmp.path()) / "src";
  auto files = make_tree(src);
  testsupport::RoundTripDriver driver(node_options(tmp, node, true));
  ASSERT_EQ(driver.status(), 0);
  testsupport::RunOutcome b = driver.backup(1, {src.string()});
  ASSERT_EQ(b.errcode, 0) << b.errmsg;
  ASSERT_EQ(node.cmd("corrupt on"), "ok");
  const std::string target = tmp.sub("restored");
  testsupport::RunOutcome r = driver.restore(b.version, target, {src.string()});
  ASSERT_TRUE(r.finished);
  EXPECT_NE(r.errcode, 0);
  for (auto& f : files) {
    const fs::path p = fs::path(target + src.string()) / f.first;
    if (f.second.empty() || !fs::exists(p)) continue;
    // Whatever is there is the original's beginning, never altered bytes.
    const std::string got = read_bytes(p);
    EXPECT_TRUE(got.size() < f.second.size() || got == f.second) << f.first;
    EXPECT_EQ(got, f.second.substr(0, got.size())) << f.first;
  }
}

}  // namespace
}  // namespace ntgtest
