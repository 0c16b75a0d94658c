// TaskStore: the task catalogue over eight SQLite files in one directory
// (t: tasks, runs, restores, deletion records, key/value table; f0: file
// versions; df0: directory contents; fb0/fb1: file-block lists; b0/b1:
// blocks; m: upload queue). Any thread may call it; every call runs on the
// caller's thread.
//
// Lifecycle: every public operation holds the store's lifecycle lock shared,
// open() and close() hold it exclusive, so a store is never closed under a
// running call. A closed store, or one marked failed by the error hook,
// fails every operation with kStoreClosed and touches no database.
//
// The error hook runs on the thread that met the error while that thread is
// inside an operation: it may call mark_failed() on any store and send
// messages, but must never call open() or close().
//
// Sharing: an archive store is constructed with the live store as its task
// owner. Task, task-file, restore, run-queue and run-insertion operations
// called on it are served by the owner; linking (link_archive_taskstore)
// makes it use the owner's task-database connection for the rest.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>  // std::shared_lock
#include <string>
#include <utility>
#include <vector>

#include "client/catalogue/dberror.h"
#include "client/catalogue/indexrecords.h"
#include "client/catalogue/lifecyclelock.h"
#include "client/catalogue/lockedstatement.h"
#include "client/catalogue/sqlitedb.h"
#include "client/catalogue/taskschema.h"
#include "client/core/tasklegacyrecord.h"
#include "client/catalogue/taskrecord.h"
#include "client/catalogue/unsettleddeletion.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel::taskstore {

// Result of an operation on a closed or failed store.
constexpr int kStoreClosed = SQLITE_MISUSE;
// Result of an operation whose statement could not be prepared.
constexpr int kNoStatement = SQLITE_ERROR;
// Suffix that marks a stored (enciphered) password.
constexpr const char* kPasswordMark = "\r\n\r\n";
// The round time of the removed runs (vdd0) that no deletion round took: a
// round's own time is never 0, so none reports them.
constexpr uint64_t kDroppedRunsRound = 0;

using ErrorHook = std::function<void(int code)>;
using StringHook = std::function<std::string(const std::string&)>;

class TaskStore {
 public:
  // task_owner: the store whose task database serves the task-level
  // operations; null means this store itself.
  explicit TaskStore(TaskStore* task_owner = nullptr);
  ~TaskStore();
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  // --- configuration (before open) ---
  // Directory of the eight files; a trailing '/' is added when missing.
  void set_dir(const std::string& dir);
  std::string dir() const;
  void set_error_hook(ErrorHook hook);
  void set_string_hooks(StringHook encrypt, StringHook decrypt);

  // --- lifecycle ---
  // Opens or creates the eight files (the directory is created 0700), upgrades
  // the schema and prepares the statements; returns the result of preparing
  // the last queue statement (0 when m is usable). An open store is closed first.
  // An interrupted swap of a version-deletion round is recovered first
  // (catalogueswap.h).
  int open();
  int close();
  // Closes the store, runs between() while every other call waits on the
  // lifecycle lock, then opens the store again in its directory. Returns
  // between()'s result when it failed, else open's.
  int close_run_reopen(const std::function<int()>& between);
  bool is_open() const;
  // A version-deletion round works on the store: task edits (add_task,
  // update_task, add_taskfile) answer SQLITE_BUSY and the console answers
  // "busy", since the round's swap would drop them.
  // Turning it on waits for the calls in progress, so an edit either ended
  // before or sees the flag.
  void set_round_running(bool on) {
    std::unique_lock<LifecycleLock> lk(life_);
    life_.set_round_running(on);
  }
  bool round_running() const { return life_.round_running(); }
  // Makes every later operation fail with kStoreClosed until the next open.
  // Takes no lock: meant for the error hook.
  void mark_failed();
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  // The files by bit, in the order t, f0, df0, fb0, fb1, b0, b1, m.
  static constexpr uint32_t kEveryFile = 0xFF;
  // pragma integrity_check of the files given (SQLite's quick_check
  // misses the rows an index lacks, the damage a failed write leaves):
  // 0 when each answers "ok"; else
  // SQLITE_CORRUPT with *damage naming the first damaged file and its first
  // finding, or the code of a check that could not run. A file is checked
  // between transactions, never in the middle of one.
  int integrity_check(std::string* damage, uint32_t files = kEveryFile);
  // The files where a write failed (a full disk, an I/O error) since the
  // last call, and none from then on; kEveryFile when the file was unknown.
  uint32_t take_failed_writes() { return failed_writes_.exchange(0u, std::memory_order_acq_rel); }

