#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/backup/chunk.h"
#include "client/backup/dirprocessor.h"
#include "client/backup/fileprocessorgroup.h"
#include "client/catalogue/taskrows.h"
#include "client/catalogue/taskstore.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/service/taskschedular.h"
#include "client/core/threadaddresses.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/logcapture.h"
#include "tests/support/schedharness.h"

namespace {

using namespace vantorel;
using taskstore::task_store;
using testsupport::FakeThread;
using testsupport::utc;

// 2 file processors, 3 chunk processors, 1 block-store thread, 2 transmitters.
testsupport::FrameLayout cancel_layout() {
  testsupport::FrameLayout l;
  l.file_threads = 2;
  l.chunk_threads = 3;
  l.net_threads = 2;
  return l;
}

class RunRecord : public ::testing::Test {
 protected:
  RunRecord() : h(cancel_layout()) {}
  void SetUp() override {
    h.set_time(static_cast<int64_t>(now));
    system_info.get_data_key(saved_key);
  }

  // A file backup of a new task in progress, its row in the file phase.
  uint64_t start_backup() {
    const uint64_t id = h.add_task(0, 3, "");
    EXPECT_EQ(0, h.add_version(id, now - 60, taskstore::TLS_BACKUP_WAITING));
    TaskSchedular& s = h.sched();
    s.cur_taskid = id;
    s.cur_scheduletime = now - 60;
    EXPECT_EQ(0, s.init_tasklegacy_into_db_backup(taskstore::TLS_BACKUP_FILES));
    s.status = TS_FILE_BACKUP;
    s.run_state = taskstore::TLS_BACKUP_FILES;
    s.life.force(RunPhase::kWalking);
    return id;
  }
  FakeThread* fake(uint16_t group, uint16_t index) { return h.kit().fake(group, index); }
  FakeThread* dp() { return fake(0, dirprocessor_thread_id); }
  std::vector<FakeThread*> group(uint16_t id) {
    std::vector<FakeThread*> out;
    for (size_t i = 0; i < h.kit().frame().group(id)->threads.size(); ++i) out.push_back(fake(id, static_cast<uint16_t>(i)));
    return out;
  }
  size_t total(uint16_t id, uint32_t type) {
    size_t n = 0;
    for (FakeThread* f : group(id)) n += f->count(type);
    return n;
  }
  // How many messages of type the group's threads took; each must have come
  // before that thread's cancel.
  size_t taken_before_cancel(uint16_t id, uint32_t type) {
    size_t n = 0;
    for (FakeThread* f : group(id)) {
      bool cancelled = false;
      for (const ThreadMsg& m : f->received) {
        if (m.type == MSG_TYPE_TS_CANCEL_TASK) cancelled = true;
        if (m.type != type) continue;
        ++n;
        EXPECT_FALSE(cancelled) << "message " << type << " taken after the cancel";
      }
    }
    return n;
  }
  // Sends the run of a waiting row of task id (its path made, with one file
  // of `data` when that is not empty) as the scheduler's round would.
  void run_backup(uint64_t id, const std::string& data) {
    std::string path;
    int count = 1;
    ASSERT_EQ(0, task_store.get_taskfile(id, &path, &count, 0));
    std::filesystem::create_directories(path);
    if (!data.empty()) std::ofstream(path + "/f", std::ios::binary) << data;
    ASSERT_EQ(0, h.add_version(id, now - 5, taskstore::TLS_BACKUP_WAITING));
    system_info.set_task_status_snapshot(taskstore::TaskLegacyRecord());
    const uint8_t key[16] = {7, 1, 2, 3};
    system_info.set_data_key(key);
    h.sched().walk_refusals = 0;
    auto* ctx = new TaskSchedularBackupMsgCtx;
    ctx->taskid = id;
    ctx->scheduletime = now - 5;
    h.send(fake(0, localctrl_thread_id), MSG_TYPE_TS_RUN_BACKUP, static_cast<asyncpp::MsgContext*>(ctx), 0,
           MSG_OWN_VIRTUAL);
    h.poll();
  }
  void TearDown() override { system_info.set_data_key(saved_key); }
  // After the time limit and the file processors' reset: the chunk
  // processors, then the block store and the transmitters, are cancelled
  // again and answer, each only after the one before; the directory
  // processor is reset only after all of them.
  void confirm_cancelled_again() {
    for (uint16_t id : {chunkprocessor_group_id, blockstore_group_id, nettransmitter_group_id}) {
      if (dp() != nullptr) {
        EXPECT_EQ(dp()->count(MSG_TYPE_DP_RESET), 0u);
      }
      for (FakeThread* f : group(id)) {
        const size_t n = f->count(MSG_TYPE_TS_CANCEL_TASK);
        ASSERT_NE(n, 0u) << f->name() << " was not cancelled again";
        h.confirm(f, MSG_TYPE_TS_CANCEL_TASK, n - 1);
      }
      h.poll();
    }
  }
  void confirm_group(uint16_t id, uint32_t type) {
    for (FakeThread* f : group(id)) h.confirm(f, type);
    h.poll();
  }

