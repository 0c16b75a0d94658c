// Backup and restore runs of the scheduler through the scheduler harness.
// The end of a run and its refusals are driven with fakes at the workers'
// addresses; the whole runs go through the real directory processor, file
// processor group, chunk processors and block store on threads of their own,
// with the fake transmitter group in the transmitters' place.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/catalogue/rebuildmark.h"
#include "client/backup/blockstoreprocessorgroup.h"
#include "client/backup/chunkprocessorgroup.h"
#include "client/backup/dirprocessor.h"
#include "client/backup/fileprocessorgroup.h"
#include "client/catalogue/localstore.h"
#include "client/catalogue/taskstore.h"
#include "client/core/systeminfo.h"
#include "client/service/restoreprefix.h"
#include "client/service/taskschedular.h"
#include "client/core/threadaddresses.h"
#include "client/transfer/nettransmittergroup.h"
#include "client/transfer/nettransmittergroupmsgctx.h"
#include "lib/common/ciphertable.h"
#include "lib/common/hashes.h"
#include "lib/common/processclock.h"
#include "lib/common/strconv.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/faketransmitter.h"
#include "tests/support/filebytes.h"
#include "tests/support/logcapture.h"
#include "tests/support/schedharness.h"
#include "tests/support/tempdir.h"
#include "protobuf/ctrlnode.pb.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FakeThread;
using testsupport::SchedHarness;
using testsupport::random_bytes;
using testsupport::read_bytes;
using testsupport::write_bytes;
using vantorel::TaskSchedular;
using vantorel::taskstore::TaskLegacyRecord;
using vantorel::taskstore::TaskRecord;
using vantorel::taskstore::task_store;

const uint8_t kKey[16] = {'r', 'u', 'n', 's', 'k', 'e', 'y', 0, 1, 2, 3, 4, 5, 6, 7, 8};
const int64_t kStart = 1800000000;