  // --- errors and modes ---
  // Records the error for this thread, logs it and, unless another thread is
  // inside the hook, calls the error hook (when installed and t is set).
  // An error that a file emptied or replaced under the store can explain
  // (a missing table, damage, an I/O error) is checked against the file:
  // when it was lost, the error becomes SQLITE_CORRUPT naming the file, so
  // a read never answers "none" from it and the hook takes it the way of a
  // damaged catalogue. Callers hold the lifecycle lock (every operation does).
  void handleError(int code, sqlite3* handle);
  int enable_cloud5();
  int cloud5() const { return cloud5_.load(std::memory_order_relaxed); }
  // "val" of a v0 key as a 32-bit integer, 0 when absent.
  int get_int_value(const char* key);
  int set_value(const std::string& key, const std::string& value);
  int set_int_value(const std::string& key, int64_t value);
  // Value bytes of a v0 key, read on current_task_store; empty when absent
  // (and, with the error recorded, when no run has chosen a store yet).
  std::string get_value(const std::string& key);
  // Value text of a v0 key read as a signed 64-bit decimal (wrapping), 0 when absent.
  int64_t get_int64_value(const std::string& key);

  // --- blocks (file b<h & 1>, table t<h % 89>, h = block_hash32 of the id) ---
  // Writes every record; multi-row writes to one file run in one transaction.
  // Returns the result of the last record; *count stays as given (0 when <= 0).
  int add_block(const BlockRecord* recs, int* count);
  // Writes n records and gives each its own result in results[i]: the rows of
  // one block file go in one transaction; when a row or the commit fails,
  // that file's rows are written again one by one. Returns the first failing
  // record's result, 0 when every row was written.
  int add_blocks_each(const BlockRecord* recs, int n, int* results);
  // 0 when exactly one row changed, kFileNotFound (logged) when the block is unknown.
  int update_block(const BlockRecord& rec);
  // Fills rec from the row of rec.blockhash; kFileNotFound when absent.
  int get_block(BlockRecord& rec);
  int del_block(const uint8_t* blockhash);
  // Up to *count rows of table `table` of file b<file> after rowid after_rowid.
  // Returns the rowid of the last row read when *count rows came back, the
  // given after_rowid when the table ended first, -1 on error.
  int64_t scan_blocks(unsigned file, unsigned table, BlockRecord* recs, int* count, uint32_t after_rowid);

  // --- file versions (f0, table t<filehash % 89>) ---
  // Writes every record in one transaction; 0, or the code of the last record
  // that failed. *count stays as given (0 when <= 0).
  int add_file(const FileRecord* recs, int* count);
  // Versions of filehash at or before backuptime, newest first.
  int get_file(uint64_t filehash, FileRecord* recs, int* count, uint64_t backuptime);
  // Newest version at or before rec.backuptime (0: the latest); kFileNotFound when none.
  int get_latest_file(FileRecord& rec);
  // The newest version of each of count files, read under one lock:
  // found[i] = 1 with recs[i] filled, 0 when the file has none. 0, or the
  // code of the first failed read (found stays 0 from there on).
  int get_latest_files(const uint64_t* filehashes, FileRecord* recs, uint8_t* found, int count);
  // Writes rec over its stored version (same filehash, backuptime, filesize
  // and namehash) in place; else it replaces every row of that filehash and
  // backuptime (a size that changed while the file was read), so a version
  // keeps one row per file. 0 or the code.
  int rewrite_file(const FileRecord& rec);
  // rewrite_file for each record, in their order, in one transaction: all
  // are kept (*count = given) or none (*count = 0, the code returned).
  int rewrite_files(const FileRecord* recs, int* count);
  int del_file(uint64_t filehash, uint64_t backuptime);

