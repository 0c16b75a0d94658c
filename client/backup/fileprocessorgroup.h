// FileProcessorGroup: the thread between the directory processor and the
// chunk processors. For a backup it reads a file chunk by chunk, hands every
// chunk to the chunk processor group, sends the file's index object to a data
// node once every chunk is stored, records the file's block list in the
// catalogue and reports the file done. For a restore it builds the file's
// chunk list from the catalogue, asks the chunk processors for every chunk
// and writes each answer at its offset into a file that replaces the old one
// only when every chunk is written and verified.
//
// Start-up creates it as the only thread of a group of its own; the
// directory processor sends files to that group's shared inbox (166, 168)
// and gets one report 170 per step of progress and one final report per
// file. One file is read or requested at a time, but a file whose chunks are
// all handed out no longer holds the thread: answers find their file through
// the chunk's owner.
//
// File entries belong to the directory processor and chunks to their entry;
// this thread only borrows them, between the start message and the final
// report. Everything here runs on the thread itself.
#pragma once
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/backup/chunk.h"
#include "client/backup/filenode.h"
#include "lib/asyncpp/basethread.h"
#include "lib/asyncpp/msgcontext.h"
#include "lib/asyncpp/wakesignal.h"

namespace vantorel {

// Context of report 170; built here with ctx_kind 3, deleted by the
// directory processor.
class FileProcessorGroupReportStatCtx : public asyncpp::MsgContext {
 public:
  uint64_t filehash = 0;  // the directory processor finds the entry by it
  int32_t status = 0;     // the entry's own status for progress (0 while pending), 1 failed, 2 done
  uint64_t delta_scanned_size = 0;
  uint64_t delta_changed_size = 0;
  uint64_t delta_transferred_size = 0;
};

class FileProcessorGroup : public asyncpp::BaseThread {
 public:
  enum class Status : int32_t { kIdle = 0, kBackup = 1, kRestore = 2, kCancelled = 3 };

  // Fill levels of the receivers' group inboxes up to which requests are sent.
  static constexpr uint32_t kPutChunkBelow = 9;
  static constexpr uint32_t kGetChunkAtMost = 4;
  static constexpr uint32_t kFileIndexAtMost = 16;
  // While a chunk, an index or a report waits for room in a full inbox the
  // thread looks again this often: nothing wakes it when that inbox drains.
  // Otherwise it sleeps until a message comes or its next timer is due.
  static constexpr uint64_t kRetrySleepUs = 10000;

  // run_hole_length: the holes one run takes in files of names others could
  // choose (kMaxRunHoleLength; tests give less).
  explicit FileProcessorGroup(uint64_t run_hole_length = kMaxRunHoleLength) : run_hole_length_(run_hole_length) {}
  ~FileProcessorGroup() override = default;

  void run() override;
  void process_msg(ThreadMsg* msg) override;
  void wake() override { wake_.notify(); }

  // One round of the run loop without the sleep: true when it did anything.
  bool run_round();

  // Read by tests and the statistics only.
  Status state() const { return status_; }
  // Files left out at their open: vanished since the listing, too long,
  // holes past the run's share, or under another process's lease.
  uint64_t skipped_files() const { return skipped_files_; }

 private:
  using Report = std::pair<FileNode*, int32_t>;
  // Results of one backup or restore step besides 0 (progress) and codes;
  // kCrtTryAgain is a step that has to wait for room in an inbox.
  static constexpr int kStepEnd = -1;

  // Whether the open file's holes fit in what its run still takes.
  bool take_holes(const FileNode& entry);
  void process_MSG_TYPE_TS_CANCEL_TASK(ThreadMsg* msg);
  void process_MSG_TYPE_FPG_PROCESS_FILE_BACKUP(ThreadMsg* msg);
  void process_MSG_TYPE_FPG_PROCESS_FILE_RESTORE(ThreadMsg* msg);
  void process_MSG_TYPE_FPG_RESET(ThreadMsg* msg);
  void process_MSG_TYPE_CPG_PUT_CHUNK_RESP(ThreadMsg* msg);
  void process_MSG_TYPE_CPG_GET_CHUNK_RESP(ThreadMsg* msg);
  void process_MSG_TYPE_NTG_PUT_FILE_INDEX_RESP(ThreadMsg* msg);
  void process_MSG_TYPE_NTG_GET_FILE_INDEX_RESP(ThreadMsg* msg);
  // 139 to the sender of a cancel or reset, with its cancel number.
  void confirm_to_scheduler(const ThreadMsg& msg);

