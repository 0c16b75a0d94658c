// The catalogue on a disk that fills up: every write of a backup's end, and
// every write of a version deletion round, fails in turn; the service
// carries on, the disk is freed and more is written. Afterwards every
// catalogue file passes SQLite's integrity check and holds exactly what was
// reported kept, and every version reported kept still reads whole.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "client/catalogue/taskstore.h"
#include "client/maintenance/versiondeleter.h"
#include "tests/support/logcapture.h"
#include "tests/client/catalogue/versionfixture.h"
#include "tests/support/catalogueschema.h"
#include "tests/support/faultvfs.h"
#include "tests/support/sweepstride.h"
#include "tests/support/tempdir.h"

namespace {

using namespace vantorel::taskstore;
using testsupport::VersionFixture;
namespace faultvfs = testsupport::faultvfs;

// Before the first catalogue file of the process opens (see faultvfs.h).
const int g_installed = faultvfs::install();

const char* const kFiles[] = {"t", "f0", "df0", "fb0", "fb1", "b0", "b1", "m"};

// "ok", or what the integrity check of the file found.
std::string integrity(const std::string& path) {
  testsupport::RawDb db(path);
  return db.ok() ? db.one("pragma integrity_check") : "cannot open";
}

void block_id(int round, int i, uint8_t* out) {
  std::memset(out, 0, kBlockHashLen);
  std::memcpy(out, &round, sizeof round);
  std::memcpy(out + 4, &i, sizeof i);
  out[19] = 0xA5;
}

// What one round of a backup's end writes, and what it was told was kept.
struct Round {
  int id = 0;
  uint64_t version = 0;
  std::vector<int> block_results;
  int files_rc = -1;
  int dir_rows = 0;
  std::vector<FileBlockList> lists;
  std::vector<uint8_t> ids;
  int run_rc = -1;
};

constexpr int kBlocks = 16, kFileRows = 10, kLists = 3, kListLen = 8;
constexpr uint64_t kTask = 1;

// The writes of a backup's end: blocks, file rows, block lists, the
// directory's list, then the run's row ended.
Round write_round(TaskStore& s, int id) {
  Round r;
  r.id = id;
  r.version = 1000u + static_cast<uint64_t>(id) * 10u;
  std::vector<BlockRecord> blocks(kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    block_id(id, i, blocks[static_cast<size_t>(i)].blockhash);
    blocks[static_cast<size_t>(i)].blocksize = i;
    // Some rows carry a long placement, so that pages split and the
    // journal grows past one write.
    blocks[static_cast<size_t>(i)].storageoffset = id * 1000 + i;
  }
  r.block_results.assign(kBlocks, -1);
  s.add_blocks_each(blocks.data(), kBlocks, r.block_results.data());

  std::vector<FileRecord> files(kFileRows);
  for (int i = 0; i < kFileRows; ++i) {
    FileRecord& f = files[static_cast<size_t>(i)];
    f.filehash = 5000u + static_cast<uint64_t>(i);
    f.backuptime = r.version;
    f.name = std::string(200, static_cast<char>('a' + i % 26));
    f.filesize = static_cast<uint64_t>(id);
  }
  int n = kFileRows;
  r.files_rc = s.add_file(files.data(), &n);

  r.ids.resize(static_cast<size_t>(kLists * kListLen) * kBlockHashLen);
  for (int i = 0; i < kLists * kListLen; ++i) block_id(id, i % kBlocks, r.ids.data() + static_cast<size_t>(i) * kBlockHashLen);
  r.lists.resize(kLists);
  for (int l = 0; l < kLists; ++l) {
    FileBlockList& list = r.lists[static_cast<size_t>(l)];
    list.filehash = 5000u + static_cast<uint64_t>(l);
    list.backuptime = r.version;
    list.blockhashes = r.ids.data() + static_cast<size_t>(l * kListLen) * kBlockHashLen;
    list.count = kListLen;
  }
  s.add_fileindexes(r.lists.data(), kLists);

  std::vector<DirFileRow> rows(kFileRows);
  for (int i = 0; i < kFileRows; ++i) rows[static_cast<size_t>(i)] = {kTask, r.version, 5000u + static_cast<uint64_t>(i)};
  r.dir_rows = kFileRows;
  s.add_dirfiles(rows.data(), &r.dir_rows);

  TaskLegacyRecord run;
  run.taskid = kTask;
  run.scheduletime = r.version - 5;
  run.starttime = r.version - 4;
  run.finishtime = r.version;
  run.tstate = 1;
  r.run_rc = s.add_tasklegacy(kTask, &run, 1);
  return r;
}

// Every row a round was told was kept is there, and nothing of a write
// that was told it failed.
void expect_kept(TaskStore& s, const Round& r, const std::string& where) {
  for (int i = 0; i < kBlocks; ++i) {
    BlockRecord b;
    block_id(r.id, i, b.blockhash);
    const bool kept = r.block_results[static_cast<size_t>(i)] == 0;
    EXPECT_TRUE(!kept || s.get_block(b) == 0) << where << " block " << i;
  }
  for (int i = 0; i < kFileRows; ++i) {
    FileRecord f;
    int n = 1;
    ASSERT_EQ(0, s.get_file(5000u + static_cast<uint64_t>(i), &f, &n, r.version)) << where;
    const bool there = n == 1 && f.backuptime == r.version;
    EXPECT_EQ(r.files_rc == 0, there) << where << " file row " << i << " (add_file " << r.files_rc << ")";
  }
  for (int l = 0; l < kLists; ++l) {
    const FileBlockList& list = r.lists[static_cast<size_t>(l)];
    std::vector<uint8_t> got(static_cast<size_t>(kListLen) * kBlockHashLen);
    int n = kListLen;
    uint32_t version = 0;
    ASSERT_EQ(0, s.get_fileindex_backuptime(list.filehash, r.version, &version)) << where;
    if (version != r.version) {
      n = 0;
    } else {
      ASSERT_EQ(0, s.get_fileindex(list.filehash, got.data(), &n, 0, r.version)) << where;
    }
    EXPECT_EQ(list.written, n) << where << " list " << l << " (result " << list.result << ")";
  }
  std::vector<uint64_t> children(kFileRows);
  int n = kFileRows;
  uint32_t dir_version = 0;
  ASSERT_EQ(0, s.get_dir_backuptime(kTask, r.version, &dir_version)) << where;
  if (dir_version != r.version) {
    n = 0;
  } else {
    ASSERT_EQ(0, s.get_dirfile_hashes(kTask, children.data(), &n, 0, r.version)) << where;
  }
  EXPECT_EQ(r.dir_rows, n) << where << " directory rows";
  TaskLegacyRecord run;
  run.taskid = kTask;
  run.scheduletime = r.version - 5;
  const bool run_there = s.get_tasklegacy(run, TLC_ALL) == 0;
  EXPECT_EQ(r.run_rc == 0, run_there) << where << " run row (" << r.run_rc << ")";
}

// The write points: the disk fills at the n-th write of a backup's end, for
// every n until two rounds' ends fit; the rounds after the first failed
// write are written on the full disk, then the disk is freed and one more
// round is written, as a service that carries on would.
TEST(FullDisk, EveryWriteOfABackupsEndMayFailAndTheCatalogueStaysWhole) {
  ASSERT_EQ(SQLITE_OK, g_installed);
  testsupport::TempDir dir;
  const std::string base = dir.sub("base");
  Round first;
  {
    TaskStore s;
    s.set_dir(base);
    ASSERT_EQ(0, s.open());
    TaskRecord t;
    t.taskname = "docs";
    int one_task = 1;
    ASSERT_EQ(0, s.add_task(&t, &one_task));
    first = write_round(s, 1);
    s.close();
  }
  int points = 0;
  for (int64_t at = 1;; at += testsupport::sweep_stride()) {
    const std::string where = "disk full at write " + std::to_string(at);
    const std::string data = dir.sub("data" + std::to_string(at));
    std::filesystem::copy(base, data);
    std::vector<Round> rounds = {first};
    {
      TaskStore s;
      s.set_dir(data);
      ASSERT_EQ(0, s.open()) << where;
      faultvfs::fill_at(at);
      rounds.push_back(write_round(s, 2));
      const bool in_round = faultvfs::hit();
      rounds.push_back(write_round(s, 3));
      faultvfs::free_space();
      if (!in_round) break;
      ++points;
      rounds.push_back(write_round(s, 4));
      for (const Round& r : rounds) expect_kept(s, r, where + ", round " + std::to_string(r.id));
      s.close();
    }
    for (const char* f : kFiles) ASSERT_EQ("ok", integrity(data + "/" + f)) << where << ", file " << f;
    // And what the next start finds (a rolled-back journal played back).
    TaskStore again;
    again.set_dir(data);
    ASSERT_EQ(0, again.open()) << where;
    for (const Round& r : rounds) expect_kept(again, r, where + ", reopened, round " + std::to_string(r.id));
    again.close();
    std::filesystem::remove_all(data);
    if (HasFailure()) return;
  }
  std::printf("%d write points\n", points);
  EXPECT_GT(points * testsupport::sweep_stride(), 20);
}

// The versions of the fixture catalogue (versionfixture.h) by their root's
// time: each entry's name with the block ids of its list.
struct KeptVersion {
  uint64_t root_time;
  std::vector<std::pair<uint64_t, std::string>> entries;
};
const KeptVersion kV2 = {210, {{VersionFixture::kA, "12"}, {VersionFixture::kB, "4"}}};
const KeptVersion kV3 = {310, {{VersionFixture::kA, "12"}, {VersionFixture::kC, "51"}}};

// The version reads as a restore would read it: its root lists exactly its
// entries, each with its block list, and every block is known.
void expect_restores(TaskStore& s, uint64_t task, const KeptVersion& v, const std::string& where) {
  std::vector<uint64_t> want;
  for (const auto& e : v.entries) want.push_back(e.first);
  std::vector<uint64_t> got = VersionFixture::children(s, task, v.root_time);
  std::sort(got.begin(), got.end());
  ASSERT_EQ(want, got) << where << ", root of " << v.root_time;
  for (const auto& [hash, blocks] : v.entries) {
    std::vector<uint8_t> ids(16 * kBlockHashLen);
    int n = 16;
    ASSERT_EQ(0, s.get_fileindex(hash, ids.data(), &n, 0, v.root_time)) << where;
    std::string names;
    for (int i = 0; i < n; ++i) {
      BlockRecord b;
      std::memcpy(b.blockhash, ids.data() + static_cast<size_t>(i) * kBlockHashLen, kBlockHashLen);
      names += static_cast<char>(b.blockhash[0]);
      EXPECT_EQ(0, s.get_block(b)) << where << ", block " << names.back() << " of " << hash;
    }
    EXPECT_EQ(blocks, names) << where << ", list of " << hash << " in " << v.root_time;
  }
}

// What a round that was told it ended, or that it was abandoned, leaves.
void expect_round(TaskStore& s, uint64_t task, bool ended, const std::string& where) {
  std::string damage;
  EXPECT_EQ(0, s.integrity_check(&damage)) << where << ": " << damage;
  EXPECT_EQ(!ended, VersionFixture::has_version(s, task, 100)) << where;
  EXPECT_EQ(!ended, VersionFixture::has_row(s, VersionFixture::kB, 105)) << where;
  VersionDeleteInfo infos[4];
  int n = 4;
  ASSERT_EQ(0, s.get_version_delete_infos(infos, &n)) << where;
  EXPECT_EQ(ended ? 1 : 0, n) << where << ": records of the round";
  if (ended && n == 1) {
    TaskLegacyRecord gone[4];
    int g = 4;
    ASSERT_EQ(0, s.get_deleted_tasklegacies(infos[0].begintime, gone, &g)) << where;
    EXPECT_EQ(1, g) << where << ": deleted versions recorded";
  }
  for (const KeptVersion& v : {kV2, kV3}) {
    EXPECT_TRUE(VersionFixture::has_version(s, task, v.root_time - 10)) << where;
    expect_restores(s, task, v, where);
  }
}

int delete_first_version(TaskStore& s, uint64_t task) {
  vantorel::VersionDeleter deleter(nullptr, &s);
  return deleter.delete_versions({vantorel::VersionDeleteRange{150, 0, task}});
}

// A fixture catalogue of its own in a directory of its own (a round's
// reserved and old catalogues go beside it).
std::string copy_of(const testsupport::TempDir& dir, const std::string& base, const std::string& name) {
  const std::string data = dir.sub(name + "/data");
  std::filesystem::create_directories(data);
  std::filesystem::copy(base, data);
  return data;
}

// The write points of a deletion round: the disk fills at the n-th write.
// Making the reserved catalogue's empty files is most of a round's writes,
// all alike: a sample of those, and every write from the end of the export
// on (the split's copies, the round's records, the reopen after the swap).
// A round told it failed leaves the catalogue as it was; the next round, on
// a freed disk, ends.
TEST(FullDisk, EveryWriteOfADeletionRoundMayFailAndTheCatalogueStaysWhole) {
  ASSERT_EQ(SQLITE_OK, g_installed);
  constexpr int64_t kEveryOneOfTheLast = 70, kSampled = 8;
  testsupport::TempDir dir;
  const std::string base = dir.sub("base/data");
  uint64_t task = 0;
  {
    TaskStore s;
    s.set_dir(base);
    ASSERT_EQ(0, s.open());
    task = VersionFixture::build(s);
    s.close();
  }
  int64_t writes = 0;
  {
    TaskStore s;
    s.set_dir(copy_of(dir, base, "count"));
    ASSERT_EQ(0, s.open());
    faultvfs::fill_at(INT64_MAX);
    ASSERT_EQ(0, delete_first_version(s, task)) << "the round with room for every write";
    writes = faultvfs::free_space();
    s.close();
  }
  const int64_t tail = std::max<int64_t>(1, writes - kEveryOneOfTheLast);
  std::vector<int64_t> points;
  for (int64_t at = 1; at < tail; at += std::max<int64_t>(1, tail / kSampled)) points.push_back(at);
  for (int64_t at = tail; at <= writes; at += testsupport::sweep_stride()) points.push_back(at);
  for (const int64_t at : points) {
    const std::string where = "disk full at write " + std::to_string(at) + " of " + std::to_string(writes);
    const std::string data = copy_of(dir, base, "at" + std::to_string(at));
    {
      TaskStore s;
      s.set_dir(data);
      ASSERT_EQ(0, s.open()) << where;
      faultvfs::fill_at(at);
      testsupport::LogCapture log;
      const int rc = delete_first_version(s, task);
      faultvfs::free_space();
      ASSERT_TRUE(faultvfs::hit()) << where;
      // A round given up on says why: the full disk, not a bare number.
      const std::string said = log.text();
      const size_t line = said.find("version deletion abandoned");
      if (line != std::string::npos) {
        const std::string text = said.substr(line, said.find('\n', line) - line);
        EXPECT_NE(std::string::npos, text.find("full")) << where << ": " << text;
      }
      ASSERT_TRUE(s.is_open()) << where << " (round " << rc << ")";
      expect_round(s, task, rc == 0, where + ", round " + std::to_string(rc));
      if (rc != 0) {
        ASSERT_EQ(0, delete_first_version(s, task)) << where << ", the round again on a freed disk";
        expect_round(s, task, true, where + ", the round again");
      }
      s.close();
    }
    for (const char* f : kFiles) ASSERT_EQ("ok", integrity(data + "/" + f)) << where << ", file " << f;
    TaskStore again;
    again.set_dir(data);
    ASSERT_EQ(0, again.open()) << where;
    expect_round(again, task, true, where + ", reopened");
    again.close();
    std::filesystem::remove_all(dir.sub("at" + std::to_string(at)));
    if (HasFailure()) return;
  }
}

// A write that fails in the middle of a transaction larger than the page
// cache: SQLite rolls the whole transaction back by itself. The rows after
// it must not land one by one, as if they were a transaction of their own,
// and the error named is the full disk.
TEST(FullDisk, ATransactionSQLiteRolledBackIsNotWrittenOnRowByRow) {
  ASSERT_EQ(SQLITE_OK, g_installed);
  testsupport::TempDir dir;
  TaskStore s;
  s.set_dir(dir.sub("data"));
  ASSERT_EQ(0, s.open());
  // More than the file-version file's page cache.
  std::vector<FileRecord> files(1500);
  for (size_t i = 0; i < files.size(); ++i) {
    files[i].filehash = 9000u + i;
    files[i].backuptime = 500;
    files[i].name = std::string(3000, 'n');
  }
  int n = static_cast<int>(files.size());
  faultvfs::fail_once(1);
  const int rc = s.add_file(files.data(), &n);
  faultvfs::free_space();
  ASSERT_TRUE(faultvfs::hit());
  EXPECT_EQ(SQLITE_FULL, rc & 0xFF);
  EXPECT_NE(nullptr, std::strstr(last_db_error.text, "full")) << last_db_error.text;
  int kept = 0;
  for (const FileRecord& f : files) {
    FileRecord got;
    int one_row = 1;
    ASSERT_EQ(0, s.get_file(f.filehash, &got, &one_row, 500));
    kept += one_row;
  }
  EXPECT_EQ(0, kept) << "rows of a failed add_file were kept";
  // The file the write failed in is the one the check after it reads.
  EXPECT_EQ(1u << 1, s.take_failed_writes());
  EXPECT_EQ(0u, s.take_failed_writes());
  s.close();
  EXPECT_EQ("ok", integrity(dir.sub("data/f0")));
}

}  // namespace
