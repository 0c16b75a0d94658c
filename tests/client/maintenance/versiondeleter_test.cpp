// A deletion round on a real catalogue: what the catalogue holds after the
// swap, which deletions go out (and only after the swap), and the rounds
// that must be abandoned with the live catalogue left byte for byte as it was.
#include "client/maintenance/versiondeleter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "client/backup/blockstoreprocessorgroup.h"
#include "client/backup/chunk.h"
#include "client/catalogue/catalogueswap.h"
#include "client/catalogue/rebuildmark.h"
#include "client/catalogue/taskstore.h"
#include "client/core/keyflags.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "client/transfer/nettransmittergroupmsgctx.h"
#include "client/transfer/stripeplacement.h"
#include "tests/client/catalogue/deletionround.h"
#include "tests/client/catalogue/versionfixture.h"
#include "tests/support/boundedwait.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"
#include "tests/support/threadkit.h"

#include <sqlite3.h>

#include <thread>

using namespace vantorel::taskstore;
using testsupport::FakeThread;
using testsupport::VersionFixture;
using vantorel::VersionDeleter;
using vantorel::VersionDeleteRange;
namespace fs = std::filesystem;

namespace {

// Every file of a directory with a digest of its bytes (its size and the
// bytes hashed), so a failure names files, not megabytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out[e.path().filename().string()] = testsupport::digest(bytes.str());
  }
  return out;
}

class DeletionRound : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_driver = vantorel::system_info.driver_type.load();
    saved_flags = vantorel::system_info.key_flags.load();
    vantorel::system_info.driver_type.store(1);
    vantorel::system_info.key_flags.store(0);
    store.set_dir(dir());
    ASSERT_EQ(0, store.open());
    task = VersionFixture::build(store);
    sched = kit.fake(0, vantorel::taskschedular_thread_id);
    ntg = kit.fake(vantorel::nettransmitter_group_id, 0);
    bsp = kit.fake(vantorel::blockstore_group_id, 0);
  }
  void TearDown() override {
    // A delete request's chunk belongs to its receiver: the fake frees them.
    take_messages();
    for (ThreadMsg& m : bsp->received) {
      auto* del = dynamic_cast<vantorel::BlockStoreProcessorGroupDelChunkCtx*>(static_cast<asyncpp::MsgContext*>(m.ctx));
      if (del != nullptr && del->chunk != nullptr) del->chunk->free();
      if (del != nullptr) del->chunk = nullptr;
    }
    store.close();
    vantorel::system_info.driver_type.store(saved_driver);
    vantorel::system_info.key_flags.store(saved_flags);
  }
  std::string dir() const { return tmp.sub("data"); }
  int run(uint64_t begin, uint64_t end) {
    VersionDeleter deleter(sched, &store);
    return deleter.delete_versions({VersionDeleteRange{end, begin, task}});
  }
  void take_messages() {
    kit.pump(ntg);
    kit.pump(bsp);
  }

  testsupport::ThreadKit kit;
  testsupport::TempDir tmp;
  TaskStore store;
  uint64_t task = 0;
  FakeThread* sched = nullptr;
  FakeThread* ntg = nullptr;
  FakeThread* bsp = nullptr;
  uint8_t saved_driver = 0;
  uint32_t saved_flags = 0;
};

