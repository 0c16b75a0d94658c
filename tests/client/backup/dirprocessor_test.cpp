// The directory processor on the test's thread, with recording fakes for the
// file processor group, the transmitters and the scheduler, and a real
// catalogue: the order of every answer is the test's.
#include "client/backup/dirprocessor.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/backup/dirnode.h"
#include "client/backup/filenode.h"
#include "client/backup/fileprocessorgroup.h"
#include "client/catalogue/taskstore.h"
#include "client/core/msgtypes.h"
#include "client/core/threadaddresses.h"
#include "client/transfer/nettransmittergroupmsgctx.h"
#include "lib/common/hashes.h"
#include "tests/platform/usermount.h"
#include "tests/support/tempdir.h"
#include "tests/support/threadkit.h"

namespace {

namespace fs = std::filesystem;
using vantorel::DirProcessor;
using vantorel::DirProcessorGroupReportStatCtx;
using vantorel::DirProcessorRunTaskBackupMsgCtx;
using vantorel::FileProcessorGroupReportStatCtx;
using vantorel::FSEntry;

class DirProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.set_dir(tmp.sub("data"));
    ASSERT_EQ(store.open(), 0);
    saved_store_ = vantorel::taskstore::current_task_store.load();
    vantorel::taskstore::current_task_store.store(&store);
    dp = kit.install(0, vantorel::dirprocessor_thread_id, new DirProcessor);
    fpg = kit.fake(vantorel::fileprocessor_group_id, 0);
    ntg = kit.fake(vantorel::nettransmitter_group_id, 0);
    ts = kit.fake(0, vantorel::taskschedular_thread_id);
    src = tmp.sub("src");
    fs::create_directories(src);
  }

  void TearDown() override {
    vantorel::taskstore::current_task_store.store(saved_store_);
    store.close();
  }

  void file(const std::string& rel, const std::string& data = "x") {
    fs::create_directories(fs::path(src + "/" + rel).parent_path());
    std::ofstream(src + "/" + rel) << data;
  }

  bool start_backup(const std::vector<std::string>& roots, bool full_scan = false) {
    auto* ctx = new DirProcessorRunTaskBackupMsgCtx;
    ctx->taskid = ctx->servertaskid = 9;
    ctx->full_scan = full_scan ? 1 : 0;
    for (const auto& r : roots) {
      DirProcessorRunTaskBackupMsgCtx::Root root;
      root.path = r;
      ctx->roots.push_back(root);
    }
    return kit.send(ts, 0, vantorel::dirprocessor_thread_id, MSG_TYPE_DP_RUN_TASK_BACKUP,
                    static_cast<asyncpp::MsgContext*>(ctx), MSG_OWN_VIRTUAL, true);
  }

  // Runs the directory processor and the fakes until nothing moves.
  void settle() {
    for (int round = 0; round < 10000; ++round) {
      uint32_t done = dp->run_round() ? 1 : 0;
      done += kit.pump(fpg) + kit.pump(ntg) + kit.pump(ts);
      if (done == 0) return;
    }
    ADD_FAILURE() << "never came to rest";
  }

  // File hand-offs (166) the file processor group has got so far.
  std::vector<vantorel::FileNode*> handed() {
    std::vector<vantorel::FileNode*> out;
    for (ThreadMsg& m : fpg->received) {
      if (m.type == MSG_TYPE_FPG_PROCESS_FILE_BACKUP) out.push_back(static_cast<vantorel::FileNode*>(m.ctx));
    }
    return out;
  }

  void report_file(vantorel::FileNode* f, int32_t status, uint64_t delta_changed = 0) {
    auto* ctx = new FileProcessorGroupReportStatCtx;
    ctx->filehash = f->filehash;
    ctx->status = status;
    ctx->delta_scanned_size = f->get_size();
    ctx->delta_changed_size = delta_changed;
    ASSERT_TRUE(kit.send(fpg, 0, vantorel::dirprocessor_thread_id, MSG_TYPE_FPG_REPORT_FILE_STAT,
                         static_cast<asyncpp::MsgContext*>(ctx), MSG_OWN_VIRTUAL, true));
  }

  static const vantorel::NetTransmitterGroupIndexMsgCtx* upload(const ThreadMsg& m) {
    return dynamic_cast<const vantorel::NetTransmitterGroupIndexMsgCtx*>(
        static_cast<const asyncpp::MsgContext*>(m.ctx));
  }

  // Answers every directory index upload not answered yet; `code_for_root`
  // is the answer for the virtual root (its filehash is the task id).
  void answer_indexes(int32_t code_for_root = 0) {
    for (; answered_ < ntg->received.size(); ++answered_) {
      ThreadMsg& m = ntg->received[answered_];
      if (m.type != MSG_TYPE_NTG_PUT_DIR_INDEX) continue;
      const auto* req = upload(m);
      const int32_t code = req->filehash == 9 ? code_for_root : 0;
      ASSERT_TRUE(kit.frame().send_resp_msg(MSG_TYPE_NTG_PUT_DIR_INDEX_RESP, data_from_code(code), 0, MSG_OWN_NONE,
                                            MSG_OWN_NONE, m, ntg, req->cookie, m.ctx_extra));
    }
  }

  const DirProcessorGroupReportStatCtx* final_report() {
    for (ThreadMsg& m : ts->received) {
      if (m.type != MSG_TYPE_DP_REPORT_TASK_STAT) continue;
      auto* r = static_cast<DirProcessorGroupReportStatCtx*>(static_cast<asyncpp::MsgContext*>(m.ctx));
      if (r->running == 0) return r;
    }
    return nullptr;
  }

  std::vector<int32_t> answers(uint32_t type) {
    std::vector<int32_t> out;
    for (ThreadMsg& m : ts->received) {
      if (m.type == type) out.push_back(msg_result(m));
    }
    return out;
  }

  // For every file handed on so far (by its path below src): whether its
  // directory's names count as names only root could have given.
  std::map<std::string, int> trust_of_handed() {
    std::map<std::string, int> out;
    for (vantorel::FileNode* f : handed()) out[f->get_full_path().substr(src.size() + 1)] = f->parent->names_trusted;
    return out;
  }

  void make_dir(const std::string& rel, uid_t uid, mode_t mode) {
    fs::create_directories(src + "/" + rel);
    ASSERT_EQ(::chown((src + "/" + rel).c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod((src + "/" + rel).c_str(), mode), 0);
  }

  // In a child of its own: a walk over nosuid tmpfs mounts, some made for
  // another account ("user" in their names), which exits 0 when their names
  // were judged so.
  void walk_with_mounts() {
    // Mounts of this child's own, gone with it.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::fprintf(stderr, "no mount namespace of its own\n");
      ::_exit(2);
    }
    for (const char* m : {"w/user", "w/admin", "user", "admin"}) {
      make_dir(m, 0, 0755);
      if (::mount("tmpfs", (src + "/" + m).c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) ::_exit(3);
      if (std::string(m).find("user") != std::string::npos && !testsupport::record_user_mount(src + "/" + m)) {
        ::_exit(4);
      }
    }
    ASSERT_EQ(::chmod((src + "/w").c_str(), 0755), 0);
    for (const char* d : {"w/user/d", "w/admin/d", "user/r", "admin/r"}) {
      make_dir(d, 0, 0755);
      file(std::string(d) + "/f");
    }
    ASSERT_TRUE(start_backup({src + "/w", src + "/user/r", src + "/admin/r"}));
    settle();
    const std::map<std::string, int> want = {
        {"w/user/d/f", 0}, {"w/admin/d/f", 1}, {"user/r/f", 0}, {"admin/r/f", 1}};
    const std::map<std::string, int> trust = trust_of_handed();
    // The parent reports only the exit code; this says why.
    for (const auto& kv : trust) std::fprintf(stderr, "%s %d\n", kv.first.c_str(), kv.second);
    ::_exit(trust == want ? 0 : 1);
  }

  testsupport::ThreadKit kit;
  testsupport::TempDir tmp;
  vantorel::taskstore::TaskStore store;
  DirProcessor* dp = nullptr;
  testsupport::FakeThread* fpg = nullptr;
  testsupport::FakeThread* ntg = nullptr;
  testsupport::FakeThread* ts = nullptr;
  std::string src;

 private:
  vantorel::taskstore::TaskStore* saved_store_ = nullptr;
  size_t answered_ = 0;
};