  // --- directory contents (df0, table t<dirhash % 139>) ---
  // Stops at the first failing row; *count = rows written.
  int add_dirfile(uint64_t dirhash, uint64_t backuptime, const uint64_t* filehashes, int* count);
  // Rows of several directories' lists, in their order, in one transaction;
  // stops at the first failing row, *count = rows written.
  int add_dirfiles(const DirFileRow* rows, int* count);
  // Says that the directory's version backuptime lists no entry (the
  // kEmptyDirMark row). 0 or the code.
  int add_empty_dirlist(uint64_t dirhash, uint64_t backuptime);
  // Newest directory version at or before backuptime, 0 when none (and,
  // with the error recorded, when the read failed).
  uint32_t get_dir_backuptime(uint64_t dirhash, uint64_t backuptime);
  // The same with a status beside the value: 0 with *version (0 when there
  // is none), or the code of the failed read (a closed or failed store, a
  // statement that does not prepare or step) with *version 0.
  int get_dir_backuptime(uint64_t dirhash, uint64_t backuptime, uint32_t* version);
  // File hashes of the newest directory version at or before backuptime
  // (none for a version marked empty).
  int get_dirfile_hashes(uint64_t dirhash, uint64_t* filehashes, int* count, int offset, uint64_t backuptime);
  // The whole list of get_dirfile_hashes in one read: 0 (an empty list
  // also when there is no version) or the code of the failed read.
  int get_dirfile_hash_list(uint64_t dirhash, uint64_t backuptime, std::vector<uint64_t>* hashes);
  // Whether the newest directory version at or before backuptime lists
  // filehash: 0 with *listed (false also when there is no version), or the
  // code of the failed read.
  int dirfile_lists(uint64_t dirhash, uint64_t backuptime, uint64_t filehash, bool* listed);
  // As get_dirfile_hashes, each hash filled with its newest file row at or
  // before backuptime (0: the latest); missing rows are logged and skipped.
  int get_dirfile(uint64_t dirhash, FileRecord* recs, int* count, int offset, uint64_t backuptime);
  int del_dirfile(uint64_t dirhash, uint64_t backuptime);

  // --- file block lists (fb<filehash & 1>, table t<filehash % 127>) ---
  // blockhashes: *count packed ids; row i gets blockseq first_seq + i. Stops
  // at the first failing row; *count = rows written.
  int add_fileindex(uint64_t filehash, const uint8_t* blockhashes, int* count, uint64_t backuptime,
                    uint32_t first_seq);
  // Several files' block lists, one transaction per block-list file; each
  // list as add_fileindex writes it, with its own written and result.
  void add_fileindexes(FileBlockList* lists, int count);
  uint32_t get_fileindex_backuptime(uint64_t filehash, uint64_t backuptime);
  // With a status, as get_dir_backuptime.
  int get_fileindex_backuptime(uint64_t filehash, uint64_t backuptime, uint32_t* version);
  // Ids of the newest list at or before backuptime, in block order from offset.
  int get_fileindex(uint64_t filehash, uint8_t* blockhashes, int* count, int offset, uint64_t backuptime);
  // The same list read by one statement: the newest version and its ids under
  // one shared lock, for readers that take one list after another.
  int get_version_fileindex(uint64_t filehash, uint8_t* blockhashes, int* count, int offset, uint64_t backuptime);
  // get_fileindex and get_block for every id, both on current_task_store.
  int get_fileindex_blocks(uint64_t filehash, BlockRecord* recs, int* count, int offset, uint64_t backuptime);
  int del_fileindex(uint64_t filehash, uint64_t backuptime);

  // --- upload queue (wub0 of m) ---
  // Appends to this store's queue.
  int add_swap_block(const uint8_t* blockhash);
  // n packed ids appended in one transaction, each with its own result as in
  // add_blocks_each.
  int add_swap_blocks(const uint8_t* blockhashes, int n, int* results);
  // Read and delete on the task owner's queue (the live store's).
  // Returns the rowid of the last row read, 0 when none.
  int64_t get_swap_blocks(uint8_t* blockhashes, int64_t* rowids, int* count, int64_t after_rowid);
  int del_swap_block(int64_t rowid);

  // --- unsettled chunk deletions (ud0 of m, taskstore_deletions.cpp) ---
  // On the task owner's store (the live one). The writes answer SQLITE_BUSY
  // while a version-deletion round runs (its copy of m would not have them)
  // and kRebuildPending before a rebuild: the caller tries again later.
  // Stores rec and sets rec.id; 0 or the code.
  int add_unsettled_deletion(UnsettledDeletion& rec);
  // 0 also when the row is gone already.
  int del_unsettled_deletion(int64_t id);
  // Whether a send of the row's deletion may still be pending on a node.
  int set_unsettled_on_wire(int64_t id, bool on_wire);
  // Every stored one, oldest first; 0 or the code of the read.
  int get_unsettled_deletions(std::vector<UnsettledDeletion>* out);