  uint64_t now = static_cast<uint64_t>(utc(2026, 12, 14, 10, 0));
  uint8_t saved_key[16] = {};
  testsupport::SchedHarness h;
};

TEST_F(RunRecord, CancelStopsTheWorkersInOrderAndEndsTheRowOnlyAfterTheDirectoryProcessor) {
  const uint64_t id = start_backup();
  h.send(fake(0, localctrl_thread_id), MSG_TYPE_TS_STOP_TASK, ctx_from_word(static_cast<uint32_t>(id)),
         static_cast<int32_t>(id >> 32));
  h.poll();
  EXPECT_EQ(h.sched().status, TS_BACKUP_CANCELLING);
  EXPECT_EQ(h.versions(id)[0].tstate, taskstore::TLS_BACKUP_CANCELLING);
  // First the directory processor alone.
  EXPECT_EQ(dp()->count(MSG_TYPE_TS_CANCEL_TASK), 1u);
  EXPECT_EQ(total(fileprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK), 0u);
  EXPECT_EQ(total(chunkprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK), 0u);
  EXPECT_EQ(total(blockstore_group_id, MSG_TYPE_TS_CANCEL_TASK), 0u);
  EXPECT_EQ(total(nettransmitter_group_id, MSG_TYPE_TS_CANCEL_TASK), 0u);

  // Every file processor once it has stopped.
  h.confirm(dp(), MSG_TYPE_TS_CANCEL_TASK);
  h.poll();
  EXPECT_EQ(total(fileprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK), 2u);
  EXPECT_EQ(total(chunkprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK), 0u);
  EXPECT_EQ(dp()->count(MSG_TYPE_DP_RESET), 0u);

  // The chunk processors once every file processor has stopped.
  confirm_group(fileprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK);
  EXPECT_EQ(total(chunkprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK), 3u);
  EXPECT_EQ(total(fileprocessor_group_id, MSG_TYPE_FPG_RESET), 0u);

  // The block store and the transmitters only when every chunk processor has stopped.
  auto cps = group(chunkprocessor_group_id);
  h.confirm(cps[0], MSG_TYPE_TS_CANCEL_TASK);
  h.confirm(cps[1], MSG_TYPE_TS_CANCEL_TASK);
  h.poll();
  EXPECT_EQ(total(blockstore_group_id, MSG_TYPE_TS_CANCEL_TASK), 0u);
  h.confirm(cps[2], MSG_TYPE_TS_CANCEL_TASK);
  h.poll();
  EXPECT_EQ(total(blockstore_group_id, MSG_TYPE_TS_CANCEL_TASK), 1u);
  EXPECT_EQ(total(nettransmitter_group_id, MSG_TYPE_TS_CANCEL_TASK), 2u);
  EXPECT_EQ(total(nettransmitter_group2_id, MSG_TYPE_TS_CANCEL_TASK), 0u);

  // The file processors are reset when both of those groups have stopped.
  confirm_group(blockstore_group_id, MSG_TYPE_TS_CANCEL_TASK);
  EXPECT_EQ(total(fileprocessor_group_id, MSG_TYPE_FPG_RESET), 0u);
  confirm_group(nettransmitter_group_id, MSG_TYPE_TS_CANCEL_TASK);
  EXPECT_EQ(total(fileprocessor_group_id, MSG_TYPE_FPG_RESET), 2u);
  EXPECT_EQ(dp()->count(MSG_TYPE_DP_RESET), 0u);

  // Then the directory processor; its answer completes the cancel.
  confirm_group(fileprocessor_group_id, MSG_TYPE_FPG_RESET);
  EXPECT_EQ(dp()->count(MSG_TYPE_DP_RESET), 1u);
  EXPECT_EQ(h.sched().status, TS_BACKUP_CANCELLING);
  h.confirm(dp(), MSG_TYPE_DP_RESET);
  h.poll();
  EXPECT_EQ(h.sched().status, TS_IDLE);
  EXPECT_EQ(h.sched().run_state, taskstore::TLS_BACKUP_ENDED);
  auto row = h.versions(id)[0];
  EXPECT_EQ(row.tstate, taskstore::TLS_BACKUP_ENDED);
  EXPECT_EQ(row.errcode, plat::err::kRunStopped);
  EXPECT_EQ(row.errmsg, "Interrupted");
  EXPECT_EQ(row.finishtime, now);
  EXPECT_EQ(h.timers_of_type(TS_TIMER_CANCEL_LIMIT), 0u);
}

// A file processor in the middle of a file lends its chunks until it takes
// its cancel. A chunk processor that had dropped its inbox before such a
// chunk came would hand it on after the transmitters' cancel, and the resets
// then free it under them.
TEST_F(RunRecord, TheChunkProcessorsAreCancelledOnlyOnceEveryFileProcessorStopped) {
  start_backup();
  h.sched().start_cancel_task(4, "Interrupted");
  h.poll();
  h.confirm(dp(), MSG_TYPE_TS_CANCEL_TASK);
  h.poll();
  auto fps = group(fileprocessor_group_id);
  h.confirm(fps[1], MSG_TYPE_TS_CANCEL_TASK);
  h.poll();
  // The other one has not taken its cancel yet and lends one more chunk.
  ASSERT_TRUE(h.kit().send(fps[0], chunkprocessor_group_id, kNoAddress, MSG_TYPE_CPG_PUT_CHUNK));
  h.poll();
  EXPECT_EQ(total(chunkprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK), 0u);
  h.confirm(fps[0], MSG_TYPE_TS_CANCEL_TASK);
  h.poll();
  EXPECT_EQ(total(chunkprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK), 3u);
  // The lent chunk reached its chunk processor before that one's cancel.
  EXPECT_EQ(taken_before_cancel(chunkprocessor_group_id, MSG_TYPE_CPG_PUT_CHUNK), 1u);
}

// Until it takes its cancel the directory processor hands files of the run
// to the file processors. One that came after a file processor had emptied
// its queue on its cancel would be worked on while the directory
// processor's reset frees it.
TEST_F(RunRecord, TheFileProcessorsAreCancelledOnlyOnceTheDirectoryProcessorStopped) {
  start_backup();
  h.sched().start_cancel_task(4, "Interrupted");
  h.poll();
  // The directory processor has not taken its cancel yet and hands one more file.
  ASSERT_TRUE(h.kit().send(dp(), fileprocessor_group_id, kNoAddress, MSG_TYPE_FPG_PROCESS_FILE_BACKUP));
  h.poll();
  EXPECT_EQ(total(fileprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK), 0u);
  h.confirm(dp(), MSG_TYPE_TS_CANCEL_TASK);
  h.poll();
  EXPECT_EQ(total(fileprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK), 2u);
  // The handed file reached its file processor before that one's cancel.
  EXPECT_EQ(taken_before_cancel(fileprocessor_group_id, MSG_TYPE_FPG_PROCESS_FILE_BACKUP), 1u);
}

// A directory processor that never takes its cancel is named at the time
// limit; the file processors are reset only after it stopped, asked again
// under the new number, so none is handed a file after its reset.
TEST_F(RunRecord, ADirectoryProcessorThatNeverStopsIsNamedAndAskedAgainBeforeTheResets) {
  testsupport::LogCapture log;
  const uint64_t id = start_backup();
  h.sched().start_cancel_task(4, "Interrupted");
  h.poll();
  h.advance(120);
  h.poll();
  EXPECT_TRUE(log.contains("cancel not confirmed within 120 s by: dirprocessor (1);")) << log.text();
  EXPECT_EQ(h.versions(id)[0].tstate, taskstore::TLS_BACKUP_ENDED);
  EXPECT_EQ(dp()->count(MSG_TYPE_TS_CANCEL_TASK), 2u);
  EXPECT_EQ(total(fileprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK), 0u);
  EXPECT_EQ(total(fileprocessor_group_id, MSG_TYPE_FPG_RESET), 0u);
  // Its late answer to the cancel that ran out is not counted.
  h.confirm(dp(), MSG_TYPE_TS_CANCEL_TASK, 0);
  h.poll();
  EXPECT_EQ(total(fileprocessor_group_id, MSG_TYPE_FPG_RESET), 0u);
  h.confirm(dp(), MSG_TYPE_TS_CANCEL_TASK, 1);
  h.poll();
  EXPECT_EQ(total(fileprocessor_group_id, MSG_TYPE_FPG_RESET), 2u);
  EXPECT_EQ(dp()->count(MSG_TYPE_DP_RESET), 0u);
  confirm_group(fileprocessor_group_id, MSG_TYPE_FPG_RESET);
  confirm_cancelled_again();
  EXPECT_EQ(dp()->count(MSG_TYPE_DP_RESET), 1u);
  EXPECT_EQ(h.sched().status, TS_BACKUP_CANCELLING);
  h.confirm(dp(), MSG_TYPE_DP_RESET);
  h.poll();
  EXPECT_EQ(h.sched().status, TS_IDLE);
}

// A file processor that never takes its cancel (stuck in a read of a hung
// mount) is named at the time limit, and the chunk processors it might
// still lend to are told to drop their inboxes only after its reset.
TEST_F(RunRecord, AFileProcessorThatNeverStopsIsNamedAtTheTimeLimit) {
  testsupport::LogCapture log;
  const uint64_t id = start_backup();
  h.sched().start_cancel_task(4, "Interrupted");
  h.poll();
  h.confirm(dp(), MSG_TYPE_TS_CANCEL_TASK);
  h.poll();
  h.confirm(group(fileprocessor_group_id)[1], MSG_TYPE_TS_CANCEL_TASK);
  h.poll();
  h.advance(120);
  h.poll();
  EXPECT_TRUE(log.contains("cancel not confirmed within 120 s by: fileprocessorgroup (1);")) << log.text();
  EXPECT_EQ(total(chunkprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK), 0u);
  EXPECT_EQ(h.versions(id)[0].tstate, taskstore::TLS_BACKUP_ENDED);
  // Reset under the new number; the late stop of the cancel that ran out is
  // not taken for a reset's answer.
  EXPECT_EQ(total(fileprocessor_group_id, MSG_TYPE_FPG_RESET), 2u);
  h.confirm(group(fileprocessor_group_id)[0], MSG_TYPE_TS_CANCEL_TASK);
  h.poll();
  EXPECT_EQ(total(chunkprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK), 0u);
  confirm_group(fileprocessor_group_id, MSG_TYPE_FPG_RESET);
  confirm_cancelled_again();
  EXPECT_EQ(dp()->count(MSG_TYPE_DP_RESET), 1u);
  h.confirm(dp(), MSG_TYPE_DP_RESET);
  h.poll();
  EXPECT_EQ(h.sched().status, TS_IDLE);
}

TEST_F(RunRecord, EachKindOfRunEndsItsOwnRowAndADatabaseExportIsLeftToItsAnswer) {
  const struct {
    const char* name;
    uint32_t status;
    int32_t run_state;
    bool has_block_store;
    int32_t cancelling_state;
    int32_t ended_state;  // 0: the cancel waits for the database thread
    RunPhase phase;
  } cases[] = {
      {"file backup", TS_FILE_BACKUP, taskstore::TLS_BACKUP_FILES, true, 5, 1, RunPhase::kWalking},
      {"file backup without a block store", TS_FILE_BACKUP, taskstore::TLS_BACKUP_FILES, false, 5, 1,
       RunPhase::kWalking},
      {"file restore", TS_FILE_RESTORE, taskstore::TLS_RESTORE_RUNNING, true, 25, 21, RunPhase::kWalking},
      {"MySQL backup in its export", TS_MYSQL_BACKUP, taskstore::TLS_BACKUP_DB_EXPORT, true, 5, 0,
       RunPhase::kExporting},
      {"MySQL restore in its import", TS_MYSQL_RESTORE, taskstore::TLS_RESTORE_DB_IMPORT, true, 25, 0,
       RunPhase::kImporting},
  };
  const uint16_t block_store = blockstore_group_id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    blockstore_group_id = c.has_block_store ? block_store : kNoAddress;
    const uint64_t id = h.add_task(0, 3, "");
    ASSERT_EQ(0, h.add_version(id, now - 60, c.run_state));
    TaskSchedular& s = h.sched();
    s.cur_taskid = id;
    s.cur_scheduletime = now - 60;
    s.status = c.status;
    s.run_state = c.run_state;
    s.life.force(c.phase);
    const size_t dp_before = dp()->count(MSG_TYPE_TS_CANCEL_TASK);
    s.start_cancel_task(4, "Interrupted");
    h.poll();
    EXPECT_EQ(h.versions(id)[0].tstate, c.cancelling_state);
    if (c.ended_state == 0) {
      EXPECT_EQ(dp()->count(MSG_TYPE_TS_CANCEL_TASK), dp_before);
      EXPECT_EQ(s.cancel_code, plat::err::kRunStopped);
      EXPECT_EQ(s.life.phase(), RunPhase::kCancelAwaitDb);
      s.status = TS_IDLE;
      s.life.force(RunPhase::kIdle);
      continue;
    }
    h.confirm(dp(), MSG_TYPE_TS_CANCEL_TASK);
    h.poll();
    confirm_group(fileprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK);
    for (FakeThread* cp : group(chunkprocessor_group_id)) h.confirm(cp, MSG_TYPE_TS_CANCEL_TASK, 0);
    h.poll();
    EXPECT_EQ(total(block_store, MSG_TYPE_TS_CANCEL_TASK), c.has_block_store ? 1u : 0u);
    for (FakeThread* t : group(nettransmitter_group_id)) h.confirm(t, MSG_TYPE_TS_CANCEL_TASK, 0);
    h.poll();
    if (c.has_block_store) confirm_group(block_store, MSG_TYPE_TS_CANCEL_TASK);
    confirm_group(fileprocessor_group_id, MSG_TYPE_FPG_RESET);
    h.confirm(dp(), MSG_TYPE_DP_RESET);
    h.poll();
    EXPECT_EQ(s.status, TS_IDLE);
    EXPECT_EQ(h.versions(id)[0].tstate, c.ended_state);
    EXPECT_EQ(h.versions(id)[0].errcode, plat::err::kRunStopped);
    for (uint16_t g : {block_store, nettransmitter_group_id, chunkprocessor_group_id, fileprocessor_group_id}) {
      for (FakeThread* f : group(g)) f->received.clear();
    }
    dp()->received.clear();
  }
  blockstore_group_id = block_store;
}

