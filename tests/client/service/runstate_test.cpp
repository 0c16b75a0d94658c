// The run state machine's whole table: every (phase, event) pair, the ones
// that move the run and the ones that must be dropped.
#include "client/service/runstate.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "tests/support/logcapture.h"

namespace {

using vantorel::RunEvent;
using vantorel::RunPhase;
using vantorel::RunState;
using vantorel::RunStep;
using vantorel::run_step;
using P = RunPhase;
using E = RunEvent;
using namespace vantorel;  // the action bits

struct Want {
  RunPhase next;
  uint32_t actions;
};

const P kRest[] = {P::kIdle, P::kFinished, P::kCancelled, P::kFailed};

// Every pair that is taken; every other pair is dropped.
std::map<std::pair<P, E>, Want> taken_pairs() {
  std::map<std::pair<P, E>, Want> t;
  for (P p : kRest) {
    t[{p, E::kPost}] = {P::kWaiting, kActNone};
    t[{p, E::kRun}] = {P::kStarting, kActNone};
  }
  t[{P::kWaiting, E::kPost}] = {P::kWaiting, kActNone};
  t[{P::kWaiting, E::kRun}] = {P::kStarting, kActNone};
  // Starting: the row, the task and the paths are read.
  t[{P::kStarting, E::kRowGone}] = {P::kIdle, kActClear};
  t[{P::kStarting, E::kExport}] = {P::kExporting, kActNone};
  t[{P::kStarting, E::kWalk}] = {P::kWalking, kActNone};
  t[{P::kStarting, E::kFail}] = {P::kFailed, kActEndRow | kActClear};
  t[{P::kStarting, E::kStop}] = {P::kCancelling, kActSendCancel};
  t[{P::kStarting, E::kError}] = {P::kCancelling, kActSendCancel};
  // Exporting: only the export's answer moves it; a stop waits for that answer.
  t[{P::kExporting, E::kExported}] = {P::kWalking, kActNone};
  t[{P::kExporting, E::kExportFailed}] = {P::kFailed, kActEndRow | kActClear};
  t[{P::kExporting, E::kStop}] = {P::kCancelAwaitDb, kActAwaitDb};
  t[{P::kExporting, E::kError}] = {P::kCancelAwaitDb, kActAwaitDb};
  // Walking.
  t[{P::kWalking, E::kWalkDone}] = {P::kFlushing, kActNone};
  t[{P::kWalking, E::kImport}] = {P::kImporting, kActNone};
  t[{P::kWalking, E::kRestored}] = {P::kFinished, kActEndRow | kActClear};
  t[{P::kWalking, E::kFail}] = {P::kFailed, kActEndRow | kActClear};
  t[{P::kWalking, E::kStop}] = {P::kCancelling, kActSendCancel};
  t[{P::kWalking, E::kError}] = {P::kCancelling, kActSendCancel};
  // Flushing.
  t[{P::kFlushing, E::kFlushed}] = {P::kUploading, kActEndRow};
  t[{P::kFlushing, E::kFlushFailed}] = {P::kFailed, kActEndRow | kActClear};
  t[{P::kFlushing, E::kStop}] = {P::kCancelling, kActSendCancel};
  t[{P::kFlushing, E::kError}] = {P::kCancelling, kActSendCancel};
  // Uploading: the version is saved; no stop and no error changes it.
  t[{P::kUploading, E::kUploaded}] = {P::kFinished, kActClear};
  t[{P::kUploading, E::kUploadFailed}] = {P::kFinished, kActClear};  // the version stays saved
  // Importing.
  t[{P::kImporting, E::kImported}] = {P::kFinished, kActEndRow | kActClear};
  t[{P::kImporting, E::kImportFailed}] = {P::kFailed, kActEndRow | kActClear};
  t[{P::kImporting, E::kStop}] = {P::kCancelAwaitDb, kActAwaitDb};
  t[{P::kImporting, E::kError}] = {P::kCancelAwaitDb, kActAwaitDb};
  // Cancelling: a second stop starts it again; the confirmations or the limit end it.
  t[{P::kCancelling, E::kStop}] = {P::kCancelling, kActSendCancel};
  t[{P::kCancelling, E::kConfirmed}] = {P::kCancelled, kActEndRow | kActClear};
  t[{P::kCancelling, E::kCancelLimit}] = {P::kResetting, kActEndRow | kActResetWorkers};
  // Cancelled during an export or import: its answer, whatever it says, ends the run.
  for (E e : {E::kExported, E::kExportFailed, E::kImported, E::kImportFailed}) {
    t[{P::kCancelAwaitDb, e}] = {P::kCancelled, kActEndRow | kActClear};
  }
  // ... or the time limit, when the database never answers.
  t[{P::kCancelAwaitDb, E::kCancelLimit}] = {P::kCancelled, kActEndRow | kActClear};
  t[{P::kResetting, E::kResetDone}] = {P::kCancelled, kActClear};
  return t;
}

TEST(RunStateTable, EveryPhaseAndEventPair) {
  const auto taken = taken_pairs();
  size_t pairs = 0;
  size_t moved = 0;
  for (int pi = 0; pi < vantorel::kRunPhaseCount; ++pi) {
    for (int ei = 0; ei < vantorel::kRunEventCount; ++ei) {
      const P p = static_cast<P>(pi);
      const E e = static_cast<E>(ei);
      SCOPED_TRACE(std::string(vantorel::run_phase_name(p)) + " + " + vantorel::run_event_name(e));
      ++pairs;
      const RunStep s = run_step(p, e);
      const auto it = taken.find({p, e});
      if (it == taken.end()) {
        EXPECT_FALSE(s.accepted);
        EXPECT_EQ(s.next, p);
        EXPECT_EQ(s.actions, 0u);
        continue;
      }
      ++moved;
      EXPECT_TRUE(s.accepted);
      EXPECT_EQ(s.next, it->second.next);
      EXPECT_EQ(s.actions, it->second.actions);
    }
  }
  EXPECT_EQ(pairs, 14u * 22u);
  EXPECT_EQ(moved, taken.size());
  // Every name is spelled out, none is "?".
  for (int pi = 0; pi < vantorel::kRunPhaseCount; ++pi) {
    EXPECT_STRNE("?", vantorel::run_phase_name(static_cast<P>(pi)));
  }
  for (int ei = 0; ei < vantorel::kRunEventCount; ++ei) {
    EXPECT_STRNE("?", vantorel::run_event_name(static_cast<E>(ei)));
  }
}

TEST(RunStateTable, OnlyTheRestPhasesLetARunStart) {
  for (int pi = 0; pi < vantorel::kRunPhaseCount; ++pi) {
    const P p = static_cast<P>(pi);
    const bool rest = p == P::kIdle || p == P::kFinished || p == P::kCancelled || p == P::kFailed;
    EXPECT_EQ(vantorel::run_at_rest(p), rest) << vantorel::run_phase_name(p);
  }
}

TEST(RunState, ADroppedEventIsLoggedAndChangesNothing) {
  testsupport::LogCapture log;
  RunState r;
  EXPECT_FALSE(r.take(E::kUploaded).accepted);
  EXPECT_EQ(r.phase(), P::kIdle);
  EXPECT_TRUE(log.contains("run event 'uploaded' dropped in phase idle")) << log.text();
}

TEST(RunState, EachRunHasItsNumberAndAnAnswerOfAnotherRunIsDropped) {
  testsupport::LogCapture log;
  RunState r;
  ASSERT_TRUE(r.take(E::kRun).accepted);
  const uint32_t first = r.generation();
  ASSERT_TRUE(r.take(E::kExport).accepted);
  ASSERT_TRUE(r.take(E::kStop).accepted);
  EXPECT_EQ(r.phase(), P::kCancelAwaitDb);
  EXPECT_TRUE(r.take_of_run(E::kExported, first).accepted);
  EXPECT_EQ(r.phase(), P::kCancelled);

  ASSERT_TRUE(r.take(E::kRun).accepted);
  EXPECT_EQ(r.generation(), first + 1);
  ASSERT_TRUE(r.take(E::kExport).accepted);
  // The first run's answer comes late: not this run's.
  EXPECT_FALSE(r.take_of_run(E::kExported, first).accepted);
  EXPECT_EQ(r.phase(), P::kExporting);
  EXPECT_TRUE(log.contains("of run 1 dropped: the run now is 2")) << log.text();
  EXPECT_TRUE(r.take_of_run(E::kExported, first + 1).accepted);
  EXPECT_EQ(r.phase(), P::kWalking);
}

// A whole backup, a restore with an import, and a cancel past its limit.
TEST(RunState, TheLivesOfRuns) {
  RunState r;
  for (E e : {E::kPost, E::kRun, E::kWalk, E::kWalkDone, E::kFlushed, E::kUploaded}) {
    ASSERT_TRUE(r.take(e).accepted) << vantorel::run_event_name(e);
  }
  EXPECT_EQ(r.phase(), P::kFinished);
  for (E e : {E::kRun, E::kWalk, E::kImport, E::kImportFailed}) ASSERT_TRUE(r.take(e).accepted);
  EXPECT_EQ(r.phase(), P::kFailed);
  for (E e : {E::kRun, E::kWalk, E::kStop, E::kCancelLimit, E::kResetDone}) ASSERT_TRUE(r.take(e).accepted);
  EXPECT_EQ(r.phase(), P::kCancelled);
}

}  // namespace