  // --- tasks ---
  int add_task(TaskRecord* recs, int* count);
  uint64_t get_max_taskid();
  int update_task(const TaskRecord& rec);
  int get_task(TaskRecord& rec);
  int get_task_by_servertaskid(TaskRecord& rec);
  int get_tasks(TaskRecord* recs, int* count);
  uint32_t get_tasknum();
  // The counting reads with a status beside the value: 0 with *n (0 when
  // there is none), or the code of the failed read with *n 0. The forms
  // without a status return 0 for both.
  int get_tasknum(uint32_t* n);
  int add_taskfile(uint64_t taskid, const std::string* paths, int* count);
  // A new newest set of paths, never merged with an older set (taskstore_taskfileset.cpp).
  int add_taskfile_set(uint64_t taskid, const std::string* paths, int* count);
  int get_taskfile(uint64_t taskid, std::string* paths, int* count, uint64_t addtime);
  uint32_t get_taskfilenum(uint64_t taskid, uint64_t addtime);
  uint64_t get_latest_taskfile_time(uint64_t taskid, uint64_t addtime);
  // With a status, as get_tasknum(uint32_t*): a set that cannot be read is
  // never one without paths.
  int get_taskfilenum(uint64_t taskid, uint64_t addtime, uint32_t* n);
  int get_latest_taskfile_time(uint64_t taskid, uint64_t addtime, uint64_t* t);
  // The four stored-form helpers read the string hooks without the lifecycle
  // lock: the hooks are installed before worker threads start.
  std::string pack_task_instance(const TaskRecord& rec);
  void unpack_task_instance(TaskRecord& rec, const std::string& text);
  std::string encrypt_task_password(const std::string& password);
  std::string decrypt_task_password(const std::string& text);

  // --- runs ---
  int add_tasklegacy(uint64_t taskid, const TaskLegacyRecord* recs, int count);
  int update_tasklegacy(uint64_t taskid, const TaskLegacyRecord& rec);
  int get_tasklegacy(TaskLegacyRecord& rec, int state_class);
  int get_tasklegacies(uint64_t taskid, TaskLegacyRecord* recs, int* count, uint64_t fromtime,
                       uint64_t totime, int state_class);
  // The first second a backup walk may give its rows: now, or later when the
  // clock is behind the last end this process saw or the latest second,
  // start or end, of any task's ended backups (set ahead for a version, then
  // back, across a restart that forgot the last end). Rows of an earlier
  // second are hidden from a version by the newer rows of the one before,
  // and a restore of the newest version would bring back older files. Over
  // every task: the rows of all tasks share their keys, and a second that no
  // other run has names the run, and so the task, whose rows they are
  // (taskrows.h). Ended backups only: restores write no rows.
  uint64_t backup_walk_floor(uint64_t now, uint64_t last_finish);
  uint32_t get_tasklegacy_num(uint64_t taskid, int state_class);
  int get_tasklegacy_num(uint64_t taskid, int state_class, uint32_t* n);
  uint64_t get_last_tasklegacy_time(uint64_t taskid, int state_class);
  int get_tasklegacy_times(uint64_t taskid, uint64_t* times, int* count, int offset);
  int get_first_waitting_task(TaskLegacyRecord& rec);
  // The successful backup with the oldest schedule time at or after `time`,
  // else the newest successful one; 2 when the task has none.
  int get_success_tasklegacy_from(uint64_t taskid, uint64_t time, TaskLegacyRecord& rec);
  // The oldest successful version's schedule time and the newest one's finish.
  int get_success_time_range(uint64_t taskid, uint64_t* first_name, uint64_t* last_finish);
  int get_incr_backup_stat(uint64_t taskid, IncrBackupStat& out);
  // Failed backups since the task's newest successful one (restores do not count).
  int get_recent_fail_num(uint64_t taskid);
  // The (finish, task) of every ended backup run of every task, kept or
  // deleted, and the task of the one that has not ended (0: none); see
  // taskrows.h. 0 or the catalogue's code.
  int get_backup_run_ends(std::vector<std::pair<uint64_t, uint64_t>>* ends, uint64_t* running);
  // The latest start or finish any ended backup run of any task recorded,
  // kept or deleted (0: none). 0 or the catalogue's code.
  int get_newest_backup_second(uint64_t* second);
  int del_tasklegacy(uint64_t taskid, uint64_t scheduletime);