TEST_F(RunRecord, TheRealDirectoryAndFileProcessorsAnswerTheCancelWithItsNumber) {
  h.kit().install(0, dirprocessor_thread_id, new DirProcessor);
  for (uint16_t i = 0; i < 2; ++i) h.kit().install(fileprocessor_group_id, i, new FileProcessorGroup);
  const uint64_t id = start_backup();
  h.sched().start_cancel_task(4, "Interrupted");
  h.poll();
  confirm_group(chunkprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK);
  confirm_group(blockstore_group_id, MSG_TYPE_TS_CANCEL_TASK);
  confirm_group(nettransmitter_group_id, MSG_TYPE_TS_CANCEL_TASK);
  EXPECT_EQ(h.sched().status, TS_IDLE);
  EXPECT_EQ(h.versions(id)[0].tstate, taskstore::TLS_BACKUP_ENDED);
}

TEST_F(RunRecord, AWorkerThatNeverConfirmsEndsTheCancelAtTheTimeLimit) {
  testsupport::LogCapture log;
  const uint64_t id = start_backup();
  h.sched().start_cancel_task(4, "Interrupted");
  h.poll();
  h.confirm(dp(), MSG_TYPE_TS_CANCEL_TASK);
  h.poll();
  confirm_group(fileprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK);
  auto cps = group(chunkprocessor_group_id);
  h.confirm(cps[0], MSG_TYPE_TS_CANCEL_TASK);
  h.confirm(cps[1], MSG_TYPE_TS_CANCEL_TASK);  // the third never answers
  h.poll();
  h.advance(119);
  h.poll();
  EXPECT_EQ(h.sched().status, TS_BACKUP_CANCELLING);
  h.advance(1);
  h.poll();
  auto row = h.versions(id)[0];
  EXPECT_EQ(row.tstate, taskstore::TLS_BACKUP_ENDED);
  EXPECT_EQ(row.errcode, plat::err::kRunStopped);
  EXPECT_TRUE(log.contains("cancel not confirmed within 120 s by: chunkprocessorgroup (1);"))
      << log.text();
  // The workers are reset at the limit under a new number, the file
  // processors first; then the chunk processors are cancelled again, and
  // the directory processor, which owns what they hold, waits for them.
  EXPECT_EQ(h.sched().life.phase(), RunPhase::kResetting);
  EXPECT_EQ(total(fileprocessor_group_id, MSG_TYPE_FPG_RESET), 2u);
  EXPECT_EQ(total(chunkprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK), 3u);
  confirm_group(fileprocessor_group_id, MSG_TYPE_FPG_RESET);
  EXPECT_EQ(total(chunkprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK), 6u);
  // The late answer to the cancel that ran out is not counted.
  h.confirm(cps[2], MSG_TYPE_TS_CANCEL_TASK, 0);
  h.poll();
  EXPECT_EQ(total(blockstore_group_id, MSG_TYPE_TS_CANCEL_TASK), 0u);
  confirm_cancelled_again();
  EXPECT_EQ(dp()->count(MSG_TYPE_DP_RESET), 1u);
  EXPECT_EQ(h.sched().status, TS_BACKUP_CANCELLING);
  h.confirm(dp(), MSG_TYPE_DP_RESET);
  h.poll();
  EXPECT_EQ(h.sched().status, TS_IDLE);
  EXPECT_EQ(h.sched().life.phase(), RunPhase::kCancelled);
  EXPECT_EQ(h.versions(id)[0].errcode, plat::err::kRunStopped);
}

