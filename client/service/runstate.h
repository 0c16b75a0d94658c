// RunState: the life of one scheduler run as one state machine. A run is
// posted (the round sends the run message to the scheduler itself), taken,
// exports a database, walks, flushes the block store, uploads the task
// database copy or imports a database, and ends finished, cancelled or
// failed; a stop or an error on the way cancels it. run_step() is the whole
// table: one (phase, event) pair gives the next phase and what the handler
// must do. A pair that is not in the table is an event that does not fit
// the run (a late answer, a stop of a saved version, an answer of an
// earlier run): RunState::take logs it and drops it, here and nowhere else.
//
// Every run has a number (its generation). The messages that the scheduler
// sends for a run and whose answers come back late (the database export
// 156/157 and import 158/159) carry it in ctx_extra, and take() drops an
// answer of another run.
//
// The stored codes stay where the system keeps them: the scheduler's
// `status` (the kind of run, 11/12 while cancelling) and the row's state
// (`run_state`, taskstore::TLS_*). Scheduler thread only.
#pragma once
#include <cstdint>

namespace vantorel {

enum class RunPhase : uint8_t {
  kIdle = 0,        // no run since the start
  kWaiting,         // the run message (124, 126's run, a migration) is posted
  kStarting,        // the run message is taken: task, rows and paths are read
  kExporting,       // the database thread exports (156 out, 157 awaited)
  kWalking,         // the directory processor walks (its request out, 164 reports)
  kFlushing,        // the walk of a backup is over: the block store flushes
  kUploading,       // the version is saved: the task-database copy is out (190)
  kImporting,       // the walk of a restore is over: the database imports (159)
  kCancelling,      // the workers are told to stop (138 ... 139)
  kCancelAwaitDb,   // stopped during an export or import: its answer ends the run
  kResetting,       // the cancel's time limit passed: the workers are reset
  kFinished,        // ended with the run's own result
  kCancelled,       // ended by a stop or an error from outside its steps
  kFailed,          // ended by a step of its own that failed
};
constexpr int kRunPhaseCount = 14;

enum class RunEvent : uint8_t {
  kPost = 0,      // the round posted the run message
  kRun,           // the run message (124, RUN_RESTORE, RUN_MIGRATE) is taken
  kRowGone,       // its row is no longer waiting (a stop overtook the message)
  kExport,        // 156 sent
  kExported,      // 157 with success
  kExportFailed,  // 157 with an error
  kWalk,          // the walk request handed to the directory processor
  kWalkDone,      // 164: the backup walk is over
  kFlushed,       // the block store flushed and the catalogue is on disk
  kFlushFailed,   // the flush or the catalogue sync failed
  kUploaded,      // 190 for the run's task-database copy with success
  kUploadFailed,  // the copy was not sent, or its 190 carries an error (the copy stays outdated)
  kImport,        // 158 sent after the restore walk
  kImported,      // 159 with success
  kImportFailed,  // 159 with an error
  kRestored,      // the restore walk is over and nothing is imported
  kFail,          // a step of the run failed (start, walk refused or answered with an error)
  kStop,          // 133: the user stops the run
  kError,         // an error from outside the run's steps (walk report, resource query, dump)
  kConfirmed,     // the last worker confirmed the cancel (139)
  kCancelLimit,   // timer 14: the cancel was not confirmed (or the database did not answer) in time
  kResetDone,     // the workers confirmed their reset after the limit
};
constexpr int kRunEventCount = 22;

// What the handler does after the transition; a bit set.
enum RunAction : uint32_t {
  kActNone = 0,
  kActSendCancel = 1u << 0,   // 138 to the workers, the time limit armed
  kActAwaitDb = 1u << 1,      // the cancel's code kept for the database's answer
  kActEndRow = 1u << 2,       // the run's row ends (with the code in hand)
  kActResetWorkers = 1u << 3, // 165 to the file processors, then 171
  kActClear = 1u << 4,        // the run's members cleared, the scheduler idle
};

struct RunStep {
  bool accepted = false;
  RunPhase next = RunPhase::kIdle;
  uint32_t actions = kActNone;
};

// The table. A dropped pair keeps the phase and has no action.
RunStep run_step(RunPhase phase, RunEvent event);

const char* run_phase_name(RunPhase phase);
const char* run_event_name(RunEvent event);

// No run in progress: a new one may be posted and started.
bool run_at_rest(RunPhase phase);

class RunState {
 public:
  RunPhase phase() const { return phase_; }
  uint32_t generation() const { return generation_; }
  bool at_rest() const { return run_at_rest(phase_); }

  // The transition of event; an event that does not fit is logged and
  // dropped (accepted false).
  RunStep take(RunEvent event);
  // The same for an answer that carries the number of the run it belongs
  // to: an answer of another run is logged and dropped.
  RunStep take_of_run(RunEvent event, uint32_t gen);

  // Puts the machine in a phase without an event: for tests that build a
  // run in the middle, and for the scheduler's own start-up.
  void force(RunPhase phase) { phase_ = phase; }

 private:
  RunPhase phase_ = RunPhase::kIdle;
  uint32_t generation_ = 0;
};

}  // namespace vantorel
