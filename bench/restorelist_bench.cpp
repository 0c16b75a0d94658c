// Browsing the restore list of a big version: one directory of 1,000,000
// files in a generated catalogue (one task, one ended backup). Measured:
// the first page of 100 entries as the catalogue serves it, and a whole
// task/get_restore_list of that directory as the console asks it (its
// first 500 entries, read a page of 100 at a time, and the JSON answer).
// Generating the catalogue is not timed (it takes a while: a million file
// rows and a million directory rows).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "client/catalogue/taskstore.h"
#include "client/console/localctrltaskinfo.h"
#include "lib/common/hashes.h"
#include "lib/common/jsonwriter.h"
#include "lib/common/logger.h"

namespace {

namespace fs = std::filesystem;
using vantorel::taskstore::FileRecord;
using vantorel::taskstore::TaskLegacyRecord;
using vantorel::taskstore::TaskRecord;
using vantorel::taskstore::TaskStore;

constexpr int kFiles = 1000000;
constexpr int kBatch = 50000;
constexpr uint64_t kVersion = 1700000000;
const std::string kDir = "/srv/big";

uint64_t path_hash(const std::string& p) { return hash64(p.data(), p.size()); }

// The generated catalogue, made once for the whole program and removed at exit.
class BigVersion {
 public:
  BigVersion() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("zerva-bench-" + std::to_string(rd()) + std::to_string(rd()));
    store.set_dir((path_ / "data").string());
    ok = store.open() == 0 && fill();
  }
  ~BigVersion() {
    store.close();
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

  TaskStore store;
  uint64_t taskid = 0;
  bool ok = false;

 private:
  bool fill() {
    TaskRecord t;
    t.servertaskid = 1;
    t.taskname = "big";
    int n = 1;
    if (store.add_task(&t, &n) != 0) return false;
    taskid = t.taskid;
    TaskLegacyRecord v;
    v.scheduletime = kVersion;
    v.starttime = kVersion;
    v.finishtime = kVersion + 3600;
    v.tstate = 1;
    v.totalfilenum = kFiles;
    if (store.add_tasklegacy(taskid, &v, 1) != 0) return false;
    if (!add_row(kDir, kDir, 1)) return false;
    std::vector<FileRecord> rows(kBatch);
    std::vector<uint64_t> hashes(kBatch);
    for (int start = 0; start < kFiles; start += kBatch) {
      for (int i = 0; i < kBatch; ++i) {
        FileRecord& r = rows[static_cast<size_t>(i)];
        r.name = "file-" + std::to_string(start + i) + ".dat";
        r.filehash = path_hash(kDir + "/" + r.name);
        r.namehash = path_hash(r.name);
        r.backuptime = kVersion;
        r.filesize = 4096;
        hashes[static_cast<size_t>(i)] = r.filehash;
      }
      int count = kBatch;
      if (store.add_file(rows.data(), &count) != 0) return false;
      count = kBatch;
      if (store.add_dirfile(path_hash(kDir), kVersion, hashes.data(), &count) != 0) return false;
    }
    return true;
  }
  bool add_row(const std::string& path, const std::string& name, int32_t type) {
    FileRecord r;
    r.filehash = path_hash(path);
    r.name = name;
    r.backuptime = kVersion;
    r.filetype = type;
    int n = 1;
    return store.add_file(&r, &n) == 0;
  }

  fs::path path_;
};

BigVersion& big() {
  static BigVersion b;
  return b;
}

void BM_RestoreListFirstPage(benchmark::State& state) {
  BigVersion& b = big();
  if (!b.ok) {
    state.SkipWithError("could not generate the catalogue");
    return;
  }
  std::vector<FileRecord> page(100);
  for (auto _ : state) {
    int count = 100;
    b.store.get_dirfile(path_hash(kDir), page.data(), &count, 0, kVersion + 3600);
    if (count != 100) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page.data());
  }
}
BENCHMARK(BM_RestoreListFirstPage)->Unit(benchmark::kMillisecond);

void BM_RestoreListCommand(benchmark::State& state) {
  BigVersion& b = big();
  if (!b.ok) {
    state.SkipWithError("could not generate the catalogue");
    return;
  }
  for (auto _ : state) {
    vantorel::LocalCtrlTaskGetRestoreCmd cmd;
    cmd.taskId = static_cast<int32_t>(b.taskid);
    cmd.path = kDir;
    cmd.run(b.store);
    JsonWriter w(64 * 1024);
    cmd.to_json(&w);
    if (cmd.entries.size() != vantorel::kRestoreListMax) state.SkipWithError("short list");
    benchmark::DoNotOptimize(w.data);
  }
}
BENCHMARK(BM_RestoreListCommand)->Unit(benchmark::kMillisecond);

}  // namespace

// The service logs at INFO; the command's DEBUG trace is not what is measured.
int main(int argc, char** argv) {
  logger.level.store(LOG_LEVEL_INFO);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
