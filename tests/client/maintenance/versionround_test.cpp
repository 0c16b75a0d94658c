// A deletion round over five real versions made by the whole backup path
// (the round-trip driver): the two oldest go, and afterwards the catalogue
// holds exactly what the three newest need, the deletions sent name exactly
// what they alone used, and every kept version restores byte for byte, also
// after the freed slots were written over by a later backup.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "client/backup/blockstore.h"
#include "client/backup/blockstoreprocessorgroup.h"
#include "client/backup/chunk.h"
#include "client/catalogue/catalogueswap.h"
#include "client/catalogue/localstore.h"
#include "client/catalogue/taskstore.h"
#include "client/maintenance/taskstorevalidator.h"
#include "client/maintenance/versiondeleter.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "client/transfer/nettransmittergroupmsgctx.h"
#include "tests/client/catalogue/deletionround.h"
#include "tests/support/catalogueschema.h"
#include "tests/support/roundtripdriver.h"
#include "tests/support/tempdir.h"
#include "tests/support/threadkit.h"

using namespace vantorel::taskstore;
namespace fs = std::filesystem;

namespace {

// Also the filehash of every version's root row: reach_of looks the root up under this number, and
// record_versions insists that the catalogue hands the same id to its task.
constexpr uint64_t kTask = 1;

void write_bytes(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The same length and seed give the same bytes on every run, and different seeds give contents
// with nothing in common, so no two files written here share their data by accident.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Relative path -> bytes of every regular file, and every directory as "".
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    // Paths are taken relative to the root, so the source tree and a restored copy under another
    // directory compare equal. Directories get a fixed marker, so a missing empty directory counts
    // as a difference too.
    const std::string rel = e.path().lexically_relative(root).string();
    out[rel] = e.is_directory() ? std::string("<dir>") : testsupport::digest(read_bytes(e.path()));
  }
  return out;
}

// Every (filehash, backuptime) of a closed catalogue's file rows.
std::set<std::pair<uint64_t, uint64_t>> file_rows(const std::string& dir) {
  testsupport::RawDb db(dir + "/f0");
  std::set<std::pair<uint64_t, uint64_t>> out;
  for (unsigned t = 0; t < kFileTables; ++t) {
    for (const std::string& r : db.rows("select filehash,backuptime from t" + std::to_string(t))) {
      const size_t bar = r.find('|');
      // SQLite integers are signed, so a hash of 2^63 or more is printed as a negative number. It
      // is read as signed and cast back: "-1|1005" becomes the pair (18446744073709551615, 1005).
      out.insert({static_cast<uint64_t>(std::stoll(r.substr(0, bar))), std::stoull(r.substr(bar + 1))});
    }
  }
  return out;
}

// Block id (hex) -> "class:file:index" of a closed catalogue's block rows.
std::map<std::string, std::string> block_rows(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (int f = 0; f < 2; ++f) {
    testsupport::RawDb db(dir + "/b" + std::to_string(f));
    for (unsigned t = 0; t < kBlockTables; ++t) {
      // storageid packs two numbers: the class in the upper 32 bits and the file number in the
      // lower 32, which the mask 4294967295 cuts out. With storageid 8589934593 (2 * 2^32 + 1) and
      // offset 5 the row ends in "2|1|5", stored as "2:1:5".
      for (const std::string& r :
           db.rows("select hex(blockhash),storageid>>32,storageid&4294967295,storageoffset from t" + std::to_string(t))) {
        const size_t bar = r.find('|');
        std::string place = r.substr(bar + 1);
        // Only the bar after the id is a separator here; the later ones become colons, so a place
        // has the same form as the one the test builds from a free request.
        for (char& c : place) c = c == '|' ? ':' : c;
        out[r.substr(0, bar)] = place;
      }
    }
  }
  return out;
}

// The rows and blocks reachable from the versions' roots, walked here on
// its own terms.
struct Reach {
  // Sets, because versions share unchanged files and a row or block reached from several of them
  // must count once.
  std::set<std::pair<uint64_t, uint64_t>> rows;
  std::set<std::string> blocks;
};