// Chunk processors that confirm only after the time limit (busy with one
// large chunk on a loaded machine) hold the next run back until they have
// answered the cancel sent again; then the directory processor is not left
// cancelling: the next run's walk is taken.
TEST_F(RunRecord, AfterTheCancelLimitTheNextRunWalks) {
  h.kit().install(0, dirprocessor_thread_id, new DirProcessor);
  for (uint16_t i = 0; i < 2; ++i) h.kit().install(fileprocessor_group_id, i, new FileProcessorGroup);
  const uint64_t id = start_backup();
  h.sched().start_cancel_task(4, "Interrupted");
  h.poll();
  auto cps = group(chunkprocessor_group_id);
  h.confirm(cps[0], MSG_TYPE_TS_CANCEL_TASK);  // the others never answer
  h.poll();
  h.advance(120);
  h.poll();
  EXPECT_EQ(h.versions(id)[0].tstate, taskstore::TLS_BACKUP_ENDED);
  EXPECT_EQ(h.sched().status, TS_BACKUP_CANCELLING);
  // Late confirmations of the cancel that ran out are not counted.
  h.confirm(cps[1], MSG_TYPE_TS_CANCEL_TASK);
  h.poll();
  EXPECT_EQ(total(blockstore_group_id, MSG_TYPE_TS_CANCEL_TASK), 0u);
  confirm_cancelled_again();
  EXPECT_EQ(h.sched().status, TS_IDLE);

  // The next run: its walk request is taken, not answered 16.
  const uint64_t next = h.add_task(0, 3, "");
  run_backup(next, "");
  EXPECT_EQ(h.sched().walk_refusals, 0u);
  EXPECT_EQ(h.sched().life.phase(), RunPhase::kWalking);
  EXPECT_EQ(h.versions(next)[0].tstate, taskstore::TLS_BACKUP_FILES);
}