TEST_F(DeletionRound, SwapsInTheReservedCatalogueAndDeletesTheLeftovers) {
  const auto before = snapshot(dir());
  ASSERT_EQ(0, run(0, 150));
  ASSERT_TRUE(store.is_open());
  EXPECT_FALSE(store.round_running());

  // The live directory holds the reserved catalogue, the old one stays beside it.
  EXPECT_EQ(before, snapshot(deleted_dir_of(dir())));
  EXPECT_FALSE(fs::exists(reserved_dir_of(dir())));
  EXPECT_FALSE(fs::exists(dir() + "/" + kReservedReadyName));
  EXPECT_FALSE(VersionFixture::has_version(store, task, 100));
  EXPECT_TRUE(VersionFixture::has_version(store, task, 200));
  EXPECT_FALSE(VersionFixture::has_row(store, VersionFixture::kB, 105));
  EXPECT_TRUE(VersionFixture::has_row(store, VersionFixture::kA, 105));
  EXPECT_FALSE(VersionFixture::has_block(store, '3'));
  EXPECT_TRUE(VersionFixture::has_block(store, '1'));

  // One record of the round, and the deleted version in it.
  VersionDeleteInfo infos[4];
  int n = 4;
  ASSERT_EQ(0, store.get_version_delete_infos(infos, &n));
  ASSERT_EQ(1, n);
  EXPECT_EQ(1u, infos[0].legacynum);
  EXPECT_EQ(1u, infos[0].blocknum);
  EXPECT_EQ(1u, infos[0].dirnum);
  EXPECT_EQ(1u, infos[0].filenum);
  EXPECT_EQ(static_cast<uint64_t>(200 + '3'), infos[0].sizeorigin);
  TaskLegacyRecord gone[4];
  n = 4;
  ASSERT_EQ(0, store.get_deleted_tasklegacies(infos[0].begintime, gone, &n));
  ASSERT_EQ(1, n);
  EXPECT_EQ(100u, gone[0].scheduletime);

  // Index objects of v1 alone (B@105, then v1's root), one message per
  // backup time; b1 freed locally and deleted in the cloud.
  take_messages();
  ASSERT_EQ(2u, ntg->count(MSG_TYPE_NTG_DEL_INDEX));
  std::vector<std::pair<uint64_t, std::vector<uint64_t>>> indexes;
  std::vector<std::string> chunks;
  for (ThreadMsg& m : ntg->received) {
    auto* base = static_cast<asyncpp::MsgContext*>(m.ctx);
    if (auto* idx = dynamic_cast<vantorel::NetTransmitterGroupDelIndexMsgCtx*>(base)) {
      EXPECT_EQ(77u, idx->servertaskid);
      EXPECT_EQ(0, idx->tasktype);
      indexes.emplace_back(idx->backuptime, *idx->filehashes);
    } else if (auto* del = dynamic_cast<vantorel::NetTransmitterGroupDelChunkMsgCtx*>(base)) {
      chunks.insert(chunks.end(), del->chunk_ids->begin(), del->chunk_ids->end());
    }
  }
  using Batch = std::pair<uint64_t, std::vector<uint64_t>>;
  EXPECT_EQ((std::vector<Batch>{{105, {VersionFixture::kB}}, {110, {task}}}), indexes);
  uint8_t b1[kBlockHashLen];
  VersionFixture::id_of('3', b1);
  EXPECT_EQ(std::vector<std::string>{testsupport::block_hex(b1)}, chunks);
  ASSERT_EQ(1u, bsp->count(MSG_TYPE_BSP_DEL_CHUNK));
  auto* del = dynamic_cast<vantorel::BlockStoreProcessorGroupDelChunkCtx*>(
      static_cast<asyncpp::MsgContext*>(bsp->first(MSG_TYPE_BSP_DEL_CHUNK)->ctx));
  ASSERT_NE(nullptr, del);
  EXPECT_EQ(2, del->cls);
  EXPECT_EQ(0, del->fileno);
  EXPECT_EQ(2, del->blockindex);
  EXPECT_EQ(0, del->reply);
  EXPECT_EQ(0, std::memcmp(del->chunk->id, b1, kBlockHashLen));
  del->chunk->free();
  del->chunk = nullptr;
}