TEST_F(DirProcessorTest, SecondRunWhileBusyIsRefusedAndResetMakesRoomForTheNext) {
  file("a.txt");
  ASSERT_TRUE(start_backup({src}));
  settle();
  ASSERT_TRUE(start_backup({src}));
  settle();
  EXPECT_EQ(answers(MSG_TYPE_DP_RUN_TASK_BACKUP_RESP), std::vector<int32_t>{16});
  EXPECT_EQ(handed().size(), 1u);

  ASSERT_TRUE(kit.send(ts, 0, vantorel::dirprocessor_thread_id, MSG_TYPE_TS_CANCEL_TASK, nullptr, MSG_OWN_NONE, true));
  ASSERT_TRUE(kit.send(ts, 0, vantorel::dirprocessor_thread_id, MSG_TYPE_DP_RESET, nullptr, MSG_OWN_NONE, true));
  settle();
  // Its stop's answer, then its reset's.
  EXPECT_EQ(ts->count(MSG_TYPE_TS_CANCEL_TASK_COMPLETE), 2u);
  EXPECT_EQ(ts->count(MSG_TYPE_DP_REPORT_TASK_STAT), 0u) << "a cancelled walk reports nothing";
  EXPECT_EQ(dp->state(), DirProcessor::Status::kIdle);
  ASSERT_TRUE(start_backup({src}, true));
  settle();
  EXPECT_EQ(answers(MSG_TYPE_DP_RUN_TASK_BACKUP_RESP).size(), 1u) << "the run after the reset is accepted";
  EXPECT_EQ(handed().size(), 2u);
}