// A chunk processor busy with a chunk past the time limit (a compression of
// a large chunk on a loaded machine, a long catalogue call) still reads that
// chunk, which belongs to the directory processor's tree: the tree is kept
// until the chunk processor has confirmed, and no run starts before.
TEST_F(RunRecord, AChunkProcessorPastTheTimeLimitKeepsWhatItWasLentUntilItConfirms) {
  testsupport::LogCapture log;
  auto* d = h.kit().install(0, dirprocessor_thread_id, new DirProcessor);
  std::vector<FileProcessorGroup*> fps;
  for (uint16_t i = 0; i < 2; ++i) fps.push_back(h.kit().install(fileprocessor_group_id, i, new FileProcessorGroup));
  h.sched().cancel_limit_sec = 2;
  const uint64_t id = h.add_task(0, 3, "");
  run_backup(id, std::string(4096, 'z'));
  auto step = [&] {
    for (int round = 0; round < 1000; ++round) {
      uint32_t n = h.poll();
      if (d->run_round()) ++n;
      for (FileProcessorGroup* fp : fps) n += fp->run_round() ? 1 : 0;
      if (n == 0) return;
    }
  };
  step();
  FakeThread* holder = nullptr;
  for (FakeThread* cp : group(chunkprocessor_group_id)) {
    if (cp->count(MSG_TYPE_CPG_PUT_CHUNK) != 0) holder = cp;
  }
  ASSERT_NE(holder, nullptr) << "the file's chunk was lent to a chunk processor";
  const auto* chunk = static_cast<const Chunk*>(holder->first(MSG_TYPE_CPG_PUT_CHUNK)->ctx);

  h.sched().start_cancel_task(4, "Interrupted");
  step();
  for (FakeThread* cp : group(chunkprocessor_group_id)) {
    if (cp != holder) h.confirm(cp, MSG_TYPE_TS_CANCEL_TASK);
  }
  step();
  h.advance(2);
  step();
  EXPECT_TRUE(log.contains("cancel not confirmed within 2 s by: chunkprocessorgroup (1);")) << log.text();
  EXPECT_EQ(h.versions(id)[0].tstate, taskstore::TLS_BACKUP_ENDED);
  EXPECT_EQ(h.versions(id)[0].errcode, plat::err::kRunStopped);
  EXPECT_EQ(h.sched().status, TS_BACKUP_CANCELLING);
  EXPECT_NE(d->state(), DirProcessor::Status::kIdle) << "the tree is still lent";
  // The late chunk processor finishes the chunk it took.
  EXPECT_EQ(chunk->origin_size, 4096u);
  EXPECT_EQ(chunk->owner->get_size(), 4096u);

  // Its answers to both cancels; then the chain goes on and frees the tree.
  h.confirm(holder, MSG_TYPE_TS_CANCEL_TASK, 0);
  step();
  EXPECT_EQ(d->state(), DirProcessor::Status::kCancelling);
  confirm_cancelled_again();
  step();
  EXPECT_EQ(d->state(), DirProcessor::Status::kIdle);
  EXPECT_EQ(h.sched().status, TS_IDLE);
  EXPECT_EQ(h.sched().life.phase(), RunPhase::kCancelled);
}