  // --- restores ---
  int add_restore_detail(RestoreRecord& rec);
  int32_t get_max_restoreid();
  int get_restore_detail(RestoreRecord& rec);
  int add_restore_file(int32_t restoreid, const std::string* files, int* count);

  // --- deletion records ---
  int add_version_delete_info(const VersionDeleteInfo& info);
  int get_version_delete_info(VersionDeleteInfo& info);
  int get_version_delete_infos(VersionDeleteInfo* infos, int* count);
  // begintime names the deletion round; kDroppedRunsRound holds failed runs
  // a split took off the list, kept for their ends only.
  int add_deleted_tasklegacies(uint64_t begintime, const TaskLegacyRecord* recs, int* count);
  int get_deleted_tasklegacies(uint64_t begintime, TaskLegacyRecord* recs, int* count);
  // Whether a deletion round took the task's backup named scheduletime.
  // 0 or the catalogue's code.
  int find_deleted_backup(uint64_t taskid, uint64_t scheduletime, bool* deleted);

  // --- copies (the lifecycle lock keeps the source open while it is copied) ---
  int backup_taskdb(const std::string& path);
  int export_taskdb(const std::string& path);
  int export_queuedb(const std::string& path);

  // --- durability ---
  // Flushes every open file of the store (and its rollback journal) to the
  // disk: the catalogue writes without syncing, so whoever reports work as
  // kept calls this first. 0 or the first error; a file whose sync failed
  // is one of take_failed_writes' files. A file that is no longer the one
  // the store opened (file_lost) is not flushed: it is reported as lost and
  // SQLITE_CORRUPT returned, since the work is not kept in it.
  int sync_files();

  // --- archive link: see link_archive_taskstore ---
  void link_to(TaskStore& live);
  void unlink();
  // Whether the store still holds another store's task database, open or not.
  bool linked() const;

 private:
  using ReadLock = std::shared_lock<LifecycleLock>;

  // The opening of every public operation: holds the lifecycle lock shared
  // for the whole call. False when the store is closed or failed; then
  // kStoreClosed is recorded as this thread's error and the call must
  // return without touching a database.
  class Call {
   public:
    explicit Call(const TaskStore& store) : lock_(store.life_), ok_(store.usable()) {
      if (!ok_) closed_result();
    }
    explicit operator bool() const { return ok_; }

   private:
    ReadLock lock_;
    bool ok_;
  };

