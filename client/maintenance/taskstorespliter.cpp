#include "client/catalogue/taskrows.h"
#include "client/maintenance/taskstorespliter.h"

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "client/maintenance/roundtext.h"
#include "client/catalogue/taskstore.h"
#include "client/transfer/stripeplacement.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

using taskstore::BlockRecord;
using taskstore::FileRecord;
using taskstore::kBlockHashLen;
using taskstore::kLatestBackupTime;
using taskstore::TaskLegacyRecord;
using taskstore::TaskRecord;

namespace {

// Children and block lists are read this many at a time.
constexpr int kPage = 100;

uint64_t at_or_before(uint64_t t) { return t == 0 ? kLatestBackupTime : t; }

bool is_restore_state(int32_t s) { return s >= taskstore::TLS_RESTORE_ENDED && s <= taskstore::TLS_RESTORE_CANCELLING; }
bool is_open_backup_state(int32_t s) { return s >= taskstore::TLS_BACKUP_WAITING && s <= taskstore::TLS_BACKUP_CANCELLING; }

}  // namespace

TaskStoreSpliter::TaskStoreSpliter(taskstore::TaskStore* source_store, taskstore::TaskStore* target_store,
                                   std::vector<VersionDeleteRange> delete_ranges)
    : source(source_store), target(target_store), ranges(std::move(delete_ranges)) {}

bool TaskStoreSpliter::failed(int rc) {
  if (rc == 0) return false;
  if (error_ == 0) error_ = rc;
  return true;
}

bool TaskStoreSpliter::in_delete_range(uint64_t taskid, uint64_t scheduletime) const {
  for (const VersionDeleteRange& r : ranges) {
    if (r.taskid == taskid && r.begin <= scheduletime && scheduletime <= r.end) return true;
  }
  return false;
}

int TaskStoreSpliter::process() {
  // Every read tells "none" from "failed": a failed read is never taken for
  // an empty catalogue, it ends the split.
  uint32_t n = 0;
  if (failed(source->get_tasknum(&n)) || n == 0) return error_;
  std::vector<TaskRecord> tasks(n);
  int count = static_cast<int>(n);
  if (failed(source->get_tasks(tasks.data(), &count))) return error_;
  if (count < 0 || static_cast<uint32_t>(count) != n) {
    LOG_ERROR("%u tasks counted, %d read", n, count);
    failed(taskstore::kNoStatement);
    return error_;
  }
  for (int i = 0; i < count && error_ == 0; ++i) split_task(tasks[static_cast<size_t>(i)]);
  return error_;
}

int TaskStoreSpliter::split_task(const TaskRecord& task) {
  // A version needs its own task's rows, whatever other tasks wrote under
  // the same keys.
  const taskstore::ScopedTaskRows own(source, task.taskid);
  if (failed(own.rc())) return error_;
  uint32_t n = 0;
  if (failed(source->get_tasklegacy_num(task.taskid, taskstore::TLC_ALL, &n)) || n == 0) return error_;
  std::vector<TaskLegacyRecord> versions(n);
  int count = static_cast<int>(n);
  if (failed(source->get_tasklegacies(task.taskid, versions.data(), &count, 0, INT64_MAX, taskstore::TLC_ALL))) {
    return error_;
  }
  if (count < 0 || static_cast<uint32_t>(count) != n) {
    // The listing and its count disagree: the version list read is not the whole one.
    LOG_ERROR("task %" PRIu64 ": %u versions counted, %d read", task.taskid, n, count);
    failed(taskstore::kNoStatement);
    return error_;
  }
  for (int i = 0; i < count && error_ == 0; ++i) {
    const TaskLegacyRecord& v = versions[static_cast<size_t>(i)];
    // Restores delete nothing and need nothing.
    if (is_restore_state(v.tstate)) continue;
    // A waiting or running backup is kept whatever the ranges say: its row
    // and the newest tree it builds on.
    const bool open_run = is_open_backup_state(v.tstate);
    if (v.tstate == taskstore::TLS_BACKUP_ENDED && v.errcode != 0) {
      failed(target->del_tasklegacy(v.taskid, v.scheduletime));
      keep_end_of_dropped(v);
    }
    if (!open_run && in_delete_range(v.taskid, v.scheduletime)) {
      failed(target->del_tasklegacy(v.taskid, v.scheduletime));
      LOG_INFO("legacy(%" PRIu64 "@ %" PRIu64 " - %s) deleted!!!", v.taskid, v.scheduletime,
               round_ctime(v.scheduletime).c_str());
    } else {
      move_tasklegacy(v);
    }
  }
  return error_;
}

// A failed run leaves the list, but the rows it stored stay for the
// task's later versions that found them unchanged. Its end is what tells
// whose they are (taskrows.h): without it they would pass to the task of
// the next run that ended, another task's perhaps. It is kept with the
// removed runs, under a round time no round has, so no round reports it.
void TaskStoreSpliter::keep_end_of_dropped(const TaskLegacyRecord& v) {
  if (v.finishtime == 0) return;  // stopped while waiting: it wrote nothing
  int one = 1;
  failed(target->add_deleted_tasklegacies(taskstore::kDroppedRunsRound, &v, &one));
}

