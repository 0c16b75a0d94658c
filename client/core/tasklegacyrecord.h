// Records of the task database's run tables: a run of a task
// (TaskLegacyRecord, rows of tl0 and vdd0), a restore (RestoreRecord, tr0), a
// version-deletion run (VersionDeleteInfo, vdi0), and the summary the
// scheduler uses to choose between a full and an incremental backup.
#pragma once
#include <cstdint>
#include <string>

namespace vantorel::taskstore {

// Run states. Backups pass 2 -> 3/4/5 -> 1, restores 22 -> 23/24/25 -> 21; a
// run succeeded when it ended with errcode 0.
enum TaskLegacyState : int32_t {
  TLS_BACKUP_ENDED = 1,
  TLS_BACKUP_WAITING = 2,
  TLS_BACKUP_DB_EXPORT = 3,
  TLS_BACKUP_FILES = 4,
  TLS_BACKUP_CANCELLING = 5,
  TLS_RESTORE_ENDED = 21,
  TLS_RESTORE_WAITING = 22,
  TLS_RESTORE_RUNNING = 23,
  TLS_RESTORE_DB_IMPORT = 24,
  TLS_RESTORE_CANCELLING = 25,
};

// State classes: which tstate range a read covers.
enum TaskLegacyClass : int {
  TLC_ALL = 0,           // 0..25
  TLC_BACKUP = 1,        // 1..5
  TLC_RESTORE = 2,       // 21..25
  TLC_BACKUP_ENDED = 3,  // 1..1
};

// The clocks of a run row, all Unix seconds. Two of them tell versions
// apart, and a read that asks one for what the other knows restores the
// wrong version.
//
// - scheduletime names the version. It is the row's key, the "backupDate"
//   the console lists, the version the control node is told of and asks
//   back for, and what a deletion names. A new row of a task takes
//   max(now, the task's newest row + 1), restores as well as backups, and
//   a task gets a new row only once its newest one has ended: the rows of
//   a task run one at a time, in the order of their schedule times. Those
//   seconds may run ahead of the clock: a backup asked for right after a
//   burst of restores is named by a second after its own start (and one
//   that waited for its turn by a second before it).
// - The walk floor (a backup's, kept by the scheduler, not stored) chooses
//   the tree: every file, directory and block-list row of the walk is
//   written under it. It is no earlier than the run's start and later than
//   the start and finish of every earlier backup of any task; the finish is
//   no earlier than it. So the floors of all runs of all tasks differ, and
//   a row's second lies after the finish of the backup before its run and
//   at or before its own run's finish: the second names the run, and the
//   run the task. Those rows are keyed by the path's hash alone and shared
//   by every task; the second is what tells whose they are
//   (client/catalogue/taskrows.h), from the finishes of the runs kept (tl0)
//   and deleted (vdd0), with no column added. A failed run a deletion round
//   takes off the list goes to vdd0 too (no round reports it): the rows it
//   stored may serve the task's later versions. A backup left running at a
//   restart ends no earlier than the first second its walk could use.
//   The version's tree is each path's newest row of its own task at or
//   before the finish, which is why restores, listings, the deletion round
//   and the rebuild read the tree by the finish, and why the change test of
//   a walk compares a path with its own task's newest row: another task's
//   backup over the same paths neither changes a version nor hides a change
//   from the next run.
// - A finish never moves once written. A run that stored no row of its own
//   (no root row of its walk under its second) is dropped and the version
//   before it stands for it; one that stored rows is a version, even when
//   they say what the one before said. The progress sizes decide nothing:
//   they may never have been written.
// - starttime is when the run left the waiting state; finishtime is written
//   when the row ends: for a backup once its data and catalogue rows are on
//   disk, for a restore once its last file is in place under its own name
//   (or the run failed or was stopped).
//
// Invariants: start <= walk floor <= finish for a backup; each backup's
// walk floor is after every earlier backup's finish, so the order of the
// names is the order of the trees. Nothing orders a row's name against its
// own start or finish. A requested time t is turned into a version over the
// names alone: a t that names a backup of the task is that backup, and one
// that failed or was deleted is refused by name, never stood in for by
// another; any other t gives the successful backup named after it, else
// the newest (runs::choose_restore_version in the scheduler).
// Flag bit of an ended backup that left entries out because another path of
// the task held their path hash: the version holds the rest and restores as
// any other, but the console shows it with kRunLeftOutCode, not as a plain
// success.
constexpr uint32_t kVersionLeftOutFlag = 32u;
// The code the console shows for such a version (a partial copy).
constexpr int32_t kRunLeftOutCode = 299;

struct TaskLegacyRecord {
  uint64_t taskid = 0;
  int32_t tstate = 0;
  int32_t errcode = 0;
  std::string errmsg;
  int32_t priority = 0;        // higher runs first
  uint64_t scheduletime = 0;   // with taskid the key of the row; names the version
  uint64_t starttime = 0;
  uint64_t finishtime = 0;     // a backup's tree: each path's newest row at or before it
  uint64_t totalsize = 0;
  uint64_t scansize = 0;
  uint64_t changesize = 0;
  uint64_t transize = 0;
  uint32_t totalfilenum = 0;
  uint32_t changefilenum = 0;
  uint32_t tranfilenum = 0;
  uint32_t flag = 0;           // bits 0-1: 0 = full run, else incremental/differential
  uint64_t dbsize = 0;
  std::string tag;
};

// The code the console shows for v: its own, or kRunLeftOutCode.
inline int32_t shown_errcode(const TaskLegacyRecord& v) {
  return v.errcode == 0 && v.tstate == TLS_BACKUP_ENDED && (v.flag & kVersionLeftOutFlag) != 0 ? kRunLeftOutCode
                                                                                                : v.errcode;
}

struct RestoreRecord {
  int32_t restoreid = 0;
  uint64_t taskid = 0;
  uint64_t restoretime = 0;  // when the restore ran
  uint64_t backuptime = 0;   // the version restored
  std::string restorepath;
};

struct VersionDeleteInfo {
  uint32_t legacynum = 0;
  uint32_t blocknum = 0;
  uint32_t dirnum = 0;
  uint32_t filenum = 0;
  uint64_t sizeorigin = 0;
  uint64_t sizereal = 0;
  uint64_t begintime = 0;  // key of the row
  uint64_t splittime = 0;
  uint64_t finishtime = 0;
  uint32_t flag = 0;
  std::string tag;
};

struct IncrBackupStat {
  uint64_t full_scheduletime = 0;
  uint64_t full_totalsize = 0;
  uint64_t full_changesize = 0;
  uint64_t full_transize = 0;
  uint64_t max_totalsize = 0;
  uint64_t incr_changesize = 0;
  uint64_t incr_transize = 0;
  uint32_t incr_count = 0;
};

}  // namespace vantorel::taskstore
