// The rebuild thread and its rebuilder against the fake transmitters, all on
// the test's thread: a task database copy and index objects kept by the fake
// stand for the data nodes, a live catalogue in a temporary installation
// directory is what the rebuild replaces (or, on any error, leaves alone).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "client/catalogue/rebuildmark.h"
#include "client/catalogue/taskstore.h"
#include "client/catalogue/taskstoreprocessorstart.h"
#include "client/maintenance/taskstorerebuilder.h"
#include "client/core/msgtypes.h"
#include "client/service/smallfileupload.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "client/service/tsrprocessor.h"
#include "client/catalogue/catalogueswap.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_time.h"
#include "tests/support/boundedwait.h"
#include "tests/support/childguard.h"
#include "tests/support/logcapture.h"
#include "tests/support/faketransmitter.h"
#include "tests/support/tempdir.h"
#include "tests/support/threadkit.h"

namespace {

namespace fs = std::filesystem;
using vantorel::TaskStoreRebuilder;
using vantorel::TSRProcessor;
using vantorel::taskstore::BlockRecord;
using vantorel::taskstore::FileRecord;
using vantorel::taskstore::TaskLegacyRecord;
using vantorel::taskstore::TaskRecord;
using vantorel::taskstore::TaskStore;

constexpr uint64_t kServerTaskId = 77;
constexpr uint64_t kTop = 501, kFileA = 601, kFileB = 602, kSub = 701, kFileC = 801;
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::string chunk_id(uint8_t fill) { return std::string(40, "0123456789ABCDEF"[fill & 15]); }

std::string dir_text(const std::string& name, uint64_t version, uint64_t hash, const std::string& body) {
  return "ZRV 1.1 DIR\r\nNAME=" + name + "\r\nMODE=493\r\nBACKUPTIME=" + std::to_string(version) +
         "\r\nATIME=1\r\nMTIME=2\r\nCTIME=3\r\nHASH=" + std::to_string(hash) + "\r\nBODYLEN=" +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string file_text(const std::string& name, uint64_t version, uint64_t hash, uint64_t size,
                      const std::vector<uint8_t>& chunk_fills) {
  std::string body;
  uint64_t offset = 0;
  for (uint8_t fill : chunk_fills) {
    body += chunk_id(fill) + " " + std::to_string(offset) + " 40 64 9 0 0 R5B:\r\n";
    offset += 64;
  }
  return "ZRV 1.3 FILE\r\nNAME=" + name + "\r\nFILESIZE=" + std::to_string(size) + "\r\nMODE=420\r\nBACKUPTIME=" +
         std::to_string(version) + "\r\nATIME=4\r\nMTIME=5\r\nCTIME=6\r\nHASH=" + std::to_string(hash) +
         "\r\nBODYLEN=" + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string line(uint64_t hash, uint64_t version, const char* kind, uint64_t size = 0) {
  std::string l = std::to_string(hash) + " " + std::to_string(version) + " " + kind;
  if (std::string(kind) == "FILE") l += " " + std::to_string(size);
  return l + "\r\n";
}

TaskLegacyRecord ended_run(uint64_t sched, uint64_t start, uint64_t finish, int32_t err = 0) {
  TaskLegacyRecord v;
  v.tstate = 1;
  v.errcode = err;
  v.scheduletime = sched;
  v.starttime = start;
  v.finishtime = finish;
  return v;
}

// The whole scene: an installation directory with a live catalogue holding
// one task "old", the fake data node with two versions of task "src".
//   version 2 (root 2000, ended 2000): /src { a@2000 (2 chunks), b@1000 (empty), sub@2000 { c@1000 } }
//   version 1 (root 1000, ended 1003): /src { a@1000 (1 chunk), b@1000, sub@1000 { c@1000 } }
//   and a failed run that must not be walked.
class RebuildScene {
 public:
  // sub_changed: the second version stored an index object of sub (a run
  // stores one only for a directory that changed).
  explicit RebuildScene(bool sub_changed = true) {
    fs::create_directories(dir_.sub("inst"));
    live.set_dir(dir_.sub("inst/data/"));
    EXPECT_EQ(live.open(), 0);
    TaskRecord old;
    old.taskname = "old";
    old.servertaskid = 5;
    int one = 1;
    EXPECT_EQ(live.add_task(&old, &one), 0);
    ntg_ = std::make_unique<testsupport::FakeTransmitterGroup>(kit_.frame());
    vantorel::nettransmitter_group_id = ntg_->group_id();
    tsr = kit_.install(0, vantorel::tsrprocessor_thread_id, new TSRProcessor);
    tsr->set_stores(&live, nullptr);
    vantorel::system_info.set_data_key(kKey);
    taskid = seed_copy(kKey);
    store_indexes(sub_changed);
  }
  ~RebuildScene() { live.close(); }

  testsupport::FakeTransmitterGroup& ntg() { return *ntg_; }
  testsupport::ThreadKit& kit() { return kit_; }
  std::string sub(const std::string& name) const { return dir_.sub(name); }

  // The task database the nodes keep, enciphered under key.
  uint64_t seed_copy(const uint8_t* key) {
    TaskStore seed;
    seed.set_dir(dir_.sub("seed/"));
    EXPECT_EQ(seed.open(), 0);
    TaskRecord t;
    t.taskname = "src";
    t.servertaskid = kServerTaskId;
    int one = 1;
    EXPECT_EQ(seed.add_task(&t, &one), 0);
    auto version = [&](uint64_t sched, uint64_t start, uint64_t finish, int32_t err) {
      const TaskLegacyRecord v = ended_run(sched, start, finish, err);
      EXPECT_EQ(seed.add_tasklegacy(t.taskid, &v, 1), 0);
    };
    version(990, 999, 1003, 0);
    version(1500, 1500, 1510, 5);
    version(2000, 2000, 2000, 0);
    seed.close();
    store_copy(key);
    return t.taskid;
  }

  // One more version in the copy the nodes keep (no index object of it).
  void add_copy_version(uint64_t sched, uint64_t start, uint64_t finish) {
    TaskStore seed;
    seed.set_dir(dir_.sub("seed/"));
    ASSERT_EQ(seed.open(), 0);
    const TaskLegacyRecord v = ended_run(sched, start, finish);
    ASSERT_EQ(seed.add_tasklegacy(taskid, &v, 1), 0);
    seed.close();
    store_copy(kKey);
  }

  // One more task in the copy the nodes keep, with these runs; its id.
  uint64_t add_copy_task(const std::string& name, const std::vector<TaskLegacyRecord>& runs) {
    TaskStore seed;
    seed.set_dir(dir_.sub("seed/"));
    EXPECT_EQ(seed.open(), 0);
    TaskRecord t;
    t.taskname = name;
    t.servertaskid = kServerTaskId + 1;
    int one = 1;
    EXPECT_EQ(seed.add_task(&t, &one), 0);
    for (const TaskLegacyRecord& v : runs) EXPECT_EQ(seed.add_tasklegacy(t.taskid, &v, 1), 0);
    seed.close();
    store_copy(kKey);
    return t.taskid;
  }

  // The live task database becomes the nodes' copy (same tasks, same runs).
  void live_from_copy() {
    live.close();
    fs::copy_file(sub("seed/t"), sub("inst/data/t"), fs::copy_options::overwrite_existing);
    ASSERT_EQ(live.open(), 0);
  }

  // One more successful version in the live task database only.
  void add_live_version(uint64_t task, uint64_t sched, uint64_t start, uint64_t finish) {
    const TaskLegacyRecord v = ended_run(sched, start, finish);
    ASSERT_EQ(live.add_tasklegacy(task, &v, 1), 0);
  }

  bool live_lists(uint64_t task, uint64_t sched) {
    TaskLegacyRecord v;
    v.taskid = task;
    v.scheduletime = sched;
    return live.get_tasklegacy(v, vantorel::taskstore::TLC_ALL) == 0 && v.tstate == 1 && v.errcode == 0;
  }

  void store_copy(const uint8_t* key) {
    uint8_t* bytes = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(vantorel::read_enciphered_file(dir_.sub("seed/t"), key, &bytes, &len), 0);
    ntg_->store_small_file("TASKDB.BAK", std::vector<uint8_t>(bytes, bytes + len));
    std::free(bytes);
  }

  void store_indexes(bool sub_changed) {
    auto& n = *ntg_;
    n.store_index(taskid, 2000, dir_text(std::to_string(taskid), 2000, taskid, line(kTop, 2000, "DIR")));
    n.store_index(kTop, 2000,
                  dir_text("/src", 2000, kTop,
                           line(kFileA, 2000, "FILE", 100000) + line(kFileB, 1000, "FILE", 0) + line(kSub, 2000, "DIR")));
    n.store_index(kFileA, 2000, file_text("a", 2000, kFileA, 100000, {3, 1}));
    if (sub_changed) n.store_index(kSub, 2000, dir_text("sub", 2000, kSub, line(kFileC, 1000, "FILE", 64)));
    n.store_index(taskid, 1000, dir_text(std::to_string(taskid), 1000, taskid, line(kTop, 1000, "DIR")));
    n.store_index(kTop, 1000,
                  dir_text("/src", 1000, kTop,
                           line(kFileA, 1000, "FILE", 64) + line(kFileB, 1000, "FILE", 0) + line(kSub, 1000, "DIR")));
    n.store_index(kFileA, 1000, file_text("a", 1000, kFileA, 64, {1}));
    n.store_index(kFileB, 1000, file_text("b", 1000, kFileB, 0, {}));
    n.store_index(kSub, 1000, dir_text("sub", 1000, kSub, line(kFileC, 1000, "FILE", 64)));
    n.store_index(kFileC, 1000, file_text("c", 1000, kFileC, 64, {2}));
  }

  bool request_rebuild(const std::string& device = "DEV1") {
    auto* ctx = new vantorel::TaskStoreProcessorStartCtx;
    ctx->device_id = device;
    ctx->data_dir_name = "data";
    ctx->reopen = 1;
    return kit_.frame().send_msg(MSG_TYPE_TSR_START, nullptr, 0, MSG_OWN_NONE, MSG_OWN_VIRTUAL, 0,
                                 vantorel::tsrprocessor_thread_id, nullptr, true,
                                 static_cast<asyncpp::MsgContext*>(ctx), 0);
  }

  // Passes of the rebuild thread and the fake until the rebuild has ended
  // (bounded: a rebuild that goes round fails the test instead of hanging);
  // a pass in which nothing moved moves the held clock on by a second, so
  // the rebuild's waits end.
  bool run_rebuild() {
    for (int i = 0; i < 20000; ++i) {
      const bool worked = tsr->pass();
      const uint32_t answered = ntg_->pump();
      if (!tsr->has_rebuilder() && !worked && answered == 0) return true;
      if (!worked && answered == 0) kit_.clock.advance_sec(1);
    }
    return false;
  }

  bool live_has_only_old_task() {
    if (!live.is_open() || live.get_tasknum() != 1) return false;
    TaskRecord t;
    int one = 1;
    return live.get_tasks(&t, &one) == 0 && one == 1 && t.taskname == "old";
  }

  std::vector<std::string> inst_names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.sub("inst"))) out.push_back(e.path().filename().string());
    return out;
  }