// Striped blocks: a kept block keeps the other members of its group (the
// parity no file names), a deleted group goes to the storages it is on.
TEST_F(DeletionRound, StripedGroupsAreKeptWholeOrDeletedOnTheirStorages) {
  auto striped = [](char name, uint32_t storage, char other, uint32_t other_storage) {
    BlockRecord b = VersionFixture::block(name, static_cast<int32_t>(vantorel::stripe_stored_flags(0, storage)), -1);
    uint8_t id[kBlockHashLen];
    VersionFixture::id_of(other, id);
    vantorel::stripe_append_record(&b.r5blocks, id, vantorel::stripe_stored_flags(0, other_storage));
    return b;
  };
  // '1' is kept by later versions, '3' belongs to the deleted one alone.
  const BlockRecord rows[] = {striped('1', 1, 'P', 2), striped('P', 2, '1', 1), striped('3', 2, 'Q', 3),
                              striped('Q', 3, '3', 2)};
  int n = 4;
  ASSERT_EQ(0, store.add_block(rows, &n));
  ASSERT_EQ(0, run(0, 150));
  EXPECT_TRUE(VersionFixture::has_block(store, '1'));
  EXPECT_TRUE(VersionFixture::has_block(store, 'P'));
  EXPECT_FALSE(VersionFixture::has_block(store, '3'));
  EXPECT_FALSE(VersionFixture::has_block(store, 'Q'));
  take_messages();
  std::vector<std::string> chunks;
  for (ThreadMsg& m : ntg->received) {
    if (auto* del = dynamic_cast<vantorel::NetTransmitterGroupDelChunkMsgCtx*>(static_cast<asyncpp::MsgContext*>(m.ctx)))
      chunks.insert(chunks.end(), del->chunk_ids->begin(), del->chunk_ids->end());
  }
  auto tagged = [](char name, uint32_t storage) {
    uint8_t id[kBlockHashLen];
    VersionFixture::id_of(name, id);
    return vantorel::stripe_deletion_id(testsupport::block_hex(id), storage);
  };
  std::sort(chunks.begin(), chunks.end());
  std::vector<std::string> want{tagged('3', 2), tagged('Q', 3)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, chunks);
}

TEST_F(DeletionRound, ANextRoundReplacesTheOldCopyAndAStaleReservedOne) {
  ASSERT_EQ(0, run(0, 150));
  // What a round killed before its swap leaves behind.
  const std::string stale = catalogue_base(reserved_dir_of(dir()));
  fs::create_directories(stale);
  std::ofstream(stale + "/t") << "half a database";
  ASSERT_EQ(0, run(0, 250));
  EXPECT_FALSE(VersionFixture::has_version(store, task, 200));
  EXPECT_TRUE(VersionFixture::has_version(store, task, 300));
  // The copy beside it is the one the second round started from.
  TaskStore old;
  old.set_dir(deleted_dir_of(dir()));
  ASSERT_EQ(0, old.open());
  EXPECT_FALSE(VersionFixture::has_version(old, task, 100));
  EXPECT_TRUE(VersionFixture::has_version(old, task, 200));
}