// Whose rows are whose cannot be read (another program holds the task
// database past the wait): neither walk reads every task's rows in place of
// its own task's; each is refused with the catalogue's code.
TEST_F(DirProcessorTest, AWalkWhoseViewOfItsTasksRowsCannotBeReadIsRefusedWithTheCataloguesCode) {
  file("a.txt");
  sqlite3* holder = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(tmp.sub("data/t").c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
  ASSERT_TRUE(start_backup({src}));
  auto* restore = new vantorel::DirProcessorRunTaskRestoreMsgCtx;
  restore->taskid = restore->servertaskid = 9;
  restore->roots.push_back(src);
  ASSERT_TRUE(kit.send(ts, 0, vantorel::dirprocessor_thread_id, MSG_TYPE_DP_RUN_TASK_RESTORE,
                       static_cast<asyncpp::MsgContext*>(restore), MSG_OWN_VIRTUAL, true));
  settle();
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(answers(MSG_TYPE_DP_RUN_TASK_BACKUP_RESP), std::vector<int32_t>{SQLITE_BUSY});
  EXPECT_EQ(answers(MSG_TYPE_DP_RUN_TASK_RESTORE_RESP), std::vector<int32_t>{SQLITE_BUSY});
  EXPECT_TRUE(handed().empty());
  EXPECT_EQ(dp->state(), DirProcessor::Status::kIdle);
}

TEST_F(DirProcessorTest, AtMostThirtyOneFilesAreInFlightAndTheRestFollowAsFilesEnd) {
  for (int i = 0; i < 40; ++i) file("f" + std::to_string(i));
  ASSERT_TRUE(start_backup({src}));
  settle();
  auto files = handed();
  ASSERT_EQ(files.size(), 31u);
  EXPECT_EQ(dp->in_flight_count(), 31u);
  for (int i = 0; i < 5; ++i) report_file(files[static_cast<size_t>(i)], FSEntry::kDone);
  settle();
  EXPECT_EQ(handed().size(), 36u);
  files = handed();
  for (size_t i = 5; i < files.size(); ++i) report_file(files[i], FSEntry::kDone);
  settle();
  files = handed();
  ASSERT_EQ(files.size(), 40u);
  for (size_t i = 36; i < files.size(); ++i) report_file(files[i], FSEntry::kDone);
  settle();
  answer_indexes();
  settle();
  answer_indexes();
  settle();
  const auto* fin = final_report();
  ASSERT_NE(fin, nullptr);
  EXPECT_EQ(fin->errcode, 0);
  EXPECT_EQ(fin->totalfilenum, 40u);
  EXPECT_EQ(fin->changefilenum, 40u);
  // The directory's version lists every file.
  uint64_t ids[64];
  int n = 64;
  const uint64_t dirhash = hash64(src.data(), src.size());
  ASSERT_EQ(store.get_dirfile_hashes(dirhash, ids, &n, 0, 4294967295u), 0);
  EXPECT_EQ(n, 40);
}

// Every handed file has its row; files that end in one batch have their end
// rows and their places in the directory's list written before the
// directory's index object, which is read from the catalogue, goes out.
TEST_F(DirProcessorTest, RowsOfFilesEndingTogetherAreWrittenBeforeTheirDirectoryIndex) {
  for (int i = 0; i < 12; ++i) file("f" + std::to_string(i));
  ASSERT_TRUE(start_backup({src}));
  settle();
  const auto files = handed();
  ASSERT_EQ(files.size(), 12u);
  for (vantorel::FileNode* f : files) {
    vantorel::taskstore::FileRecord row;
    row.filehash = f->filehash;
    ASSERT_EQ(store.get_latest_file(row), 0);
    EXPECT_EQ(row.fstate, 1);
  }
  for (vantorel::FileNode* f : files) report_file(f, FSEntry::kDone);
  ASSERT_TRUE(dp->run_round());
  kit.pump(ntg);
  std::string index;
  for (ThreadMsg& m : ntg->received) {
    if (m.type == MSG_TYPE_NTG_PUT_DIR_INDEX) index = upload(m)->text;
  }
  size_t listed = 0;
  for (size_t at = index.find(" FILE "); at != std::string::npos; at = index.find(" FILE ", at + 1)) ++listed;
  EXPECT_EQ(listed, 12u) << index;
  answer_indexes();
  settle();
  answer_indexes();
  settle();
  const auto* fin = final_report();
  ASSERT_NE(fin, nullptr);
  EXPECT_EQ(fin->errcode, 0);
  EXPECT_EQ(fin->changefilenum, 12u);
}

// Names another account chose (below a directory it owns, or one others may
// write to) come after every name only root could have given, whatever the
// listing's order: a path-hash clash between the two kinds then goes to
// root's name. A directory set aside so is no file of the count.
TEST_F(DirProcessorTest, NamesOthersChoseAreWalkedAfterEveryNameOfRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories to another account";
  ASSERT_EQ(::chmod(src.c_str(), 0755), 0);
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    file("root" + n + "/f");
    file("other" + n + "/f");
    file("shared" + n + "/f");
    ASSERT_EQ(::chmod((src + "/root" + n).c_str(), 0755), 0);
    ASSERT_EQ(::chown((src + "/other" + n).c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((src + "/shared" + n).c_str(), 01777), 0);
  }
  ASSERT_TRUE(start_backup({src}));
  settle();
  const auto files = handed();
  ASSERT_EQ(files.size(), 24u);
  size_t last_roots = 0;
  size_t first_others = files.size();
  for (size_t i = 0; i < files.size(); ++i) {
    const bool roots = files[i]->get_full_path().find("/root") != std::string::npos;
    if (roots) last_roots = i;
    if (!roots && first_others == files.size()) first_others = i;
  }
  EXPECT_LT(last_roots, first_others) << files[first_others]->get_full_path();
  for (vantorel::FileNode* f : files) report_file(f, FSEntry::kDone);
  settle();
  for (int round = 0; round < 4; ++round) {
    answer_indexes();
    settle();
  }
  const auto* fin = final_report();
  ASSERT_NE(fin, nullptr);
  EXPECT_EQ(fin->errcode, 0);
  EXPECT_EQ(fin->totalfilenum, 24u);
}

// A root is only as much root's as the directories above it: where another
// account may rename it away, it could have put a directory of its own there.
TEST_F(DirProcessorTest, ARootIsTrustedOnlyWhereEveryDirectoryAboveItIsRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories to another account";
  ASSERT_EQ(::chmod(src.c_str(), 0755), 0);
  const struct {
    const char* above;
    uid_t uid;
    mode_t mode;
    int trusted;
  } cases[] = {
      {"home", 65534, 0755, 0},
      {"shared", 0, 0777, 0},
      {"sticky", 0, 01777, 1},  // nobody else may rename root's directory there
      {"roots", 0, 0755, 1},
  };
  std::vector<std::string> roots;
  for (const auto& c : cases) {
    make_dir(c.above, c.uid, c.mode);
    make_dir(std::string(c.above) + "/r/d", 0, 0755);
    ASSERT_EQ(::chmod((src + "/" + c.above + "/r").c_str(), 0755), 0);
    file(std::string(c.above) + "/r/f");
    file(std::string(c.above) + "/r/d/f");
    roots.push_back(src + "/" + c.above + "/r");
  }
  ASSERT_TRUE(start_backup(roots));
  settle();
  const std::map<std::string, int> trust = trust_of_handed();
  ASSERT_EQ(trust.size(), 8u);
  for (const auto& c : cases) {
    EXPECT_EQ(trust.at(std::string(c.above) + "/r/f"), c.trusted) << c.above;
    EXPECT_EQ(trust.at(std::string(c.above) + "/r/d/f"), c.trusted) << c.above;
  }
}

// The walk opens a root again by its path: a root renamed away after the
// run's start and another directory put in its place (another account's, or
// one root made for something else) is walked as names others may choose.
TEST_F(DirProcessorTest, ARootSwappedAfterTheRunsStartIsWalkedAsNamesOthersChose) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories to another account";
  ASSERT_EQ(::chmod(src.c_str(), 0755), 0);
  for (const char* r : {"a", "b", "kept"}) {
    make_dir(std::string(r) + "/d", 0, 0755);
    ASSERT_EQ(::chmod((src + "/" + r).c_str(), 0755), 0);
  }
  ASSERT_TRUE(start_backup({src + "/a", src + "/b", src + "/kept"}));
  // The roots are judged and the first is on the stack, not opened yet.
  ASSERT_TRUE(dp->run_round());
  for (const char* r : {"a", "b"}) fs::rename(src + "/" + r, src + "/" + r + ".old");
  make_dir("a/d", 0, 0755);
  ASSERT_EQ(::chown((src + "/a").c_str(), 65534, 65534), 0);
  make_dir("b/d", 0, 0755);
  ASSERT_EQ(::chmod((src + "/b").c_str(), 0755), 0);
  for (const char* r : {"a", "b", "kept"}) {
    file(std::string(r) + "/f");
    file(std::string(r) + "/d/f");
  }
  settle();
  const std::map<std::string, int> trust = trust_of_handed();
  const std::map<std::string, int> want = {{"a/d/f", 0},    {"a/f", 0},   {"b/d/f", 0},
                                           {"b/f", 0},      {"kept/d/f", 1}, {"kept/f", 1}};
  EXPECT_EQ(trust, want);
}

