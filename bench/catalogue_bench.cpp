// Block rows into the catalogue: 200,000 rows through TaskStore::add_block in
// one call, in calls of 100 and in calls of 1, against a plain SQLite loop
// over the same layout (two files of 89 block tables, the catalogue's pragmas,
// one kept statement per table, one transaction), and the same loop
// committing every 100 rows. Each run starts on a new catalogue directory;
// opening it is not timed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "client/catalogue/gatheringvfs.h"
#include "client/catalogue/taskschema.h"
#include "client/catalogue/taskstore.h"

namespace {

namespace fs = std::filesystem;
using vantorel::taskstore::BlockRecord;
using vantorel::taskstore::kBlockHashLen;
using vantorel::taskstore::kBlockTables;

constexpr int kRows = 200000;

const std::vector<BlockRecord>& records() {
  static const std::vector<BlockRecord> recs = [] {
    std::vector<BlockRecord> out(kRows);
    std::mt19937 gen(42);
    for (int i = 0; i < kRows; ++i) {
      for (size_t b = 0; b < kBlockHashLen; ++b) out[i].blockhash[b] = static_cast<uint8_t>(gen());
      out[i].blocksize = 1000 + i % 5000;
      out[i].originbsize = 2000 + i % 7000;
      out[i].flag = i & 7;
      out[i].storageid = i / 1000;
      out[i].storageoffset = static_cast<int64_t>(i) * 4096;
    }
    return out;
  }();
  return recs;
}

// A new empty directory under the temporary directory, removed with its files.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("zerva-bench-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string sub(const char* name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

void add_blocks_in_calls_of(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const std::vector<BlockRecord>& recs = records();
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir;
    auto store = std::make_unique<vantorel::taskstore::TaskStore>();
    store->set_dir(dir.sub("data"));
    if (store->open() != 0) state.SkipWithError("open failed");
    state.ResumeTiming();
    for (int i = 0; i < kRows; i += batch) {
      int n = std::min(batch, kRows - i);
      if (store->add_block(recs.data() + i, &n) != 0) state.SkipWithError("add_block failed");
    }
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}

// The reference: what SQLite does with the same rows and layout and no
// catalogue around it. The first argument is the number of rows per commit
// (all of them: the bar); with the second set, the block files are opened
// as the catalogue opens them (the gathering VFS and the held file lock), so
// that a commit per call of the catalogue can be compared with SQLite alone
// committing as often.
void plain_sqlite_loop(benchmark::State& state) {
  const std::vector<BlockRecord>& recs = records();
  const int per_commit = static_cast<int>(state.range(0));
  const bool held = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir;
    sqlite3* db[2] = {};
    std::vector<sqlite3_stmt*> stmts(2 * kBlockTables, nullptr);
    for (unsigned f = 0; f < 2; ++f) {
      std::string path = dir.sub(f == 0 ? "b0" : "b1");
      sqlite3_open_v2(path.c_str(), &db[f], SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      held ? vantorel::taskstore::gathering_vfs() : nullptr);
      sqlite3_exec(db[f],
                   "PRAGMA synchronous=OFF; PRAGMA journal_mode=PERSIST; PRAGMA journal_size_limit=104857600;"
                   "PRAGMA temp_store=MEMORY; PRAGMA cache_size=-5120",
                   nullptr, nullptr, nullptr);
      if (held) sqlite3_exec(db[f], "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
      sqlite3_exec(db[f], "BEGIN", nullptr, nullptr, nullptr);
      for (unsigned t = 0; t < kBlockTables; ++t) {
        std::string n = std::to_string(t);
        sqlite3_exec(db[f], vantorel::taskstore::numbered_sql(vantorel::taskstore::kCreateBlockTable, t).c_str(),
                     nullptr, nullptr, nullptr);
        sqlite3_exec(db[f], vantorel::taskstore::numbered_sql(vantorel::taskstore::kAddR5Blocks, t).c_str(), nullptr,
                     nullptr, nullptr);
        std::string sql = "insert or replace into t" + n +
                          "(blockhash,blocksize,originbsize,flag,storageid,storageoffset,r5blocks) "
                          "values(?,?,?,?,?,?,?)";
        sqlite3_prepare_v2(db[f], sql.c_str(), -1, &stmts[f * kBlockTables + t], nullptr);
      }
      sqlite3_exec(db[f], "COMMIT", nullptr, nullptr, nullptr);
    }
    state.ResumeTiming();
    int in_commit = 0;
    sqlite3_exec(db[0], "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_exec(db[1], "BEGIN", nullptr, nullptr, nullptr);
    for (const BlockRecord& r : recs) {
      if (in_commit++ == per_commit) {
        for (sqlite3* d : db) sqlite3_exec(d, "COMMIT; BEGIN", nullptr, nullptr, nullptr);
        in_commit = 1;
      }
      uint32_t h = vantorel::taskstore::block_hash32(r.blockhash, kBlockHashLen);
      sqlite3_stmt* st = stmts[(h & 1u) * kBlockTables + h % kBlockTables];
      sqlite3_bind_blob(st, 1, r.blockhash, kBlockHashLen, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 2, r.blocksize);
      sqlite3_bind_int64(st, 3, r.originbsize);
      sqlite3_bind_int64(st, 4, r.flag);
      sqlite3_bind_int64(st, 5, r.storageid);
      sqlite3_bind_int64(st, 6, r.storageoffset);
      sqlite3_bind_zeroblob(st, 7, 0);
      if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("step failed");
      sqlite3_reset(st);
    }
    sqlite3_exec(db[0], "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_exec(db[1], "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    for (sqlite3_stmt* st : stmts) sqlite3_finalize(st);
    sqlite3_close(db[0]);
    sqlite3_close(db[1]);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}

BENCHMARK(add_blocks_in_calls_of)->Arg(kRows)->Arg(100)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(plain_sqlite_loop)
    ->Args({kRows, 0})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