// Rounds that must not touch the live catalogue, each with what stands in its way.
TEST_F(DeletionRound, AbandonedRoundsLeaveTheCatalogueAsItWas) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    bool reopened;  // the live store was closed for the swap and opened again (its open stamps t)
  };
  TaskStore archive(&store);
  const std::string reserved = catalogue_base(reserved_dir_of(dir()));
  const Case cases[] = {
      {"a regular file where the reserved directory goes",
       [&] { std::ofstream(reserved) << "not a directory"; }, [&] { fs::remove(reserved); }, false},
      {"another device's catalogue", [] { vantorel::system_info.key_flags.store(vantorel::kKeyFlagOtherCatalogue); },
       [] { vantorel::system_info.key_flags.store(0); }, false},
      {"a rebuild of the catalogue pending", [&] { ASSERT_EQ(0, vantorel::taskstore::set_rebuild_mark(dir())); },
       [&] { ASSERT_EQ(0, vantorel::taskstore::clear_rebuild_mark(dir())); }, false},
      {"a handle still open on the live directory",
       [&] {
         archive.set_dir(tmp.sub("archivedata"));
         link_archive_taskstore(archive, store);
         ASSERT_EQ(0, archive.open());
       },
       [&] {
         unlink_archive_taskstore(archive);
         archive.close();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto before = snapshot(dir());
    EXPECT_NE(0, run(0, 150));
    EXPECT_TRUE(store.is_open());
    EXPECT_TRUE(VersionFixture::has_version(store, task, 100));
    EXPECT_FALSE(fs::exists(deleted_dir_of(dir())));
    EXPECT_FALSE(fs::is_directory(reserved));
    take_messages();
    EXPECT_TRUE(ntg->received.empty());
    EXPECT_TRUE(bsp->received.empty());
    c.undo();
    store.close();
    auto after = snapshot(dir());
    if (c.reopened) {
      after["t"] = before.at("t");
      after["t-journal"] = before.at("t-journal");
    }
    EXPECT_EQ(before, after);
    ASSERT_EQ(0, store.open());
  }
}

TEST_F(DeletionRound, TaskEditsAnswerBusyWhileARoundRuns) {
  store.set_round_running(true);
  TaskRecord t;
  t.taskname = "late";
  int n = 1;
  EXPECT_EQ(SQLITE_BUSY, store.add_task(&t, &n));
  EXPECT_EQ(0, n);
  store.set_round_running(false);
  n = 1;
  EXPECT_EQ(0, store.add_task(&t, &n));
}

// A second task as the backup path writes it: src {a, sub {f}}; the second
// run changed only a (in place). A run writes a row of every directory but
// a directory's list (and its index object) only when it is stored in that
// run: with stored_above, src is stored in the second run because its child
// a changed; without, as an older run left it, src keeps its first list.
struct TwoRuns {
  static constexpr uint64_t kSrc = 11, kA = 12, kSub = 13, kF = 14;
  uint64_t task = 0;

  void build(TaskStore& s, bool stored_above) {
    TaskRecord t;
    t.taskname = "two";
    t.servertaskid = 88;
    int n = 1;
    ASSERT_EQ(0, s.add_task(&t, &n));
    task = t.taskid;
    for (uint64_t sched : {1000u, 2000u}) {
      TaskLegacyRecord v = VersionFixture::version(task, sched);
      ASSERT_EQ(0, s.add_tasklegacy(task, &v, 1));
    }
    // First run at 1005.
    VersionFixture::add_row(s, VersionFixture::row(task, 1005, 1, ""));
    VersionFixture::add_row(s, VersionFixture::row(kSrc, 1005, 1, "/src"));
    VersionFixture::add_row(s, VersionFixture::row(kA, 1005, 0, "a"));
    VersionFixture::add_row(s, VersionFixture::row(kSub, 1005, 1, "sub"));
    VersionFixture::add_row(s, VersionFixture::row(kF, 1005, 0, "f"));
    VersionFixture::add_dir(s, task, 1005, {kSrc});
    VersionFixture::add_dir(s, kSrc, 1005, {kA, kSub});
    VersionFixture::add_dir(s, kSub, 1005, {kF});
    VersionFixture::add_list(s, kA, 1005, "a");
    VersionFixture::add_list(s, kF, 1005, "f");
    // Second run at 2005: a changed, sub and f did not.
    VersionFixture::add_row(s, VersionFixture::row(task, 2005, 1, ""));
    VersionFixture::add_row(s, VersionFixture::row(kSrc, 2005, 1, "/src"));
    VersionFixture::add_row(s, VersionFixture::row(kA, 2005, 0, "a"));
    VersionFixture::add_row(s, VersionFixture::row(kSub, 2005, 1, "sub"));
    VersionFixture::add_dir(s, task, 2005, {kSrc});
    if (stored_above) VersionFixture::add_dir(s, kSrc, 2005, {kA, kSub});
    VersionFixture::add_list(s, kA, 2005, "b");
    const BlockRecord blocks[] = {VersionFixture::block('a', 8, 0), VersionFixture::block('f', 8, 0),
                                  VersionFixture::block('b', 8, 0)};
    n = 3;
    ASSERT_EQ(0, s.add_block(blocks, &n));
  }
};

// The index objects a deletion round sends for deletion, as (hash, version).
std::set<std::pair<uint64_t, uint64_t>> deleted_indexes(testsupport::FakeThread* ntg, uint64_t servertaskid) {
  std::set<std::pair<uint64_t, uint64_t>> out;
  for (ThreadMsg& m : ntg->received) {
    auto* idx = dynamic_cast<vantorel::NetTransmitterGroupDelIndexMsgCtx*>(static_cast<asyncpp::MsgContext*>(m.ctx));
    if (idx == nullptr || idx->servertaskid != servertaskid) continue;
    for (uint64_t h : *idx->filehashes) out.insert({h, idx->backuptime});
  }
  return out;
}

TEST_F(DeletionRound, IndexObjectsAKeptVersionIsReadFromAreKept) {
  for (bool stored_above : {false, true}) {
    SCOPED_TRACE(stored_above ? "src stored in the second run" : "src kept from the first run");
    store.close();
    fs::remove_all(dir());
    fs::remove_all(deleted_dir_of(dir()));
    ASSERT_EQ(0, store.open());
    TwoRuns two;
    two.build(store, stored_above);
    VersionDeleter deleter(sched, &store);
    ASSERT_EQ(0, deleter.delete_versions({VersionDeleteRange{1500, 0, two.task}}));
    take_messages();
    const auto gone = deleted_indexes(ntg, 88);
    ntg->received.clear();
    bsp->received.clear();
    // The first run's root goes. sub's object is what the kept version is
    // read from; so is src's first one (and what it lists, a's first object
    // among them) unless the second run stored src again.
    std::set<std::pair<uint64_t, uint64_t>> want{{two.task, 1005}};
    if (stored_above) want.insert({{TwoRuns::kSrc, 1005}, {TwoRuns::kA, 1005}});
    EXPECT_EQ(want, gone);
    // The kept version reads whole from the swapped-in catalogue.
    EXPECT_FALSE(VersionFixture::has_version(store, two.task, 1000));
    EXPECT_EQ(std::vector<uint64_t>{TwoRuns::kF}, VersionFixture::children(store, TwoRuns::kSub, 2005));
    EXPECT_TRUE(VersionFixture::has_row(store, TwoRuns::kF, 1005));
    EXPECT_TRUE(VersionFixture::has_block(store, 'f'));
    EXPECT_TRUE(VersionFixture::has_block(store, 'b'));
    EXPECT_FALSE(VersionFixture::has_block(store, 'a'));
  }
}

// An outside program holds the task database while a round splits: every
// read that fails ends the round, nothing is deleted and the live catalogue
// stays as it was.
TEST_F(DeletionRound, ALockedTaskDatabaseEndsTheRoundAndDeletesNothing) {
  const auto before = snapshot(dir());
  {
    VersionDeleter deleter(sched, &store);
    sqlite3* outside = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((dir() + "/t").c_str(), &outside, SQLITE_OPEN_READWRITE, nullptr));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(outside, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
    EXPECT_NE(0, deleter.delete_versions({VersionDeleteRange{150, 0, task}}));
    sqlite3_exec(outside, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(outside);
  }
  take_messages();
  EXPECT_TRUE(ntg->received.empty());
  EXPECT_TRUE(bsp->received.empty());
  EXPECT_FALSE(fs::exists(deleted_dir_of(dir())));
  EXPECT_FALSE(fs::exists(reserved_dir_of(dir())));
  EXPECT_TRUE(VersionFixture::has_version(store, task, 100));
  EXPECT_TRUE(VersionFixture::has_row(store, VersionFixture::kB, 105));
  store.close();
  EXPECT_EQ(before, snapshot(dir()));
  ASSERT_EQ(0, store.open());
}

// A full inbox makes the deletions wait: one WARN line for the wait, with
// its length, however many tries it took.
TEST_F(DeletionRound, AWaitForAFullInboxIsLoggedOnce) {
  // The fake's inbox filled with junk until it refuses.
  size_t filler = 0;
  while (kit.send(sched, vantorel::nettransmitter_group_id, kNoAddress, 9999)) ++filler;
  ASSERT_GT(filler, 0u);
  testsupport::LogCapture log;
  VersionDeleter deleter(sched, &store);
  // Room comes only once the round has met the full inbox, however long a
  // busy machine takes to get it there (the limit only ends a hung round).
  std::thread drain([&] {
    EXPECT_TRUE(testsupport::wait_until([&] { return deleter.refused_sends() != 0; }, std::chrono::minutes(5)));
    kit.pump(ntg);
  });
  const int rc = deleter.delete_versions({VersionDeleteRange{150, 0, task}});
  drain.join();
  ASSERT_EQ(0, rc);
  take_messages();
  EXPECT_EQ(2u, ntg->count(MSG_TYPE_NTG_DEL_INDEX));
  const std::string text = log.text();
  size_t waits = 0, fails = 0;
  for (size_t at = 0; (at = text.find("waited", at)) != std::string::npos; ++at) ++waits;
  for (size_t at = 0; (at = text.find("send thread msg", at)) != std::string::npos; ++at) ++fails;
  EXPECT_EQ(1u, waits) << text;
  EXPECT_EQ(0u, fails) << text;
  EXPECT_TRUE(log.contains("ms for room in the inbox")) << text;
}

}  // namespace