TEST_F(RunRecord, ASecondCancelCountsOnlyItsOwnConfirmations) {
  start_backup();
  h.sched().start_cancel_task(4, "Interrupted");
  h.poll();
  h.confirm(dp(), MSG_TYPE_TS_CANCEL_TASK, 0);
  h.poll();
  EXPECT_EQ(total(fileprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK), 2u);
  h.sched().start_cancel_task(4, "Interrupted", RunEvent::kStop);  // under way: everything is sent again
  h.poll();
  EXPECT_EQ(dp()->count(MSG_TYPE_TS_CANCEL_TASK), 2u);
  auto fps = group(fileprocessor_group_id);
  for (FakeThread* fp : fps) h.confirm(fp, MSG_TYPE_TS_CANCEL_TASK, 0);  // answers to the first cancel
  h.confirm(dp(), MSG_TYPE_TS_CANCEL_TASK, 0);
  h.poll();
  EXPECT_EQ(total(fileprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK), 2u);
  EXPECT_EQ(total(chunkprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK), 0u);
  h.confirm(dp(), MSG_TYPE_TS_CANCEL_TASK, 1);
  h.poll();
  EXPECT_EQ(total(fileprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK), 4u);
  for (FakeThread* fp : fps) h.confirm(fp, MSG_TYPE_TS_CANCEL_TASK, 1);
  h.poll();
  EXPECT_EQ(total(chunkprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK), 3u);
  EXPECT_EQ(total(blockstore_group_id, MSG_TYPE_TS_CANCEL_TASK), 0u);
  confirm_group(chunkprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK);
  EXPECT_EQ(total(blockstore_group_id, MSG_TYPE_TS_CANCEL_TASK), 1u);
}

