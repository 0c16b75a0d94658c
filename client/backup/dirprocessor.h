// DirProcessor: the thread that walks a run's tree. A backup walks the
// task's roots depth first, decides for every entry whether it changed since
// the last backup, hands changed files to the file processor group,
// completes unchanged ones at once, records every entry in the catalogue,
// uploads one directory index object per changed directory and, at the end,
// one for a virtual root over all roots. A restore walks the stored
// directory versions, creates the directories below the target and hands
// every file to the file processor group. Statistics go to the scheduler at
// most once a second and once at the end.
//
// Start-up creates it alone at (0, dirprocessor_thread_id). It owns the
// run's tree of entries; file entries are only lent to the file processor
// group between 166/168 and their final 170. Other threads reach it only by
// messages; everything here runs on its own thread.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/backup/dirnode.h"
#include "client/backup/walkedpaths.h"
#include "client/catalogue/indexrecords.h"
#include "client/catalogue/taskrows.h"
#include "lib/asyncpp/basethread.h"
#include "lib/asyncpp/msgcontext.h"
#include "lib/asyncpp/wakesignal.h"
#include "lib/platform/plat_anchoredpath.h"
#include "lib/platform/plat_mountowner.h"

namespace vantorel {

constexpr int32_t kDefaultDirReadCache = 30;

class DirNode;
class FileNode;
class FSEntry;

// Context of 160, built by the scheduler (ctx_kind 3); deleted here.
class DirProcessorRunTaskBackupMsgCtx : public asyncpp::MsgContext {
 public:
  struct Root {
    std::string path;       // logical path
    std::string real_path;  // where it really lies; empty = the logical path
    uint64_t words[4] = {0, 0, 0, 0};
  };
  uint64_t taskid = 0;
  uint64_t servertaskid = 0;
  uint32_t is_db = 0;
  uint8_t full_scan = 0;
  uint8_t walk_opt1 = 0;  // directory append mode
  uint8_t walk_opt2 = 0;  // file append mode
  uint64_t min_backuptime = 0;  // the walk's rows carry at least this second
  std::vector<Root> roots;
};

// Context of 162, built by the scheduler (ctx_kind 3); deleted here.
class DirProcessorRunTaskRestoreMsgCtx : public asyncpp::MsgContext {
 public:
  uint64_t taskid = 0;  // the task whose rows the walk reads (0: every task's)
  uint64_t servertaskid = 0;
  uint32_t is_db = 0;
  uint64_t version_time = 0;   // the version to restore, Unix seconds
  std::string restore_prefix;  // target directory; empty = where it was backed up from
  // The destination as the request named it, of which restore_prefix is the
  // directory below (empty: restore_prefix itself is the named one). What
  // lies between them the service makes, and reuses only when root's.
  std::string restore_dest;
  std::vector<std::string> roots;
};

// Context of 164 to the scheduler (ctx_kind 3).
class DirProcessorGroupReportStatCtx : public asyncpp::MsgContext {
 public:
  int32_t running = 0;  // the walk's status when made; 0 in the final report
  int32_t errcode = 0;
  std::string errmsg;
  uint64_t total_size = 0;
  uint64_t scanned_size = 0;
  uint64_t changed_size = 0;
  uint64_t transferred_size = 0;
  uint32_t totalfilenum = 0;
  uint32_t changefilenum = 0;
  uint32_t tranfilenum = 0;
  // The final report: entries left out because another path of the task
  // held their path hash (each named in errmsg as far as it goes).
  uint64_t clashes_left_out = 0;
};

class DirProcessor : public asyncpp::BaseThread {
 public:
  enum class Status : int32_t { kIdle = 0, kBackup = 1, kSavingRoot = 2, kRestore = 3, kCancelling = 4 };

  // More files than this in flight refuse the next hand-off.
  static constexpr size_t kMaxInFlight = 30;
  // Catalogue rows read per page when a restore lists a directory.
  static constexpr int kRestorePage = 256;
  static constexpr uint32_t kNoTimer = 0xFFFFFFFFu;
  // While a hand-off waits in a retry queue the thread looks again this
  // often: nothing wakes it when the full inbox drains. Otherwise it sleeps
  // until a message comes or its next timer is due.
  static constexpr uint64_t kRetrySleepUs = 10000;
  // End rows and child-list rows gathered before they are written at once.
  static constexpr size_t kPendingRowsAtMost = 128;
  // Directories whose set-aside children keep their descriptors open; past
  // it, a further directory of names another account chose is walked at once.
  static constexpr size_t kMaxLaterParents = 1024;