  bool usable() const { return open_ && !failed_.load(std::memory_order_relaxed); }
  struct NamedFile {
    Database* db;
    const char* name;
  };
  std::array<NamedFile, 8> named_files();
  // Which file each open connection had at its open (named_files' order).
  struct FileIdentity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool known = false;
  };
  void note_identities();
  // Whether the file of named_files()[i] is no longer the catalogue file
  // the store opened: gone, another file at its name, cut to nothing, or
  // holding no table. With whole_check (the caller holds the connection's
  // transaction mutex, so every committed page is on the file) also a file
  // shorter than its pages. *how says which.
  bool file_lost(size_t i, bool whole_check, std::string* how);
  // The one ERROR line of lost files (once per open), the thread's error
  // record, and the error hook as for damage. Returns SQLITE_CORRUPT.
  int report_lost_file(size_t i, const std::string& how);
  // The one ERROR line of a file found damaged while in use, shared with the
  // lost files' (a file emptied under an open write whose commit put some of
  // its pages back reads as damaged, not as empty).
  void report_damaged_file(size_t i, int code);
  // The index in named_files() of the connection handle, or -1.
  int file_index(sqlite3* handle);
  // Records kStoreClosed for this thread; returns it.
  static int closed_result();
  sqlite3* tdb() const { return t_ ? t_->get() : nullptr; }
  LockedStatement* tstmt(TaskStatement s) const { return tstmts_[s].get(); }
  bool served_by_owner() const { return owner_ != nullptr && owner_ != this; }

  // Makes the tables of a file that holds no schema yet; 0 or the first failure.
  using Creator = std::function<int(Database&)>;

  void close_locked();
  int open_locked();
  // SQLITE_BUSY (recorded for this thread) while a deletion round runs.
  int refuse_edit_in_round() const;
  int open_db(Database& db, const std::string& path, int cache_kib, bool* created, const char* vfs = nullptr);
  // Opens dir_ + name and, when it holds no schema, creates its tables in
  // one transaction. A failure is reported (report_open_failure) and returned.
  // held: the connection keeps its file lock (and its journal open) from its
  // first write until it closes, for a file that no other connection opens;
  // its journal is written through the gathering VFS.
  int open_file(Database& db, const char* name, int cache_kib, const Creator& create, bool held = false);
  // Whether the file at path, found without tables, must not be filled:
  // the store opened this directory before and no rebuild is pending. Then
  // the file is named in the log.
  bool refill_refused(const std::string& path) const;
  // The eight files in their order; stops at the first failure.
  int open_files();
  // The one ERROR line of a file that cannot be opened; a damaged file
  // (is_corrupt_result) also goes to the error hook.
  void report_open_failure(Database& db, const std::string& path, int code);
  // Both return the first failure.
  int exec_table_ddl(Database& db, const char* text, unsigned count);
  int exec_index_ddl(Database& db, const char* text, unsigned count);
  int create_taskdb();
  // Cloud5 is on, or this open turns it on (enable_cloud5_locked: a
  // catalogue without tasks).
  bool cloud5_due();
  // Adds r5blocks to every block table of db that lacks it; the caller holds
  // a transaction on db.
  int add_r5blocks(Database& db);
  int has_r5blocks(Database& db, unsigned table, bool* has);
  int upgrade_schema_locked();
  int upgrade_old_schema();
  int prepare_statements();
  void finalize_statements();
  int enable_cloud5_locked();
  int get_int_value_locked(const char* key);
  int set_value_locked(const std::string& key, const std::string& value);
  int insert_int_value(const char* key, int value);
  std::string get_value_here(const std::string& key);
  // Makes ud0 in m when an older catalogue lacks it; the caller holds m's
  // transaction mutex.
  int ensure_unsettled_table();
  int get_fileindex_blocks_here(uint64_t filehash, BlockRecord* recs, int* count, int offset,
                                uint64_t backuptime);
  // Index-table helpers; the caller holds the lifecycle lock.
  class IndexUse;
  void make_index_statements();
  void finalize_index_statements();
  int get_block_locked(BlockRecord& rec);
  // One block row's insert on whatever transaction its file has open.
  int write_block_row(IndexStatement kind, const BlockRecord& r);
  int insert_swap_row(const uint8_t* blockhash);
  int get_file_locked(uint64_t filehash, FileRecord* recs, int* count, uint64_t backuptime);
  int rewrite_file_locked(const FileRecord& rec);
  int get_dir_backuptime_locked(uint64_t dirhash, uint64_t backuptime, uint32_t* version);
  // The newest second at or before backuptime that newest_any finds and the
  // thread's task view (taskrows.h) owns; 0 when there is none.
  int newest_owned(uint64_t backuptime, uint32_t* version,
                   const std::function<int(uint64_t, uint32_t*)>& newest_any);
  int dir_backuptime_any(uint64_t dirhash, uint64_t backuptime, uint32_t* version);
  int fileindex_backuptime_any(uint64_t filehash, uint64_t backuptime, uint32_t* version);
  int get_dirfile_hashes_locked(uint64_t dirhash, uint64_t* filehashes, int* count, int offset,
                                uint64_t backuptime);
  int get_fileindex_backuptime_locked(uint64_t filehash, uint64_t backuptime, uint32_t* version);
  // Up to cap ids of one block-list statement (whose binds are filehash, time,
  // offset and count) into blockhashes.
  int read_fileindex_ids(IndexStatement kind, uint64_t filehash, uint64_t backuptime, uint8_t* blockhashes, int* count,
                         int cap, int offset);
  int get_fileindex_locked(uint64_t filehash, uint8_t* blockhashes, int* count, int offset,
                           uint64_t backuptime);
  int delete_version(Database& db, IndexStatement kind, unsigned file, unsigned table, uint64_t key,
                     uint64_t backuptime);
  // The multi-row insert loop: write(i) for i = 0 .. n-1 in one transaction
  // on db, stopping at the first row whose result is not 0; the rows before
  // it are kept and *count says how many. Returns 0, the failing row's
  // result, or that of a failed commit (then nothing was kept, *count = 0).
  template <typename Write>
  int insert_rows(Database* db, int n, int* count, Write write);

  // Implementations of the public operations; the caller holds the lock.
  uint64_t get_max_taskid_locked();
  int get_tasknum_locked(uint32_t* n);
  int get_latest_taskfile_time_locked(uint64_t taskid, uint64_t addtime, uint64_t* t);
  uint64_t get_last_tasklegacy_time_locked(uint64_t taskid, int state_class);
  int32_t get_max_restoreid_locked();
  int read_task_tail(Statement& st, int col, TaskRecord& rec);
  int bind_task_tail(Statement& st, int pos, const TaskRecord& rec);
  int bind_legacy(Statement& st, int pos, const TaskLegacyRecord& rec);
  void read_legacy(Statement& st, int col, TaskLegacyRecord& rec, bool with_scheduletime);

  TaskStore* const owner_;
  mutable LifecycleLock life_;
  bool open_ = false;
  bool linked_ = false;  // t_ and the task statements come from another store
  // The directory of the last open that succeeded: a file found without
  // tables when it is opened again held a catalogue that was lost meanwhile.
  std::string opened_dir_;
  std::array<FileIdentity, 8> identities_{};
  std::atomic<bool> loss_reported_{false};
  std::atomic<bool> failed_{false};

  std::shared_ptr<Database> t_;  // shared with a linked archive store
  Database f0_;
  Database df0_;
  Database fb_[2];
  Database b_[2];
  Database m_;
  std::string dir_;
  std::atomic<uint32_t> error_flag_{0};
  std::atomic<uint32_t> failed_writes_{0};
  ErrorHook error_hook_;
  StringHook encrypt_hook_;
  StringHook decrypt_hook_;
  std::atomic<int> cloud5_{0};
  std::array<std::shared_ptr<LockedStatement>, kTaskStatementCount> tstmts_;
  std::array<std::unique_ptr<LockedStatement>, kQueueStatementCount> qstmts_;
  // Kept index statements: a slot per kind, file and table (IndexUse).
  std::unique_ptr<LockedStatement[]> index_stmts_;
};