// Regular files below root, by path relative to it.
std::vector<std::string> files_below(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The settings a run reads, set for one test and put back after it.
class RunSettings {
 public:
  RunSettings() {
    auto& si = vantorel::system_info;
    si.get_data_key(saved_key_);
    saved_compress_ = si.compress_method;
    saved_cloud5_ = si.enable_cloud5;
    saved_driver_ = si.driver_type.load();
    saved_store_ = vantorel::taskstore::current_task_store.load();
    si.set_data_key(kKey);
    si.compress_method = 1;
    si.enable_cloud5 = 0;
    si.driver_type.store(1);
    si.key_flags.store(0);
    si.set_task_status_snapshot(TaskLegacyRecord());
    vantorel::localstore::local_store.close();
  }
  ~RunSettings() {
    auto& si = vantorel::system_info;
    si.set_data_key(saved_key_);
    si.compress_method = saved_compress_;
    si.enable_cloud5 = saved_cloud5_;
    si.driver_type.store(saved_driver_);
    si.set_task_status_snapshot(TaskLegacyRecord());
    vantorel::taskstore::current_task_store.store(saved_store_);
    vantorel::localstore::local_store.close();
  }

 private:
  uint8_t saved_key_[16] = {};
  int32_t saved_compress_ = 0;
  uint8_t saved_cloud5_ = 0;
  uint8_t saved_driver_ = 0;
  vantorel::taskstore::TaskStore* saved_store_ = nullptr;
};

// A worker stand-in that never takes a message, so its inbox stays full.
class DeafThread : public asyncpp::BaseThread {
 public:
  void run() override {
    while (!stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

class RunsTest : public ::testing::Test {
 protected:
  RunsTest() {
    h.set_time(kStart);
    sched().ctrl_state = vantorel::CTRL_READY;
    console = h.kit().fake(0, vantorel::localctrl_thread_id);
  }
  void TearDown() override { h.kit().stop(); }

  TaskSchedular& sched() { return h.sched(); }
  FakeThread* fake(uint16_t group, uint16_t index) { return h.kit().fake(group, index); }
  FakeThread* dp_fake() { return fake(0, vantorel::dirprocessor_thread_id); }

  // The real workers of the backup path and the fake transmitter group.
  void start_workers() {
    testsupport::ThreadKit& kit = h.kit();
    ntg = std::make_unique<testsupport::FakeTransmitterGroup>(kit.frame());
    vantorel::nettransmitter_group_id = ntg->group_id();
    kit.start(kit.install(0, vantorel::dirprocessor_thread_id, new vantorel::DirProcessor));
    kit.start(kit.install(vantorel::fileprocessor_group_id, 0, new vantorel::FileProcessorGroup));
    for (uint16_t i = 0; i < 2; ++i) {
      kit.start(kit.install(vantorel::chunkprocessor_group_id, i,
                            new vantorel::ChunkProcessorGroup({&ntg->put_ring, &ntg->get_ring})));
    }
    const std::string blocks = tmp.sub("blocks");
    kit.start(kit.install(vantorel::blockstore_group_id, 0,
                          new vantorel::BlockStoreProcessorGroup([blocks] { return blocks; })));
    for (asyncpp::BaseThread* t : kit.frame().group(ntg->group_id())->threads) kit.start(t);
  }

  // A file task in archive mode.
  uint64_t add_archive_task(const std::string& src) {
    const uint64_t id = add_file_task({src});
    TaskRecord t;
    t.taskid = id;
    EXPECT_EQ(0, task_store.get_task(t));
    t.backuplimit = "0|30|1|x";
    EXPECT_EQ(0, task_store.update_task(t));
    return id;
  }

  // The archive catalogue closed, as start-up leaves it when it could not
  // make it, and a place where it can never be made.
  void block_archive_catalogue() {
    vantorel::taskstore::detach_archive_taskstore(vantorel::taskstore::archive_task_store);
    std::ofstream(tmp.sub("blocked")) << "a file where a directory should be";
    vantorel::taskstore::archive_task_store.set_dir(tmp.sub("blocked") + "/archivedata/");
  }

  // A file task over paths that no scheduling round picks by itself.
  uint64_t add_file_task(const std::vector<std::string>& paths, const std::string& host = "pc1",
                         const std::string& name = "docs", int32_t ttype = 0) {
    const uint64_t id = h.add_task(ttype, 0, "", 1, false);
    TaskRecord t;
    t.taskid = id;
    EXPECT_EQ(0, task_store.get_task(t));
    t.host = host;
    t.taskname = name;
    EXPECT_EQ(0, task_store.update_task(t));
    int count = static_cast<int>(paths.size());
    if (count > 0) {
      EXPECT_EQ(0, task_store.add_taskfile(id, paths.data(), &count));
    }
    return id;
  }

  void send_code(asyncpp::BaseThread* from, uint32_t type, int32_t code) {
    h.kit().frame().send_msg(type, data_from_code(code), 0, MSG_OWN_NONE, MSG_OWN_NONE, 0,
                             vantorel::taskschedular_thread_id, from, true, nullptr, 0);
  }

  // The block store's answer to its last flush request, with the run's number.
  void flush_done(FakeThread* bsp, int32_t code) {
    int32_t run = 0;
    for (const ThreadMsg& m : bsp->received) {
      if (m.type == MSG_TYPE_BSP_FLUSH) run = m.ctx_extra;
    }
    h.kit().frame().send_msg(MSG_TYPE_BSP_FLUSH_RESP, data_from_code(code), 0, MSG_OWN_NONE, MSG_OWN_NONE, 0,
                             vantorel::taskschedular_thread_id, bsp, true, nullptr, run);
  }

  void request_backup(uint64_t taskid, uint64_t request_id = 0) {
    auto* ctx = new vantorel::TaskSchedularBackupMsgCtx;
    ctx->taskid = taskid;
    ctx->request_id = request_id;
    h.send(console, MSG_TYPE_TS_START_BACKUP, static_cast<asyncpp::MsgContext*>(ctx), 0, MSG_OWN_VIRTUAL);
  }

  void run_waiting(uint64_t taskid, uint64_t scheduletime) {
    auto* ctx = new vantorel::TaskSchedularBackupMsgCtx;
    ctx->taskid = taskid;
    ctx->scheduletime = scheduletime;
    h.send(console, MSG_TYPE_TS_RUN_BACKUP, static_cast<asyncpp::MsgContext*>(ctx), 0, MSG_OWN_VIRTUAL);
  }

  // A backup of a new file task, its walk done, waits for the block store's
  // flush (asked of bsp); the task's id.
  uint64_t backup_waiting_for_flush(FakeThread* bsp) {
    const uint64_t id = add_file_task({tmp.sub("src")});
    EXPECT_EQ(0, h.add_version(id, kStart + 1, vantorel::taskstore::TLS_BACKUP_WAITING));
    run_waiting(id, kStart + 1);
    h.poll();
    report_from(dp_fake(), 1, 500, 3);
    report_from(dp_fake(), 0, 1000, 4);
    h.poll();
    EXPECT_EQ(1u, bsp->count(MSG_TYPE_BSP_FLUSH));
    return id;
  }

  void request_restore(uint64_t taskid, uint64_t backup_time, const std::string& dest, uint64_t request_id = 7,
                       const std::vector<std::string>& files = {}) {
    auto* ctx = new vantorel::TaskSchedularRestoreMsgCtx;
    ctx->taskid = taskid;
    ctx->files = files;
    ctx->request_id = request_id;
    ctx->backup_time = backup_time;
    ctx->restore_path = dest;
    h.send(console, MSG_TYPE_TS_START_RESTORE, static_cast<asyncpp::MsgContext*>(ctx), 0, MSG_OWN_VIRTUAL);
  }

  // A waiting backup of taskid run until the block store flushed and only
  // its task database copy is out.
  void backup_until_upload(FakeThread* bsp, uint64_t taskid, uint64_t scheduletime) {
    ASSERT_EQ(0, h.add_version(taskid, scheduletime, vantorel::taskstore::TLS_BACKUP_WAITING));
    run_waiting(taskid, scheduletime);
    h.poll();
    report_from(dp_fake(), 0, 1000, 4);
    h.poll();
    flush_done(bsp, 0);
    h.poll();
    ASSERT_EQ(vantorel::RunPhase::kUploading, sched().life.phase());
  }

  // An owed task database copy goes out again while idle (the second copy
  // request), and the nodes' taking it clears the mark.
  void expect_copy_sent_again(FakeThread* ntg) {
    h.advance(30);
    h.poll();
    ASSERT_EQ(2u, ntg->count(MSG_TYPE_NTG_PUT_SMALL_FILE));
    h.answer_copy(ntg, 0, 1);
    h.poll();
    EXPECT_EQ(0, task_store.get_int64_value("taskdbcopyoutdated"));
  }

  void report_from(FakeThread* from, int32_t running, uint64_t size, uint32_t files, uint64_t clashes = 0,
                   const std::string& text = std::string()) {
    auto* r = new vantorel::DirProcessorGroupReportStatCtx;
    r->running = running;
    r->clashes_left_out = clashes;
    r->errmsg = text;
    r->total_size = r->scanned_size = r->changed_size = r->transferred_size = size;
    r->totalfilenum = r->changefilenum = r->tranfilenum = files;
    h.send(from, MSG_TYPE_DP_REPORT_TASK_STAT, static_cast<asyncpp::MsgContext*>(r), 0, MSG_OWN_VIRTUAL);
  }

  // Results of the answers of one type the console got, in order.
  std::vector<int32_t> answers(uint32_t type) {
    std::vector<int32_t> out;
    for (const ThreadMsg& m : console->received) {
      if (m.type != type) continue;
      out.push_back(type == MSG_TYPE_TS_RUN_RESTORE_RESP ? static_cast<int32_t>(word_from_ctx(m.ctx))
                                                         : msg_result(m));
    }
    return out;
  }

  // The scheduler and the fakes run until done() holds; while nothing
  // happens the clock moves on a second now and then, so the workers'
  // statistics timers fire. False when a generous limit passed first.
  bool drive(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    int idle = 0;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (h.poll() != 0) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (++idle % 50 == 0) h.advance(1);
    }
    return true;
  }

  // A backup of the task through the real workers, from the request to the
  // answer of its task-database upload.
  void backup_now(uint64_t taskid) {
    const size_t uploads = ntg->taken(MSG_TYPE_NTG_PUT_SMALL_FILE);
    request_backup(taskid);
    ASSERT_TRUE(drive([&] {
      return ntg->taken(MSG_TYPE_NTG_PUT_SMALL_FILE) > uploads && sched().status == vantorel::TS_IDLE;
    }));
    h.advance(5);
  }

  void make_tree(const fs::path& root) {
    fs::create_directories(root / "a" / "b");
    fs::create_directories(root / "empty");
    write_bytes(root / "one.bin", "x");
    write_bytes(root / "zero.bin", "");
    write_bytes(root / "a" / "random.bin", random_bytes(300000, 1));
    write_bytes(root / "a" / "b" / "text.txt", std::string(70000, 't'));
  }

  void start_migration_of_three(const fs::path& dest, std::vector<uint64_t>* ids, std::vector<fs::path>* sources);
  // The catalogue keeps its task database only, as another device's copy does.
  void keep_only_task_database();
  // Switched to the catalogue as to another device's, a migration of ids into dest.
  void send_migration(const std::vector<uint64_t>& ids, const fs::path& dest);
  void expect_migrated(const fs::path& dest, const std::vector<uint64_t>& ids, const std::vector<fs::path>& sources);
  // The catalogue cut down to its task database, the task migrated into
  // dest to its end: its tree comes back as src is now.
  void migrate_one_and_expect(uint64_t id, const fs::path& src, const fs::path& dest);

  RunSettings settings;
  testsupport::TempDir tmp;
  SchedHarness h;
  std::unique_ptr<testsupport::FakeTransmitterGroup> ntg;
  FakeThread* console = nullptr;
};

// ---------------------------------------------------------------- whole runs

TEST_F(RunsTest, BackupEndsOnDiskThenUploadsTheTaskDatabaseCopy) {
  start_workers();
  const fs::path src = tmp.sub("src");
  make_tree(src);
  const uint64_t id = add_file_task({src.string()});
  ASSERT_EQ(0, task_store.set_int_value(std::to_string(id) + "_full_scan_flag", 1));

  request_backup(id);
  // The fake transmitter answers the upload on its own thread, often within
  // the same poll that ended the row, so the busy window between the two is
  // checked with fake threads in TheEndWaitsForTheFlushAndTheUploadAnswer.
  ASSERT_TRUE(drive([&] { return ntg->stored_small_file("TASKDB.BAK") && sched().status == vantorel::TS_IDLE; }));
  EXPECT_EQ(std::vector<int32_t>{0}, answers(MSG_TYPE_TS_RUN_BACKUP_RESP));  // queued, then run

  std::vector<TaskLegacyRecord> v = h.versions(id);
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ(1, v[0].tstate);
  EXPECT_EQ(0, v[0].errcode) << v[0].errmsg;
  EXPECT_EQ(1u + 300000u + 70000u, v[0].totalsize);
  EXPECT_EQ(v[0].totalsize, v[0].changesize);
  EXPECT_EQ(4u, v[0].changefilenum);
  EXPECT_GE(v[0].finishtime, v[0].starttime);
  EXPECT_EQ(0, task_store.get_int64_value(std::to_string(id) + "_full_scan_flag"));

  const std::string copy_path = vantorel::taskstore::get_taskdb_backup_path();
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(copy_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "pragma integrity_check", -1, &st, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
  EXPECT_STREQ("ok", reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);

  std::vector<uint8_t> sealed;
  ASSERT_TRUE(ntg->stored_small_file("TASKDB.BAK", &sealed));
  std::vector<uint8_t> plain(sealed.size());
  uint32_t plain_len = static_cast<uint32_t>(plain.size());
  ASSERT_EQ(0, cipher_table.decrypt(sealed.data(), static_cast<uint32_t>(sealed.size()), plain.data(), &plain_len,
                                    kKey, 128));
  const std::string copy = read_bytes(copy_path);
  EXPECT_EQ(copy, std::string(plain.begin(), plain.begin() + plain_len));
  EXPECT_FALSE(copy.empty());
}

TEST_F(RunsTest, RestoreWritesTheVersionBelowDestinationHostAndTaskName) {
  start_workers();
  const fs::path src = tmp.sub("src");
  make_tree(src);
  const uint64_t id = add_file_task({src.string()}, "pc1", "docs");
  backup_now(id);
  // Changed after the backup: the restore brings the backed-up bytes back.
  write_bytes(src / "one.bin", "changed");

  testsupport::LogCapture log;
  const fs::path dest = tmp.sub("dest");
  request_restore(id, 0, dest.string(), 42);
  ASSERT_TRUE(drive([&] { return !answers(MSG_TYPE_TS_RUN_RESTORE_RESP).empty() && sched().status == 0; }));
  EXPECT_EQ(std::vector<int32_t>{0}, answers(MSG_TYPE_TS_RUN_RESTORE_RESP));
  EXPECT_EQ(42, console->first(MSG_TYPE_TS_RUN_RESTORE_RESP)->ctx_extra);

  std::vector<TaskLegacyRecord> v = h.versions(id);
  ASSERT_EQ(2u, v.size());
  EXPECT_EQ(21, v[0].tstate);
  EXPECT_EQ(0, v[0].errcode) << v[0].errmsg;
  EXPECT_EQ(16u, v[0].flag & 16u);  // restored into a chosen directory
  EXPECT_TRUE(log.contains("task state 22 -> 23"));
  EXPECT_TRUE(log.contains("task state 23 -> 21"));

  const fs::path restored = dest / "pc1" / "docs" / fs::relative(src, "/");
  EXPECT_EQ(files_below(src), files_below(restored));
  for (const std::string& f : files_below(src)) {
    if (f == "one.bin") {
      EXPECT_EQ("x", read_bytes(restored / f));
    } else {
      EXPECT_EQ(read_bytes(src / f), read_bytes(restored / f)) << f;
    }
  }
  EXPECT_TRUE(fs::is_directory(restored / "empty"));
}

// The clock was ahead for one version and the process restarted after it was
// set back: the next version's rows must still come after that version's, or
// a restore of the newest version misses what that one saved. Restores in
// between (their rows) must not hide the version ahead.
class ClockBackTest : public RunsTest, public ::testing::WithParamInterface<int> {};

TEST_P(ClockBackTest, AVersionAfterARestartWithTheClockBackKeepsWhatTheVersionAheadSaved) {
  start_workers();
  const fs::path src = tmp.sub("src");
  make_tree(src);
  const uint64_t id = add_file_task({src.string()}, "pc1", "docs");
  backup_now(id);
  h.set_time(kStart + 86400);
  write_bytes(src / "new.txt", "saved while ahead");
  backup_now(id);
  const uint64_t ahead = now_sec.load(std::memory_order_relaxed);
  for (uint64_t t = ahead; t < ahead + static_cast<uint64_t>(GetParam()); ++t) {
    ASSERT_EQ(0, h.add_version(id, t, 21, 0, t, t));
  }
  sched().last_backup_finish = 0;  // a new process knows nothing of the run before
  h.set_time(kStart + 600);
  write_bytes(src / "one.bin", "changed after");
  backup_now(id);
  std::vector<TaskLegacyRecord> v = h.versions(id);
  ASSERT_EQ(3u + static_cast<size_t>(GetParam()), v.size());
  for (const TaskLegacyRecord& r : v) EXPECT_EQ(0, r.errcode) << r.errmsg;

  const fs::path dest = tmp.sub("dest");
  request_restore(id, kStart + 10 * 86400, dest.string(), 42);  // after every version: the newest
  ASSERT_TRUE(drive([&] { return !answers(MSG_TYPE_TS_RUN_RESTORE_RESP).empty() && sched().status == 0; }));
  EXPECT_EQ(0, h.versions(id)[0].errcode) << h.versions(id)[0].errmsg;
  const fs::path restored = dest / "pc1" / "docs" / fs::relative(src, "/");
  EXPECT_EQ(files_below(src), files_below(restored));
  EXPECT_EQ("saved while ahead", read_bytes(restored / "new.txt"));
  EXPECT_EQ("changed after", read_bytes(restored / "one.bin"));
}

// No restore in between, and more restores than the newest rows a walk reads.
INSTANTIATE_TEST_SUITE_P(RestoresBetween, ClockBackTest, ::testing::Values(0, 20));

// Restores asked for back to back take the seconds after the clock, so the
// backup asked for next is named by a second after its own start. Asked for
// by its name, as the console lists it, that version restores what it
// saved, not what the next one saved.
TEST_F(RunsTest, AVersionNamedAfterItsStartRestoresAsItselfByItsName) {
  start_workers();
  const fs::path src = tmp.sub("src");
  make_tree(src);
  const uint64_t id = add_file_task({src.string()}, "pc1", "docs");
  backup_now(id);
  const uint64_t now = now_sec.load(std::memory_order_relaxed);
  for (uint64_t t = now; t < now + 4; ++t) ASSERT_EQ(0, h.add_version(id, t, 21, 0, now, now));
  write_bytes(src / "one.bin", "second");
  backup_now(id);
  const TaskLegacyRecord second = h.versions(id)[0];
  ASSERT_EQ(1, second.tstate);
  ASSERT_GT(second.scheduletime, second.starttime) << "named after its start";
  write_bytes(src / "one.bin", "third");
  backup_now(id);

  const fs::path dest = tmp.sub("dest");
  request_restore(id, second.scheduletime, dest.string(), 42);
  ASSERT_TRUE(drive([&] { return !answers(MSG_TYPE_TS_RUN_RESTORE_RESP).empty() && sched().status == 0; }));
  EXPECT_EQ(0, h.versions(id)[0].errcode) << h.versions(id)[0].errmsg;
  EXPECT_EQ("second", read_bytes(dest / "pc1" / "docs" / fs::relative(src, "/") / "one.bin"));
}

// ---------------------------------------------------------------- backup: refusals

TEST_F(RunsTest, StartRequestsAddNothingWhileARunOfTheTaskWaits) {
  const uint64_t id = add_file_task({tmp.sub("src")});
  ASSERT_EQ(0, h.add_version(id, kStart - 10, vantorel::taskstore::TLS_BACKUP_WAITING));
  sched().status = vantorel::TS_FILE_BACKUP;  // the waiting row is not started meanwhile
  request_backup(id);
  h.poll();
  EXPECT_EQ(1u, h.versions(id).size());
  EXPECT_EQ(std::vector<int32_t>{0}, answers(MSG_TYPE_TS_RUN_BACKUP_RESP));  // the waiting run is the one asked for

  // A run message while busy is answered 16 and leaves the row waiting.
  console->received.clear();
  run_waiting(id, kStart - 10);
  h.poll();
  EXPECT_EQ(std::vector<int32_t>{16}, answers(MSG_TYPE_TS_RUN_BACKUP_RESP));
  EXPECT_EQ(2, h.versions(id)[0].tstate);
  EXPECT_EQ(0u, dp_fake()->count(MSG_TYPE_DP_RUN_TASK_BACKUP));
}

// A request that queues no backup is answered with the refusal's code and
// text, under the number the requester waits for, and adds no row: a row
// left running with no run of it (its end was never written), a restore of
// the task, a catalogue waiting for its rebuild, an archive task whose
// catalogue cannot be made.
TEST_F(RunsTest, AStartRequestThatQueuesNothingIsAnsweredWithTheRefusal) {
  const std::string saved_data_dir = vantorel::system_info.data_dir;
  vantorel::system_info.data_dir = task_store.dir();
  block_archive_catalogue();
  enum Setup { kLeftRunning, kRestoring, kRebuildPending, kArchive };
  struct Case {
    const char* what;
    Setup setup;
    int32_t code;
    const char* text;
  } cases[] = {
      {"row left running", kLeftRunning, plat::err::kCrtBusy, "has not ended (state 4)"},
      {"restore of the task", kRestoring, plat::err::kCrtBusy, "has not ended (state 23)"},
      {"rebuild pending", kRebuildPending, vantorel::taskstore::kRebuildPending,
       vantorel::taskstore::kRebuildPendingText},
      {"archive catalogue missing", kArchive, SQLITE_CANTOPEN, "archive catalogue cannot be opened"},
  };
  uint32_t request = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t id = c.setup == kArchive ? add_archive_task(tmp.sub("src")) : add_file_task({tmp.sub("src")});
    if (c.setup == kLeftRunning || c.setup == kRestoring) {
      const int32_t state =
          c.setup == kLeftRunning ? vantorel::taskstore::TLS_BACKUP_FILES : vantorel::taskstore::TLS_RESTORE_RUNNING;
      ASSERT_EQ(0, h.add_version(id, kStart - 10, state));
    }
    if (c.setup == kRebuildPending) {
      ASSERT_EQ(0, vantorel::taskstore::set_rebuild_mark(task_store.dir()));
    }
    const size_t rows = h.versions(id).size();
    console->received.clear();
    request_backup(id, ++request);
    h.poll();
    if (c.setup == kRebuildPending) {
      ASSERT_EQ(0, vantorel::taskstore::clear_rebuild_mark(task_store.dir()));
    }
    EXPECT_EQ(rows, h.versions(id).size());
    ASSERT_EQ(std::vector<int32_t>{c.code}, answers(MSG_TYPE_TS_RUN_BACKUP_RESP));
    const ThreadMsg* m = console->first(MSG_TYPE_TS_RUN_BACKUP_RESP);
    EXPECT_EQ(request, msg_extra_word(*m));
    const auto* a = dynamic_cast<const vantorel::TaskSchedularBackupAnswerCtx*>(
        static_cast<const asyncpp::MsgContext*>(m->ctx));
    ASSERT_NE(nullptr, a);
    EXPECT_NE(std::string::npos, a->text.find(c.text)) << a->text;
  }
  EXPECT_EQ(0u, dp_fake()->count(MSG_TYPE_DP_RUN_TASK_BACKUP));
  vantorel::system_info.data_dir = saved_data_dir;
}

TEST_F(RunsTest, RunsThatCannotStartEndTheirRowWithTheCode) {
  struct Case {
    const char* what;
    int32_t ttype;
    bool with_path;
    bool with_key;
    bool task_exists;
    int32_t code;
    const char* text;
  } cases[] = {
      {"no data key", 0, true, false, true, 22, "EncryptionKey"},
      {"unknown task type", 9, true, true, true, 22, "unsupported task type"},
      {"task type without a run here", 5, true, true, true, 22, "unsupported task type"},
      {"no selected path", 0, false, true, true, 2, "no path selected"},
      {"task deleted", 0, true, true, false, 2, "task not found"},
  };
  uint64_t when = kStart;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t key[16] = {};
    vantorel::system_info.set_data_key(c.with_key ? kKey : key);
    uint64_t id = c.task_exists ? add_file_task(c.with_path ? std::vector<std::string>{tmp.sub("src")}
                                                            : std::vector<std::string>{},
                                                "pc1", "docs", c.ttype)
                                : 999999;
    ASSERT_EQ(0, h.add_version(id, ++when, vantorel::taskstore::TLS_BACKUP_WAITING));
    console->received.clear();
    run_waiting(id, when);
    h.poll();
    EXPECT_EQ(std::vector<int32_t>{c.code}, answers(MSG_TYPE_TS_RUN_BACKUP_RESP));
    std::vector<TaskLegacyRecord> v = h.versions(id);
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(1, v[0].tstate);
    EXPECT_EQ(c.code, v[0].errcode);
    EXPECT_NE(std::string::npos, v[0].errmsg.find(c.text)) << v[0].errmsg;
    EXPECT_EQ(vantorel::TS_IDLE, sched().status);
    EXPECT_EQ(0u, dp_fake()->count(MSG_TYPE_DP_RUN_TASK_BACKUP));
  }
}

TEST_F(RunsTest, AWalkRefusedTwentyRoundsEndsTheRowWith11) {
  testsupport::ThreadKit& kit = h.kit();
  auto* deaf = kit.install(0, vantorel::dirprocessor_thread_id, new DeafThread);
  kit.start(deaf);
  while (kit.send(console, 0, vantorel::dirprocessor_thread_id, 999)) {
  }
  const uint64_t id = add_file_task({tmp.sub("src")});
  ASSERT_EQ(0, h.add_version(id, kStart - 10, vantorel::taskstore::TLS_BACKUP_WAITING));
  run_waiting(id, kStart - 10);
  // One round, one try: the start's own refusal, then one per round.
  for (int round = 0; round < 100 && sched().walk_refusals + 1 < TaskSchedular::kWalkRefusalLimit; ++round) {
    sched().run_once();
  }
  EXPECT_EQ(TaskSchedular::kWalkRefusalLimit - 1, sched().walk_refusals);
  EXPECT_EQ(vantorel::TS_FILE_BACKUP, sched().status);
  EXPECT_EQ(4, h.versions(id)[0].tstate);
  sched().run_once();
  std::vector<TaskLegacyRecord> v = h.versions(id);
  EXPECT_EQ(1, v[0].tstate);
  EXPECT_EQ(plat::err::kCrtTryAgain, v[0].errcode);
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
  EXPECT_EQ(0u, sched().walk_refusals);
}

// A version made in a stand-in catalogue would vanish without a word when
// the rebuilt one takes its place: while the rebuild is pending no backup
// runs, and its version says why.
TEST_F(RunsTest, NoBackupRunsWhileTheCatalogueWaitsForItsRebuild) {
  const std::string saved_data_dir = vantorel::system_info.data_dir;
  vantorel::system_info.data_dir = vantorel::taskstore::task_store.dir();
  const uint64_t id = add_file_task({tmp.sub("src")});
  ASSERT_EQ(0, h.add_version(id, kStart + 1, vantorel::taskstore::TLS_BACKUP_WAITING));
  ASSERT_EQ(0, vantorel::taskstore::set_rebuild_mark(vantorel::system_info.data_dir));
  run_waiting(id, kStart + 1);
  h.poll();
  const std::vector<TaskLegacyRecord> v = h.versions(id);
  EXPECT_EQ(1, v[0].tstate);
  EXPECT_EQ(vantorel::taskstore::kRebuildPending, v[0].errcode);
  EXPECT_NE(std::string::npos, v[0].errmsg.find(vantorel::taskstore::kRebuildPendingText)) << v[0].errmsg;
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
  EXPECT_EQ(0u, dp_fake()->count(MSG_TYPE_DP_RUN_TASK_BACKUP));
  // And no task edit lands in the stand-in either.
  TaskRecord t;
  t.taskid = id;
  ASSERT_EQ(0, task_store.get_task(t));
  EXPECT_EQ(vantorel::taskstore::kRebuildPending, task_store.update_task(t));
  ASSERT_EQ(0, vantorel::taskstore::clear_rebuild_mark(vantorel::system_info.data_dir));
  vantorel::system_info.data_dir = saved_data_dir;
}

// ---------------------------------------------------------------- backup: the end of a run

// The version ends only after the block store flushed; the upload's answer
// makes the scheduler idle. A failed flush is the row's error; a copy the
// nodes refuse leaves the saved version a success, the copy marked outdated
// and sent again until the nodes take it.
TEST_F(RunsTest, TheEndWaitsForTheFlushAndTheUploadAnswer) {
  struct Case {
    const char* what;
    int32_t flush;
    int32_t upload;
    int32_t code;
    const char* text;
    bool uploaded;
    bool rebuild_pending = false;
  } cases[] = {
      {"success", 0, 0, 0, "", true},
      {"flush failed", 112, 0, 112, "data not saved to disk", false},
      {"upload refused", 0, 5, 0, "", true},
      // A rebuild asked for while the run was under way (the catalogue
      // turned out damaged): the nodes' copy is the only one that lists the
      // versions before the rebuild, the version is kept, the copy is not
      // replaced.
      {"rebuild pending", 0, 0, 0, "", false, true},
  };
  const std::string saved_data_dir = vantorel::system_info.data_dir;
  vantorel::system_info.data_dir = vantorel::taskstore::task_store.dir();
  FakeThread* bsp = fake(vantorel::blockstore_group_id, 0);
  FakeThread* ntg_fake = fake(vantorel::nettransmitter_group_id, 0);
  uint64_t when = kStart;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t id = add_file_task({tmp.sub("src")});
    ASSERT_EQ(0, h.add_version(id, ++when, vantorel::taskstore::TLS_BACKUP_WAITING));
    bsp->received.clear();
    ntg_fake->received.clear();
    run_waiting(id, when);
    h.poll();
    if (c.rebuild_pending) {
      ASSERT_EQ(0, vantorel::taskstore::set_rebuild_mark(vantorel::system_info.data_dir));
    }
    report_from(dp_fake(), 1, 500, 3);
    report_from(dp_fake(), 0, 1000, 4);
    h.poll();
    ASSERT_EQ(1u, bsp->count(MSG_TYPE_BSP_FLUSH));
    EXPECT_EQ(4, h.versions(id)[0].tstate);  // not ended before its blocks are on disk
    EXPECT_EQ(0u, ntg_fake->count(MSG_TYPE_NTG_PUT_SMALL_FILE));

    flush_done(bsp, c.flush);
    h.poll();
    EXPECT_EQ(c.uploaded ? 1u : 0u, ntg_fake->count(MSG_TYPE_NTG_PUT_SMALL_FILE));
    if (c.uploaded) {
      EXPECT_EQ(1, h.versions(id)[0].tstate);
      EXPECT_EQ(vantorel::TS_FILE_BACKUP, sched().status);  // until the upload is answered
      EXPECT_EQ(1, task_store.get_int64_value("taskdbcopyoutdated"));  // until the nodes took it
      h.answer_copy(ntg_fake, c.upload, 0);
      h.poll();
      EXPECT_EQ(c.upload != 0 ? 1 : 0, task_store.get_int64_value("taskdbcopyoutdated"));
    }
    std::vector<TaskLegacyRecord> v = h.versions(id);
    EXPECT_EQ(1, v[0].tstate);
    EXPECT_EQ(c.code, v[0].errcode);
    EXPECT_EQ(0u, v[0].errmsg.find(c.text)) << v[0].errmsg;
    EXPECT_EQ(1000u, v[0].totalsize);
    EXPECT_EQ(4u, v[0].totalfilenum);
    EXPECT_EQ(vantorel::TS_IDLE, sched().status);
    EXPECT_EQ(0u, sched().cur_taskid);
    if (c.upload != 0) {
      // The refused copy goes out again while idle, until the nodes take it.
      expect_copy_sent_again(ntg_fake);
      EXPECT_EQ(0, h.versions(id)[0].errcode);
    }
    if (c.rebuild_pending) {
      // Owed, and sent once the rebuild has ended with this catalogue kept.
      EXPECT_EQ(1, vantorel::taskstore::task_store.get_int64_value("taskdbcopyoutdated"));
      ASSERT_EQ(0, vantorel::taskstore::clear_rebuild_mark(vantorel::system_info.data_dir));
      h.advance(30);
      h.poll();
      EXPECT_EQ(1u, ntg_fake->count(MSG_TYPE_NTG_PUT_SMALL_FILE));
    }
  }
  vantorel::system_info.data_dir = saved_data_dir;
}

// The connections run with synchronous=OFF: a committed row sits in the page
// cache until the run's end syncs the files. A sync that fails there (an I/O
// error, a thin or sparse disk whose space ran out under the file system)
// means the kernel dropped pages that never reached the disk: the file on
// the disk may be damaged although every statement succeeded, and the
// service's own reads (from the page cache) do not see it. Such a failure is
// a failed catalogue write: it must leave the check mark, so the next start
// checks every file before it trusts them. Before: the run ended 112, no
// mark, no check; after a remount data/df0 and data/f0 were "malformed", the
// next start trusted them and later runs were reported successful on them.
// Here a journal that cannot be opened (a link loop) makes the sync fail.
TEST_F(RunsTest, ACatalogueSyncThatFailsAtARunsEndLeavesTheCheckMark) {
  const std::string saved_data_dir = vantorel::system_info.data_dir;
  vantorel::system_info.data_dir = vantorel::taskstore::task_store.dir();
  ASSERT_EQ(0, vantorel::taskstore::clear_check_mark(vantorel::system_info.data_dir));
  FakeThread* bsp = fake(vantorel::blockstore_group_id, 0);
  fake(vantorel::nettransmitter_group_id, 0);
  const uint64_t id = backup_waiting_for_flush(bsp);
  ASSERT_FALSE(HasFailure());

  const fs::path journal = fs::path(vantorel::system_info.data_dir) / "m-journal";
  const fs::path aside = fs::path(vantorel::system_info.data_dir) / "m-journal.aside";
  std::error_code ec;
  fs::rename(journal, aside, ec);
  fs::create_symlink("m-journal", journal);
  flush_done(bsp, 0);
  h.poll();
  fs::remove(journal);
  if (fs::exists(aside)) fs::rename(aside, journal);

  std::vector<TaskLegacyRecord> v = h.versions(id);
  EXPECT_NE(0, v[0].errcode) << "the version is not on the disk";
  EXPECT_TRUE(vantorel::taskstore::check_mark_set(vantorel::system_info.data_dir))
      << "a sync that failed leaves no mark: the next start trusts files whose pages never reached the disk";
  vantorel::taskstore::clear_check_mark(vantorel::system_info.data_dir);
  vantorel::system_info.data_dir = saved_data_dir;
}

// A writer of the task database (a SQLite tool in a write transaction) holds
// it as the run ends, longer than one busy wait and shorter than the end
// row's retries. The end must wait for it as it waits for a reader: the run
// row is read before it is written, and a read turned away left the saved
// version running (state 4), the task refused every backup ("in state 4")
// until a restart ended the version as failed.
TEST_F(RunsTest, TheEndOfARunWaitsForAWriterOfTheTaskDatabase) {
  const std::string saved_data_dir = vantorel::system_info.data_dir;
  vantorel::system_info.data_dir = vantorel::taskstore::task_store.dir();
  FakeThread* bsp = fake(vantorel::blockstore_group_id, 0);
  FakeThread* ntg_fake = fake(vantorel::nettransmitter_group_id, 0);
  const uint64_t id = backup_waiting_for_flush(bsp);
  ASSERT_FALSE(HasFailure());

  sqlite3* writer = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((task_store.dir() + "t").c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
  std::thread lets_go([&] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  });
  flush_done(bsp, 0);
  h.poll();
  lets_go.join();
  sqlite3_close(writer);
  h.poll();
  if (ntg_fake->count(MSG_TYPE_NTG_PUT_SMALL_FILE) > 0) {
    h.answer_copy(ntg_fake, 0, 0);
    h.poll();
  }
  const std::vector<TaskLegacyRecord> v = h.versions(id);
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(1, v[0].tstate) << "the saved version's row was left running";
  EXPECT_EQ(0, v[0].errcode);
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
  vantorel::system_info.data_dir = saved_data_dir;
}

// Each answer to a task-database upload is matched to its copy by number:
// a deletion round's copy that a cancel dropped (and the transmitter
// answered with an error) and a late answer of it neither end the next run
// nor are taken as its answer, and a run's copy unanswered (a kill) leaves
// the copy marked outdated, so it goes out again once the nodes are known.
TEST_F(RunsTest, UploadAnswersAreMatchedToTheirCopyByNumber) {
  FakeThread* bsp = fake(vantorel::blockstore_group_id, 0);
  FakeThread* ntg_fake = fake(vantorel::nettransmitter_group_id, 0);
  const uint64_t id = add_file_task({tmp.sub("src")});
  // The round's copy goes out and is never answered by a node.
  sched().upload_taskdb_after_round();
  h.poll();
  ASSERT_EQ(1u, ntg_fake->count(MSG_TYPE_NTG_PUT_SMALL_FILE));

  // The run's copy is answered while the round's is still out: the answer
  // is the run's, not "the next one" the round waits for.
  backup_until_upload(bsp, id, kStart + 1);
  ASSERT_EQ(2u, ntg_fake->count(MSG_TYPE_NTG_PUT_SMALL_FILE));
  h.answer_copy(ntg_fake, 0, 1);
  h.poll();
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
  EXPECT_EQ(vantorel::RunPhase::kFinished, sched().life.phase());
  EXPECT_EQ(0, task_store.get_int64_value("taskdbcopyoutdated"));
  // The round's copy, dropped by a cancel, is answered with an error; it
  // is older than the run's stored copy and changes nothing.
  h.answer_copy(ntg_fake, vantorel::kNtgCancelled, 0);
  h.poll();
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
  EXPECT_EQ(0, task_store.get_int64_value("taskdbcopyoutdated"));
  // A second (late) answer of the same copy matches nothing.
  h.answer_copy(ntg_fake, 5, 1);
  h.poll();
  EXPECT_EQ(0, task_store.get_int64_value("taskdbcopyoutdated"));

  // The next run is taken, not answered busy, and its copy stays marked
  // while unanswered.
  backup_until_upload(bsp, id, kStart + 2);
  EXPECT_EQ(answers(MSG_TYPE_TS_RUN_BACKUP_RESP), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(1, task_store.get_int64_value("taskdbcopyoutdated"));
  h.answer_copy(ntg_fake, 0, 1);  // the first run's copy again: not this run's
  h.poll();
  EXPECT_EQ(vantorel::TS_FILE_BACKUP, sched().status);
  EXPECT_EQ(1, task_store.get_int64_value("taskdbcopyoutdated"));
  h.answer_copy(ntg_fake, 0, 2);
  h.poll();
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
  EXPECT_EQ(0, task_store.get_int64_value("taskdbcopyoutdated"));
  for (const TaskLegacyRecord& v : h.versions(id)) EXPECT_EQ(0, v.errcode) << v.errmsg;
}

// A run's copy that is never answered (it waits for a node table that does
// not come) holds the run only until its deadline, or until the user stops
// the task: the version stays saved (a stop never makes it "Interrupted"),
// the scheduler is free again and the copy, still marked, goes out again.
TEST_F(RunsTest, ARunsCopyNeverAnsweredEndsTheRunAtItsDeadlineOrByAStop) {
  FakeThread* bsp = fake(vantorel::blockstore_group_id, 0);
  FakeThread* ntg_fake = fake(vantorel::nettransmitter_group_id, 0);
  const uint64_t id = add_file_task({tmp.sub("src")});
  uint64_t when = kStart;
  for (bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stopped" : "deadline");
    ntg_fake->received.clear();
    backup_until_upload(bsp, id, ++when);
    ASSERT_EQ(1u, ntg_fake->count(MSG_TYPE_NTG_PUT_SMALL_FILE));
    if (by_stop) {
      h.send(fake(0, vantorel::localctrl_thread_id), MSG_TYPE_TS_STOP_TASK, ctx_from_word(static_cast<uint32_t>(id)),
             static_cast<int32_t>(id >> 32));
    } else {
      h.advance(vantorel::kNtgAnswerTimeoutSec);  // the transmitters' own limit: their answer may still come
      h.poll();
      EXPECT_EQ(vantorel::TS_FILE_BACKUP, sched().status);
      h.advance(120);
    }
    h.poll();
    EXPECT_EQ(vantorel::TS_IDLE, sched().status);
    const TaskLegacyRecord row = h.versions(id)[0];
    EXPECT_EQ(1, row.tstate);
    EXPECT_EQ(0, row.errcode) << row.errmsg;
    EXPECT_EQ(1, task_store.get_int64_value("taskdbcopyoutdated"));
    // Its answer after all is no run's; the copy goes out again and that one clears the mark.
    h.answer_copy(ntg_fake, 0, 0);
    h.poll();
    EXPECT_EQ(vantorel::TS_IDLE, sched().status);
    expect_copy_sent_again(ntg_fake);
  }
}

// A flush answer carries the number of its run: one of an earlier run (a
// run stopped while it flushed) does not end the run that flushes now.
TEST_F(RunsTest, AFlushAnswerOfAnotherRunEndsNothing) {
  FakeThread* bsp = fake(vantorel::blockstore_group_id, 0);
  const uint64_t id = add_file_task({tmp.sub("src")});
  ASSERT_EQ(0, h.add_version(id, kStart + 1, vantorel::taskstore::TLS_BACKUP_WAITING));
  run_waiting(id, kStart + 1);
  h.poll();
  report_from(dp_fake(), 0, 1000, 4);
  h.poll();
  ASSERT_EQ(vantorel::RunPhase::kFlushing, sched().life.phase());
  h.kit().frame().send_msg(MSG_TYPE_BSP_FLUSH_RESP, data_from_code(0), 0, MSG_OWN_NONE, MSG_OWN_NONE, 0,
                           vantorel::taskschedular_thread_id, bsp, true, nullptr,
                           static_cast<int32_t>(sched().life.generation() - 1));
  h.poll();
  EXPECT_EQ(vantorel::RunPhase::kFlushing, sched().life.phase());
  EXPECT_EQ(4, h.versions(id)[0].tstate);
  flush_done(bsp, 0);
  h.poll();
  EXPECT_EQ(vantorel::RunPhase::kUploading, sched().life.phase());
}

// A run's copy cut off by a kill: the mark set before its upload outlives
// the process, and the copy goes out once the node table arrives.
TEST_F(RunsTest, AnOutdatedMarkLeftByAKillSendsTheCopyOnceTheNodesAreKnown) {
  FakeThread* ntg_fake = fake(vantorel::nettransmitter_group_id, 0);
  ASSERT_EQ(0, task_store.set_value("taskdbcopyoutdated", "1"));  // as the killed process left it
  vantorel::QueryResourceResp nodes;
  nodes.set_ret(0);
  sched().process_QueryResourceResp(nodes);
  h.poll();
  ASSERT_EQ(1u, ntg_fake->count(MSG_TYPE_NTG_PUT_SMALL_FILE));
  h.answer_copy(ntg_fake, 0, 0);
  h.poll();
  EXPECT_EQ(0, task_store.get_int64_value("taskdbcopyoutdated"));
}

// Once a version is saved (its task-database copy on its way),
// no later error of the run changes its result: neither a stop nor a
// resource-query error of the control node.
TEST_F(RunsTest, AnErrorAfterTheVersionIsSavedChangesNothing) {
  FakeThread* bsp = fake(vantorel::blockstore_group_id, 0);
  FakeThread* ntg_fake = fake(vantorel::nettransmitter_group_id, 0);
  const uint64_t id = add_file_task({tmp.sub("src")});
  ASSERT_EQ(0, h.add_version(id, kStart - 10, vantorel::taskstore::TLS_BACKUP_WAITING));
  run_waiting(id, kStart - 10);
  h.poll();
  report_from(dp_fake(), 0, 1000, 4);
  h.poll();
  flush_done(bsp, 0);
  h.poll();
  ASSERT_EQ(1u, ntg_fake->count(MSG_TYPE_NTG_PUT_SMALL_FILE));
  ASSERT_EQ(vantorel::RunPhase::kUploading, sched().life.phase());

  vantorel::QueryResourceResp resp;
  resp.set_ret(5);
  sched().process_QueryResourceResp(resp);
  h.poll();
  EXPECT_EQ(vantorel::TS_FILE_BACKUP, sched().status);
  EXPECT_EQ(0u, dp_fake()->count(MSG_TYPE_TS_CANCEL_TASK));
  EXPECT_EQ(1, h.versions(id)[0].tstate);
  EXPECT_EQ(0, h.versions(id)[0].errcode);

  h.answer_copy(ntg_fake, 0, 0);
  h.poll();
  const TaskLegacyRecord row = h.versions(id)[0];
  EXPECT_EQ(1, row.tstate);
  EXPECT_EQ(0, row.errcode) << row.errmsg;
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
  EXPECT_EQ(vantorel::RunPhase::kFinished, sched().life.phase());
}

// A walk that left entries out because another path held their path hash
// ends a version that restores as any other, marked so that the console
// does not show it as a plain success; the next run starts unmarked.
TEST_F(RunsTest, ARunThatLeftEntriesOutForTheirPathHashIsNoPlainSuccess) {
  FakeThread* bsp = fake(vantorel::blockstore_group_id, 0);
  FakeThread* ntg_fake = fake(vantorel::nettransmitter_group_id, 0);
  const uint64_t id = add_file_task({tmp.sub("src")});
  const std::string text = "1 entries not backed up: their path hash is another path's (/srv/a)";
  for (const uint64_t clashes : {1u, 0u}) {
    SCOPED_TRACE(clashes);
    const uint64_t when = kStart - 20 + clashes;
    ASSERT_EQ(0, h.add_version(id, when, vantorel::taskstore::TLS_BACKUP_WAITING));
    bsp->received.clear();
    ntg_fake->received.clear();
    run_waiting(id, when);
    h.poll();
    report_from(dp_fake(), 0, 1000, 4, clashes, clashes != 0 ? text : std::string());
    h.poll();
    flush_done(bsp, 0);
    h.poll();
    h.answer_copy(ntg_fake, 0, 0);
    h.poll();
    ASSERT_EQ(vantorel::TS_IDLE, sched().status);
    TaskLegacyRecord row;
    for (const TaskLegacyRecord& v : h.versions(id)) {
      if (v.scheduletime == when) row = v;
    }
    EXPECT_EQ(1, row.tstate);
    EXPECT_EQ(0, row.errcode) << row.errmsg;
    EXPECT_EQ(clashes != 0, (row.flag & vantorel::taskstore::kVersionLeftOutFlag) != 0);
    EXPECT_EQ(clashes != 0 ? vantorel::taskstore::kRunLeftOutCode : 0, vantorel::taskstore::shown_errcode(row));
    if (clashes != 0) {
      EXPECT_EQ(text, row.errmsg);
    }
  }
}

// A stop that overtakes the run message the round posted ends
// the waiting row; the run message then starts nothing.
TEST_F(RunsTest, AStopThatOvertakesThePostedRunMessageKeepsTheRunFromStarting) {
  const uint64_t id = add_file_task({tmp.sub("src")});
  ASSERT_EQ(0, h.add_version(id, kStart - 10, vantorel::taskstore::TLS_BACKUP_WAITING));
  h.send(console, MSG_TYPE_TS_STOP_TASK, ctx_from_word(static_cast<uint32_t>(id)), static_cast<int32_t>(id >> 32));
  sched().run_wait_task();  // posted behind the stop
  ASSERT_EQ(1, sched().run_pending);
  h.poll();
  const std::vector<TaskLegacyRecord> v = h.versions(id);
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ(1, v[0].tstate);
  EXPECT_EQ(plat::err::kRunStopped, v[0].errcode);
  EXPECT_EQ(0u, v[0].starttime);  // never started
  EXPECT_EQ(0u, dp_fake()->count(MSG_TYPE_DP_RUN_TASK_BACKUP));
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
  EXPECT_EQ(0, sched().run_pending);
}

// An archive run closes the transmitters' connections (205)
// when it asks for the archive nodes, before its walk sends a chunk. Its
// catalogue, which start-up could not make (closed here), is made for it.
TEST_F(RunsTest, AnArchiveRunClosesTheTransmittersConnectionsBeforeItsWalk) {
  const uint64_t id = add_archive_task(tmp.sub("src"));
  vantorel::taskstore::detach_archive_taskstore(vantorel::taskstore::archive_task_store);
  vantorel::taskstore::archive_task_store.set_dir(tmp.sub("archivedata") + "/");
  ASSERT_EQ(0, h.add_version(id, kStart - 10, vantorel::taskstore::TLS_BACKUP_WAITING));
  testsupport::ThreadKit& kit = h.kit();
  std::vector<FakeThread*> transmitters;
  for (size_t i = 0; i < kit.frame().group(vantorel::nettransmitter_group_id)->threads.size(); ++i) {
    transmitters.push_back(fake(vantorel::nettransmitter_group_id, static_cast<uint16_t>(i)));
  }
  ASSERT_FALSE(transmitters.empty());
  // The transmitters' stand-in: the abort waits until one has closed its connections.
  std::atomic<bool> over{false};
  std::thread closer([&over] {
    while (!over.load()) {
      if (vantorel::ntg_abort_flag.load() != 0) vantorel::ntg_abort_flag.store(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  run_waiting(id, kStart - 10);
  h.poll();
  over.store(true);
  closer.join();
  ASSERT_EQ(1u, dp_fake()->count(MSG_TYPE_DP_RUN_TASK_BACKUP));
  for (FakeThread* f : transmitters) EXPECT_EQ(1u, f->count(MSG_TYPE_NTG_ABORT_CONN));
  EXPECT_EQ(8u, h.versions(id)[0].flag & 8u);
  EXPECT_TRUE(vantorel::taskstore::archive_task_store.is_open());
  sched().end_run();
  vantorel::taskstore::detach_archive_taskstore(vantorel::taskstore::archive_task_store);
}

// An archive catalogue that still cannot be made refuses the run with the
// open's code and says so, instead of writing into a closed store.
TEST_F(RunsTest, AnArchiveRunWithoutItsCatalogueIsRefusedWithTheCode) {
  const uint64_t id = add_archive_task(tmp.sub("src"));
  block_archive_catalogue();
  ASSERT_EQ(0, h.add_version(id, kStart - 10, vantorel::taskstore::TLS_BACKUP_WAITING));
  testsupport::LogCapture log;
  run_waiting(id, kStart - 10);
  h.poll();
  const std::vector<TaskLegacyRecord> v = h.versions(id);
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ(vantorel::taskstore::TLS_BACKUP_ENDED, v[0].tstate);
  EXPECT_EQ(SQLITE_CANTOPEN, v[0].errcode & 0xFF);
  EXPECT_NE(std::string::npos, v[0].errmsg.find("archive catalogue")) << v[0].errmsg;
  EXPECT_TRUE(log.contains("archive catalogue")) << log.text();
  EXPECT_EQ(0u, dp_fake()->count(MSG_TYPE_DP_RUN_TASK_BACKUP));
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
}

// A cancel ends a run in the middle of its end (here: while the block store
// flushes) without the run's own ending; the next run starts clean.
TEST_F(RunsTest, AStepLeftByACancelledRunDoesNotReachTheNext) {
  FakeThread* bsp = fake(vantorel::blockstore_group_id, 0);
  // Left by a run cancelled while its block store flushed.
  sched().life.force(vantorel::RunPhase::kCancelled);
  sched().walk_retry = true;
  sched().walk_refusals = TaskSchedular::kWalkRefusalLimit - 1;
  const uint64_t id = add_file_task({tmp.sub("src")});
  ASSERT_EQ(0, h.add_version(id, kStart - 10, vantorel::taskstore::TLS_BACKUP_WAITING));
  run_waiting(id, kStart - 10);
  h.poll();
  EXPECT_EQ(1u, dp_fake()->count(MSG_TYPE_DP_RUN_TASK_BACKUP));
  report_from(dp_fake(), 0, 1000, 4);
  h.poll();
  EXPECT_EQ(1u, bsp->count(MSG_TYPE_BSP_FLUSH));
  EXPECT_EQ(4, h.versions(id)[0].tstate);
}

// ---------------------------------------------------------------- restore

class RestoreTest : public RunsTest {
 protected:
  // Versions at 100 (ok), 200 (failed) and 300 (ok), each finished 10 s later.
  uint64_t task_with_versions(const std::string& name = "docs") {
    const uint64_t id = add_file_task({"/data/a", "/data/b"}, "pc1", name);
    EXPECT_EQ(0, h.add_version(id, 100, 1, 0, 100, 110));
    EXPECT_EQ(0, h.add_version(id, 200, 1, 5, 200, 210));
    EXPECT_EQ(0, h.add_version(id, 300, 1, 0, 300, 310));
    return id;
  }

  // A restore of taskid at asked, a second later, with the answers of the
  // previous one cleared away.
  void ask_restore_in_place(uint64_t taskid, uint64_t asked) {
    console->received.clear();
    dp_fake()->received.clear();
    h.advance(1);
    request_restore(taskid, asked, "");
    h.poll();
  }
};

TEST_F(RestoreTest, TheVersionIsChosenByTimeAndWalkedAtItsFinish) {
  const uint64_t id = task_with_versions();
  struct Case {
    uint64_t asked;
    uint64_t finish;  // of the version that must be restored
  } cases[] = {{150, 310}, {400, 310}, {50, 110}, {300, 310}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    ask_restore_in_place(id, c.asked);
    EXPECT_EQ(std::vector<int32_t>{0}, answers(MSG_TYPE_TS_RUN_RESTORE_RESP));
    ThreadMsg* walk = dp_fake()->first(MSG_TYPE_DP_RUN_TASK_RESTORE);
    ASSERT_NE(nullptr, walk);
    const auto* w =
        static_cast<vantorel::DirProcessorRunTaskRestoreMsgCtx*>(static_cast<asyncpp::MsgContext*>(walk->ctx));
    EXPECT_EQ(c.finish, w->version_time);
    EXPECT_EQ((std::vector<std::string>{"/data/a", "/data/b"}), w->roots);
    EXPECT_EQ("", w->restore_prefix);
    EXPECT_EQ(23, h.versions(id)[0].tstate);
    report_from(dp_fake(), 0, 10, 1);
    h.poll();
    const TaskLegacyRecord row = h.versions(id)[0];
    EXPECT_EQ(21, row.tstate);
    EXPECT_EQ(0, row.errcode);
    EXPECT_EQ(0u, row.flag & 16u);  // restored into the original places
    EXPECT_EQ(vantorel::TS_IDLE, sched().status);
  }
}

// A whole restore walks the version's own roots, not the task's roots of
// today: a root dropped by a version and added back since is not asked of
// it (it would answer "not in this version"). A file root is listed by its
// directory and restored as the task named it.
TEST_F(RestoreTest, AWholeRestoreWalksTheVersionsOwnRoots) {
  const std::string p = "/data/p", q = "/data/q", r = "/data/r", f = "/data/r/f";
  const uint64_t id = add_file_task({p, q, f});
  auto row = [](const std::string& path, const std::string& name, uint64_t t, int32_t type) {
    vantorel::taskstore::FileRecord rec;
    rec.filehash = hash64(path.data(), path.size());
    rec.name = name;
    rec.backuptime = t;
    rec.filetype = type;
    int n = 1;
    EXPECT_EQ(0, task_store.add_file(&rec, &n));
  };
  auto list = [](uint64_t dir, uint64_t t, const std::vector<std::string>& names) {
    std::vector<uint64_t> hashes;
    for (const std::string& n : names) hashes.push_back(hash64(n.data(), n.size()));
    int count = static_cast<int>(hashes.size());
    EXPECT_EQ(0, task_store.add_dirfile(dir, t, hashes.data(), &count));
  };
  struct Case {
    uint64_t time;
    std::vector<std::string> listed;  // by the version's virtual root
    std::vector<std::string> walked;
  } cases[] = {
      {100, {p, q, r}, {p, q, f}},
      {200, {q}, {q}},
      {300, {p, q, r}, {p, q, f}},
  };
  for (const Case& c : cases) {
    for (const std::string& root : c.listed) row(root, root, c.time, 1);
    row(f, "f", c.time, 0);
    list(hash64(r.data(), r.size()), c.time, {f});
    list(id, c.time, c.listed);
    ASSERT_EQ(0, h.add_version(id, c.time, 1, 0, c.time, c.time + 10));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    ask_restore_in_place(id, c.time);
    EXPECT_EQ(std::vector<int32_t>{0}, answers(MSG_TYPE_TS_RUN_RESTORE_RESP));
    ThreadMsg* walk = dp_fake()->first(MSG_TYPE_DP_RUN_TASK_RESTORE);
    ASSERT_NE(nullptr, walk);
    EXPECT_EQ(c.walked,
              static_cast<vantorel::DirProcessorRunTaskRestoreMsgCtx*>(static_cast<asyncpp::MsgContext*>(walk->ctx))
                  ->roots);
    report_from(dp_fake(), 0, 10, 1);
    h.poll();
  }
}

// A time that names a backup of the task asks for that backup: one that
// failed (a run killed and ended at the next start) or was deleted is
// refused, named, and never stood in for by the next version's files. A
// time that names no backup still takes the first version after it.
TEST_F(RestoreTest, ABackupNamedByItsTimeIsThatBackupOrRefused) {
  const uint64_t id = task_with_versions();
  ASSERT_EQ(0, h.add_version(id, 400, 1, plat::err::kRunStopped, 400, 410));
  TaskLegacyRecord deleted;
  deleted.taskid = id;
  deleted.tstate = 1;
  deleted.scheduletime = 250;
  deleted.starttime = 250;
  deleted.finishtime = 260;
  int count = 1;
  ASSERT_EQ(0, task_store.add_deleted_tasklegacies(270, &deleted, &count));
  ASSERT_EQ(0, h.add_version(id, 500, 1, 0, 500, 510));
  struct Case {
    uint64_t asked;
    int32_t answer;
    uint64_t finish;   // of the version walked; 0: none is
    const char* text;  // in the restore row's message
  } cases[] = {
      {200, plat::err::kCrtBadArgument, 0, "version 200 did not succeed"},
      {400, plat::err::kCrtBadArgument, 0, "version 400 did not succeed"},
      {250, plat::err::kFileNotFound, 0, "version 250 was deleted"},
      {201, 0, 310, ""},
      {300, 0, 310, ""},
      {401, 0, 510, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    ask_restore_in_place(id, c.asked);
    EXPECT_EQ(std::vector<int32_t>{c.answer}, answers(MSG_TYPE_TS_RUN_RESTORE_RESP));
    ThreadMsg* walk = dp_fake()->first(MSG_TYPE_DP_RUN_TASK_RESTORE);
    if (c.finish == 0) {
      EXPECT_EQ(nullptr, walk);
      const TaskLegacyRecord row = h.versions(id)[0];
      EXPECT_EQ(vantorel::taskstore::TLS_RESTORE_ENDED, row.tstate);
      EXPECT_EQ(c.answer, row.errcode);
      EXPECT_NE(std::string::npos, row.errmsg.find(c.text)) << row.errmsg;
      EXPECT_EQ(vantorel::TS_IDLE, sched().status);
      continue;
    }
    ASSERT_NE(nullptr, walk);
    EXPECT_EQ(c.finish,
              static_cast<vantorel::DirProcessorRunTaskRestoreMsgCtx*>(static_cast<asyncpp::MsgContext*>(walk->ctx))
                  ->version_time);
    report_from(dp_fake(), 0, 10, 1);
    h.poll();
    EXPECT_EQ(0, h.versions(id)[0].errcode);
  }
}

// An archive version is restored from the archive catalogue: one that
// start-up could not make and that still cannot be made refuses the restore
// with the open's code, as it refuses an archive backup, before any walk.
TEST_F(RestoreTest, AnArchiveRestoreWithoutItsCatalogueIsRefusedWithTheCode) {
  const uint64_t id = task_with_versions();
  TaskLegacyRecord archived;
  archived.taskid = id;
  archived.scheduletime = 300;
  ASSERT_EQ(0, task_store.get_tasklegacy(archived, vantorel::taskstore::TLC_ALL));
  archived.flag |= 8u;
  ASSERT_EQ(0, task_store.add_tasklegacy(id, &archived, 1));
  block_archive_catalogue();
  testsupport::LogCapture log;
  request_restore(id, 300, "");
  h.poll();
  ASSERT_EQ(1u, answers(MSG_TYPE_TS_RUN_RESTORE_RESP).size());
  EXPECT_EQ(SQLITE_CANTOPEN, answers(MSG_TYPE_TS_RUN_RESTORE_RESP)[0] & 0xFF);
  const TaskLegacyRecord row = h.versions(id)[0];
  EXPECT_EQ(vantorel::taskstore::TLS_RESTORE_ENDED, row.tstate);
  EXPECT_EQ(SQLITE_CANTOPEN, row.errcode & 0xFF);
  EXPECT_NE(std::string::npos, row.errmsg.find("archive catalogue")) << row.errmsg;
  EXPECT_TRUE(log.contains("archive catalogue")) << log.text();
  EXPECT_EQ(0u, dp_fake()->count(MSG_TYPE_DP_RUN_TASK_RESTORE));
  EXPECT_EQ(vantorel::TS_IDLE, sched().status);
}

// A restore asked for in the second its backup was recorded gets a row of
// its own: rows are keyed by task and time, and the backup's must survive.
TEST_F(RestoreTest, ARestoreInTheSecondOfItsBackupKeepsTheBackupRow) {
  const uint64_t now = now_sec.load(std::memory_order_relaxed);
  const uint64_t id = add_file_task({"/data/a"}, "pc1", "docs");
  ASSERT_EQ(0, h.add_version(id, now, 1, 0, now, now));
  request_restore(id, now, "");
  h.poll();
  EXPECT_EQ(std::vector<int32_t>{0}, answers(MSG_TYPE_TS_RUN_RESTORE_RESP));
  const std::vector<TaskLegacyRecord> rows = h.versions(id);
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ(23, rows[0].tstate);
  EXPECT_GT(rows[0].scheduletime, now);
  EXPECT_EQ(1, rows[1].tstate);
  EXPECT_EQ(now, rows[1].scheduletime);
  report_from(dp_fake(), 0, 10, 1);
  h.poll();
}

// Tasks named before names were checked still restore elsewhere: the name
// becomes one directory of a bounded length below the destination.
TEST_F(RestoreTest, ATaskNamedWhatNoDirectoryCanBeRestoresBelowTheDestination) {
  const std::string dest = tmp.sub("x");
  for (const std::string& name : {std::string("../../etc"), std::string(".."), std::string(10000, 'n')}) {
    SCOPED_TRACE(name.substr(0, 12));
    const uint64_t id = task_with_versions(name);
    console->received.clear();
    dp_fake()->received.clear();
    h.advance(1);
    request_restore(id, 150, dest);
    h.poll();
    EXPECT_EQ(std::vector<int32_t>{0}, answers(MSG_TYPE_TS_RUN_RESTORE_RESP));
    ThreadMsg* walk = dp_fake()->first(MSG_TYPE_DP_RUN_TASK_RESTORE);
    ASSERT_NE(nullptr, walk);
    const auto* w =
        static_cast<vantorel::DirProcessorRunTaskRestoreMsgCtx*>(static_cast<asyncpp::MsgContext*>(walk->ctx));
    EXPECT_EQ(dest + "/pc1/" + vantorel::prefix_component(name), w->restore_prefix);
    report_from(dp_fake(), 0, 10, 1);
    h.poll();
    EXPECT_EQ(0, h.versions(id)[0].errcode);
  }
}

// A file list names the task's own files only: the catalogue keys files by
// path, so another task's would otherwise restore through this one.
TEST_F(RestoreTest, AFileListIsBoundToTheTasksPaths) {
  const uint64_t id = task_with_versions();
  struct Case {
    std::vector<std::string> files;
    int32_t answer;
  } cases[] = {{{"/data/a"}, 0},        {{"/data/b/deep/f"}, 0}, {{"/data/abc"}, 22},
               {{"/etc/passwd"}, 22},   {{"/data"}, 22},         {{"/data/a", "/other/x"}, 22}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files.back());
    console->received.clear();
    dp_fake()->received.clear();
    h.advance(1);
    request_restore(id, 150, "", 7, c.files);
    h.poll();
    EXPECT_EQ(std::vector<int32_t>{c.answer}, answers(MSG_TYPE_TS_RUN_RESTORE_RESP));
    EXPECT_EQ(c.answer == 0 ? 1u : 0u, dp_fake()->count(MSG_TYPE_DP_RUN_TASK_RESTORE));
    if (c.answer == 0) {
      report_from(dp_fake(), 0, 10, 1);
      h.poll();
    } else {
      EXPECT_EQ(plat::err::kCrtBadArgument, h.versions(id)[0].errcode);
    }
  }
}

TEST_F(RestoreTest, RefusedRestoresWriteNothingAndAnswerTheRowsCode) {
  enum Setup { kPlain, kOnlyFailed, kRunWaiting, kBusy, kNotReady };
  const std::string outside = tmp.sub("x");
  struct Case {
    const char* what;
    const char* name;
    std::string dest;
    Setup setup;
    int32_t answer;
    int32_t row_code;  // of the restore row; -1: no restore row is written
  } cases[] = {
      {"destination that climbs", "docs", outside + "/../../etc", kPlain, plat::err::kCrtBadArgument,
       plat::err::kCrtBadArgument},
      {"relative destination", "docs", "x/y", kPlain, plat::err::kCrtBadArgument, plat::err::kCrtBadArgument},
      {"only failed versions", "docs", outside, kOnlyFailed, plat::err::kFileNotFound, plat::err::kFileNotFound},
      {"a run of the task waits", "docs", outside, kRunWaiting, plat::err::kCrtBusy, -1},
      {"scheduler busy", "docs", outside, kBusy, plat::err::kCrtBusy, -1},
      {"control node not ready", "docs", outside, kNotReady, plat::err::kCrtBusy, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t id = 0;
    if (c.setup == kOnlyFailed) {
      id = add_file_task({"/data/a"}, "pc1", c.name);
      ASSERT_EQ(0, h.add_version(id, 100, 1, 5, 100, 110));
    } else {
      id = task_with_versions(c.name);
    }
    if (c.setup == kRunWaiting) {
      ASSERT_EQ(0, h.add_version(id, 400, 2));
    }
    if (c.setup == kBusy) sched().status = vantorel::TS_FILE_BACKUP;
    if (c.setup == kNotReady) sched().ctrl_state = vantorel::CTRL_CONNECTING;
    const size_t rows = h.versions(id).size();
    console->received.clear();
    h.advance(1);
    request_restore(id, 150, c.dest);
    h.poll();
    sched().status = vantorel::TS_IDLE;
    sched().ctrl_state = vantorel::CTRL_READY;
    EXPECT_EQ(std::vector<int32_t>{c.answer}, answers(MSG_TYPE_TS_RUN_RESTORE_RESP));
    std::vector<TaskLegacyRecord> v = h.versions(id);
    if (c.row_code < 0) {
      EXPECT_EQ(rows, v.size());
    } else {
      ASSERT_EQ(rows + 1, v.size());
      EXPECT_EQ(21, v[0].tstate);
      EXPECT_EQ(c.row_code, v[0].errcode);
    }
    EXPECT_EQ(0u, dp_fake()->count(MSG_TYPE_DP_RUN_TASK_RESTORE));
    EXPECT_FALSE(fs::exists(outside));
  }
}

// ---------------------------------------------------------------- migration

// Another device's catalogue holds the versions but none of their index
// rows: a migration rebuilds them from the data nodes and restores each
// task's newest successful version into the destination, one after the other.
// Three tasks backed up through the real workers, then their index rows
// dropped and the scheduler switched to the catalogue, as when it is another
// device's; a migration of all three into dest is sent. ids and sources get
// the tasks.
void RunsTest::start_migration_of_three(const fs::path& dest, std::vector<uint64_t>* ids,
                                        std::vector<fs::path>* sources) {
  start_workers();
  for (int i = 0; i < 3; ++i) {
    const fs::path src = tmp.sub("src" + std::to_string(i));
    make_tree(src);
    write_bytes(src / "own.bin", random_bytes(100000 + static_cast<size_t>(i), static_cast<uint32_t>(10 + i)));
    ids->push_back(add_file_task({src.string()}, "pc1", "task" + std::to_string(i)));
    sources->push_back(src);
    backup_now(ids->back());
  }
  keep_only_task_database();
  vantorel::taskstore::FileRecord root;
  root.filehash = ids->front();
  ASSERT_NE(0, task_store.get_latest_file(root));
  send_migration(*ids, dest);
}

void RunsTest::keep_only_task_database() {
  const std::string dir = task_store.dir();
  task_store.close();
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != "t") fs::remove(e.path());
  }
  ASSERT_EQ(0, task_store.open());
}

void RunsTest::send_migration(const std::vector<uint64_t>& ids, const fs::path& dest) {
  sched().switched_device = 1;
  auto* ctx = new vantorel::TaskSchedularMigrateMsgCtx;
  for (uint64_t id : ids) ctx->taskids.push_back(static_cast<int64_t>(id));
  ctx->dest_path = dest.string();
  h.send(console, MSG_TYPE_TS_START_MIGRATE, static_cast<asyncpp::MsgContext*>(ctx), 0, MSG_OWN_VIRTUAL);
}

void RunsTest::migrate_one_and_expect(uint64_t id, const fs::path& src, const fs::path& dest) {
  keep_only_task_database();
  ASSERT_FALSE(HasFatalFailure());
  send_migration({id}, dest);
  ASSERT_TRUE(drive([&] { return h.versions(id)[0].tstate == 21 && sched().status == vantorel::TS_IDLE; }));
  EXPECT_EQ(2, sched().rebuild_state);
  expect_migrated(dest, {id}, {src});
}

void RunsTest::expect_migrated(const fs::path& dest, const std::vector<uint64_t>& ids,
                               const std::vector<fs::path>& sources) {
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    const TaskLegacyRecord row = h.versions(ids[i])[0];
    EXPECT_EQ(0, row.errcode) << row.errmsg;
    const fs::path restored = dest / "pc1" / ("task" + std::to_string(i)) / fs::relative(sources[i], "/");
    EXPECT_EQ(files_below(sources[i]), files_below(restored));
    for (const std::string& f : files_below(sources[i])) {
      EXPECT_EQ(read_bytes(sources[i] / f), read_bytes(restored / f)) << f;
    }
  }
}

// Another device's catalogue holds the versions but none of their index
// rows: a migration rebuilds them from the data nodes and restores each
// task's newest successful version into the destination, one after the other.
TEST_F(RunsTest, AMigrationRestoresEachTasksVersionFromTheRebuiltIndex) {
  std::vector<uint64_t> ids;
  std::vector<fs::path> sources;
  const fs::path dest = tmp.sub("dest");
  start_migration_of_three(dest, &ids, &sources);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(drive([&] {
    for (uint64_t id : ids) {
      if (h.versions(id)[0].tstate != 21) return false;
    }
    return sched().status == vantorel::TS_IDLE;
  }));
  EXPECT_EQ(2, sched().rebuild_state);
  expect_migrated(dest, ids, sources);
}

// A directory that did not change in the newest run has no index object of
// that run: the rebuild takes the one of the older run, and the migration
// restores the newest version whole.
TEST_F(RunsTest, AMigrationTakesAnUnchangedDirectoryFromAnOlderRun) {
  start_workers();
  const fs::path src = tmp.sub("src");
  make_tree(src);
  const uint64_t id = add_file_task({src.string()}, "pc1", "task0");
  backup_now(id);
  // The top directory and "a" change; "a/b" and "empty" stay as they were.
  write_bytes(src / "one.bin", "changed");
  write_bytes(src / "new.bin", "added");
  fs::remove(src / "a" / "random.bin");
  const size_t dir_puts = ntg->taken(MSG_TYPE_NTG_PUT_DIR_INDEX);
  backup_now(id);
  // An empty directory gets an index object in every run: no list of an
  // older run could name it.
  ASSERT_EQ(4u, ntg->taken(MSG_TYPE_NTG_PUT_DIR_INDEX) - dir_puts) << "the version root, the top, a and empty";

  const fs::path dest = tmp.sub("dest");
  migrate_one_and_expect(id, src, dest);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(fs::is_directory(dest / "pc1" / "task0" / fs::relative(src, "/") / "empty"));
}

// A file changed in place in directories whose entries did not change:
// the run stores an index object of every directory above it (their lists
// are those of the older run), so the migration restores the new bytes.
TEST_F(RunsTest, AFileChangedInPlaceMigratesAsItsNewestVersion) {
  start_workers();
  const fs::path src = tmp.sub("src");
  make_tree(src);
  const uint64_t id = add_file_task({src.string()}, "pc1", "task0");
  backup_now(id);
  const auto mtime_b = fs::last_write_time(src / "a" / "b");
  const auto mtime_top = fs::last_write_time(src);
  {
    std::fstream f(src / "a" / "b" / "text.txt", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.write("changed in place", 16);
  }
  ASSERT_EQ(mtime_b, fs::last_write_time(src / "a" / "b"));
  ASSERT_EQ(mtime_top, fs::last_write_time(src));
  const size_t dir_puts = ntg->taken(MSG_TYPE_NTG_PUT_DIR_INDEX);
  backup_now(id);
  EXPECT_EQ(5u, ntg->taken(MSG_TYPE_NTG_PUT_DIR_INDEX) - dir_puts) << "the version root, the top, a, a/b and empty";

  const fs::path dest = tmp.sub("dest");
  migrate_one_and_expect(id, src, dest);
  ASSERT_FALSE(HasFatalFailure());
}

// The index rebuild completes while the scheduler is busy: the queued
// migrations wait, and once it is idle a later scheduling round starts each
// of them exactly once.
TEST_F(RunsTest, MigrationsQueuedWhileBusyStartInALaterRoundOnce) {
  std::vector<uint64_t> ids;
  std::vector<fs::path> sources;
  const fs::path dest = tmp.sub("dest");
  start_migration_of_three(dest, &ids, &sources);
  ASSERT_FALSE(HasFatalFailure());
  // Busy as with a restore in progress, before the request is even taken.
  sched().status = vantorel::TS_FILE_RESTORE;
  ASSERT_TRUE(drive([&] { return sched().rebuild_state == 2 && sched().migrate_state == 2; }));
  // Rounds go by (the round period is 3 s): nothing starts while the scheduler is busy.
  for (int round = 0; round < 5; ++round) {
    h.advance(3);
    h.poll();
  }
  EXPECT_EQ(3u, sched().migrate_queue.size());
  for (uint64_t id : ids) EXPECT_EQ(vantorel::taskstore::TLS_RESTORE_WAITING, h.versions(id)[0].tstate);

  sched().status = vantorel::TS_IDLE;
  ASSERT_TRUE(drive([&] {
    for (uint64_t id : ids) {
      if (h.versions(id)[0].tstate != 21) return false;
    }
    return sched().status == vantorel::TS_IDLE && sched().migrate_state == 0;
  }));
  EXPECT_TRUE(sched().migrate_queue.empty());
  for (uint64_t id : ids) {
    // The backup and one restore: a migration started twice would add a
    // row or end its row with "busy".
    EXPECT_EQ(2u, h.versions(id).size()) << id;
  }
  expect_migrated(dest, ids, sources);
}

}  // namespace