  // read_cache: how many directory entries one backup step reads ahead
  // (the DirReadCache setting).
  explicit DirProcessor(int32_t read_cache = kDefaultDirReadCache) : read_cache_(read_cache) {}
  ~DirProcessor() override;

  void run() override;
  void process_msg(ThreadMsg* msg) override;
  void on_timer(uint32_t timerid, int32_t type, uint64_t data, uint32_t value) override;
  void wake() override { wake_.notify(); }

  // One round of the run loop without the sleep: true when it did anything.
  bool run_round();

  // The level of the line that names one more entry left out of a backup:
  // another account can make any number of them, so past a per-run bound
  // they are only counted.
  int left_out_level();

  // Two names of one directory listed with one path hash: whether the one
  // listed later (newcomer) held it in the last version while the one
  // listed first (listed) has not been given it. Then listed is left out,
  // named and deleted here, and newcomer takes its place.
  bool takes_key_over(FSEntry* listed, FSEntry* newcomer);

  // Read by tests only.
  Status state() const { return dp_status; }
  size_t in_flight_count() const { return in_flight.size(); }

 private:
  void process_MSG_TYPE_TS_CANCEL_TASK(ThreadMsg* msg);
  void process_MSG_TYPE_DP_RUN_TASK_BACKUP(ThreadMsg* msg);
  void process_MSG_TYPE_DP_RUN_TASK_RESTORE(ThreadMsg* msg);
  void process_MSG_TYPE_DP_RESET(ThreadMsg* msg);
  // 139 to the sender of a cancel or reset, with its cancel number.
  void confirm_to_scheduler(const ThreadMsg& msg);
  void process_MSG_TYPE_FPG_REPORT_FILE_STAT(ThreadMsg* msg);
  void process_MSG_TYPE_NTG_PUT_DIR_INDEX_RESP(ThreadMsg* msg);
  void process_MSG_TYPE_NTG_GET_DIR_INDEX_RESP(ThreadMsg* msg);

  // Run loop steps.
  uint64_t idle_sleep() const;
  bool send_index_retry();
  // A cancel: directory index uploads still queued are not sent.
  void drop_queued_uploads();
  bool send_file_retry();
  bool walk_step();
  void check_all_roots_done();

