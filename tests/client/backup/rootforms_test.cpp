// A version made of a root given with a trailing or doubled slash, of a file
// right below "/", and of names holding a backslash, comes back whole, and so
// does a directory or file below such a root chosen on its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/filebytes.h"
#include "tests/support/pathlock.h"
#include "tests/support/roundtripdriver.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;
using testsupport::RoundTripDriver;
using testsupport::RunOutcome;

namespace {

constexpr uint64_t kTask = 1;
const std::string kRootFile = "/zerva-rootforms-test-file";

// Every regular file below dir: its contents, counted.
std::map<std::string, int> contents_below(const fs::path& dir) {
  std::map<std::string, int> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) ++out[testsupport::read_bytes(e.path())];
  }
  return out;
}

TEST(RootForms, EveryStoredEntryOfARootWithExtraSlashesOrBackslashesComesBack) {
  testsupport::TempDir tmp;
  const std::string src = tmp.sub("src");
  fs::create_directories(fs::path(src) / "d" / "e");
  fs::create_directories(fs::path(src) / "b\\s");
  testsupport::write_bytes(fs::path(src) / "top", "top");
  testsupport::write_bytes(fs::path(src) / "d" / "f", "deep");
  testsupport::write_bytes(fs::path(src) / "d" / "e" / "g", "deeper");
  testsupport::write_bytes(fs::path(src) / "b\\s" / "x\\y", "backslash");

  struct Case {
    std::string root;                  // as the task names it
    std::vector<std::string> restore;  // the paths asked for
    std::map<std::string, int> want;
  };
  const std::map<std::string, int> all{{"top", 1}, {"deep", 1}, {"deeper", 1}, {"backslash", 1}};
  const std::map<std::string, int> d{{"deep", 1}, {"deeper", 1}};
  const Case cases[] = {
      {src, {src}, all},
      {src, {src + "/d"}, d},
      {src, {src + "/b\\s"}, {{"backslash", 1}}},
      {src + "/", {src + "/"}, all},
      {src + "/", {src + "/d/f"}, {{"deep", 1}}},
      {"/" + src, {"/" + src}, all},
      {"/" + src, {"/" + src + "/d"}, d},
      {src + "/top", {src + "/top"}, {{"top", 1}}},
      {src + "/b\\s/x\\y", {src + "/b\\s/x\\y"}, {{"backslash", 1}}},
      {kRootFile, {kRootFile}, {{"in the root", 1}}},
  };
  // A file root right below "/", removed again; two runs of the suite at
  // once take turns with it.
  const testsupport::PathLock lock(kRootFile + ".lock");
  ASSERT_TRUE(lock.held());
  struct RootFile {
    RootFile() { testsupport::write_bytes(kRootFile, "in the root"); }
    ~RootFile() { fs::remove(kRootFile); }
  } root_file;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("root " + c.root + ", restore " + c.restore[0]);
    RoundTripDriver::Options o;
    o.workdir = tmp.sub("work" + std::to_string(++n));
    fs::create_directory(o.workdir);
    RoundTripDriver driver(o);
    ASSERT_EQ(0, driver.status());
    const RunOutcome b = driver.backup(kTask, {c.root});
    ASSERT_TRUE(b.finished && b.refused == 0 && b.errcode == 0) << b.errcode << " " << b.errmsg;
    ASSERT_EQ(0, driver.record_run(kTask, b));
    const std::string target = tmp.sub("r" + std::to_string(n));
    const RunOutcome r = driver.restore(b.version, target, c.restore);
    EXPECT_TRUE(r.finished && r.refused == 0) << r.refused;
    EXPECT_EQ(0, r.errcode) << r.errmsg;
    EXPECT_EQ(c.want, contents_below(target));
  }
}

}  // namespace