template <typename Write>
int TaskStore::insert_rows(Database* db, int n, int* count, Write write) {
  *count = 0;
  if (n <= 0) return SQLITE_OK;
  Transaction txn(db);
  int i = 0;
  int rc = SQLITE_OK;
  for (; i < n; ++i) {
    rc = write(i);
    if (rc != SQLITE_OK) break;
  }
  int crc = txn.commit();
  if (crc != SQLITE_OK) {
    handleError(crc, db != nullptr ? db->get() : nullptr);
    return crc;
  }
  *count = i;
  return rc;
}

// Copies the whole "main" database of source into path (created or
// replaced). 0 or the SQLite code; failures are logged, never passed to an
// error hook.
int exportdb(sqlite3* source, const std::string& path);
// exportdb to path + ".tmp", then replaces path with it; the previous copy
// stays when the export fails. 0 or an error code.
int backupdb(sqlite3* source, const std::string& path);

// The three process-wide stores: the live one over data/, the archive one
// over archivedata/ (served by task_store for task-level operations), and the
// store whose index tables the run in progress uses (null before the first run).
extern TaskStore task_store;
extern TaskStore archive_task_store;
extern std::atomic<TaskStore*> current_task_store;

// Points archive at live's task database, hooks, cloud5 mode and statements.
void link_archive_taskstore(TaskStore& archive, TaskStore& live);
// Drops archive's link fields and closes it when it is open; comes before
// archive's close(), which then has nothing left to do.
void unlink_archive_taskstore(TaskStore& archive);
void link_archive_taskstore();
void unlink_archive_taskstore();
// Links archive to live and opens it; one that does not open is unlinked
// again, so that a closed archive store never keeps live's task database
// open (a swap of the live directory would find it). 0 or open's result.
int attach_archive_taskstore(TaskStore& archive, TaskStore& live);
// Unlinks and closes archive whenever it is linked or open.
void detach_archive_taskstore(TaskStore& archive);
// task_store's directory followed by "t.bak".
std::string get_taskdb_backup_path();
// backupdb of task_store's task database to get_taskdb_backup_path().
int backup_taskdb_local();

}  // namespace vantorel::taskstore