  // Backup (dirprocessor_backup.cpp).
  int build_backup_roots(const DirProcessorRunTaskBackupMsgCtx& ctx);
  int process_dirtree_dfs_backup();
  int backup_synthetic_parent(DirNode* dir);
  static int process_one_entry_dfs_backup(uint32_t index, FSEntry* child, DirProcessor* thread, void* stack);
  // Gives entry its path hash for this run: true. False when an entry
  // walked before has it (entry is then left out of the version and named),
  // or when last (its hash's newest row) is another path's (row_is_own):
  // that path keeps the hash if the walk meets it, so entry waits for the
  // walk's end.
  // waited: entry waited for the end of the walk and is decided now.
  bool claim_path_hash(FSEntry* entry, const taskstore::FileRecord* last = nullptr, bool waited = false);
  // entry waits for the end of the walk (deferred_claims_); holder: its
  // hash was its own path's in the last version, and it waits only behind
  // a name of the first phase.
  void defer_claim(FSEntry* entry, bool holder);
  // Whether row, the newest of entry's path hash, is entry's own path's:
  // its name is entry's and, below a root, the list of entry's directory in
  // the version before this run names the hash. 0 with *own, or the
  // catalogue's code.
  int row_is_own(const FSEntry& entry, const taskstore::FileRecord& row, bool* own);
  // Reads dir's list in the version before this run into dir->last_list,
  // once: 0 or the catalogue's code.
  int read_last_list(DirNode* dir);
  // dir's list in the version before this run stays its list in this one
  // (it is unchanged, or appended to): the hashes it names for entries gone
  // since stay theirs (kept_by_lists_).
  void keep_gone_entries(DirNode* dir);
  void leave_out_clash(FSEntry* entry, uint32_t holder_dir, HashHeldBy why);
  int take_deferred_claim();
  // The rest of an entry's walk step once its hash is its own.
  void walk_claimed_entry(FSEntry* child, bool changed, const taskstore::FileRecord& row);
  bool keyed_by_other_path(FSEntry& entry);
  // Whether only root or the service's account may write to dir (its owner,
  // and no write bit for group or others).
  bool only_trusted_writes(const DirNode& dir) const;
  // Whether a root opened as fd is one only root could have given: its own
  // owner and mode (only_trusted_writes) and every directory above it
  // (plat::dir_held_by_root).
  bool root_trusted(DirNode* root, plat::FileHandle fd) const;
  // Whether the directory the walk just opened still has the trust it was
  // given from its listing (or, a root, at the run's start): the same root,
  // or a directory on its parent's file system or on one no other account
  // could have mounted. Records its identity for its children.
  bool trust_holds(DirNode* dir);
  // In the phase of root's names: a directory just opened that lost its
  // trust (trust_holds) is closed and set aside with the names others may
  // choose (false); else true.
  bool keep_trust(DirNode* dir);
  // The walk's next directory: dir, or set aside for later (see later_dirs_).
  void walk_dir(DirNode* dir);
  bool check_if_entry_changed(FSEntry* entry, taskstore::FileRecord* row);
  // The change test of entry against its newest row (null: none): 1
  // changed, 0 not, -1 a type the test does not know.
  int changed_against(FSEntry& entry, const taskstore::FileRecord* row) const;
  // Whether an entry read ahead is known changed already, from its settled
  // test or its prefetched row, without taking the row.
  bool changed_ahead(FSEntry* entry) const;
  // Reads the newest rows of entry and of the untested entries read ahead
  // after it in one catalogue call, for the change tests that follow.
  void prefetch_rows(FSEntry* entry);
  // The newest row of entry: 0, kFileNotFound when there is none, or the catalogue's code.
  int newest_row_of(FSEntry* entry, taskstore::FileRecord* row);
  bool send_backup_entry(FileNode* file);
  // Rows of first and of the other changed files read ahead with it, in one
  // call, before first is handed on.
  void write_handoff_rows(FileNode* first);
  static taskstore::FileRecord row_of(FSEntry& entry);
  void add_fseinfo_into_db(FSEntry* entry);
  int add_fseinfo_into_db(FSEntry* entry, const taskstore::FileRecord& rec);
  // known: the entry's row as read by its change test, when that is the row
  // to update (saves reading it again). defer: the row waits in
  // pending_file_rows_ for flush_pending_rows.
  void update_fseinfo_into_db(FSEntry* entry, const taskstore::FileRecord* known = nullptr, bool defer = false);
  int add_dirfile_row(DirNode* dir, uint64_t child_hash);
  // An entry gone during the walk: the row its hand-off (or its opening)
  // wrote for this version goes.
  void drop_version_row(FSEntry* entry);
  // Writes the end rows and child-list rows gathered since the last call:
  // called before the thread waits, when kPendingRowsAtMost have gathered,
  // before any other write of those files, and before anything that follows
  // from them (an index object, a report) leaves the thread.
  void flush_pending_rows();
  void send_dirindex_to_nettransmittergroup(DirNode* dir);
  // Writes the empty-list mark for dir's version when the version has no
  // child row: 0 or the catalogue's code.
  int mark_empty_list(DirNode* dir);
  // Append mode: the list of dir's version before this run, as dir's list
  // at this run's time. 0 or the first failed read or write.
  int copy_last_list(DirNode* dir);
  // A directory whose list or index object the catalogue cannot give fails:
  // its error is the catalogue's, and no object goes out for it.
  void fail_dir_in_catalogue(DirNode* dir, const char* what, int rc);
  // Restore: a failed directory whose entries have all ended gets its
  // recorded mode and times.
  void settle_failed_restore_dir(DirNode* dir);
  void save_root_dirindex();
  // Append mode: the last version's list rows as dir's at this run's time.
  // 0 (also when there was no last version) or the first failed read or write.
  int inherit_index_from_last_version(DirNode* dir);
  // The newest time a lookup of the version before this run may read: the
  // second before the run, or the end of the newest successful version when
  // a failed run followed it (0: there is none). 0 or the code.
  int previous_version_time(uint64_t* until) const;
  // Rows of the files in flight and of their ancestors, with what they hold now.
  void write_progress_rows();
  // A read or write of the run's rows failed: the first one is kept. The
  // run has failed; it takes no more rows. Returns rc.
  int row_failed(const char* what, const FSEntry* entry, int rc);
  // The cause of the first failed row and the entry it was for, as a run's message.
  std::string row_failure_text() const;
  // After the first failed row: the walk ends, the roots still walking fail
  // with its cause, and the report that carries it goes out.
  void stop_walk_after_row_failure();
  // Logs the first failed row once, with the entries listed and not walked.
  void log_row_failure(uint64_t not_walked);