// Owners and modes on a mounted file system are whatever it says: a mount
// another account made holds no names of root's, below a walked directory
// or above a root; an administrator's nosuid mount (a hardened /home) does.
TEST_F(DirProcessorTest, NamesOnAMountAnotherAccountCouldHaveMadeAreNotRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  ASSERT_EQ(::chmod(src.c_str(), 0755), 0);
  EXPECT_EXIT(walk_with_mounts(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DirProcessorTest, FileRootsOfOneDirectoryShareOneParentWithExactlyThoseFiles) {
  file("d/x.txt");
  file("d/y.txt");
  file("d/z.txt");
  ASSERT_TRUE(start_backup({src + "/d/x.txt", src + "/d/y.txt"}));
  settle();
  const auto files = handed();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]->parent, files[1]->parent);
  for (auto* f : files) report_file(f, FSEntry::kDone);
  settle();
  answer_indexes();
  settle();
  answer_indexes();
  settle();
  ASSERT_NE(final_report(), nullptr);
  uint64_t ids[8];
  int n = 8;
  const std::string parent = src + "/d";
  ASSERT_EQ(store.get_dirfile_hashes(hash64(parent.data(), parent.size()), ids, &n, 0, 4294967295u), 0);
  EXPECT_EQ(n, 2);
}

