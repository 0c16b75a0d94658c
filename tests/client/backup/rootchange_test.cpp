// A task whose roots change from version to version (a root dropped and
// added back, one added, narrowed to a directory below it, widened to the
// directory above it): a restore by path and the lookup a listing by path
// makes, from every version and for every path, give that version's bytes,
// or answer "not in this version" (2) and write nothing. A directory above
// a version's roots restores only what the version holds below it.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "client/catalogue/pathrow.h"
#include "client/catalogue/taskrows.h"
#include "client/catalogue/taskstore.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/filebytes.h"
#include "tests/support/roundtripdriver.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RoundTripDriver;
using testsupport::RunOutcome;

constexpr uint64_t kTask = 7;
const char* const kFiles[] = {"p/f", "q/g", "a/x", "a/b/y"};
const char* const kProbes[] = {"p", "p/f", "q", "q/g", "a", "a/x", "a/b", "a/b/y"};

// Whether path is at or below root, name by name.
bool at_or_below(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// The bytes each file has in version v: its name and the version.
std::string bytes_of(const std::string& file, size_t v) { return file + " in v" + std::to_string(v); }

// The bytes of every regular file below dir.
std::set<std::string> files_below(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.insert(testsupport::read_bytes(e.path()));
  }
  return out;
}

TEST(RootChange, EveryVersionRestoresAndListsOnlyWhatItsOwnRootsHeld) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> roots;  // of each version, below the source
  };
  const Case cases[] = {
      {"dropped, then added back", {{"p", "q"}, {"q"}, {"p", "q"}}},
      {"added", {{"q"}, {"p", "q"}}},
      {"narrowed", {{"a"}, {"a/b"}}},
      {"widened", {{"a/b"}, {"a"}}},
  };
  testsupport::TempDir tmp;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string src = tmp.sub("src" + std::to_string(++n));
    RoundTripDriver::Options o;
    o.workdir = tmp.sub("work" + std::to_string(n));
    fs::create_directories(o.workdir);
    RoundTripDriver driver(o);
    ASSERT_EQ(0, driver.status());
    std::vector<uint64_t> versions;
    for (size_t v = 0; v < c.roots.size(); ++v) {
      // Every file changes in every version, also where no root holds it.
      for (const char* f : kFiles) {
        fs::create_directories(fs::path(src + "/" + f).parent_path());
        testsupport::write_bytes(src + "/" + f, bytes_of(f, v));
      }
      std::vector<std::string> roots;
      for (const std::string& r : c.roots[v]) roots.push_back(src + "/" + r);
      const RunOutcome b = driver.backup(kTask, roots);
      ASSERT_TRUE(b.finished && b.refused == 0 && b.errcode == 0) << b.errcode << " " << b.errmsg;
      ASSERT_EQ(0, driver.record_run(kTask, b));
      versions.push_back(b.version);
    }
    for (size_t v = 0; v < versions.size(); ++v) {
      for (size_t k = 0; k < std::size(kProbes); ++k) {
        const std::string probe = kProbes[k];
        SCOPED_TRACE("version " + std::to_string(v) + ", " + probe);
        bool held = false;
        for (const std::string& r : c.roots[v]) held = held || at_or_below(probe, r);
        std::set<std::string> want;
        for (const std::string f : kFiles) {
          bool kept = false;
          for (const std::string& r : c.roots[v]) kept = kept || at_or_below(f, r);
          if (kept && at_or_below(f, probe)) want.insert(bytes_of(f, v));
        }
        const std::string path = src + "/" + probe;
        {
          // The lookup a listing or a restore of a chosen path makes.
          vantorel::taskstore::TaskStore& store = driver.catalogue();
          const vantorel::taskstore::ScopedTaskRows own(&store, kTask);
          vantorel::taskstore::FileRecord row;
          EXPECT_EQ(held ? 0 : plat::err::kFileNotFound,
                    vantorel::taskstore::held_path_row(&store, path, versions[v], &row));
        }
        const std::string target = tmp.sub("r" + std::to_string(n) + "-" + std::to_string(v) + "-" +
                                           std::to_string(k));
        const RunOutcome r = driver.restore(versions[v], target, {path}, kTask);
        EXPECT_TRUE(r.finished && r.refused == 0) << r.refused;
        if (want.empty()) {
          EXPECT_EQ(plat::err::kFileNotFound, r.errcode) << r.errmsg;
        } else {
          EXPECT_EQ(0, r.errcode) << r.errmsg;
        }
        EXPECT_EQ(want, files_below(target));
      }
    }
  }
}

}  // namespace