  // Restore (dirprocessor_restore.cpp).
  int build_restore_roots(const DirProcessorRunTaskRestoreMsgCtx& ctx);
  // paths with each directory above the version's roots replaced by the
  // roots below it.
  std::vector<std::string> with_roots_below(const std::vector<std::string>& paths);
  int process_dirtree_dfs_restore();
  int read_restore_children(DirNode* dir);
  // Creates (or opens) the directory's place and keeps it open in dir->fd:
  // 0 or the code. A directory that was there already loses the temporary
  // files a killed restore left in it.
  // *where names the path that failed, when it is not the directory's own.
  int make_restore_dir(DirNode* dir, std::string* where);
  // A root's place: below the target name by name, each in its parent and
  // never through a link; without a target, the path it was backed up from,
  // opened from "/" the same way. Never in the installation directory.
  int open_restore_root(DirNode* dir, unsigned mode, bool* existed, std::string* where);
  int open_restore_target(const std::string& named);
  // A restored directory whose contents are all done: its recorded mode and
  // times, then its descriptor closed.
  void finish_restore_dir(DirNode* dir);
  void close_restore_target();
  std::string restore_dir_path(const DirNode& dir) const;
  static int process_one_entry_dfs_restore(uint32_t index, FSEntry* child, DirProcessor* thread, void* stack);
  bool send_restore_entry(FileNode* file);
  // A directory that cannot be created or listed: failed, popped.
  // where, when not empty, is the path the message names.
  void fail_restore_dir(DirNode* dir, int code, const std::string& where = std::string());

  // Completion (dirprocessor.cpp).
  // known: entry's stored row, as for update_fseinfo_into_db.
  void update_status(FSEntry* entry, uint64_t d_scanned, uint64_t d_changed, uint64_t d_transferred,
                     const taskstore::FileRecord* known = nullptr);
  // A directory whose every child ended: failed, its index sent, or done.
  void complete_dir_if_done(DirNode* dir);
  void finish_run();
  void start_report_timer();
  void stop_report_timer();
  bool do_report_stat_to_taskschedular();
  void delete_tree();
  void close_dir(DirNode* dir);
  void push_dir(DirNode* dir);

  uint8_t options = 0;
  uint32_t report_timer = kNoTimer;
  std::unordered_map<uint64_t, FileNode*> in_flight;
  std::vector<DirNode*> roots;  // owning until a virtual root takes them
  std::deque<DirNode*> pending_roots;
  std::deque<DirNode*> dfs_stack;
  uint8_t full_scan = 0;
  uint64_t run_backuptime = 0;
  // The newest backup time whose rows stand for a version that ended well,
  // read once when the run starts: a row after it was left by a run that
  // failed. It bounds the change test (unless full_scan, which trusts no
  // row for that) and every lookup of the version before this run.
  uint64_t trusted_rows_until_ = 0;
  // Non-zero: the task's runs could not be read, and with them no version
  // before this one: every entry is changed and an append-mode lookup fails.
  int trusted_rows_rc_ = 0;
  std::string restore_target;
  // The open target directory of a restore with one, else -1.
  int restore_target_fd_ = -1;
  // Why the target could not be opened (0: it could), and the path that
  // failed: every root of the restore fails with it.
  int restore_target_error_ = 0;
  std::string restore_target_where_;
  // The installation directory, which no restore enters.
  plat::DirIdentity restore_install_id_;
  Status dp_status = Status::kIdle;
  std::deque<ThreadMsg> index_retry;
  uint32_t totalfilenum = 0;
  uint32_t changefilenum = 0;
  uint32_t tranfilenum = 0;
  std::deque<FileNode*> file_retry;