TEST_F(DirProcessorTest, UnchangedFileIsNotHandedOnUnlessItsRowCarriesAnError) {
  file("a.txt", "aaa");
  file("b.txt", "bbb");
  ASSERT_TRUE(start_backup({src}));
  settle();
  auto files = handed();
  ASSERT_EQ(files.size(), 2u);
  uint64_t b_hash = 0;
  for (auto* f : files) {
    if (f->name == "b.txt") b_hash = f->filehash;
    report_file(f, FSEntry::kDone);
  }
  settle();
  answer_indexes();
  settle();
  answer_indexes();
  settle();
  ASSERT_NE(final_report(), nullptr);

  // b's newest row says it failed: only b goes again.
  vantorel::taskstore::FileRecord row;
  row.filehash = b_hash;
  row.backuptime = 0;
  ASSERT_EQ(store.get_latest_file(row), 0);
  row.errcode = 5;
  int one = 1;
  ASSERT_EQ(store.add_file(&row, &one), 0);
  kit.clock.advance_sec(10);
  ASSERT_TRUE(start_backup({src}));
  settle();
  files = handed();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[2]->name, "b.txt");
}

// More files than one step reads ahead: the change tests of a whole read-ahead
// are answered by one catalogue read, and each file must get its own row.
TEST_F(DirProcessorTest, ChangeTestsOverSeveralReadAheadsPickExactlyTheChangedFiles) {
  for (int i = 0; i < 70; ++i) file("d/f" + std::to_string(i), std::string(static_cast<size_t>(i + 1), 'x'));
  // Names and hashes of the files handed on, in order: the entries are gone
  // once their run ends.
  std::vector<std::pair<std::string, uint64_t>> sent;
  auto run_to_end = [&](size_t finals) {
    for (int round = 0; round < 100; ++round) {
      settle();
      const auto files = handed();
      for (size_t i = sent.size(); i < files.size(); ++i) {
        sent.emplace_back(files[i]->name, files[i]->filehash);
        report_file(files[i], FSEntry::kDone, files[i]->get_size());
      }
      answer_indexes();
      size_t ended = 0;
      for (ThreadMsg& m : ts->received) {
        if (m.type != MSG_TYPE_DP_REPORT_TASK_STAT) continue;
        ended += static_cast<DirProcessorGroupReportStatCtx*>(static_cast<asyncpp::MsgContext*>(m.ctx))->running == 0;
      }
      if (ended >= finals) return;
    }
    ADD_FAILURE() << "run never ended";
  };
  ASSERT_TRUE(start_backup({src}));
  run_to_end(1);
  ASSERT_EQ(sent.size(), 70u);
  std::map<std::string, uint64_t> hash_of(sent.begin(), sent.end());

  vantorel::taskstore::FileRecord row;
  row.filehash = hash_of["f20"];
  ASSERT_EQ(store.get_latest_file(row), 0);
  row.errcode = 5;
  int one = 1;
  ASSERT_EQ(store.add_file(&row, &one), 0);
  for (const char* name : {"f5", "f40", "f69"}) file(std::string("d/") + name, "changed size");
  kit.clock.advance_sec(10);
  ASSERT_TRUE(start_backup({src}));
  run_to_end(2);
  std::set<std::string> again;
  for (size_t i = 70; i < sent.size(); ++i) again.insert(sent[i].first);
  EXPECT_EQ(again, (std::set<std::string>{"f5", "f20", "f40", "f69"}));

  // An unchanged file stays in its first version, whose row now holds this
  // run's figures: scanned whole, nothing changed.
  for (const char* name : {"f0", "f29", "f30", "f68"}) {
    vantorel::taskstore::FileRecord r;
    r.filehash = hash_of[name];
    ASSERT_EQ(store.get_latest_file(r), 0) << name;
    EXPECT_EQ(r.fstate, 0) << name;
    EXPECT_EQ(r.scansize, r.filesize) << name;
    EXPECT_EQ(r.changesize, 0u) << name;
    int n = 4;
    vantorel::taskstore::FileRecord versions[4];
    ASSERT_EQ(store.get_file(r.filehash, versions, &n, vantorel::taskstore::kLatestBackupTime), 0);
    EXPECT_EQ(n, 1) << name;
  }
}