  TaskStore live;
  TSRProcessor* tsr = nullptr;
  uint64_t taskid = 0;

 private:
  testsupport::TempDir dir_;
  testsupport::ThreadKit kit_;
  std::unique_ptr<testsupport::FakeTransmitterGroup> ntg_;
};

TEST(TaskStoreRebuilderTest, RebuildsEveryVersionAndSwapsTheLiveCatalogueAside) {
  RebuildScene s;
  ASSERT_TRUE(s.request_rebuild());
  ASSERT_TRUE(s.run_rebuild());
  EXPECT_EQ(s.tsr->state(), 4);
  ASSERT_EQ(s.tsr->last_error(), 0);

  // The old live directory is kept aside, the rebuild directory became live.
  const auto names = s.inst_names();
  ASSERT_EQ(names.size(), 2u);
  const std::string aside = names[0] == "data" ? names[1] : names[0];
  EXPECT_EQ(aside.rfind("data_obsolete_", 0), 0u) << aside;
  EXPECT_TRUE(fs::exists(s.sub("inst/" + aside + "/t")));
  ASSERT_TRUE(s.live.is_open());
  EXPECT_EQ(s.live.dir(), s.sub("inst/data/"));
  TaskRecord t;
  int one = 1;
  ASSERT_EQ(s.live.get_tasks(&t, &one), 0);
  EXPECT_EQ(t.taskname, "src");

  // Version 2 sees its own a, and the b and c of version 1.
  FileRecord rows[4];
  int n = 4;
  ASSERT_EQ(s.live.get_dirfile(kTop, rows, &n, 0, 2000), 0);
  std::map<uint64_t, FileRecord> by_hash;
  for (int i = 0; i < n; ++i) by_hash[rows[i].filehash] = rows[i];
  ASSERT_EQ(by_hash.size(), 3u);
  EXPECT_EQ(by_hash[kFileA].backuptime, 2000u);
  EXPECT_EQ(by_hash[kFileA].filesize, 100000u);
  EXPECT_EQ(by_hash[kFileA].name, "a");
  EXPECT_EQ(by_hash[kFileB].backuptime, 1000u);
  EXPECT_EQ(by_hash[kSub].filetype, 1);
  uint8_t ids[3 * 20];
  n = 3;
  ASSERT_EQ(s.live.get_fileindex(kFileA, ids, &n, 0, 2000), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(ids[0], 0x33);
  EXPECT_EQ(ids[20], 0x11);
  n = 3;
  ASSERT_EQ(s.live.get_fileindex(kFileA, ids, &n, 0, 1999), 0);
  EXPECT_EQ(n, 1) << "version 1 keeps its own list";
  // An empty file has its row and no block list.
  n = 3;
  ASSERT_EQ(s.live.get_fileindex(kFileB, ids, &n, 0, 2000), 0);
  EXPECT_EQ(n, 0);
  BlockRecord b;
  std::memset(b.blockhash, 0x22, sizeof b.blockhash);
  ASSERT_EQ(s.live.get_block(b), 0);
  EXPECT_EQ(b.blocksize, 40);
  EXPECT_EQ(b.originbsize, 64);
  EXPECT_EQ(b.flag, 9);
  // Version 1's root was found below its finish time; it anchors the version.
  FileRecord root;
  one = 1;
  ASSERT_EQ(s.live.get_file(s.taskid, &root, &one, 1003), 0);
  EXPECT_EQ(root.backuptime, 1000u);

  // Every index object was fetched once: the unchanged files of version 2
  // were not fetched again for version 1; three misses found its root.
  EXPECT_EQ(s.ntg().taken(MSG_TYPE_NTG_GET_FILE_INDEX), 4u);
  EXPECT_EQ(s.ntg().taken(MSG_TYPE_NTG_GET_DIR_INDEX), 9u);
}

// A catalogue lost twice in one second: the first one kept aside already
// holds the second's name, and the next rebuild still swaps in.
TEST(TaskStoreRebuilderTest, AnAsideNameTakenInTheSameSecondIsNotReused) {
  RebuildScene s;
  const int64_t now = plat::wall_time_sec();
  for (int64_t t = now; t < now + 120; ++t) fs::create_directory(s.sub("inst/data_obsolete_" + std::to_string(t)));
  ASSERT_TRUE(s.request_rebuild());
  ASSERT_TRUE(s.run_rebuild());
  ASSERT_EQ(s.tsr->last_error(), 0);
  EXPECT_EQ(s.tsr->state(), 4);
  size_t kept = 0;
  for (const std::string& name : s.inst_names()) {
    if (name.rfind("data_obsolete_", 0) == 0 && fs::exists(s.sub("inst/" + name + "/t"))) ++kept;
  }
  EXPECT_EQ(kept, 1u);
  ASSERT_TRUE(s.live.is_open());
  EXPECT_EQ(s.live.dir(), s.sub("inst/data/"));
}

TEST(TaskStoreRebuilderTest, ADirectoryWithoutAnIndexOfItsVersionTakesOverItsOlderRow) {
  RebuildScene s(false);
  ASSERT_TRUE(s.request_rebuild());
  ASSERT_TRUE(s.run_rebuild());
  ASSERT_EQ(s.tsr->last_error(), 0);
  FileRecord row;
  int one = 1;
  ASSERT_EQ(s.live.get_file(kSub, &row, &one, 2000), 0);
  EXPECT_EQ(row.backuptime, 2000u);
  EXPECT_EQ(row.name, "sub");
  FileRecord c[2];
  int n = 2;
  ASSERT_EQ(s.live.get_dirfile(kSub, c, &n, 0, 2000), 0);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(c[0].filehash, kFileC);
}

// Task B over /src/sub keys sub as task A over /src does. B's second
// version stored no index of sub (unchanged since B's first), and A backed
// up in between: sub's row in B's version is B's own older one (named by
// B's selected path), never A's (named as A's child).
TEST(TaskStoreRebuilderTest, AnUnchangedDirectoryTakesOverItsOwnTasksOlderRow) {
  RebuildScene s;
  const uint64_t b = s.add_copy_task("subonly", {ended_run(1600, 1600, 1600), ended_run(2500, 2500, 2500)});
  auto& n = s.ntg();
  n.store_index(b, 1600, dir_text(std::to_string(b), 1600, b, line(kSub, 1600, "DIR")));
  n.store_index(kSub, 1600, dir_text("/src/sub", 1600, kSub, line(kFileC, 1600, "FILE", 64)));
  n.store_index(kFileC, 1600, file_text("c", 1600, kFileC, 64, {4}));
  n.store_index(b, 2500, dir_text(std::to_string(b), 2500, b, line(kSub, 2500, "DIR")));
  ASSERT_TRUE(s.request_rebuild());
  ASSERT_TRUE(s.run_rebuild());
  ASSERT_EQ(s.tsr->last_error(), 0);
  const std::pair<uint64_t, const char*> rows[] = {{2000, "sub"}, {2500, "/src/sub"}};
  for (const auto& [at, name] : rows) {
    SCOPED_TRACE(at);
    FileRecord row;
    int one = 1;
    ASSERT_EQ(s.live.get_file(kSub, &row, &one, at), 0);
    ASSERT_EQ(one, 1);
    EXPECT_EQ(row.backuptime, at);
    EXPECT_EQ(row.name, name);
  }
}

// A rebuild never throws history away. The nodes' task-database copy can be
// older than the live task database (the copy after the newest version never
// arrived: a kill or a lost connection right after the run's end); when the
// rebuild is asked for because another catalogue file is damaged (data/b0 of
// garbage), the live task database still lists that newest successful
// version. It is walked from the nodes' index objects like the copy's own,
// and the rebuilt catalogue lists it with its own tree (it used to vanish
// without a word, its time restoring the older version's tree).
TEST(TaskStoreRebuilderTest, AVersionOnlyTheLiveTaskDatabaseListsIsRebuiltFromTheNodes) {
  constexpr uint64_t kFileD = 901;
  RebuildScene s;
  s.live_from_copy();
  s.add_live_version(s.taskid, 3000, 3000, 3004);
  auto& n = s.ntg();
  n.store_index(s.taskid, 3001, dir_text(std::to_string(s.taskid), 3001, s.taskid, line(kTop, 3001, "DIR")));
  n.store_index(kTop, 3001,
                dir_text("/src", 3001, kTop,
                         line(kFileA, 2000, "FILE", 100000) + line(kFileD, 3001, "FILE", 64) + line(kSub, 2000, "DIR")));
  n.store_index(kFileD, 3001, file_text("d", 3001, kFileD, 64, {5}));
  ASSERT_TRUE(s.request_rebuild());
  ASSERT_TRUE(s.run_rebuild());
  ASSERT_EQ(s.tsr->last_error(), 0);
  EXPECT_EQ(s.inst_names().size(), 2u) << "swapped in";
  ASSERT_TRUE(s.live.is_open());
  EXPECT_TRUE(s.live_lists(s.taskid, 3000));
  EXPECT_TRUE(s.live_lists(s.taskid, 2000));
  FileRecord rows[4];
  int got = 4;
  ASSERT_EQ(s.live.get_dirfile(kTop, rows, &got, 0, 3004), 0);
  std::map<uint64_t, uint64_t> version_of;
  for (int i = 0; i < got; ++i) version_of[rows[i].filehash] = rows[i].backuptime;
  EXPECT_EQ(version_of, (std::map<uint64_t, uint64_t>{{kFileA, 2000}, {kFileD, 3001}, {kSub, 2000}}));
  got = 4;
  ASSERT_EQ(s.live.get_dirfile(kTop, rows, &got, 0, 2000), 0);
  EXPECT_EQ(got, 3) << "version 2 keeps its own tree";
}

// A version the live task database lists that cannot be rebuilt is never
// dropped without a word: it is named, and the catalogue moved aside keeps
// it; the rest is swapped in, so the service is not left without one.
TEST(TaskStoreRebuilderTest, AVersionTheLiveTaskDatabaseListsThatCannotBeRebuiltIsNamedAndKeptAside) {
  struct Case {
    const char* what;
    uint64_t version;
    void (*arrange)(RebuildScene&);
  };
  const Case cases[] = {
      {"only the live task database lists it, the nodes hold no tree of it", 3000,
       [](RebuildScene& s) { s.add_live_version(s.taskid, 3000, 3000, 3004); }},
      {"both list it, a deletion round took its tree from the nodes", 2000,
       [](RebuildScene& s) {
         for (uint64_t h : {s.taskid, kTop, kFileA, kSub}) s.ntg().erase_index(h, 2000);
       }},
      {"its task is not in the copy", 3000,
       [](RebuildScene& s) {
         TaskRecord t;
         t.taskname = "newer";
         t.servertaskid = 78;
         int one = 1;
         ASSERT_EQ(s.live.add_task(&t, &one), 0);
         s.add_live_version(t.taskid, 3000, 3000, 3004);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::LogCapture log;
    RebuildScene s;
    s.live_from_copy();
    c.arrange(s);
    const std::string data = s.sub("inst/data/");
    ASSERT_EQ(vantorel::taskstore::set_rebuild_mark(data), 0);
    ASSERT_TRUE(s.request_rebuild());
    ASSERT_TRUE(s.run_rebuild());
    // The service is not held without a catalogue for it: the rebuild is
    // swapped in, the version named, and the catalogue moved aside keeps it.
    EXPECT_EQ(s.tsr->last_error(), 0);
    ASSERT_TRUE(s.live.is_open());
    EXPECT_TRUE(s.live_lists(s.taskid, 990)) << "the versions that can be rebuilt are";
    EXPECT_FALSE(s.live_lists(s.taskid, c.version));
    const std::string said = log.text();
    EXPECT_NE(said.find("version " + std::to_string(c.version) + " of task "), std::string::npos) << said;
    EXPECT_NE(said.find("is listed by the live task database"), std::string::npos) << said;
    EXPECT_NE(said.find("the catalogue moved aside still holds them"), std::string::npos) << said;
    bool aside = false;
    for (const std::string& name : s.inst_names()) aside = aside || name.find("_obsolete_") != std::string::npos;
    EXPECT_TRUE(aside) << "the catalogue that lists it is kept";
    bool pending = true;
    ASSERT_EQ(vantorel::taskstore::rebuild_mark_pending(data, &pending), 0);
    EXPECT_FALSE(pending);
  }
}

// A damaged live task database is what the rebuild is for: its rows are not
// trusted, and the copy is rebuilt as it stands.
TEST(TaskStoreRebuilderTest, ADamagedLiveTaskDatabaseLeavesTheCopyAsItStands) {
  testsupport::LogCapture log;
  RebuildScene s;
  s.live_from_copy();
  s.add_live_version(s.taskid, 3000, 3000, 3004);
  s.live.close();
  {
    std::fstream t(s.sub("inst/data/t"), std::ios::in | std::ios::out | std::ios::binary);
    t.seekp(0);
    t << std::string(100, '\x5a');
  }
  ASSERT_TRUE(s.request_rebuild());
  ASSERT_TRUE(s.run_rebuild());
  ASSERT_EQ(s.tsr->last_error(), 0);
  ASSERT_TRUE(s.live.is_open());
  EXPECT_TRUE(s.live_lists(s.taskid, 2000));
  EXPECT_FALSE(s.live_lists(s.taskid, 3000));
  EXPECT_TRUE(log.contains("is damaged")) << log.text();
}

struct FaultCase {
  const char* what;
  void (*arrange)(RebuildScene&);
  int32_t error;
};

const FaultCase kFaults[] = {
    {"an index answered with an error",
     [](RebuildScene& s) { s.ntg().set_index_result(kFileC, plat::err::kAccessDenied); }, plat::err::kAccessDenied},
    {"an index text that does not read",
     [](RebuildScene& s) { s.ntg().store_index(kFileA, 2000, "ZRV 1.3 FILE\r\nFILESIZE=x\r\n\r\n"); },
     plat::err::kInvalidData},
    {"an index of another version",
     [](RebuildScene& s) { s.ntg().store_index(kFileA, 2000, file_text("a", 1999, kFileA, 100000, {3})); },
     plat::err::kInvalidData},
    {"a name that leaves its directory",
     [](RebuildScene& s) { s.ntg().store_index(kSub, 2000, dir_text("..", 2000, kSub, "")); },
     plat::err::kInvalidData},
    {"a child newer than its directory",
     [](RebuildScene& s) {
       s.ntg().store_index(kSub, 2000, dir_text("sub", 2000, kSub, line(kFileC, 2001, "FILE", 1)));
     },
     plat::err::kInvalidData},
    {"a directory text that lists its own ancestor",
     [](RebuildScene& s) {
       s.ntg().store_index(kSub, 2000, dir_text("sub", 2000, kSub, line(kTop, 2000, "DIR")));
     },
     plat::err::kInvalidData},
    {"a task database copy under another key",
     [](RebuildScene& s) {
       const uint8_t other[16] = {9};
       s.store_copy(other);
     },
     plat::err::kInvalidData},
    {"no task database copy on the nodes",
     [](RebuildScene& s) { s.ntg().set_small_file_result("TASKDB.BAK", plat::err::kFileNotFound); },
     plat::err::kFileNotFound},
};

TEST(TaskStoreRebuilderTest, AnyFaultEndsTheRebuildInErrorAndLeavesTheLiveCatalogue) {
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.what);
    RebuildScene s;
    c.arrange(s);
    ASSERT_TRUE(s.request_rebuild());
    ASSERT_TRUE(s.run_rebuild());
    EXPECT_EQ(s.tsr->state(), 4);
    EXPECT_EQ(s.tsr->last_error(), c.error);
    EXPECT_TRUE(s.live_has_only_old_task());
    EXPECT_EQ(s.inst_names(), std::vector<std::string>{"data"}) << "nothing aside, no rebuild left behind";
  }
}

// The mark that makes every start ask for the rebuild again goes only with
// a rebuild that succeeded or with the nodes answering that they hold no
// copy; any other end leaves it for the next start.
TEST(TaskStoreRebuilderTest, TheRebuildMarkGoesOnlyWithASuccessOrWhenTheNodesHoldNoCopy) {
  struct Case {
    const char* what;
    void (*arrange)(RebuildScene&);
    bool mark_left;
  };
  const Case cases[] = {
      {"rebuilt", [](RebuildScene&) {}, false},
      {"no task database copy on the nodes", [](RebuildScene& s) { s.ntg().erase_small_file("TASKDB.BAK"); }, false},
      {"another answer with code 2",
       [](RebuildScene& s) { s.ntg().set_small_file_result("TASKDB.BAK", plat::err::kFileNotFound); }, true},
      {"an index answered with an error",
       [](RebuildScene& s) { s.ntg().set_index_result(kFileC, plat::err::kAccessDenied); }, true},
      {"a task database copy under another key",
       [](RebuildScene& s) {
         const uint8_t other[16] = {9};
         s.store_copy(other);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RebuildScene s;
    const std::string data = s.sub("inst/data/");
    ASSERT_EQ(vantorel::taskstore::set_rebuild_mark(data), 0);
    c.arrange(s);
    ASSERT_TRUE(s.request_rebuild());
    ASSERT_TRUE(s.run_rebuild());
    bool pending = false;
    ASSERT_EQ(vantorel::taskstore::rebuild_mark_pending(data, &pending), 0);
    EXPECT_EQ(pending, c.mark_left);
    EXPECT_EQ(fs::exists(vantorel::taskstore::rebuild_mark_path(data)), c.mark_left);
    ASSERT_EQ(vantorel::taskstore::clear_rebuild_mark(data), 0);
  }
}

// An index read that fails is asked again a bounded number of times, each
// after a wait twice as long as the one before: a node that hiccups has
// time to come back.
TEST(TaskStoreRebuilderTest, AnErrorAnswerIsAskedAgainABoundedNumberOfTimesEachLater) {
  RebuildScene s;
  s.ntg().set_index_result(kFileC, plat::err::kAccessDenied);
  ASSERT_TRUE(s.request_rebuild());
  auto settle = [&] {
    for (int i = 0; i < 1000; ++i) {
      const bool worked = s.tsr->pass();
      if (s.ntg().pump() == 0 && !worked) return;
    }
  };
  settle();
  // a@1000, b@1000 and the first read of c.
  ASSERT_EQ(s.ntg().taken(MSG_TYPE_NTG_GET_FILE_INDEX), 3u);
  uint64_t delay = TaskStoreRebuilder::kIndexRetryDelayUs;
  for (uint32_t asked = 4; asked < 3u + TaskStoreRebuilder::kMaxAttempts; ++asked) {
    SCOPED_TRACE(asked);
    s.kit().clock.advance_us(delay - 1);
    settle();
    EXPECT_EQ(s.ntg().taken(MSG_TYPE_NTG_GET_FILE_INDEX), asked - 1);
    s.kit().clock.advance_us(1);
    settle();
    EXPECT_EQ(s.ntg().taken(MSG_TYPE_NTG_GET_FILE_INDEX), asked);
    delay *= 2;
  }
  ASSERT_TRUE(s.run_rebuild());
  // c three times in all; nothing of version 2 is asked for.
  EXPECT_EQ(s.ntg().taken(MSG_TYPE_NTG_GET_FILE_INDEX), 2u + TaskStoreRebuilder::kMaxAttempts);
  EXPECT_NE(s.tsr->last_error(), 0);
}

// A rebuild that leaves the mark set is started again by the thread itself,
// after a minute, then after twice as long each time, until one succeeds.
TEST(TaskStoreRebuilderTest, AFailedRebuildIsTriedAgainEverLessOftenUntilItSucceeds) {
  RebuildScene s;
  const std::string data = s.sub("inst/data/");
  ASSERT_EQ(vantorel::taskstore::set_rebuild_mark(data), 0);
  s.ntg().set_index_result(kFileC, plat::err::kAccessDenied);
  ASSERT_TRUE(s.request_rebuild());
  ASSERT_TRUE(s.run_rebuild());
  uint64_t delay = TSRProcessor::kFirstRetryDelayUs;
  for (int failed = 1; failed <= 3; ++failed) {
    SCOPED_TRACE(failed);
    ASSERT_NE(s.tsr->retry_due_us(), 0u);
    s.kit().clock.advance_us(delay - 1);
    s.tsr->pass();
    EXPECT_FALSE(s.tsr->has_rebuilder());
    s.kit().clock.advance_us(1);
    s.tsr->pass();
    EXPECT_TRUE(s.tsr->has_rebuilder());
    if (failed == 3) s.ntg().set_index_result(kFileC, 0);
    ASSERT_TRUE(s.run_rebuild());
    delay = std::min(delay * 2, TSRProcessor::kMaxRetryDelayUs);
  }
  EXPECT_EQ(s.tsr->last_error(), 0);
  EXPECT_EQ(s.tsr->retry_due_us(), 0u);
  bool pending = true;
  ASSERT_EQ(vantorel::taskstore::rebuild_mark_pending(data, &pending), 0);
  EXPECT_FALSE(pending);
  // Retries are no rebuilds asked for: the bound on those is untouched.
  EXPECT_EQ(s.tsr->rebuilds_started(), 1);
}

TEST(TaskStoreRebuilderTest, RequestsInFlightStayBelowTheCap) {
  RebuildScene s;
  std::string body = line(kFileA, 1000, "FILE", 64) + line(kFileB, 1000, "FILE", 0) + line(kSub, 1000, "DIR");
  for (uint64_t h = 10000; h < 10200; ++h) {
    body += line(h, 1000, "FILE", 1);
    s.ntg().store_index(h, 1000, file_text("f" + std::to_string(h), 1000, h, 1, {4}));
  }
  s.ntg().store_index(kTop, 1000, dir_text("/src", 1000, kTop, body));
  ASSERT_TRUE(s.request_rebuild());
  // The download, the root (found at the fourth try) and the top directory
  // of the older version are answered as they come.
  for (int i = 0; i < 1000 && s.ntg().taken(MSG_TYPE_NTG_GET_DIR_INDEX) < 5; ++i) {
    s.tsr->pass();
    while (s.ntg().pump() != 0) {
    }
  }
  ASSERT_EQ(s.ntg().taken(MSG_TYPE_NTG_GET_DIR_INDEX), 5u);
  // The entries of the top directory are asked for, never more than the cap at once.
  s.ntg().hold_answers();
  for (int i = 0; i < 20; ++i) {
    s.tsr->pass();
    while (s.ntg().pump() != 0) {
    }
  }
  EXPECT_EQ(s.ntg().held(), TaskStoreRebuilder::kMaxInFlight);
  // The rest runs on the thread's own loop (more answers than its inbox holds).
  s.kit().start(s.tsr);
  s.ntg().release_answers();
  ASSERT_TRUE(testsupport::wait_until([&] {
    s.ntg().pump();
    TaskRecord t;
    int one = 1;
    return s.live.is_open() && s.live.get_tasks(&t, &one) == 0 && one == 1 && t.taskname == "src";
  }));
  uint64_t hashes[256];
  int n = 256;
  ASSERT_EQ(s.live.get_dirfile_hashes(kTop, hashes, &n, 0, 1000), 0);
  EXPECT_EQ(n, 203);
}

TEST(TaskStoreRebuilderTest, ARequestDuringARebuildIsIgnoredAndRebuildsAreBounded) {
  RebuildScene s;
  s.ntg().hold_answers();
  ASSERT_TRUE(s.request_rebuild());
  s.tsr->pass();
  ASSERT_TRUE(s.request_rebuild());
  s.tsr->pass();
  EXPECT_EQ(s.tsr->rebuilds_started(), 1);
  s.ntg().release_answers();
  ASSERT_TRUE(s.run_rebuild());
  EXPECT_EQ(s.tsr->last_error(), 0);
  // After the end a request starts a new rebuild, up to the bound.
  for (int i = 1; i < TSRProcessor::kMaxRebuilds + 2; ++i) {
    ASSERT_TRUE(s.request_rebuild());
    ASSERT_TRUE(s.run_rebuild());
  }
  EXPECT_EQ(s.tsr->rebuilds_started(), TSRProcessor::kMaxRebuilds);
}

TEST(TaskStoreRebuilderTest, ADeviceIdThatIsNoPlainNameIsRefused) {
  for (const char* id : {"", "..", "a/b", "data"}) {
    SCOPED_TRACE(id);
    RebuildScene s;
    ASSERT_TRUE(s.request_rebuild(id));
    ASSERT_TRUE(s.run_rebuild());
    EXPECT_EQ(s.tsr->last_error(), plat::err::kCrtBadArgument);
    EXPECT_EQ(s.ntg().taken(MSG_TYPE_NTG_GET_SMALL_FILE), 0u);
    EXPECT_TRUE(s.live_has_only_old_task());
  }
}

// A copy older than the last deletion round lists a version whose objects
// the round deleted: that version is left out with a WARN, the others are
// rebuilt and swapped in. It is never served from another run's root: a
// walk begins after the end of every earlier run, so the look-up below the
// version's finish stops there, above the older version's root.
TEST(TaskStoreRebuilderTest, AVersionWhoseRootIsGoneIsSkippedNotTheRebuild) {
  struct Case {
    const char* what;
    uint64_t sched, start, finish;
  };
  const Case cases[] = {{"older than every other version", 700, 700, 710},
                        {"right after version 2000, whose root lies within reach", 2500, 2001, 2002}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::LogCapture log;
    RebuildScene s;
    s.add_copy_version(c.sched, c.start, c.finish);
    ASSERT_TRUE(s.request_rebuild());
    ASSERT_TRUE(s.run_rebuild());
    EXPECT_EQ(s.tsr->state(), 4);
    ASSERT_EQ(s.tsr->last_error(), 0);
    TaskRecord t;
    int one = 1;
    ASSERT_TRUE(s.live.is_open());
    ASSERT_EQ(s.live.get_tasks(&t, &one), 0);
    EXPECT_EQ(t.taskname, "src");
    TaskLegacyRecord gone;
    gone.taskid = s.taskid;
    gone.scheduletime = c.sched;
    EXPECT_EQ(s.live.get_tasklegacy(gone, vantorel::taskstore::TLC_ALL), plat::err::kFileNotFound)
        << "the rebuilt catalogue does not list it";
    for (uint64_t kept : {990u, 2000u}) EXPECT_TRUE(s.live_lists(s.taskid, kept)) << kept;
    FileRecord root;
    one = 1;
    ASSERT_EQ(s.live.get_file(s.taskid, &root, &one, 2000), 0);
    EXPECT_EQ(root.backuptime, 2000u);
    EXPECT_TRUE(log.contains("version " + std::to_string(c.sched) + " of task " + std::to_string(s.taskid) +
                             " skipped"))
        << log.text();
  }
}

// A rebuild asked for a damaged catalogue (the store marked failed) that
// ends in error opens the live catalogue it left untouched again.
TEST(TaskStoreRebuilderTest, AFailedRebuildOpensTheLiveCatalogueAgain) {
  RebuildScene s;
  s.ntg().set_index_result(kFileC, plat::err::kAccessDenied);
  s.live.mark_failed();
  ASSERT_FALSE(s.live.is_open());
  ASSERT_TRUE(s.request_rebuild());
  ASSERT_TRUE(s.run_rebuild());
  EXPECT_EQ(s.tsr->last_error(), plat::err::kAccessDenied);
  EXPECT_TRUE(s.live_has_only_old_task());
  EXPECT_EQ(s.inst_names(), std::vector<std::string>{"data"});
}

// While another device's catalogue is loaded the live store works in that
// device's directory: the rebuild is refused rather than swapping data/.
TEST(TaskStoreRebuilderTest, NoRebuildWhileAnotherDevicesCatalogueIsLoaded) {
  const uint32_t saved = vantorel::system_info.key_flags.load();
  {
    RebuildScene s;
    vantorel::system_info.key_flags.store(1);
    ASSERT_TRUE(s.request_rebuild());
    ASSERT_TRUE(s.run_rebuild());
    EXPECT_EQ(s.tsr->rebuilds_started(), 0);
    EXPECT_EQ(s.ntg().taken(MSG_TYPE_NTG_GET_SMALL_FILE), 0u);
    vantorel::system_info.key_flags.store(saved);
    EXPECT_TRUE(s.live_has_only_old_task());
  }
  {
    // The rebuilder itself swaps only the directory it was asked to rebuild.
    RebuildScene s;
    s.live.close();
    s.live.set_dir(s.sub("inst/OTHER-DEVICE/"));
    ASSERT_EQ(s.live.open(), 0);
    ASSERT_TRUE(s.request_rebuild());
    ASSERT_TRUE(s.run_rebuild());
    EXPECT_EQ(s.tsr->last_error(), plat::err::kCrtBadArgument);
    EXPECT_EQ(s.ntg().taken(MSG_TYPE_NTG_GET_SMALL_FILE), 0u);
    EXPECT_TRUE(fs::exists(s.sub("inst/data/t")));
    EXPECT_EQ(s.live.dir(), s.sub("inst/OTHER-DEVICE/"));
  }
  vantorel::system_info.key_flags.store(saved);
}

// The rebuild's swap killed at each of its fault points: the next start
// opens the rebuilt catalogue from the moment its swap is recorded, the old
// live one before, and its rebuild mark goes with the swap: nothing is
// rebuilt again.
TEST(TaskStoreRebuilderKill, EveryKillInTheSwapLeavesTheNewerCompleteCatalogue) {
  struct Case {
    const char* step;
    bool rebuilt;
  } cases[] = {{"recorded", true}, {"live-moved", true}, {"incoming-moved", true}, {"done", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    testsupport::ChildGuard child(testsupport::fork_child());
    ASSERT_GE(child.pid(), 0);
    if (child.pid() == 0) {
      close(fds[0]);
      vantorel::taskstore::set_swap_fault_for_test(c.step);
      RebuildScene s;
      const std::string base = s.sub("");
      if (write(fds[1], base.data(), base.size()) != static_cast<ssize_t>(base.size())) _exit(4);
      close(fds[1]);
      if (vantorel::taskstore::set_rebuild_mark(s.sub("inst/data/")) != 0) _exit(5);
      if (!s.request_rebuild()) _exit(2);
      s.run_rebuild();
      _exit(3);  // the fault point was never reached
    }
    close(fds[1]);
    std::string base;
    char buf[512];
    for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) > 0;) base.append(buf, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    child.wait(std::string("a rebuild's swap killed at ") + c.step, &status);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
    ASSERT_FALSE(base.empty());
    {
      TaskStore next;
      next.set_dir(base + "inst/data/");
      ASSERT_EQ(next.open(), 0);
      TaskRecord t;
      int one = 1;
      ASSERT_EQ(next.get_tasks(&t, &one), 0);
      ASSERT_EQ(one, 1);
      EXPECT_EQ(t.taskname, c.rebuilt ? "src" : "old");
      EXPECT_FALSE(fs::exists(vantorel::taskstore::swap_record_of(base + "inst/data")));
      EXPECT_EQ(fs::exists(vantorel::taskstore::rebuild_mark_path(base + "inst/data/")), !c.rebuilt);
    }
    fs::remove_all(base);
  }
}

}  // namespace

namespace {

// A download that nodes cannot serve is asked again after 10 s,
// then after twice as long each time; while the rebuilder only waits its
// thread sleeps until the retry is due (or an answer comes), not 50 ms.
TEST(TaskStoreRebuilderTest, UnreachableNodesAreAskedAgainEverLessOften) {
  RebuildScene s;
  vantorel::TaskStoreRebuilder::Setup setup;
  setup.device_id = "DEV";
  setup.data_dir_name = "data";
  setup.live_dir = s.sub("inst/data/");
  setup.live = &s.live;
  setup.archive = nullptr;
  setup.reopen = false;
  vantorel::TaskStoreRebuilder r(s.tsr, setup);
  r.request_files({"TASKDB.BAK"});
  ASSERT_EQ(s.ntg().taken(MSG_TYPE_NTG_GET_SMALL_FILE), 0u);  // the fake has not pumped yet
  EXPECT_EQ(r.idle_us(50000), asyncpp::kNoDeadline);           // an answer wakes the thread
  uint64_t delay = vantorel::TaskStoreRebuilder::kDownloadRetryDelayUs;
  for (int i = 1; i < vantorel::TaskStoreRebuilder::kMaxDownloads; ++i) {
    SCOPED_TRACE(i);
    r.get_taskdb_resp(1460, "TASKDB.BAK", nullptr, 0);  // timed out: no node answered
    EXPECT_EQ(r.idle_us(50000), delay);
    s.kit().clock.advance_us(delay - 1);
    EXPECT_FALSE(r.run().worked);
    s.kit().clock.advance_us(1);
    EXPECT_TRUE(r.run().worked);
    EXPECT_EQ(r.idle_us(50000), asyncpp::kNoDeadline);
    delay = std::min(delay * 2, vantorel::TaskStoreRebuilder::kMaxDownloadRetryDelayUs);
  }
  r.get_taskdb_resp(1460, "TASKDB.BAK", nullptr, 0);  // the last one: the rebuild gives up
  EXPECT_EQ(r.state(), vantorel::TaskStoreRebuilder::State::kFinished);
}

}  // namespace