TEST_F(RunRecord, ARefusedCancelMessageWaitsInTheRetryQueueAndKeepsItsOrder) {
  start_backup();
  // Fill the directory processor's inbox.
  size_t filled = 0;
  while (h.kit().send(fake(0, localctrl_thread_id), 0, dirprocessor_thread_id, 121)) ++filled;
  ASSERT_GT(filled, 0u);
  h.sched().start_cancel_task(4, "Interrupted");
  EXPECT_EQ(h.sched().retry_queue.size(), 1u);
  h.kit().pump(dp());  // the directory processor takes its inbox
  EXPECT_EQ(h.sched().flush_retry_queue(), 1u);
  h.kit().pump_all();
  EXPECT_EQ(dp()->count(MSG_TYPE_TS_CANCEL_TASK), 1u);
  EXPECT_EQ(total(fileprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK), 0u);
  h.confirm(dp(), MSG_TYPE_TS_CANCEL_TASK);
  h.poll();
  EXPECT_EQ(total(fileprocessor_group_id, MSG_TYPE_TS_CANCEL_TASK), 2u);
}

TEST_F(RunRecord, StopEndsAWaitingRowAndCancelsOnlyTheTaskThatRuns) {
  const uint64_t running = start_backup();
  const uint64_t waiting = h.add_task(0, 3, "");
  ASSERT_EQ(0, h.add_version(waiting, now - 10, taskstore::TLS_BACKUP_WAITING));
  const uint64_t other = h.add_task(0, 3, "");
  ASSERT_EQ(0, h.add_version(other, now - 500, taskstore::TLS_BACKUP_ENDED, 0, now - 500, now - 400));
  FakeThread* local = fake(0, localctrl_thread_id);
  auto stop = [&](uint64_t id) {
    h.send(local, MSG_TYPE_TS_STOP_TASK, ctx_from_word(static_cast<uint32_t>(id)), static_cast<int32_t>(id >> 32));
    h.poll();
  };

  stop(waiting);
  auto row = h.versions(waiting)[0];
  EXPECT_EQ(row.tstate, taskstore::TLS_BACKUP_ENDED);
  EXPECT_EQ(row.errcode, plat::err::kRunStopped);
  EXPECT_EQ(h.sched().status, TS_FILE_BACKUP);
  EXPECT_EQ(h.versions(running)[0].tstate, taskstore::TLS_BACKUP_FILES);

  stop(other);  // ended long ago: the running backup belongs to another task
  EXPECT_EQ(h.sched().status, TS_FILE_BACKUP);
  EXPECT_EQ(dp()->count(MSG_TYPE_TS_CANCEL_TASK), 0u);

  stop(running);
  EXPECT_EQ(h.sched().status, TS_BACKUP_CANCELLING);
  EXPECT_EQ(dp()->count(MSG_TYPE_TS_CANCEL_TASK), 1u);
}

// A run is dropped only when it stored no row of its own (its walk's root
// row under its second), whatever its sizes say; the version before keeps
// its finish, so what it restores stays as it was.
TEST_F(RunRecord, ARunIsDroppedOnlyWhenItStoredNoRowOfItsOwnAndNoFinishMoves) {
  const struct {
    const char* name;
    int32_t prev_code;
    bool root_row;
    bool dropped;
  } cases[] = {
      {"stored rows that say what the version before said", 0, true, false},
      {"stored nothing, the version before succeeded", 0, false, true},
      {"stored nothing, the version before failed", 5, false, false},
  };
  for (const auto& c : cases) {
    const uint64_t id = h.add_task(0, 3, "");
    taskstore::TaskLegacyRecord prev;
    prev.taskid = id;
    prev.scheduletime = now - 5000;
    prev.tstate = taskstore::TLS_BACKUP_ENDED;
    prev.errcode = c.prev_code;
    prev.starttime = now - 5000;
    prev.finishtime = now - 4000;
    prev.totalsize = 4096;
    prev.totalfilenum = 10;
    ASSERT_EQ(0, task_store.add_tasklegacy(id, &prev, 1));
    ASSERT_EQ(0, h.add_version(id, now - 60, taskstore::TLS_BACKUP_WAITING));
    TaskSchedular& s = h.sched();
    s.cur_taskid = id;
    s.cur_scheduletime = now - 60;
    s.cur_walk_floor = now - 30;
    ASSERT_EQ(0, s.init_tasklegacy_into_db_backup(taskstore::TLS_BACKUP_FILES));
    if (c.root_row) {
      taskstore::FileRecord root;
      root.filehash = id;
      root.backuptime = s.cur_walk_floor;
      root.filetype = 1;
      int one = 1;
      ASSERT_EQ(0, task_store.add_file(&root, &one));
    }
    // Sizes and counts equal to the version before, nothing newly stored.
    ASSERT_EQ(0, s.update_tasklegacy_into_db_backup(taskstore::TLS_BACKUP_ENDED, "", 0, 4096, 4096, 0, 0, 10, 0, 0,
                                                    0, 0));
    auto rows = h.versions(id);
    ASSERT_EQ(rows.size(), c.dropped ? 1u : 2u) << c.name;
    EXPECT_EQ(rows.back().scheduletime, now - 5000) << c.name;
    EXPECT_EQ(rows.back().finishtime, now - 4000) << c.name << ": the version before keeps its finish";
    if (!c.dropped) {
      EXPECT_EQ(rows[0].scheduletime, now - 60) << c.name;
      EXPECT_EQ(rows[0].tstate, taskstore::TLS_BACKUP_ENDED) << c.name;
    }
  }
}

