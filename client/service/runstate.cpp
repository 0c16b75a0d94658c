#include "client/service/runstate.h"

#include "lib/common/logger.h"

namespace vantorel {

namespace {

using P = RunPhase;
using E = RunEvent;

RunStep go(RunPhase next, uint32_t actions = kActNone) {
  RunStep s;
  s.accepted = true;
  s.next = next;
  s.actions = actions;
  return s;
}

// A stop or an error of a run in progress: an export or import is left to
// its answer (the database thread cannot be interrupted) and a second stop
// then waits with it, every other step is cancelled in the workers. A saved
// version (uploading) is never turned into a failure, and a cancel that
// reached its time limit (resetting) is over.
RunStep cancel_from(RunPhase phase, RunEvent event) {
  switch (phase) {
    case P::kStarting:
    case P::kWalking:
    case P::kFlushing: return go(P::kCancelling, kActSendCancel);
    case P::kExporting:
    case P::kImporting: return go(P::kCancelAwaitDb, kActAwaitDb);
    // A second stop starts the cancel under way again under a new number;
    // an error of a run being cancelled changes nothing.
    case P::kCancelling:
      return event == E::kStop ? go(P::kCancelling, kActSendCancel) : RunStep{false, phase, kActNone};
    default: return RunStep{false, phase, kActNone};
  }
}

}  // namespace

bool run_at_rest(RunPhase phase) {
  return phase == P::kIdle || phase == P::kFinished || phase == P::kCancelled || phase == P::kFailed;
}

RunStep run_step(RunPhase phase, RunEvent event) {
  const RunStep drop{false, phase, kActNone};
  const bool rest = run_at_rest(phase);
  switch (event) {
    case E::kPost: return rest || phase == P::kWaiting ? go(P::kWaiting) : drop;
    case E::kRun: return rest || phase == P::kWaiting ? go(P::kStarting) : drop;
    case E::kRowGone: return phase == P::kStarting ? go(P::kIdle, kActClear) : drop;
    case E::kExport: return phase == P::kStarting ? go(P::kExporting) : drop;
    case E::kExported:
      if (phase == P::kExporting) return go(P::kWalking);
      if (phase == P::kCancelAwaitDb) return go(P::kCancelled, kActEndRow | kActClear);
      return drop;
    case E::kExportFailed:
      if (phase == P::kExporting) return go(P::kFailed, kActEndRow | kActClear);
      if (phase == P::kCancelAwaitDb) return go(P::kCancelled, kActEndRow | kActClear);
      return drop;
    case E::kWalk: return phase == P::kStarting ? go(P::kWalking) : drop;
    case E::kWalkDone: return phase == P::kWalking ? go(P::kFlushing) : drop;
    case E::kFlushed: return phase == P::kFlushing ? go(P::kUploading, kActEndRow) : drop;
    case E::kFlushFailed: return phase == P::kFlushing ? go(P::kFailed, kActEndRow | kActClear) : drop;
    case E::kUploaded: return phase == P::kUploading ? go(P::kFinished, kActClear) : drop;
    // The version is saved: a copy the nodes did not take is sent again
    // later and never turns it into a failure.
    case E::kUploadFailed: return phase == P::kUploading ? go(P::kFinished, kActClear) : drop;
    case E::kImport: return phase == P::kWalking ? go(P::kImporting) : drop;
    case E::kImported:
      if (phase == P::kImporting) return go(P::kFinished, kActEndRow | kActClear);
      if (phase == P::kCancelAwaitDb) return go(P::kCancelled, kActEndRow | kActClear);
      return drop;
    case E::kImportFailed:
      if (phase == P::kImporting) return go(P::kFailed, kActEndRow | kActClear);
      if (phase == P::kCancelAwaitDb) return go(P::kCancelled, kActEndRow | kActClear);
      return drop;
    case E::kRestored: return phase == P::kWalking ? go(P::kFinished, kActEndRow | kActClear) : drop;
    case E::kFail:
      return phase == P::kStarting || phase == P::kWalking ? go(P::kFailed, kActEndRow | kActClear) : drop;
    case E::kStop:
    case E::kError: return cancel_from(phase, event);
    case E::kConfirmed: return phase == P::kCancelling ? go(P::kCancelled, kActEndRow | kActClear) : drop;
    case E::kCancelLimit:
      if (phase == P::kCancelling) return go(P::kResetting, kActEndRow | kActResetWorkers);
      // A hung export or import does not hold a stopped run for ever: its
      // late answer belongs to a run that is over and is dropped.
      if (phase == P::kCancelAwaitDb) return go(P::kCancelled, kActEndRow | kActClear);
      return drop;
    case E::kResetDone: return phase == P::kResetting ? go(P::kCancelled, kActClear) : drop;
  }
  return drop;
}

const char* run_phase_name(RunPhase phase) {
  switch (phase) {
    case P::kIdle: return "idle";
    case P::kWaiting: return "waiting";
    case P::kStarting: return "starting";
    case P::kExporting: return "exporting";
    case P::kWalking: return "walking";
    case P::kFlushing: return "flushing";
    case P::kUploading: return "uploading";
    case P::kImporting: return "importing";
    case P::kCancelling: return "cancelling";
    case P::kCancelAwaitDb: return "cancelling (database)";
    case P::kResetting: return "resetting";
    case P::kFinished: return "finished";
    case P::kCancelled: return "cancelled";
    case P::kFailed: return "failed";
  }
  return "?";
}

const char* run_event_name(RunEvent event) {
  switch (event) {
    case E::kPost: return "post";
    case E::kRun: return "run";
    case E::kRowGone: return "row gone";
    case E::kExport: return "export";
    case E::kExported: return "exported";
    case E::kExportFailed: return "export failed";
    case E::kWalk: return "walk";
    case E::kWalkDone: return "walk done";
    case E::kFlushed: return "flushed";
    case E::kFlushFailed: return "flush failed";
    case E::kUploaded: return "uploaded";
    case E::kUploadFailed: return "upload failed";
    case E::kImport: return "import";
    case E::kImported: return "imported";
    case E::kImportFailed: return "import failed";
    case E::kRestored: return "restored";
    case E::kFail: return "fail";
    case E::kStop: return "stop";
    case E::kError: return "error";
    case E::kConfirmed: return "confirmed";
    case E::kCancelLimit: return "cancel limit";
    case E::kResetDone: return "reset done";
  }
  return "?";
}

RunStep RunState::take_of_run(RunEvent event, uint32_t gen) {
  if (gen != generation_) {
    LOG_WARN("run event '%s' of run %u dropped: the run now is %u (%s)", run_event_name(event), gen, generation_,
             run_phase_name(phase_));
    return RunStep{false, phase_, kActNone};
  }
  return take(event);
}

RunStep RunState::take(RunEvent event) {
  const RunStep s = run_step(phase_, event);
  if (!s.accepted) {
    LOG_WARN("run event '%s' dropped in phase %s", run_event_name(event), run_phase_name(phase_));
    return s;
  }
  if (event == E::kRun && ++generation_ == 0) generation_ = 1;
  if (s.next != phase_) {
    LOG_DEBUG("run %u: %s -> %s (%s)", generation_, run_phase_name(phase_), run_phase_name(s.next),
              run_event_name(event));
  }
  phase_ = s.next;
  return s;
}

}  // namespace vantorel
