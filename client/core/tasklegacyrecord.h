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

struct TaskLegacyRecord {
  uint64_t taskid = 0;
  int32_t tstate = 0;
  int32_t errcode = 0;
  std::string errmsg;
  int32_t priority = 0;        // higher runs first
  uint64_t scheduletime = 0;   // with taskid the key of the row
  uint64_t starttime = 0;
  uint64_t finishtime = 0;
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
