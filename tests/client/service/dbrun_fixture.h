// The fixture of the scheduler's database run tests: the real scheduler in a
// SchedHarness with fakes at the console's, the directory processor's and
// (unless a test puts the real one there) the database thread's addresses,
// a data key of its own, and the messages that start runs and restores and
// answer them. The key, the share mounter and the share's path base are
// restored afterwards.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/backup/dirprocessor.h"
#include "client/backup/fsentry.h"
#include "client/catalogue/taskstore.h"
#include "client/database/dbpcontext.h"
#include "client/service/sharemount.h"
#include "client/core/systeminfo.h"
#include "client/service/taskschedular.h"
#include "client/core/threadaddresses.h"
#include "tests/support/schedharness.h"
#include "tests/support/tempdir.h"

namespace dbruntest {

using Strings = std::vector<std::string>;

inline constexpr uint8_t kKey[16] = {'d', 'b', 'k', 'e', 'y', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
inline constexpr int64_t kStart = 1800000000;

class DbRunFixture : public ::testing::Test {
 protected:
  explicit DbRunFixture(bool fake_db_thread = true) {
    vantorel::system_info.get_data_key(saved_key_);
    vantorel::system_info.set_data_key(kKey);
    h.set_time(kStart);
    console = h.kit().fake(0, vantorel::localctrl_thread_id);
    if (fake_db_thread) dbp = h.kit().fake(0, vantorel::dbprocessor_thread_id);
    dp = h.kit().fake(0, vantorel::dirprocessor_thread_id);
  }
  ~DbRunFixture() override {
    vantorel::set_share_mounter(nullptr);
    vantorel::real_path_base.clear();
    vantorel::system_info.set_data_key(saved_key_);
  }

  vantorel::TaskSchedular& sched() { return h.sched(); }

  // A task of type ttype whose row fill completes (backup path, server,
  // credentials), with dbs as its chosen databases.
  uint64_t add_task_row(int32_t ttype, int32_t stype, const Strings& dbs,
                        const std::function<void(vantorel::taskstore::TaskRecord&)>& fill) {
    const uint64_t id = h.add_task(ttype, stype, "", 1, false);
    vantorel::taskstore::TaskRecord t;
    t.taskid = id;
    EXPECT_EQ(0, vantorel::taskstore::task_store.get_task(t));
    fill(t);
    EXPECT_EQ(0, vantorel::taskstore::task_store.update_task(t));
    int count = static_cast<int>(dbs.size());
    if (count > 0) {
      EXPECT_EQ(0, vantorel::taskstore::task_store.add_taskfile(id, dbs.data(), &count));
    }
    return id;
  }

  // A backup run scheduled at when, with its running version row.
  void run(uint64_t taskid, uint64_t when = kStart) {
    auto* ctx = new vantorel::TaskSchedularBackupMsgCtx;
    ctx->taskid = taskid;
    ctx->scheduletime = when;
    ASSERT_EQ(0, h.add_version(taskid, when, 2));
    h.send(console, MSG_TYPE_TS_RUN_BACKUP, static_cast<asyncpp::MsgContext*>(ctx), 0, MSG_OWN_VIRTUAL);
    h.poll();
  }

  // The database thread's answer of the given type.
  void answer(uint32_t type, int32_t code, const std::string& text, const std::vector<vantorel::DbResult>& results) {
    auto* ctx = new vantorel::DbPContext;
    ctx->result = code;
    ctx->message = text;
    ctx->db_results = results;
    h.send(dbp, type, static_cast<asyncpp::MsgContext*>(ctx), run_of_last(type), MSG_OWN_VIRTUAL);
    h.poll();
  }

  // The run number that the newest request answered by type carried, as
  // the database thread gives it back (the run's own when the test has
  // cleared the requests).
  int32_t run_of_last(uint32_t answer_type) {
    const uint32_t request = answer_type == MSG_TYPE_DBP_DB_BACKUP_RESP ? MSG_TYPE_DBP_DB_BACKUP : MSG_TYPE_DBP_DB_RESTORE;
    int32_t run = static_cast<int32_t>(sched().life.generation());
    for (const ThreadMsg& m : dbp->received) {
      if (m.type == request) run = m.ctx_extra;
    }
    return run;
  }

  vantorel::taskstore::TaskLegacyRecord row(uint64_t taskid) { return h.versions(taskid).at(0); }

  // The end of a stand-in walk of the task: the root row every walk that
  // ends writes under its second, then the run's successful end row.
  void end_walk(uint64_t taskid, const std::string& note = std::string()) {
    vantorel::taskstore::FileRecord root;
    root.filehash = taskid;
    root.backuptime = sched().cur_walk_floor;
    root.filetype = 1;
    int one = 1;
    EXPECT_EQ(0, vantorel::taskstore::task_store.add_file(&root, &one));
    sched().update_tasklegacy_into_db_backup(vantorel::taskstore::TLS_BACKUP_ENDED, note, 0, 10, 10, 10, 10, 1, 1, 1,
                                             0, 0);
  }

  // An ended, successful backup version that a restore can choose.
  void add_backup_version(uint64_t taskid) {
    ASSERT_EQ(0, h.add_version(taskid, kStart - 100, 1, 0, kStart - 100, kStart - 90));
  }

  // A restore of the version at backup_time into dest ("" for in place),
  // asked for by the console (request_id 0: by the control node).
  void restore(uint64_t taskid, const std::string& dest, const Strings& dbs, uint64_t backup_time = kStart - 95,
               uint64_t request_id = 9, bool moment = false) {
    sched().ctrl_state = vantorel::CTRL_READY;
    auto* ctx = new vantorel::TaskSchedularRestoreMsgCtx;
    ctx->taskid = taskid;
    ctx->request_id = request_id;
    ctx->backup_time = backup_time;
    ctx->moment = moment;
    ctx->restore_path = dest;
    ctx->files = dbs;
    h.send(console, MSG_TYPE_TS_START_RESTORE, static_cast<asyncpp::MsgContext*>(ctx), 0, MSG_OWN_VIRTUAL);
    h.poll();
  }

  // The code of the newest answer to a restore request.
  int32_t restore_answer() {
    int32_t code = -999;
    for (const ThreadMsg& m : console->received) {
      if (m.type == MSG_TYPE_TS_RUN_RESTORE_RESP) code = static_cast<int32_t>(word_from_ctx(m.ctx));
    }
    return code;
  }

  // The reason the newest answer to a restore request carries ("" for none).
  std::string restore_answer_reason() {
    std::string reason;
    for (const ThreadMsg& m : console->received) {
      if (m.type != MSG_TYPE_TS_RUN_RESTORE_RESP) continue;
      reason = m.data != nullptr ? std::string(reinterpret_cast<const char*>(m.data), static_cast<size_t>(m.data_len))
                                 : std::string();
    }
    return reason;
  }

  // The directory processor's last report: the walk has ended.
  void final_report() {
    auto* r = new vantorel::DirProcessorGroupReportStatCtx;
    r->running = 0;
    r->total_size = r->scanned_size = 10;
    r->totalfilenum = 1;
    h.send(dp, MSG_TYPE_DP_REPORT_TASK_STAT, static_cast<asyncpp::MsgContext*>(r), 0, MSG_OWN_VIRTUAL);
    h.poll();
  }

  // The roots of the n-th backup walk the directory processor was asked for.
  Strings backup_roots(size_t n) {
    for (const ThreadMsg& m : dp->received) {
      if (m.type != MSG_TYPE_DP_RUN_TASK_BACKUP || n-- != 0) continue;
      const auto* w =
          static_cast<const vantorel::DirProcessorRunTaskBackupMsgCtx*>(static_cast<asyncpp::MsgContext*>(m.ctx));
      EXPECT_EQ(1u, w->is_db);
      Strings out;
      for (const auto& r : w->roots) out.push_back(r.path);
      return out;
    }
    return {};
  }

  // The roots of the n-th restore walk the directory processor was asked for.
  Strings restore_roots(size_t n) {
    for (const ThreadMsg& m : dp->received) {
      if (m.type != MSG_TYPE_DP_RUN_TASK_RESTORE || n-- != 0) continue;
      const auto* w =
          static_cast<const vantorel::DirProcessorRunTaskRestoreMsgCtx*>(static_cast<asyncpp::MsgContext*>(m.ctx));
      EXPECT_EQ(1u, w->is_db);
      return w->roots;
    }
    return {};
  }

  uint8_t saved_key_[16] = {};
  testsupport::TempDir tmp;
  testsupport::SchedHarness h;
  testsupport::FakeThread* console = nullptr;
  testsupport::FakeThread* dbp = nullptr;
  testsupport::FakeThread* dp = nullptr;
};

}  // namespace dbruntest
