// SchedHarness: the real scheduler thread at its address in a ThreadKit,
// fake workers at every other address, the live catalogue (task_store) over
// a fresh temporary directory, the clock under the test's hand and the loop
// driven on the test's own thread, so a test runs rounds, cancels and
// timers without sleeping and without races.
//
//   testsupport::SchedHarness h;
//   h.set_time(testsupport::utc(2026, 12, 11, 8, 0));   // TZ is UTC
//   uint64_t id = h.add_task(0, 0, "5|0800");
//   h.sched().task_sched(false, ~0ull);
//   h.poll();
//
// The harness pins TZ=UTC for its lifetime, sets sched_interval to 3 and
// the scheduler's pauses between cancel messages to 0. Build at most one at
// a time: the catalogue, the settings and the clock are process-wide.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/core/tasklegacyrecord.h"
#include "client/service/taskschedular.h"
#include "tests/support/tempdir.h"
#include "tests/support/threadkit.h"

namespace testsupport {

// Unix seconds of a UTC date and time.
int64_t utc(int year, int month, int day, int hour, int minute, int second = 0);

class SchedHarness {
 public:
  explicit SchedHarness(FrameLayout layout = FrameLayout());
  ~SchedHarness();
  SchedHarness(const SchedHarness&) = delete;
  SchedHarness& operator=(const SchedHarness&) = delete;

  vantorel::TaskSchedular& sched() { return *sched_; }
  ThreadKit& kit() { return *kit_; }

  // The wall clock (timers keep their monotonic deadlines).
  void set_time(int64_t unix_sec) { kit_->clock.set_unix_sec(unix_sec); }
  // Wall and monotonic clocks forward together: timers fall due.
  void advance(uint64_t sec) { kit_->clock.advance_sec(sec); }

  // Scheduler loop rounds (socket poll, retry queue, messages, due timers)
  // and the fakes, until a whole pass handles nothing; returns what was handled.
  uint32_t poll();

  // A task with one selected path (none when with_path is false); returns its id.
  uint64_t add_task(int32_t ttype, int32_t stype, const std::string& strategy, int32_t tistate = 0,
                    bool with_path = true);
  // A version row of a task; returns the add result.
  int add_version(uint64_t taskid, uint64_t scheduletime, int32_t tstate, int32_t errcode = 0,
                  uint64_t starttime = 0, uint64_t finishtime = 0);
  // Every version row of a task, newest first.
  std::vector<vantorel::taskstore::TaskLegacyRecord> versions(uint64_t taskid);

  // Sends a message to the scheduler as `from` would.
  void send(asyncpp::BaseThread* from, uint32_t type, void* ctx = nullptr, int32_t ctx_extra = 0,
            uint8_t ctx_kind = MSG_OWN_NONE);
  // Answers the n-th (from 0) message of `type` that fake received with 139
  // carrying that message's ctx_extra, as a worker confirms a cancel.
  void confirm(FakeThread* fake, uint32_t type, size_t n = 0);

  // Answers the n-th (from 0) task-database upload (189) that fake received
  // with 190 for name and result, carrying that upload's copy number.
  void answer_copy(FakeThread* fake, int32_t result, size_t n, const std::string& name = "TASKDB.BAK");

  // Pending timers of the scheduler of that type.
  size_t timers_of_type(int32_t type);

 private:
  std::string saved_tz_;
  bool had_tz_ = false;
  std::string saved_data_dir_;
  int32_t saved_interval_ = 0;
  TempDir dir_;
  std::unique_ptr<ThreadKit> kit_;
  vantorel::TaskSchedular* sched_ = nullptr;
};

}  // namespace testsupport
