/*
 * Runs one scheduler over a private catalogue while the test plays everything around it. Set-up
 * swaps process-wide state (time zone, schedule interval, data directory) and tear-down restores
 * it. A test adds tasks and version rows, calls poll() so the scheduler acts, then answers what a
 * fake received through confirm() or answer_copy() and polls again.
 */
#include "tests/support/schedharness.h"

#include <time.h>

#include <cstdlib>

#include "client/catalogue/taskstore.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "client/transfer/nettransmittergroupmsgctx.h"

namespace testsupport {

using vantorel::taskstore::task_store;
using vantorel::taskstore::TaskLegacyRecord;
using vantorel::taskstore::TaskRecord;

// Years are counted from 1 March, so the leap day comes last and no month needs a leap test. For
// 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, so days is 584388 + 135080 -
// 719468 = 0.
int64_t utc(int year, int month, int day, int hour, int minute, int second) {
  // Days from civil (proleptic Gregorian), so no time zone is involved.
  const int y = year - (month <= 2 ? 1 : 0);
  // Subtracting 399 rounds negative years down: -1 gives era -1 and yoe 399, not a negative yoe.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned m = static_cast<unsigned>(month);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<unsigned>(day) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = static_cast<int64_t>(era) * 146097 + static_cast<int64_t>(doe) - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

SchedHarness::SchedHarness(FrameLayout layout) {
  const char* tz = getenv("TZ");
  had_tz_ = tz != nullptr;
  // Copied before setenv, which may invalidate the string getenv returned.
  if (had_tz_) saved_tz_ = tz;
  setenv("TZ", "UTC0", 1);
  tzset();
  saved_interval_ = vantorel::system_info.sched_interval.load();
  vantorel::system_info.sched_interval.store(3);
  task_store.set_dir(dir_.sub("data"));
  if (task_store.open() != 0) abort();
  // The own catalogue with its archive store, as the service keeps them:
  // the deletion gate asks both.
  saved_data_dir_ = vantorel::system_info.data_dir;
  vantorel::system_info.data_dir = task_store.dir();
  vantorel::taskstore::archive_task_store.set_dir(dir_.sub("archivedata/"));
  if (vantorel::taskstore::attach_archive_taskstore(vantorel::taskstore::archive_task_store, task_store) != 0) abort();
  kit_.reset(new ThreadKit(layout));
  sched_ = kit_->install(0, vantorel::taskschedular_thread_id, new vantorel::TaskSchedular);
}

// The kit goes first, while the catalogue is still open, and the archive is detached before that
// catalogue closes. dir_ is a member, so its files are removed only after this body.
SchedHarness::~SchedHarness() {
  kit_.reset();
  vantorel::taskstore::detach_archive_taskstore(vantorel::taskstore::archive_task_store);
  task_store.close();
  vantorel::system_info.data_dir = saved_data_dir_;
  vantorel::system_info.sched_interval.store(saved_interval_);
  if (had_tz_) {
    setenv("TZ", saved_tz_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// What the fakes do may give the scheduler new work, hence another pass after pumping them. Passes
// that handle 5 and then 0 return 5; two sides that never settle stop after 10000 passes.
uint32_t SchedHarness::poll() {
  uint32_t total = 0;
  for (int pass = 0; pass < 10000; ++pass) {
    uint32_t n = 0;
    for (uint32_t m; (m = sched_->run_once()) != 0;) n += m;
    n += kit_->pump_all();
    total += n;
    if (n == 0) break;
  }
  return total;
}

uint64_t SchedHarness::add_task(int32_t ttype, int32_t stype, const std::string& strategy, int32_t tistate,
                                bool with_path) {
  // Shared by all harnesses in the process, so server ids start at 1001 and do not repeat between
  // them.
  static uint64_t next_server_id = 1000;
  TaskRecord t;
  t.servertaskid = ++next_server_id;
  t.ttype = ttype;
  t.stype = stype;
  t.strategy = strategy;
  t.tistate = tistate;
  t.taskname = "task" + std::to_string(t.servertaskid);
  int count = 1;
  if (task_store.add_task(&t, &count) != 0 || count != 1) abort();
  if (with_path) {
    std::string path = dir_.sub("src");
    count = 1;
    if (task_store.add_taskfile(t.taskid, &path, &count) != 0) abort();
  }
  return t.taskid;
}

int SchedHarness::add_version(uint64_t taskid, uint64_t scheduletime, int32_t tstate, int32_t errcode,
                              uint64_t starttime, uint64_t finishtime) {
  TaskLegacyRecord rec;
  rec.taskid = taskid;
  rec.scheduletime = scheduletime;
  rec.tstate = tstate;
  rec.errcode = errcode;
  rec.starttime = starttime;
  rec.finishtime = finishtime;
  return task_store.add_tasklegacy(taskid, &rec, 1);
}

std::vector<TaskLegacyRecord> SchedHarness::versions(uint64_t taskid) {
  // Room for 256 rows; count goes in as that size and comes back as the number to keep.
  std::vector<TaskLegacyRecord> recs(256);
  int count = static_cast<int>(recs.size());
  task_store.get_tasklegacies(taskid, recs.data(), &count, 0, 0x7FFFFFFFFFFFFFFFull,
                              vantorel::taskstore::TLC_ALL);
  recs.resize(static_cast<size_t>(count));
  return recs;
}

void SchedHarness::send(asyncpp::BaseThread* from, uint32_t type, void* ctx, int32_t ctx_extra, uint8_t ctx_kind) {
  kit_->frame().send_msg(type, nullptr, 0, MSG_OWN_NONE, ctx_kind, 0, vantorel::taskschedular_thread_id, from, true,
                         ctx, ctx_extra);
}

// n counts down on matching messages only, so 1 answers the second of that type. Received messages
// stay listed, so the same n finds the same one again.
void SchedHarness::confirm(FakeThread* fake, uint32_t type, size_t n) {
  for (const ThreadMsg& m : fake->received) {
    if (m.type != type) continue;
    if (n-- == 0) {
      send(fake, MSG_TYPE_TS_CANCEL_TASK_COMPLETE, nullptr, m.ctx_extra);
      return;
    }
  }
  abort();  // the test asked to answer a message that never came
}

void SchedHarness::answer_copy(FakeThread* fake, int32_t result, size_t n, const std::string& name) {
  for (const ThreadMsg& m : fake->received) {
    if (m.type != MSG_TYPE_NTG_PUT_SMALL_FILE) continue;
    if (n-- == 0) {
      auto* resp = new vantorel::NetTransmitterGroupPutSmallFileRespMsgCtx;
      resp->result = result;
      resp->filename = name;
      // Cast to the base before it becomes a void*, so the address passed is that of the
      // MsgContext part. MSG_OWN_VIRTUAL hands the object over, so it is not deleted here.
      send(fake, MSG_TYPE_NTG_PUT_SMALL_FILE_RESP, static_cast<asyncpp::MsgContext*>(resp), m.ctx_extra,
           MSG_OWN_VIRTUAL);
      return;
    }
  }
  abort();  // the test asked to answer an upload that never came
}

size_t SchedHarness::timers_of_type(int32_t type) {
  // Timer ids are dense and small, so looking at each possible one is enough.
  size_t n = 0;
  for (uint32_t id = 0; id < 4096; ++id) {
    if (sched_->timers.is_live(id) && sched_->timers.entry(id).type == type) ++n;
  }
  return n;
}

}  // namespace testsupport
