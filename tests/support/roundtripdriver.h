// RoundTripDriver: the whole local backup path in one process, for the
// round-trip tests and the benchmark. It runs the real directory processor,
// file processor group, chunk processors and block-store thread, each on an
// operating-system thread of its own, over a real catalogue and a real local
// block store in a working directory; the fake transmitter group keeps the
// index objects (or a real transmitter sends them, and with `cloud` the
// chunks, to a data node), and the driver itself stands in for the scheduler: it sends
// the run messages, reads the statistics reports, cancels and resets a run
// whose report carries an error, and flushes the block store after a
// successful backup.
//
// The process clock is held (the thread kit's): every run moves it on by a
// few seconds, so each backup gets a version time of its own and the
// statistics timer fires while the driver waits. It starts after the ended
// runs the catalogue holds (unless the options set it), since a driver
// before it may have left its clock ahead of the wall clock. A backup's
// walk takes its first second as the scheduler gives it, after the ended
// backups its catalogue holds, whatever the clock says. A backup row a
// killed driver left running is ended when the next one starts, as the
// service's start-up ends it: failed, no earlier than that start, so no
// later walk shares its second. Build at most one at a time.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantorel::taskstore {
class TaskStore;
}

namespace testsupport {

class FakeTransmitterGroup;

struct RunOutcome {
  bool finished = false;   // a final report arrived (or the run was cancelled after an error)
  int32_t refused = 0;     // the code of a 161/163 refusal, else 0
  int32_t errcode = 0;     // the report's error code
  std::string errmsg;
  uint64_t version = 0;    // backup: the version time of the run
  uint64_t started = 0;    // backup: the clock when the run was sent (its schedule time)
  uint64_t total_size = 0;
  uint64_t changed_size = 0;
  uint64_t transferred_size = 0;
  uint32_t totalfilenum = 0;
  uint32_t changefilenum = 0;
  uint64_t clashes_left_out = 0;  // entries the walk left out for their path hash
  bool cancelled = false;  // the driver ended the run with cancel and reset
};

class RoundTripDriver {
 public:
  struct Options {
    std::string workdir;          // catalogue in workdir/data, block files in workdir/blocks
    uint8_t compress = 1;         // 1 LZ4, 0 zlib
    uint8_t chunk_threads = 2;
    uint64_t run_limit_sec = 480; // a run that takes longer (or past the test's deadline) fails the wait
    int log_level = 5;            // the logger's level while the driver lives (5 WARN)
    // Non-zero: a real transmitter talks to the data node on this loopback
    // port (index objects always, chunks with cloud) instead of the fake.
    uint16_t datanode_port = 0;
    bool cloud = false;           // chunks go to the data node (or the fake), not the block store
    // With cloud: the chunks are striped over the data nodes on these ports
    // (storages 1..n; the node on datanode_port keeps the index objects).
    std::vector<uint16_t> stripe_ports;
    int64_t clock_unix_sec = 0;   // non-zero: the held clock starts at this Unix time
    // Each backup's run row is written as the scheduler writes it when the
    // walk starts (running, after every row of its task), so that a process
    // killed during the walk leaves it; record_run then ends that row.
    bool record_started_runs = false;
    // The most held seconds one idle moment (about 0.1 s of wall time with
    // no message) moves the clock on: during a run the step grows by one
    // each idle moment since the last report that showed progress, up to
    // this, and is 1 again at the next such report. Above 1 for tests that
    // wait out answer deadlines against a silent node, which otherwise cost
    // a tenth of a wall second each held second; such a deadline is then
    // overshot by at most this many held seconds.
    uint32_t idle_step_sec = 1;
  };

  explicit RoundTripDriver(const Options& options);
  ~RoundTripDriver();
  RoundTripDriver(const RoundTripDriver&) = delete;
  RoundTripDriver& operator=(const RoundTripDriver&) = delete;

  // 0 when the catalogue opened and the threads run.
  int status() const { return status_; }

  RunOutcome backup(uint64_t taskid, const std::vector<std::string>& roots, bool full_scan = false);
  // A backup in the append modes of the incremental runs of a dump
  // directory: a changed directory keeps what its last version listed
  // (dir_append), a file is read on from where its last version ended
  // (file_append).
  RunOutcome backup_appending(uint64_t taskid, const std::vector<std::string>& roots, bool dir_append,
                              bool file_append);
  RunOutcome restore(uint64_t version, const std::string& target, const std::vector<std::string>& paths,
                     uint64_t servertaskid = 0);
  // A restore cancelled at the first statistics report that shows at least
  // bytes_before_cancel bytes, reset as backup_and_cancel does.
  RunOutcome restore_and_cancel(uint64_t version, const std::string& target, const std::vector<std::string>& paths,
                                uint64_t servertaskid, uint64_t bytes_before_cancel);
  // Starts a backup and cancels it at the first statistics report that shows
  // at least bytes_before_cancel bytes scanned; returns when the directory
  // processor and the file processor group confirmed the reset. A run that
  // ends before that is not cancelled (outcome.cancelled false).
  RunOutcome backup_and_cancel(uint64_t taskid, const std::vector<std::string>& roots, uint64_t bytes_before_cancel);

  // Records a backup run as the scheduler does (the task, then a run row
  // ended with the run's code, scheduled at run.started and finished at
  // run.version, marked as one that left entries out for their path hash
  // when it did), so that a deletion round, the next walk's floor and a
  // restore as the task see the version. A task row missing is added under
  // taskid (the catalogue numbers tasks in order, so the free ids below it
  // go to tasks that never run); 22 for task 0, or an id below the newest
  // task that no task holds. 0 or the code.
  int record_run(uint64_t taskid, const RunOutcome& run);

  // One version-deletion round on the driver's catalogue for versions of
  // taskid scheduled in [begin, end], the driver standing in for the
  // scheduler: freed slots go to the block-store thread, which has taken
  // them all when this returns. The round's result.
  int delete_versions(uint64_t taskid, uint64_t begin, uint64_t end);

  // The fake transmitter group (null when a real transmitter runs) and the
  // driver's catalogue, for tests that stand in for a node's deletions.
  FakeTransmitterGroup* fake_transmitters() const;
  vantorel::taskstore::TaskStore& catalogue() const;

  // Steps the wall clock (now_sec, now_us) by sec, as a user or a time
  // daemon setting the system's clock does; the monotonic clock, which
  // timers and deadlines keep, does not move. The step is taken at the
  // first statistics report of the next run (or the one after, if that run
  // sends none), while the run has work under way.
  void step_wall_clock(int64_t sec);

  std::string blocks_dir() const;
  std::string catalogue_dir() const;

 private:
  RunOutcome run_backup(uint64_t taskid, const std::vector<std::string>& roots, bool full_scan, bool dir_append,
                        bool file_append);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  int status_ = 0;
};

}  // namespace testsupport