  // Senders; false when the receiver's fill limit is reached or the send is
  // refused.
  bool send_cpg_put_chunk(Chunk* chunk);
  bool send_cpg_get_chunk(Chunk* chunk);
  bool send_file_index_to_nettransmittergroup(FileNode* entry);
  // A refused progress report is no fault (its deltas go with the next one).
  bool report_stat_to_dirprocessor(FileNode* entry, int32_t status, bool progress = false);
  // A report that must arrive: queued when refused, and queued behind older
  // queued reports so that a final report never overtakes them.
  void report(FileNode* entry, int32_t status);
  // A progress report (the entry's own status); dropped when refused.
  void report_progress(FileNode* entry);
  void send_index(FileNode* entry);

  // Run-loop steps.
  bool take_own_message();
  bool take_group_message();
  bool send_pending_indexes();
  bool send_pending_reports();
  void drain_inboxes();
  bool has_work() const;
  uint64_t idle_sleep() const;

  // Backup (fileprocessorgroup_backup.cpp).
  int backup_step();
  int finish_reading();
  void end_backup_step(int code);
  void reuse_previous_chunks(FileNode* entry);
  // Names a file whose length changed while it was read, within the run's bound.
  void note_size_change(FileNode& entry);
  // Takes the chunks of the list of version (version_size bytes) as the
  // first bytes of entry; false, nothing taken, when they do not add up.
  bool take_previous_chunks(FileNode* entry, uint64_t version, uint64_t version_size);
  // Block lists of the files whose index answers came in this round, written
  // in one call, then their final reports.
  void save_pending_blocklists();
  // (*results)[i]: 0 or the code of entries[i]'s list.
  void save_file_blocks_into_db(const std::vector<FileNode*>& entries, std::vector<int>* results);

  // Restore (fileprocessorgroup_restore.cpp).
  int restore_step();
  void end_restore_step(int code);
  int build_chunk_list(FileNode* entry);
  void finish_with_code(FileNode* entry, int code);
  void finish_restore(FileNode* entry);
  bool restore_answered(const FileNode* entry) const;

  FileNode* current_ = nullptr;
  std::deque<Chunk*> pending_chunks_;
  std::deque<FileNode*> pending_indexes_;
  std::deque<Report> pending_reports_;
  std::vector<FileNode*> pending_blocklists_;
  Status status_ = Status::kIdle;

  // Chunks of the current backup file handed to the chunk processors in this
  // run (reused chunks of append mode are not).
  uint32_t handed_chunks_ = 0;
  // Restore files not finished yet, each with whether its failure was
  // reported already: a file leaves when it is finished, so its final report
  // happens once.
  std::unordered_map<FileNode*, bool> restoring_;
  // Carried in ctx_extra of every request and echoed by its answer; a reset
  // moves it on, so answers of the dropped run are dropped before their
  // chunk or entry is touched.
  uint32_t generation_ = 1;
  uint64_t skipped_files_ = 0;
  // The holes taken in the run of (hole_task_, hole_run_) from files whose
  // holes are not root's own, by the account whose share they take
  // (FileNode::hole_account; each bound by kMaxRunHoleLength).
  uint64_t hole_task_ = 0;
  uint64_t hole_run_ = 0;
  std::unordered_map<uint64_t, uint64_t> holes_taken_;
  const uint64_t run_hole_length_;
  // Files of one run that changed their length while they were read: the
  // first kNamedSizeChanges are named one line each, the rest only at debug
  // level, since another account's writer can change any number of them.
  static constexpr uint64_t kNamedSizeChanges = 100;
  uint64_t size_change_task_ = 0;
  uint64_t size_change_run_ = 0;
  uint64_t size_changes_ = 0;
  asyncpp::WakeSignal wake_;
};

}  // namespace vantorel