  // The virtual root of the run's version; owns the roots once made.
  DirNode* virtual_root_ = nullptr;
  // Entries whose failure their parent has counted already.
  std::unordered_set<const FSEntry*> failure_counted_;
  // Directory entries that are neither directory nor regular file.
  uint64_t skipped_specials_ = 0;
  // Directory index uploads sent (or queued) and not answered.
  uint32_t indexes_in_flight_ = 0;
  // Carried in ctx_extra of every directory index upload and echoed by its
  // answer; moved on whenever the tree is freed.
  uint32_t generation_ = 1;
  // Entries refused for a name that could leave their directory.
  uint64_t refused_names_ = 0;
  // Directories a backup left out for lying too deep below their root.
  uint64_t too_deep_ = 0;
  // The path hashes a backup gave out, and the entries it left out because
  // their hash was given out already (named; the version keeps the rest).
  WalkedPaths walked_;
  uint64_t hash_clashes_ = 0;
  std::string first_clash_;
  // Files left out for a length past kMaxBackupFileSize.
  uint64_t too_large_ = 0;
  std::string first_too_large_;
  // Files left out because another process held a lease on them.
  uint64_t in_use_ = 0;
  std::string first_in_use_;
  // Files gone, or no regular file any more, when they were opened.
  uint64_t vanished_ = 0;
  std::string first_vanished_;
  // Entries a backup left out so far: another account can make any number,
  // so the first kNamedLeftOut are named one line each and the rest are
  // counted in one line at the end of the run.
  static constexpr uint64_t kNamedLeftOut = 100;
  uint64_t left_out_ = 0;
  // Counts and names a file left out of the version (entry->errcode says why).
  void note_left_out_file(const FSEntry* entry);
  // Whether a file left out because it was busy has an older row of its
  // own that this version keeps as its last copy.
  bool keeps_last_copy(const FSEntry* entry);
  // Entries whose hash another name had in the last version, walked last
  // (still children of their directories, which own them).
  std::deque<FSEntry*> deferred_claims_;
  // Those of them that held their hash in the last version.
  std::unordered_set<const FSEntry*> deferred_holders_;
  // Hashes that names of the first phase wait for: no name of the later
  // phase takes one before them.
  std::unordered_set<uint64_t> awaited_keys_;
  // Hashes a list of this version kept from the last one for entries gone
  // since (an appended list, or the list of a directory that did not
  // change): the version still holds those paths, so their keys stay
  // theirs. Each with the walk number of the directory whose list keeps it.
  std::unordered_map<uint64_t, uint32_t> kept_by_lists_;
  // Names another account could have chosen wait until every name only root
  // (or the service's account) could have given has its path hash: the
  // directories where such names begin are set aside here, still children
  // of their parents, and walked once the rest is.
  bool trusted_phase_ = true;
  std::deque<DirNode*> later_dirs_;
  // Parents of set-aside directories: each keeps its descriptor open until
  // then, so their number is capped (kMaxLaterParents).
  std::unordered_set<const DirNode*> later_parents_;
  bool later_cap_logged_ = false;
  uint32_t service_uid_ = 0;
  asyncpp::WakeSignal wake_;
  int32_t read_cache_;
  // Rows read ahead for change tests not made yet, by filehash; each is
  // used once. Only the last batch is kept.
  struct PrefetchedRow {
    bool found = false;
    taskstore::FileRecord row;
  };
  std::unordered_map<uint64_t, PrefetchedRow> prefetched_;
  // The run's task: its walk reads that task's rows only (taskrows.h).
  std::unique_ptr<taskstore::ScopedTaskRows> task_rows_;
  // Whose mount is whose, read once for the run (backup or restore); the
  // file processor shares it for the files it takes.
  std::shared_ptr<plat::MountOwners> mount_owners_;
  // Sets the view of taskid's rows on this thread: 0, or the code of the
  // catalogue that could not give it (the walk is refused with it).
  int read_as_task(uint64_t taskid);
  // Rows of changed files as this run wrote them, by filehash, until the
  // file is done: the end row starts from it instead of a read.
  std::unordered_map<uint64_t, taskstore::FileRecord> written_rows_;
  std::vector<taskstore::FileRecord> pending_file_rows_;
  std::vector<taskstore::DirFileRow> pending_dirfiles_;
  // The first failed write of an entry's row or list row in this run: the
  // run ends failed, never a version short of that row. What failed, for
  // whom, and the catalogue's text of it, name the cause in the run's end.
  int rows_rc_ = 0;
  const char* rows_failed_what_ = "";
  std::string rows_failed_at_;
  std::string rows_failed_text_;
  // The failure of rows_rc_ is logged (and the walk stopped).
  bool row_failure_logged_ = false;
};

// Whether a single path component read from stored data may be used: not
// empty, not "." or "..", no '/' and no NUL.
bool is_safe_entry_name(const std::string& name);

}  // namespace vantorel