// Depth first from one row. Children are looked up at the backup time of the directory row that
// lists them, and the walk goes on with the row that came back, whose own backup time is what gets
// recorded. A failed assertion leaves only the current level; the test is marked failed, but the
// callers carry on with an incomplete reach.
void walk(TaskStore& s, const FileRecord& e, Reach* reach) {
  reach->rows.insert({e.filehash, e.backuptime});
  if (e.filetype == 1) {
    uint64_t kids[256];
    int n = 256;
    ASSERT_EQ(0, s.get_dirfile_hashes(e.filehash, kids, &n, 0, e.backuptime));
    for (int i = 0; i < n; ++i) {
      FileRecord c;
      int one = 1;
      ASSERT_EQ(0, s.get_file(kids[i], &c, &one, e.backuptime));
      ASSERT_EQ(1, one);
      walk(s, c, reach);
    }
    return;
  }
  // The count goes in as the room in the buffer and comes back as the number of ids. The largest
  // file here has 300000 bytes and would need blocks under 74 bytes to fill 4096 entries.
  std::vector<uint8_t> ids(4096 * kBlockHashLen);
  int n = 4096;
  ASSERT_EQ(0, s.get_fileindex(e.filehash, ids.data(), &n, 0, e.backuptime));
  for (int i = 0; i < n; ++i) reach->blocks.insert(testsupport::block_hex(ids.data() + i * kBlockHashLen));
}

// EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
// value. That is why a root that was not found has to be skipped by hand below.
Reach reach_of(const std::string& dir, const std::vector<uint64_t>& versions) {
  TaskStore s;
  s.set_dir(dir);
  EXPECT_EQ(0, s.open());
  Reach reach;
  for (uint64_t v : versions) {
    FileRecord root;
    int one = 1;
    EXPECT_EQ(0, s.get_file(kTask, &root, &one, v));
    EXPECT_EQ(1, one);
    if (one == 1) walk(s, root, &reach);
  }
  return reach;
}

class FiveVersions : public ::testing::Test {
 protected:
  void SetUp() override {
    src = tmp.sub("src");
    work = tmp.sub("work");
    fs::create_directories(src + "/sub");
    testsupport::RoundTripDriver::Options o;
    o.workdir = work;
    testsupport::RoundTripDriver driver(o);
    ASSERT_EQ(0, driver.status());
    // Each version changes something: a file edited, one added, one gone.
    write_bytes(src + "/keep.bin", random_bytes(300000, 1));
    // This content belongs to version 1 alone, so it is what deleting versions 1 and 2 gives up.
    // The bytes of seed 20, written for version 2, are still read by 3 and 4, and old.bin is still
    // read by 3.
    write_bytes(src + "/edit.bin", random_bytes(200000, 2));
    write_bytes(src + "/sub/old.bin", random_bytes(150000, 3));
    for (int v = 1; v <= 5; ++v) {
      if (v == 2) write_bytes(src + "/edit.bin", random_bytes(200000, 20));
      if (v == 3) write_bytes(src + "/sub/new.bin", random_bytes(120000, 30));
      if (v == 4) fs::remove(src + "/sub/old.bin");
      if (v == 5) write_bytes(src + "/edit.bin", random_bytes(210000, 50));
      const testsupport::RunOutcome r = driver.backup(kTask, {src});
      ASSERT_TRUE(r.finished && r.errcode == 0 && r.refused == 0) << r.errmsg;
      versions.push_back(r.version);
      expected.push_back(tree_of(src));
    }
  }

  std::string dir() const { return work + "/data"; }

  // The task and its five versions, as the scheduler records them.
  void record_versions(TaskStore& s) {
    TaskRecord t;
    t.taskname = "five";
    t.servertaskid = kTask;
    int n = 1;
    ASSERT_EQ(0, s.add_task(&t, &n));
    // The driver's backups wrote their rows under kTask before any task record existed, so the
    // record added now must get that very id or the round would look for another task's files.
    ASSERT_EQ(kTask, t.taskid);
    for (uint64_t v : versions) {
      TaskLegacyRecord l;
      l.taskid = kTask;
      l.tstate = TLS_BACKUP_ENDED;
      // The schedule time lies 3 before the version's own time, and the delete range in the test
      // subtracts the same 3. Changing one without the other shifts which versions fall in the
      // range.
      l.scheduletime = v - 3;
      l.starttime = v - 3;
      l.finishtime = v;
      ASSERT_EQ(0, s.add_tasklegacy(kTask, &l, 1));
    }
  }

