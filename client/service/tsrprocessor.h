// TSRProcessor: the task-store rebuild thread. It takes the rebuild request
// (208) that start-up and the catalogue's error hook send, drives one
// TaskStoreRebuilder at a time one step per pass, hands it the transmitters'
// answers (194, 196, 198), and deletes it when it has finished. The number
// of rebuilds asked for per process is bounded, so a catalogue that turns
// out damaged again after every rebuild cannot start an endless chain of
// them. A rebuild that ended with the catalogue's rebuild mark still set
// (the stand-in stays in place) is started again by the thread itself after
// kFirstRetryDelayUs, each later time after twice as long, at most
// kMaxRetryDelayUs: a short outage of the nodes at start-up must not leave
// the stand-in for good.
//
// Lives in group 0 at tsrprocessor_thread_id; only its own thread calls it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/maintenance/taskstorerebuilder.h"
#include "lib/asyncpp/basethread.h"
#include "lib/asyncpp/msgcontext.h"

namespace vantorel {

// Context of the rebuild-index request (209): the versions to walk.
class TaskStoreRebuildIndexCtx : public asyncpp::MsgContext {
 public:
  std::vector<std::pair<uint64_t, uint64_t>> versions;  // {taskid, scheduletime}
};

class TSRProcessor : public asyncpp::BaseThread {
 public:
  // Rebuilds this thread starts in the life of the process.
  static constexpr int kMaxRebuilds = 3;
  // The pass's idle sleep when nothing came and nothing moved while a
  // rebuild runs.
  static constexpr uint64_t kIdleSleepUs = 50000;
  static constexpr uint64_t kFirstRetryDelayUs = 60ull * 1000000;
  static constexpr uint64_t kMaxRetryDelayUs = 3600ull * 1000000;

  TSRProcessor();
  ~TSRProcessor() override;

  void run() override;
  void process_msg(ThreadMsg* msg) override;

  // Where the rebuild takes place: the live directory and the stores to
  // swap (the service's own unless a test says otherwise).
  void set_stores(taskstore::TaskStore* live, taskstore::TaskStore* archive) {
    live_ = live;
    archive_ = archive;
  }

  int32_t state() const { return state_; }
  int32_t last_error() const { return last_error_; }
  bool has_rebuilder() const { return rebuilder_ != nullptr; }
  int rebuilds_started() const { return rebuilds_; }
  // When the failed rebuild starts again (process clock, us; 0: none due).
  uint64_t retry_due_us() const { return retry_due_us_; }

  // One pass: messages, then one step of the rebuilder. True when anything happened.
  bool pass();

 private:
  void process_MSG_TYPE_TSR_START(ThreadMsg* msg);
  void process_MSG_TYPE_TSR_REBUILD_INDEX(ThreadMsg* msg);
  void process_MSG_TYPE_NTG_GET_SMALL_FILE_RESP(ThreadMsg* msg);
  void process_index_resp(ThreadMsg* msg, bool dir);
  void start_rebuilder(const std::string& device_id, const std::string& data_dir_name, uint8_t manual,
                       uint8_t reopen);
  void request_taskdb_backup_file();
  bool step_rebuilder();
  // After a rebuild ended: the next try when the mark is still set.
  void plan_retry();
  bool start_due_retry();

  int32_t state_ = 0;
  int32_t last_error_ = 0;
  std::unique_ptr<TaskStoreRebuilder> rebuilder_;
  uint8_t manual_ = 0;
  int rebuilds_ = 0;
  // What the last rebuild was started with, for its retry.
  std::string device_id_;
  std::string data_dir_name_;
  std::string live_dir_;
  uint8_t reopen_ = 1;
  uint64_t retry_due_us_ = 0;
  uint64_t retry_delay_us_ = kFirstRetryDelayUs;
  taskstore::TaskStore* live_ = &taskstore::task_store;
  taskstore::TaskStore* archive_ = &taskstore::archive_task_store;
};

}  // namespace vantorel