TEST_F(DirProcessorTest, FailedUploadOfTheVirtualRootEndsTheRunWithTheError) {
  ASSERT_TRUE(start_backup({src}));  // an empty root directory
  settle();
  answer_indexes(0x5A);  // the root directory's index is stored, the virtual root's fails
  settle();
  answer_indexes(0x5A);
  settle();
  const auto* fin = final_report();
  ASSERT_NE(fin, nullptr) << "the run must not hang";
  EXPECT_EQ(fin->errcode, 0x5A);
  EXPECT_EQ(dp->state(), DirProcessor::Status::kIdle);
  EXPECT_EQ(ntg->count(MSG_TYPE_NTG_PUT_DIR_INDEX), 2u);
}

}  // namespace

TEST_F(DirProcessorTest, AnUploadAnsweredAfterAResetAndTheNextRunsStartTouchesNothingOfTheEndedRun) {
  file("d/a.txt");
  ASSERT_TRUE(start_backup({src}));
  settle();
  for (vantorel::FileNode* f : handed()) report_file(f, FSEntry::kDone);
  settle();
  // The transmitter holds the upload of d across the failed run's end.
  std::vector<size_t> uploads;
  for (size_t i = 0; i < ntg->received.size(); ++i) {
    if (ntg->received[i].type == MSG_TYPE_NTG_PUT_DIR_INDEX) uploads.push_back(i);
  }
  ASSERT_EQ(uploads.size(), 1u);
  const size_t first_run_files = handed().size();
  ASSERT_TRUE(kit.send(ts, 0, vantorel::dirprocessor_thread_id, MSG_TYPE_TS_CANCEL_TASK, nullptr, MSG_OWN_NONE, true));
  ASSERT_TRUE(kit.send(ts, 0, vantorel::dirprocessor_thread_id, MSG_TYPE_DP_RESET, nullptr, MSG_OWN_NONE, true));
  settle();
  ASSERT_EQ(ts->count(MSG_TYPE_TS_CANCEL_TASK_COMPLETE), 2u);
  ASSERT_TRUE(start_backup({src}));
  settle();
  ASSERT_EQ(dp->state(), DirProcessor::Status::kBackup);
  const size_t handed_before = handed().size();

  ThreadMsg& stale = ntg->received[uploads[0]];
  ASSERT_TRUE(kit.frame().send_resp_msg(MSG_TYPE_NTG_PUT_DIR_INDEX_RESP, data_from_code(0), 0, MSG_OWN_NONE,
                                        MSG_OWN_NONE, stale, ntg, upload(stale)->cookie, stale.ctx_extra));
  settle();
  EXPECT_EQ(dp->state(), DirProcessor::Status::kBackup) << "the next run goes on";
  EXPECT_EQ(handed().size(), handed_before);
  // The next run ends as its own answers say.
  for (size_t i = first_run_files; i < handed().size(); ++i) report_file(handed()[i], FSEntry::kDone);
  settle();
  for (size_t i = uploads[0] + 1; i < ntg->received.size(); ++i) {
    ThreadMsg& m = ntg->received[i];
    if (m.type != MSG_TYPE_NTG_PUT_DIR_INDEX) continue;
    ASSERT_TRUE(kit.frame().send_resp_msg(MSG_TYPE_NTG_PUT_DIR_INDEX_RESP, data_from_code(0), 0, MSG_OWN_NONE,
                                          MSG_OWN_NONE, m, ntg, upload(m)->cookie, m.ctx_extra));
    settle();
  }
  const auto* fin = final_report();
  ASSERT_NE(fin, nullptr);
  EXPECT_EQ(fin->errcode, 0);
}