void TaskStoreSpliter::move_tasklegacy(const TaskLegacyRecord& v) {
  FileRecord root;
  int n = 1;
  if (failed(source->get_file(v.taskid, &root, &n, at_or_before(v.finishtime)))) return;
  if (n == 0) return;  // a version that never wrote its root has nothing to keep
  move_dir(root, true);
  LOG_INFO("%" PRIu64 " @ %" PRIu64 "(%s)", v.taskid, v.scheduletime, round_ctime(v.scheduletime).c_str());
}

bool TaskStoreSpliter::target_has(const FileRecord& e) {
  FileRecord row;
  int n = 1;
  if (failed(target->get_file(e.filehash, &row, &n, e.backuptime))) return true;
  return n == 1 && row.backuptime == e.backuptime;
}

void TaskStoreSpliter::move_dir(const FileRecord& d, bool top) {
  // The directory row goes in last, so a row in the target means its whole
  // tree is there: a directory shared with a newer version is walked once.
  if (target_has(d)) return;
  uint32_t version = 0;
  if (failed(source->get_dir_backuptime(d.filehash, d.backuptime, &version))) return;
  uint64_t hashes[kPage];
  int listed = 0;
  for (int offset = 0; version != 0 && error_ == 0;) {
    int n = kPage;
    if (failed(source->get_dirfile_hashes(d.filehash, hashes, &n, offset, d.backuptime)) || n == 0) break;
    for (int i = 0; i < n && error_ == 0; ++i) {
      FileRecord child;
      int found = 1;
      int rc = source->get_file(hashes[i], &child, &found, d.backuptime);
      if (failed(rc)) break;
      if (found == 0) {
        LOG_DEBUG("get file: %" PRIu64 "error: %d", hashes[i], plat::err::kFileNotFound);
      } else if (child.filetype == 1) {
        move_dir(child, false);
      } else {
        move_file(child);
      }
    }
    int written = n;
    if (error_ == 0) failed(target->add_dirfile(d.filehash, version, hashes, &written));
    listed += n;
    offset += n;
    if (n < kPage) break;
  }
  // A list version without a child is marked empty: copied as it is, or the
  // kept version would read an older list.
  if (error_ == 0 && version != 0 && listed == 0) failed(target->add_empty_dirlist(d.filehash, version));
  if (error_ != 0) return;
  int one = 1;
  if (failed(target->add_file(&d, &one))) return;
  ++files_;
  LOG_TRACE("(%" PRIu64 ", %" PRIu64 "): %s%s", d.filehash, d.backuptime, d.name.c_str(), top ? " (root)" : "");
}

void TaskStoreSpliter::move_file(const FileRecord& f) {
  if (target_has(f)) return;
  uint32_t version = 0;
  if (failed(source->get_fileindex_backuptime(f.filehash, f.backuptime, &version))) return;
  auto hashes = std::make_unique<uint8_t[]>(kPage * kBlockHashLen);
  for (int offset = 0; version != 0 && error_ == 0;) {
    int n = kPage;
    if (failed(source->get_fileindex(f.filehash, hashes.get(), &n, offset, f.backuptime)) || n == 0) break;
    move_blocks(hashes.get(), n);
    int written = n;
    if (error_ == 0) {
      failed(target->add_fileindex(f.filehash, hashes.get(), &written, version, static_cast<uint32_t>(offset)));
    }
    offset += n;
    if (n < kPage) break;
  }
  if (error_ != 0) return;
  int one = 1;
  if (failed(target->add_file(&f, &one))) return;
  ++files_;
  LOG_TRACE("(%" PRIu64 ", %" PRIu64 "): %s", f.filehash, f.backuptime, f.name.c_str());
}

void TaskStoreSpliter::move_blocks(const uint8_t* hashes, int n) {
  // A kept striped block keeps its whole group: without the other members
  // (the parity among them, which no file names) it could not be rebuilt.
  std::vector<uint8_t> members;
  copy_block_rows(hashes, n, &members);
  if (!members.empty()) copy_block_rows(members.data(), static_cast<int>(members.size() / kBlockHashLen), nullptr);
}

void TaskStoreSpliter::copy_block_rows(const uint8_t* hashes, int n, std::vector<uint8_t>* members) {
  std::vector<BlockRecord> rows;
  rows.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n && error_ == 0; ++i) {
    BlockRecord b;
    std::copy(hashes + i * kBlockHashLen, hashes + (i + 1) * kBlockHashLen, b.blockhash);
    BlockRecord there = b;
    int rc = target->get_block(there);
    if (rc == 0) continue;  // copied with a newer version
    if (rc != plat::err::kFileNotFound) {
      failed(rc);
      break;
    }
    rc = source->get_block(b);
    if (rc == plat::err::kFileNotFound) {
      LOG_DEBUG("get block: %s error: %d", round_hex(b.blockhash).c_str(), rc);
      continue;
    }
    if (failed(rc)) break;
    std::vector<StripeRecord> group;
    if (members != nullptr && !b.r5blocks.empty() && stripe_parse_records(b.r5blocks, &group)) {
      for (const StripeRecord& r : group) members->insert(members->end(), r.id, r.id + kBlockHashLen);
    }
    rows.push_back(b);
    LOG_TRACE("%s", round_hex(b.blockhash).c_str());
  }
  if (error_ != 0 || rows.empty()) return;
  int count = static_cast<int>(rows.size());
  if (failed(target->add_block(rows.data(), &count))) return;
  blocks_ += rows.size();
}

}  // namespace vantorel
