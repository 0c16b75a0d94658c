// The model check of versions through the round-trip driver program: every
// backup and restore is a process of its own, as runs of the service are
// across restarts. A seeded series of random edits of a small tree, a
// backup after each batch (some with the process's clock started well ahead
// of the wall clock, as a slow run leaves it, or behind it, as a clock set
// back does), every version restored and compared with what its backup
// saw, then one version deleted by the deletion round and every kept one
// compared again.
//
// It runs the seeds of ZRV_MODEL_SEEDS ("1-20", "7", "3,9") when it is set
// (the soak, scripts/model-soak --program), else one fixed seed.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "client/catalogue/taskstore.h"
#include "tests/support/childprocess.h"
#include "tests/support/filebytes.h"
#include "tests/support/modelseeds.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::random_bytes;
using testsupport::read_bytes;
using testsupport::write_bytes;

constexpr const char* kTask = "7";

// Relative path -> content, "<dir>" for a directory.
using Tree = std::map<std::string, std::string>;

Tree tree_of(const fs::path& root) {
  Tree out;
  if (!fs::is_directory(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    out[e.path().lexically_relative(root).string()] = e.is_directory() ? std::string("<dir>") : read_bytes(e.path());
  }
  return out;
}

std::string diff(const Tree& want, const Tree& got) {
  std::string out;
  for (const auto& [path, bytes] : want) {
    auto it = got.find(path);
    if (it == got.end()) out += "  missing " + path + "\n";
    else if (it->second != bytes) out += "  differs " + path + "\n";
  }
  for (const auto& [path, bytes] : got) {
    if (want.count(path) == 0) out += "  extra " + path + "\n";
  }
  return out;
}

// Random edits of the tree below root. Every file written gets an mtime of
// its own, so a rewrite of the same size is still seen as a change.
class Editor {
 public:
  Editor(const fs::path& root, uint64_t seed) : root_(root), rng_(seed) {}

  void batch(std::vector<std::string>* log) {
    const int n = 1 + pick(4);
    for (int i = 0; i < n; ++i) log->push_back(edit());
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  std::string rel(const fs::path& p) const { return p.lexically_relative(root_).string(); }

  std::vector<fs::path> entries(bool dirs) const {
    std::vector<fs::path> out;
    if (dirs) out.push_back(root_);
    for (auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.is_directory() == dirs) out.push_back(e.path());
    }
    return out;
  }

  void write(const fs::path& p) {
    static const size_t kSizes[] = {0, 1, 100, 4096, 65536, 65537, 300000};
    write_bytes(p, random_bytes(kSizes[pick(7)], static_cast<uint32_t>(rng_())));
    const struct timeval times[2] = {{1600000000 + ++written_, 0}, {1600000000 + written_, 0}};
    ::utimes(p.c_str(), times);
  }

  std::string edit() {
    const std::vector<fs::path> dirs = entries(true);
    const std::vector<fs::path> files = entries(false);
    const fs::path dir = dirs[static_cast<size_t>(pick(static_cast<int>(dirs.size())))];
    switch (files.empty() ? 0 : pick(5)) {
      case 1: {
        const fs::path f = files[static_cast<size_t>(pick(static_cast<int>(files.size())))];
        write(f);
        return "rewrite " + rel(f);
      }
      case 2: {
        const fs::path f = files[static_cast<size_t>(pick(static_cast<int>(files.size())))];
        fs::remove(f);
        return "remove " + rel(f);
      }
      case 3: {
        const fs::path d = dir / ("d" + std::to_string(++made_));
        fs::create_directory(d);
        return "mkdir " + rel(d);
      }
      case 4:
        if (dir != root_) {
          fs::remove_all(dir);
          return "remove tree " + rel(dir);
        }
        break;
      default: break;
    }
    const fs::path f = dir / ("f" + std::to_string(++made_));
    write(f);
    return "create " + rel(f);
  }

  fs::path root_;
  std::mt19937_64 rng_;
  int made_ = 0;
  int written_ = 0;
};

// The value of " key=" on the driver's result line, or 0.
uint64_t result_value(const std::string& output, const std::string& key) {
  const size_t at = output.find("result ");
  if (at == std::string::npos) return 0;
  const size_t v = output.find(" " + key + "=", at);
  return v == std::string::npos ? 0 : std::strtoull(output.c_str() + v + key.size() + 2, nullptr, 10);
}

// Schedule time of each version of the task the catalogue lists, oldest first.
std::vector<uint64_t> listed_versions(const std::string& dir) {
  vantorel::taskstore::TaskStore s;
  s.set_dir(dir);
  EXPECT_EQ(0, s.open());
  vantorel::taskstore::TaskLegacyRecord v[64];
  int n = 64;
  EXPECT_EQ(0, s.get_tasklegacies(7, v, &n, 0, INT64_MAX, vantorel::taskstore::TLC_ALL));
  std::vector<uint64_t> out;
  for (int i = n - 1; i >= 0; --i) out.push_back(v[i].scheduletime);
  return out;
}

class ProcessModel : public ::testing::Test {
 protected:
  // One seed; false (with the failure added) when a version came back
  // other than its backup saw it.
  bool run_seed(uint64_t seed) {
    testsupport::TempDir tmp;
    const fs::path src = tmp.sub("src");
    const std::string work = tmp.sub("work");
    fs::create_directories(src);
    Editor editor(src, seed);
    std::mt19937_64 rng(seed * 7919);
    std::vector<std::string> log;
    std::vector<uint64_t> versions;
    std::vector<Tree> trees;
    const int batches = 5;
    for (int b = 0; b < batches; ++b) {
      editor.batch(&log);
      std::vector<std::string> argv{ROUNDTRIP_PATH};
      const int clock = static_cast<int>(rng() % 3);
      if (clock != 0) {
        // Ahead by up to a quarter of an hour, or behind by up to ten minutes.
        const long long offset = clock == 1 ? 1 + static_cast<long long>(rng() % 900)
                                            : -1 - static_cast<long long>(rng() % 600);
        argv.insert(argv.end(), {"--clock", std::to_string(static_cast<long long>(::time(nullptr)) + offset)});
        log.push_back("-- clock " + std::string(offset > 0 ? "+" : "") + std::to_string(offset));
      }
      argv.insert(argv.end(), {work, "backup", kTask, src.string()});
      std::string output;
      if (testsupport::run_program(argv, tmp.path(), &output) != 0) {
        ADD_FAILURE() << "seed " << seed << ": backup " << b + 1 << " failed:\n" << output;
        return false;
      }
      versions.push_back(result_value(output, "version"));
      trees.push_back(tree_of(src));
      log.push_back("-- version " + std::to_string(versions.size()) + " at " + std::to_string(versions.back()));
    }
    std::vector<bool> deleted(versions.size());
    if (!check(seed, "after the backups", tmp, work, src, versions, trees, deleted, log)) return false;

    // One version before the newest goes by the deletion round; the others
    // stay whole.
    const std::vector<uint64_t> scheduled = listed_versions(work + "/data");
    if (scheduled.size() != versions.size()) {
      ADD_FAILURE() << "seed " << seed << ": the catalogue lists " << scheduled.size() << " versions of "
                    << versions.size();
      return false;
    }
    const size_t gone = static_cast<size_t>(rng() % (versions.size() - 1));
    const std::string at = std::to_string(scheduled[gone]);
    std::string output;
    if (testsupport::run_program({ROUNDTRIP_PATH, work, "delete", kTask, at, at}, tmp.path(), &output) != 0) {
      ADD_FAILURE() << "seed " << seed << ": deletion of version " << gone + 1 << " failed:\n" << output;
      return false;
    }
    deleted[gone] = true;
    log.push_back("-- deleted " + std::to_string(gone + 1));
    return check(seed, "after a deletion", tmp, work, src, versions, trees, deleted, log);
  }

  // Every kept version restored by a process of its own and compared.
  static bool check(uint64_t seed, const std::string& when, const testsupport::TempDir& tmp, const std::string& work,
                    const fs::path& src, const std::vector<uint64_t>& versions, const std::vector<Tree>& trees,
                    const std::vector<bool>& deleted, const std::vector<std::string>& log) {
    for (size_t i = 0; i < versions.size(); ++i) {
      if (deleted[i]) continue;
      const std::string target = tmp.sub("r" + std::to_string(++restores_));
      std::string output;
      const int rc = testsupport::run_program(
          {ROUNDTRIP_PATH, work, "restore", kTask, std::to_string(versions[i]), target, src.string()}, tmp.path(),
          &output);
      const Tree got = tree_of(fs::path(target) / src.relative_path());
      fs::remove_all(target);
      if (rc != 0 || got != trees[i]) {
        std::string edits;
        for (const std::string& l : log) edits += "  " + l + "\n";
        ADD_FAILURE() << "seed " << seed << ", " << when << ": version " << i + 1 << " restores with exit " << rc
                      << ":\n" << diff(trees[i], got) << "edits:\n" << edits << "driver:\n" << output;
        return false;
      }
    }
    return true;
  }

  static int restores_;
};

int ProcessModel::restores_ = 0;

TEST_F(ProcessModel, EveryVersionRestoresWhatItsBackupSaw) {
  const std::vector<uint64_t> seeds = testsupport::model_seeds({1});
  size_t passed = 0;
  for (uint64_t seed : seeds) passed += run_seed(seed) ? 1 : 0;
  std::printf("model check: %zu of %zu seeds passed\n", passed, seeds.size());
}

}  // namespace
