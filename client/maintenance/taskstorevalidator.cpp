/*
 * Checks a catalogue in two separate passes that share only the store pointer and last_rc_. The
 * data pass pages through the block rows, reads each locally flagged block back through a
 * temporary read-only block store, and corrects rows whose record is gone. The index pass goes
 * from tasks to ended versions to the root row, then recurses through directories down to block
 * rows, and changes nothing itself. There a failed read sets last_rc_ and travels up as false,
 * while an absent row aborts the process. check_block_local relies on the block store that
 * check_local_data opens, so it works only during that pass.
 */
#include "client/catalogue/taskrows.h"
#include "client/maintenance/taskstorevalidator.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/backup/blockstore.h"
#include "client/backup/chunk.h"
#include "client/maintenance/roundtext.h"
#include "client/catalogue/taskstore.h"
#include "client/core/systeminfo.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_fs.h"

namespace vantorel {

using taskstore::BlockRecord;
using taskstore::FileRecord;
using taskstore::kBlockHashLen;
using taskstore::kLatestBackupTime;
using taskstore::TaskLegacyRecord;
using taskstore::TaskRecord;

namespace {

constexpr int kBlockPage = 10;
constexpr int kPage = 100;
// Key of the missing-block counter kept in the store itself, so the count carries on from one run
// to the next.
constexpr const char* kMissingKey = "missing_block_cnt";

// Results of a block read that say the record is not (validly) there: the
// file or its directory is absent, the file has no valid header, the record
// is longer than the row says or cut short.
bool record_absent(int32_t rc) {
  namespace err = plat::err;
  return rc == err::kFileNotFound || rc == err::kPathNotFound || rc == err::kInvalidBlock || rc == err::kInvalidData ||
         rc == err::kHandleEof || rc == err::kCrtOverflow;
}

// storageid packs two numbers: the class in the high 32 bits and the file number in the low 32.
// For example 0x0000000200000005 is class 2, file 5; storageoffset is the index within that file.
int32_t class_of(const BlockRecord& b) { return static_cast<int32_t>(static_cast<uint64_t>(b.storageid) >> 32); }
int32_t fileno_of(const BlockRecord& b) { return static_cast<int32_t>(static_cast<uint32_t>(b.storageid)); }
int32_t index_of(const BlockRecord& b) { return static_cast<int32_t>(b.storageoffset); }

}  // namespace

// The store is borrowed, not owned, and must outlive the validator.
TaskStoreValidator::TaskStoreValidator(taskstore::TaskStore* store) : store_(store) {}

// Defined here because the header only forward-declares BlockStore2, and unique_ptr needs the
// complete type to destroy it.
TaskStoreValidator::~TaskStoreValidator() = default;

// Must not return: callers go straight on to use the row they failed to find. An abort also
// unwinds nothing, so no destructors run.
void TaskStoreValidator::end_process() { std::abort(); }

// A row that could not be read (an I/O error, a database another program
// holds) is not a row that is missing: the check ends with the code and
// concludes nothing about the catalogue.
bool TaskStoreValidator::read_failed(const char* what, uint64_t hash, uint64_t time, const char* name) const {
  // Prints last_rc_, so the caller has to store the code there first. The false result lets a
  // caller log and leave in one statement.
  LOG_ERROR("%s(%" PRIu64 ", %" PRIu64 "): %s error: %d, check ended", what, hash, time, name, last_rc_);
  return false;
}

// ---------------------------------------------------------------- local data

int TaskStoreValidator::check_local_data() {
  if (system_info.driver_type.load() == 0) return 0;
  // A directory that is not there (a disk not mounted) says nothing about
  // the blocks: counting them all missing would throw every location away.
  const std::string dir = system_info.get_data_path();
  plat::FileStat st;
  if (dir.empty() || plat::file_stat(dir.c_str(), &st) != 0 || !st.is_dir) {
    LOG_ERROR("local block store directory %s is not there: nothing checked", dir.c_str());
    return 0;
  }
  block_store = std::make_unique<BlockStore2>(dir, BlockFileAccess::kReadOnly);
  // Holds the last value handle_missing returned, which is the stored total and not a count for
  // this run. With 7 stored from before, two missing blocks now make it 9; with none missing it
  // stays 0.
  int result = 0;
  std::vector<BlockRecord> page(kBlockPage);
  for (unsigned file = 0; file < 2; ++file) {
    for (unsigned table = 0; table < taskstore::kBlockTables; ++table) {
      int64_t after = 0;
      for (;;) {
        int got = kBlockPage;
        const int64_t last = store_->scan_blocks(file, table, page.data(), &got, static_cast<uint32_t>(after));
        for (int i = 0; i < got; ++i) {
          const BlockRecord& b = page[static_cast<size_t>(i)];
          const uint32_t flag = static_cast<uint32_t>(b.flag);
          // The local bit is tested first, so a block held both locally and in the cloud is still
          // read from disk. A cloud-only row is skipped, and a row with neither bit names no place
          // at all and is deleted.
          if ((flag & kChunkFlagLocal) != 0) {
            // kUnreadable is deliberately not acted on here: the row keeps its local bit and the
            // counter stays put.
            if (check_block_local(b) == BlockCheck::kMissing) result = handle_missing(b);
          } else if ((flag & kChunkFlagCloud) == 0) {
            LOG_WARN("invalid flag = %u", flag);
            store_->del_block(b.blockhash);
            result = handle_missing(b);
          }
        }
        // A short page ends the table. A full page of 10 leads to another scan, resumed from the
        // position scan_blocks returned.
        if (got < kBlockPage || last < 1) break;
        after = last;
      }
    }
  }
  block_store.reset();
  LOG_INFO("missing count=%d", result);
  return result;
}

// Takes a copy, so clearing the bit leaves the caller's page as it was. Only the local bit goes; a
// cloud bit survives, and with it the block's other location.
int TaskStoreValidator::handle_missing(BlockRecord b) {
  LOG_WARN("block(%s)(%u:%u:%u) missing !!!", round_hex(b.blockhash).c_str(), static_cast<uint32_t>(class_of(b)),
           static_cast<uint32_t>(fileno_of(b)), static_cast<uint32_t>(index_of(b)));
  // False for a row just deleted over its invalid flag: that one is only counted, never written
  // back.
  if ((b.flag & static_cast<int32_t>(kChunkFlagLocal)) != 0) {
    b.flag &= ~static_cast<int32_t>(kChunkFlagLocal);
    store_->update_block(b);
  }
  const int64_t count = store_->get_int64_value(kMissingKey) + 1;
  store_->set_int_value(kMissingKey, count);
  return static_cast<int>(count);
}

TaskStoreValidator::BlockCheck TaskStoreValidator::check_block_local(const BlockRecord& b) {
  const std::string hex = round_hex(b.blockhash);
  // Checked before the size is used: a negative value would wrap when cast to size_t, and the
  // upper limit bounds the allocation.
  if (b.blocksize < 0 || static_cast<uint32_t>(b.blocksize) > kBlockMaxDataLen) {
    LOG_ERROR("block %s wrong size: %d in db", hex.c_str(), b.blocksize);
    return BlockCheck::kMissing;
  }
  // The spare byte keeps the buffer non-empty for a row of size 0, so data() points at real
  // storage.
  std::vector<uint8_t> buf(static_cast<size_t>(b.blocksize) + 1);
  // Goes in as the room available, without the spare byte, and comes back as the length read,
  // which is compared with the row below.
  int32_t len = b.blocksize;
  uint32_t flags = 0;
  uint32_t origin = 0;
  uint8_t id[kBlockHashLen] = {};
  const int32_t rc = block_store->get_block(class_of(b), fileno_of(b), index_of(b), buf.data(), &len, &flags, &origin, id);
  if (rc != 0) {
    LOG_ERROR("get block error:%d, %s", rc, hex.c_str());
    return record_absent(rc) ? BlockCheck::kMissing : BlockCheck::kUnreadable;
  }
  // A successful read only proves that the slot holds some record; the id shows whether it is this
  // block.
  if (std::memcmp(id, b.blockhash, kBlockHashLen) != 0) {
    LOG_ERROR("get block error - dst hash %s, real hash %s", hex.c_str(), round_hex(id).c_str());
    return BlockCheck::kMissing;
  }
  if (len != b.blocksize) {
    LOG_ERROR("block %s wrong size: %d in db, %d in file", hex.c_str(), b.blocksize, len);
    return BlockCheck::kMissing;
  }
  if (static_cast<int32_t>(origin) != b.originbsize) {
    LOG_ERROR("block %s wrong originalsize: %d in db, %d in file", hex.c_str(), b.originbsize,
              static_cast<int32_t>(origin));
    return BlockCheck::kMissing;
  }
  return BlockCheck::kFine;
}

// ---------------------------------------------------------------- local index

int TaskStoreValidator::check_local_index() {
  LOG_INFO("start checking...");
  uint32_t n = 0;
  // A count that cannot be read is no empty catalogue.
  if (int rc = store_->get_tasknum(&n); rc != 0) {
    LOG_ERROR("task count not read: %d", rc);
    last_rc_ = rc;
    return rc;
  }
  if (n == 0) {
    LOG_INFO("no task!!!");
    return 0;
  }
  std::vector<TaskRecord> tasks(n);
  int count = static_cast<int>(n);
  last_rc_ = store_->get_tasks(tasks.data(), &count);
  if (last_rc_ != 0) {
    LOG_ERROR("get_task error: %d, check ended", last_rc_);
    return last_rc_;
  }
  for (int i = 0; i < count; ++i) {
    const uint64_t taskid = tasks[static_cast<size_t>(i)].taskid;
    uint32_t m = 0;
    // Counted with the same filter as the listing below, because the count sizes the array that
    // the listing fills.
    if (int rc = store_->get_tasklegacy_num(taskid, taskstore::TLC_BACKUP_ENDED, &m); rc != 0) {
      LOG_ERROR("version count of task %" PRIu64 " not read: %d", taskid, rc);
      last_rc_ = rc;
      return rc;
    }
    if (m == 0) {
      LOG_INFO("no legacy on task: %" PRIu64, taskid);
      continue;
    }
    std::vector<TaskLegacyRecord> versions(m);
    int got = static_cast<int>(m);
    last_rc_ = store_->get_tasklegacies(taskid, versions.data(), &got, 0, INT64_MAX, taskstore::TLC_BACKUP_ENDED);
    if (last_rc_ != 0) {
      LOG_ERROR("get task legacy on task: %" PRIu64 " error: %d, check ended", taskid, last_rc_);
      return last_rc_;
    }
    for (int k = 0; k < got; ++k) {
      const TaskLegacyRecord& v = versions[static_cast<size_t>(k)];
      // Ended versions with an error code are passed over, as a failed run need not have left a
      // complete tree and a gap in it would abort the process.
      if (v.errcode == 0 && !check_backuplegacy(v)) return last_rc_;
    }
  }
  LOG_INFO("end checking !!!");
  return last_rc_;
}

bool TaskStoreValidator::check_backuplegacy(const TaskLegacyRecord& v) {
  LOG_INFO("taskid: %" PRIu64 "@%" PRIu64, v.taskid, v.scheduletime);
  // A version without a finish time is read at the latest state.
  const uint64_t at = v.finishtime == 0 ? kLatestBackupTime : v.finishtime;
  // Limits reads to this task's rows, whatever other tasks wrote under the same keys. It has to
  // stay alive until check_file_local returns, since the whole walk reads through store_.
  const taskstore::ScopedTaskRows own(store_, v.taskid);
  FileRecord root;
  int found = 1;
  // The root directory's row is stored under the task id, used in place of a file hash.
  last_rc_ = store_->get_file(v.taskid, &root, &found, at);
  if (last_rc_ != 0) return read_failed("get file", v.taskid, v.finishtime, "");
  if (found == 0) {
    LOG_FATAL("get file(%" PRIu64 ", %" PRIu64 "): %s error: %d", v.taskid, v.finishtime, "", plat::err::kFileNotFound);
    end_process();
  }
  return check_file_local(root);
}

bool TaskStoreValidator::check_file_local(const FileRecord& e) {
  // Type 1 is a directory. Nothing remembers rows already visited, so a subtree shared by several
  // versions is walked again for each.
  if (e.filetype == 1) {
    uint64_t hashes[kPage];
    for (int offset = 0;;) {
      int n = kPage;
      last_rc_ = store_->get_dirfile_hashes(e.filehash, hashes, &n, offset, e.backuptime);
      if (last_rc_ != 0) return read_failed("get file", e.filehash, e.backuptime, e.name.c_str());
      for (int i = 0; i < n; ++i) {
        FileRecord child;
        int found = 1;
        // Children are looked up at this directory row's own backuptime, not at the version's
        // finish time.
        last_rc_ = store_->get_file(hashes[i], &child, &found, e.backuptime);
        if (last_rc_ != 0) return read_failed("get file", hashes[i], e.backuptime, "");
        if (found == 0) {
          LOG_FATAL("get file(%" PRIu64 ", %" PRIu64 "): %s error: %d", hashes[i], e.backuptime, "",
                    plat::err::kFileNotFound);
          end_process();
        }
        if (!check_file_local(child)) return false;
      }
      offset += n;
      // n comes back as the number read. 250 entries take reads of 100, 100 and 50; exactly 200
      // take a third read that returns 0.
      if (n < kPage) break;
    }
    return true;
  }
  std::vector<uint8_t> hashes(static_cast<size_t>(kPage) * kBlockHashLen);
  for (int offset = 0;;) {
    int n = kPage;
    last_rc_ = store_->get_fileindex(e.filehash, hashes.data(), &n, offset, e.backuptime);
    if (last_rc_ != 0) return read_failed("get file index", e.filehash, e.backuptime, e.name.c_str());
    for (int i = 0; i < n; ++i) {
      BlockRecord b;
      std::memcpy(b.blockhash, hashes.data() + static_cast<size_t>(i) * kBlockHashLen, kBlockHashLen);
      // Only the presence of the block's row matters here; its flags and stored bytes are left to
      // check_local_data.
      last_rc_ = store_->get_block(b);
      if (last_rc_ == plat::err::kFileNotFound) {
        LOG_FATAL("get block(%s) error: %d", round_hex(b.blockhash).c_str(), last_rc_);
        end_process();
      }
      // An absent row has already ended the process, so what remains is a failed read, which
      // proves nothing about the block.
      if (last_rc_ != 0) {
        LOG_ERROR("get block(%s) error: %d, check ended", round_hex(b.blockhash).c_str(), last_rc_);
        return false;
      }
    }
    offset += n;
    if (n < kPage) break;
  }
  return true;
}

}  // namespace vantorel