// A lock on the task database held past every try of a run's end leaves the
// row in the file phase; it is ended, with the sizes the run reported, as
// soon as the lock goes, without a restart.
TEST_F(RunRecord, AnEndKeptOutByALongLockIsWrittenOnceTheLockGoes) {
  const uint64_t id = start_backup();
  TaskSchedular& s = h.sched();
  ASSERT_EQ(0, s.update_tasklegacy_into_db_backup(taskstore::TLS_BACKUP_FILES, "", 0, 4096, 4096, 100, 100, 10, 1, 1,
                                                  0, 0));
  sqlite3* locker = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((task_store.dir() + "t").c_str(), &locker));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
  EXPECT_NE(0, s.update_tasklegacy_into_db_backup(taskstore::TLS_BACKUP_ENDED, "", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(h.timers_of_type(TS_TIMER_UNENDED_ROWS), 1u);
  sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(locker);
  // Meanwhile the end kept in memory is the run's end for any view of
  // whose rows are whose: no other task's run takes the run's rows.
  taskstore::TaskRows view;
  ASSERT_EQ(0, taskstore::read_task_rows(&task_store, id + 1, &view));
  EXPECT_NE(view.running, id);
  EXPECT_NE(std::find(view.ends.begin(), view.ends.end(), std::make_pair(uint64_t{now}, id)), view.ends.end());
  h.advance(1);
  h.poll();
  const auto row = h.versions(id)[0];
  EXPECT_EQ(row.tstate, taskstore::TLS_BACKUP_ENDED);
  EXPECT_EQ(row.errcode, 0);
  EXPECT_EQ(row.finishtime, now);
  EXPECT_EQ(row.totalsize, 4096u);
  EXPECT_EQ(row.changesize, 100u);
  EXPECT_EQ(h.timers_of_type(TS_TIMER_UNENDED_ROWS), 0u);
  EXPECT_EQ(taskstore::pending_end(id, row.scheduletime), 0u) << "written: no longer kept";
}

TEST_F(RunRecord, RowWritersKeepStoredValuesForZerosAndMarkArchiveRuns) {
  const uint64_t id = h.add_task(0, 3, "");
  ASSERT_EQ(0, h.add_version(id, now - 60, taskstore::TLS_BACKUP_WAITING));
  TaskSchedular& s = h.sched();
  s.cur_taskid = id;
  s.cur_scheduletime = now - 60;
  current_task.backuplimit = "0|30|1|x";
  ASSERT_EQ(0, s.init_tasklegacy_into_db_backup(taskstore::TLS_BACKUP_FILES));
  current_task.backuplimit.clear();
  EXPECT_EQ(system_info.get_current_run().flag & 8u, 8u);
  ASSERT_EQ(0, s.update_tasklegacy_into_db_backup(4, "walk error", 13, 100, 90, 80, 70, 5, 4, 3, 1, 1));
  ASSERT_EQ(0, s.update_tasklegacy_state_backup(4, 0, 0));
  auto row = h.versions(id)[0];
  EXPECT_EQ(row.errmsg, "walk error");
  EXPECT_EQ(row.errcode, 13);
  EXPECT_EQ(row.totalsize, 100u);
  EXPECT_EQ(row.tranfilenum, 3u);
  EXPECT_EQ(row.flag, 8u | 4u | 1u);
  EXPECT_EQ(row.starttime, now);

  // A row that cannot be read is not written.
  s.cur_scheduletime = now - 61;
  EXPECT_EQ(s.update_tasklegacy_state_backup(1, 0, 0), 2);
  EXPECT_EQ(h.versions(id).size(), 1u);
}

}  // namespace