  void restore_and_compare(size_t v) {
    testsupport::RoundTripDriver::Options o;
    o.workdir = work;
    testsupport::RoundTripDriver driver(o);
    ASSERT_EQ(0, driver.status());
    // The running number keeps targets apart, since each kept version is restored twice: index 2
    // goes to r2_1 in the first pass and to r2_4 in the second. A reused target could pass on
    // files left from before.
    const std::string target = tmp.sub("r" + std::to_string(v) + "_" + std::to_string(++restores));
    const testsupport::RunOutcome r = driver.restore(versions[v], target, {src});
    ASSERT_TRUE(r.finished && r.errcode == 0 && r.refused == 0) << "version " << v + 1 << ": " << r.errmsg;
    // A restore puts files under the target by their full source path, so /x/src ends up in
    // target/x/src.
    EXPECT_EQ(expected[v], tree_of(fs::path(target) / fs::path(src).relative_path())) << "version " << v + 1;
  }

  testsupport::TempDir tmp;
  std::string src, work;
  std::vector<uint64_t> versions;
  // Parallel to versions: index 0 holds version 1, which is why messages print v + 1.
  std::vector<std::map<std::string, std::string>> expected;
  int restores = 0;
};

TEST_F(FiveVersions, DeletingTheTwoOldestKeepsExactlyWhatTheOthersNeed) {
  const uint8_t saved_driver = vantorel::system_info.driver_type.load();
  vantorel::system_info.driver_type.store(1);
  // Declared outside the block because the messages are checked after the thread kit is gone. The
  // live store ends with the block as well, before its database files are read directly.
  std::vector<ThreadMsg> to_transmitter, to_block_store;
  {
    TaskStore live;
    live.set_dir(dir());
    ASSERT_EQ(0, live.open());
    record_versions(live);
    // Every block also on a data node, so chunk deletions go out too.
    BlockRecord page[10];
    for (unsigned f = 0; f < 2; ++f) {
      for (unsigned t = 0; t < kBlockTables; ++t) {
        int n = 10;
        for (int64_t after = 0;; ) {
          n = 10;
          // Pages through one table: n is the room going in and the rows coming out, and the
          // returned position starts the next page. A table of 23 rows gives 10, 10 and 3 and
          // stops; one of 20 needs a third, empty page to end.
          int64_t last = live.scan_blocks(f, t, page, &n, static_cast<uint32_t>(after));
          for (int i = 0; i < n; ++i) {
            // The flag is added to those already set, so the block keeps its local slot. A gone
            // block is therefore expected twice: as a chunk deletion and as a freed slot.
            page[i].flag |= vantorel::kChunkFlagCloud;
            ASSERT_EQ(0, live.update_block(page[i]));
          }
          if (n < 10 || last < 1) break;
          after = last;
        }
      }
    }
    testsupport::ThreadKit kit;
    auto* sched = kit.fake(0, vantorel::taskschedular_thread_id);
    auto* ntg = kit.fake(vantorel::nettransmitter_group_id, 0);
    auto* bsp = kit.fake(vantorel::blockstore_group_id, 0);
    vantorel::VersionDeleter deleter(sched, &live);
    // The range takes its end first, and the end is inclusive: it equals the second version's
    // schedule time, and two versions are expected to go.
    ASSERT_EQ(0, deleter.delete_versions({vantorel::VersionDeleteRange{versions[1] - 3, 0, kTask}}));
    EXPECT_EQ(2, deleter.legacy_num());
    kit.pump(ntg);
    kit.pump(bsp);
    to_transmitter.swap(ntg->received);
    to_block_store.swap(bsp->received);
    EXPECT_EQ(0, vantorel::TaskStoreValidator(&live).check_local_index());
  }
  vantorel::system_info.driver_type.store(saved_driver);
  // The copy set aside by the swap still holds all five versions. What must remain is worked out
  // from it and not from the new catalogue, where a lost row would be missing from both sides of
  // the comparison.
  const std::string old = deleted_dir_of(dir());

  // Exactly the rows and blocks the three newest reach.
  const Reach needed = reach_of(old, {versions[2], versions[3], versions[4]});
  EXPECT_EQ(needed.rows, file_rows(dir()));
  const auto kept_blocks = block_rows(dir());
  std::set<std::string> kept_ids;
  for (const auto& kv : kept_blocks) kept_ids.insert(kv.first);
  EXPECT_EQ(needed.blocks, kept_ids);

  // The deletions name exactly what is gone.
  std::set<std::pair<uint64_t, uint64_t>> gone_rows;
  const auto old_rows = file_rows(old);
  std::set_difference(old_rows.begin(), old_rows.end(), needed.rows.begin(), needed.rows.end(),
                      std::inserter(gone_rows, gone_rows.end()));
  // Without something gone, the comparison with the sent deletions could pass on two empty sets.
  ASSERT_FALSE(gone_rows.empty());
  std::set<std::pair<uint64_t, uint64_t>> sent_rows;
  std::set<std::string> sent_chunks;
  for (ThreadMsg& m : to_transmitter) {
    auto* base = static_cast<asyncpp::MsgContext*>(m.ctx);
    if (auto* idx = dynamic_cast<vantorel::NetTransmitterGroupDelIndexMsgCtx*>(base)) {
      // The insert must succeed each time, so an index object named in two deletions fails here.
      for (uint64_t h : *idx->filehashes) EXPECT_TRUE(sent_rows.insert({h, idx->backuptime}).second);
    } else if (auto* del = dynamic_cast<vantorel::NetTransmitterGroupDelChunkMsgCtx*>(base)) {
      sent_chunks.insert(del->chunk_ids->begin(), del->chunk_ids->end());
    }
  }
  EXPECT_EQ(gone_rows, sent_rows);
  // Kept as a map with the places, not just ids, because the freed slots are compared with it
  // further down.
  std::map<std::string, std::string> gone_blocks = block_rows(old);
  for (const std::string& id : kept_ids) gone_blocks.erase(id);
  ASSERT_FALSE(gone_blocks.empty());
  std::set<std::string> gone_ids;
  for (const auto& kv : gone_blocks) gone_ids.insert(kv.first);
  EXPECT_EQ(gone_ids, sent_chunks);

  // Each freed slot is a gone block's; free them in the block store.
  std::map<std::string, std::string> freed;
  {
    vantorel::localstore::local_store.close();
    vantorel::BlockStore2 blocks(work + "/blocks");
    for (ThreadMsg& m : to_block_store) {
      ASSERT_EQ(static_cast<uint32_t>(MSG_TYPE_BSP_DEL_CHUNK), m.type);
      auto* del = dynamic_cast<vantorel::BlockStoreProcessorGroupDelChunkCtx*>(static_cast<asyncpp::MsgContext*>(m.ctx));
      ASSERT_NE(nullptr, del);
      freed[del->chunk->hex_id()] = std::to_string(del->cls) + ":" + std::to_string(del->fileno) + ":" +
                                    std::to_string(del->blockindex);
      EXPECT_EQ(0, blocks.free_block(del->cls, del->fileno, del->blockindex, del->chunk->id));
      // The test stands in for the receiver, which owns the chunk, so it frees it and clears the
      // pointer left in the context.
      del->chunk->free();
      del->chunk = nullptr;
    }
    // Closed again so that the restores below begin with the global store closed, as the block
    // store was opened here without a driver.
    vantorel::localstore::local_store.close();
  }
  // Equal maps mean that each gone block had exactly its own slot freed, and that no kept block's
  // slot was given away.
  EXPECT_EQ(gone_blocks, freed);

  for (size_t v = 2; v < 5; ++v) restore_and_compare(v);

  // New data written over the freed slots leaves the kept versions whole.
  for (int i = 0; i < 6; ++i) write_bytes(src + "/fresh" + std::to_string(i) + ".bin", random_bytes(90000, 600 + i));
  {
    testsupport::RoundTripDriver::Options o;
    o.workdir = work;
    o.clock_unix_sec = static_cast<int64_t>(versions[4]) + 60;  // a version after the others
    testsupport::RoundTripDriver driver(o);
    const testsupport::RunOutcome r = driver.backup(kTask, {src});
    ASSERT_TRUE(r.finished && r.errcode == 0) << r.errmsg;
  }
  size_t reused = 0;
  for (const auto& kv : block_rows(dir())) {
    // The gone blocks have left the catalogue, so a row at a freed place is a new block that took
    // the slot over.
    for (const auto& f : freed) reused += kv.second == f.second ? 1 : 0;
  }
  // The restores after this prove nothing about overwritten slots unless at least one was reused.
  // Six files of 90000 bytes bring 540000 new bytes against the 200000 given up with the first
  // edit.bin.
  EXPECT_GT(reused, 0u);
  for (size_t v = 2; v < 5; ++v) restore_and_compare(v);
}

}  // namespace
