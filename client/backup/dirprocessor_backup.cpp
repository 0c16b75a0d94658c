// The backup walk of the directory processor: the run's roots, one walk step
// at a time, the change test, the hand-off of changed files, the catalogue
// rows, the directory index uploads and the virtual root.
//
// The rows a version (the run's backup time T) holds of each entry, as a
// restore of T reads them (the newest row, list and block list at or
// before T):
//   unchanged file   no row at T: its newest older row and block list stand
//                    for it, and a list at T of its directory names it.
//   changed file     a row at T, written "not done" (fstate 1) before the
//                    hand-off and rewritten done (fstate 0) with its size
//                    once its chunks are stored; its block list at T.
//   directory        a row at T, written when the walk opens it; a list at
//                    T when it is stored in this version (its entries
//                    changed, something below it did, or it is empty: then
//                    the empty mark), naming the entries this walk found.
//   gone during the  removed, or a pipe, link or other special in its place
//   walk             by the time it is opened: no row at T (the one written
//                    before is deleted) and no name in a list at T.
//   failed           its row at T keeps the error (fstate 1, errcode): the
//                    next backup takes it again and the run ends with it.
//   append mode      (the incremental runs of a dump directory) the list at
//                    T of a stored directory is the list of its version
//                    before T, when that version was a directory, with what
//                    the walk found: an entry gone since stays, by its older
//                    rows. A file read in append mode keeps the chunks of
//                    its version before T, when that was a file no longer
//                    than it is now, and only what was added is read.
#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <unordered_set>

#include "client/backup/dirnode.h"
#include "client/backup/dirprocessor.h"
#include "client/backup/filenode.h"
#include "client/backup/indexrequest.h"
#include "client/backup/rootpaths.h"
#include "client/catalogue/taskstore.h"
#include "client/core/msgtypes.h"
#include "client/core/threadaddresses.h"
#include "lib/asyncpp/asyncframe.h"
#include "lib/common/fsutil.h"
#include "lib/common/hashes.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_mountowner.h"
#include "lib/platform/plat_peeruser.h"
#include "lib/common/processclock.h"

namespace vantorel {

namespace {

using ull = unsigned long long;
using taskstore::FileRecord;

constexpr int kDirEnd = -1;

// DirNode::changed of a directory whose own entries did not change but that
// gets an index object of this version because something below it did (a
// changed file, a directory stored in this version) or because it is empty:
// a rebuild or a migration reads each version's tree from these objects, and
// an object of an older version lists its children as they were then.
constexpr uint8_t kChangedBelow = 2;

// The directory is stored in this version: its parent is too.
void mark_parent_stored(FSEntry* entry) {
  if (entry->parent != nullptr && entry->parent->changed == 0) entry->parent->changed = kChangedBelow;
}

taskstore::TaskStore* catalogue() { return taskstore::current_task_store.load(std::memory_order_acquire); }

// The newest row of filehash at or before backuptime (0: the latest): 0,
// kFileNotFound when there is none, or the catalogue's code.
int newest_row(uint64_t filehash, uint64_t backuptime, FileRecord* row) {
  taskstore::TaskStore* store = catalogue();
  if (store == nullptr) return taskstore::kStoreClosed;
  int one = 1;
  const int rc = store->get_file(filehash, row, &one, backuptime == 0 ? taskstore::kLatestBackupTime : backuptime);
  if (rc != 0) return rc;
  return one == 1 ? 0 : plat::err::kFileNotFound;
}

constexpr uint64_t kEveryRow = std::numeric_limits<uint64_t>::max();

// The newest backup time whose rows describe a version that ended well. A
// run that failed (a catalogue write refused, a crash, a cancel) may have
// left rows that say a directory or file is stored, while the list or the
// blocks that belong with them never were: a change test that trusted them
// would leave the entry out of every later version, and an append-mode
// version that took them for its last version would lose what that one
// held. Its rows are newer than the task's newest successful version, whose
// finish bounds the rows of it and of every version before. With no failed
// run after that version, every row is trusted (kEveryRow); with none
// successful, none is (0). 0 or the catalogue's code.
int trusted_rows_until(uint64_t taskid, uint64_t* until) {
  constexpr int kRunsRead = 32;
  *until = 0;
  taskstore::TaskStore* store = catalogue();
  if (store == nullptr) return taskstore::kStoreClosed;
  std::vector<taskstore::TaskLegacyRecord> runs(kRunsRead);
  bool failed_since = false;
  // Newest first, a page at a time: a long row of failed runs may lie between.
  for (uint64_t upper = 0x7FFFFFFFFFFFFFFFull;;) {
    int n = kRunsRead;
    const int rc = store->get_tasklegacies(taskid, runs.data(), &n, 0, upper, taskstore::TLC_BACKUP_ENDED);
    if (rc != 0) return rc;
    for (int i = 0; i < n; ++i) {
      if (runs[i].errcode == 0) {
        *until = failed_since ? runs[i].finishtime : kEveryRow;
        return 0;
      }
      failed_since = true;
    }
    if (n < kRunsRead || runs[n - 1].scheduletime == 0) break;
    upper = runs[n - 1].scheduletime - 1;
  }
  if (!failed_since) *until = kEveryRow;
  return 0;
}

// Only '/' separates names: every other byte ('\\' too) is part of one.
size_t last_separator(const std::string& path) { return path.rfind('/'); }

// The roots a run walks: for a file task, nested and repeated roots go (a
// file reached twice would be walked twice under one path hash); a database
// task's roots are the scheduler's own plan and stay as they are.
std::vector<DirProcessorRunTaskBackupMsgCtx::Root> run_roots(const DirProcessorRunTaskBackupMsgCtx& ctx) {
  if (ctx.is_db != 0) return ctx.roots;
  std::vector<std::string> paths;
  for (const auto& r : ctx.roots) paths.push_back(r.path);
  const std::vector<std::string> kept = normalise_backup_roots(paths);
  std::vector<DirProcessorRunTaskBackupMsgCtx::Root> out;
  size_t next = 0;
  for (const auto& r : ctx.roots) {
    if (next < kept.size() && r.path == kept[next]) {
      out.push_back(r);
      ++next;
    } else {
      LOG_WARN("root %s lies in another root of the run (or repeats one): left out", r.path.c_str());
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- start (160)

void DirProcessor::process_MSG_TYPE_DP_RUN_TASK_BACKUP(ThreadMsg* msg) {
  auto* ctx = static_cast<DirProcessorRunTaskBackupMsgCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
  auto answer = [&](int code) {
    frame()->send_resp_msg(MSG_TYPE_DP_RUN_TASK_BACKUP_RESP, data_from_code(code), 0, MSG_OWN_NONE, MSG_OWN_NONE,
                           *msg, this, nullptr, 0);
  };
  if (dp_status != Status::kIdle) {
    LOG_WARN("dirprocessor busy...");
    answer(plat::err::kCrtBusy);
    return;
  }
  report_timer = kNoTimer;
  if (ctx == nullptr || ctx->roots.empty()) {
    LOG_ERROR("empty path!!!");
    answer(plat::err::kCrtBadArgument);
    return;
  }
  full_scan = ctx->full_scan;
  LOG_INFO("full_scan=%d", full_scan);
  options = static_cast<uint8_t>((ctx->walk_opt1 ? 1 : 0) | (ctx->walk_opt2 ? 2 : 0));
  run_backuptime = std::max(static_cast<uint64_t>(now_sec.load(std::memory_order_relaxed)), ctx->min_backuptime);
  if (const int vrc = read_as_task(ctx->taskid); vrc != 0) {
    answer(vrc);
    return;
  }
  trusted_rows_rc_ = trusted_rows_until(ctx->taskid, &trusted_rows_until_);
  if (trusted_rows_rc_ != 0) {
    LOG_WARN("runs of task %llu cannot be read (%d): every entry is taken as changed, no last version kept",
             static_cast<ull>(ctx->taskid), trusted_rows_rc_);
  } else if (trusted_rows_until_ < run_backuptime) {
    LOG_INFO("rows after %llu were left by a run that failed: entries with them are taken again",
             static_cast<ull>(trusted_rows_until_));
  }
  rows_rc_ = 0;
  rows_failed_what_ = "";
  rows_failed_at_.clear();
  rows_failed_text_.clear();
  row_failure_logged_ = false;
  totalfilenum = changefilenum = tranfilenum = 0;
  skipped_specials_ = refused_names_ = too_deep_ = hash_clashes_ = 0;
  first_clash_.clear();
  too_large_ = in_use_ = vanished_ = left_out_ = 0;
  first_too_large_.clear();
  first_in_use_.clear();
  first_vanished_.clear();
  walked_.clear();
  deferred_claims_.clear();
  deferred_holders_.clear();
  awaited_keys_.clear();
  kept_by_lists_.clear();
  trusted_phase_ = true;
  mount_owners_ = std::make_shared<plat::MountOwners>();
  later_dirs_.clear();
  later_parents_.clear();
  later_cap_logged_ = false;
  service_uid_ = plat::current_user_id();
  pending_roots.clear();
  const int rc = build_backup_roots(*ctx);
  if (rc != 0) {
    answer(rc);
    return;
  }
  dp_status = Status::kBackup;
}

int DirProcessor::build_backup_roots(const DirProcessorRunTaskBackupMsgCtx& ctx) {
  std::map<uint64_t, DirNode*> by_hash;
  auto drop_all = [&] {
    for (auto& kv : by_hash) delete kv.second;
  };
  for (const auto& rec : run_roots(ctx)) {
    const std::string& logical = rec.path;
    std::string real = rec.real_path.empty() ? logical : rec.real_path;
    if (!rec.real_path.empty()) LOG_INFO("redirect %s -> %s", logical.c_str(), rec.real_path.c_str());
    if (logical.compare(0, 7, "ZRVRPH_") == 0) {
      real = real_path_of(logical);
      LOG_TRACE("logical path: %s -> real path: %s", logical.c_str(), real.c_str());
    }
    // Opened as the walk opens it, never through another account's link;
    // a file root's attributes and bytes then come from this one open file.
    FileAttr attr;
    FileHandle opened = kInvalidFileHandle;
    const int orc = open_root_entry(real, true, &opened, &attr);
    // A link that is not followed (or a device) is walked as a directory
    // root: its open fails in the walk, and the run names it.
    const bool refused = orc == plat::err::kCantResolveFilename || orc == plat::kNotRegularFile;
    // Only a regular file takes a lease: it goes to the file processors
    // without attributes (so it counts as changed), which leave it out and
    // name it while the lease lasts.
    const bool in_use = orc == plat::err::kSharingViolation;
    if (orc != 0 && !refused && !in_use) {
      LOG_ERROR("open root %s error=%d", logical.c_str(), orc);
      drop_all();
      return orc;
    }
    ScopedFile root_fd(opened);
    if (refused || attr.is_dir) {
      auto* dir = new DirNode(logical);
      if (!refused) dir->take_attributes(attr);
      dir->names_trusted = !refused && root_trusted(dir, root_fd.get()) ? 1 : 0;
      dir->taskid = ctx.taskid;
      dir->servertaskid = ctx.servertaskid;
      dir->tasktype = static_cast<int32_t>(ctx.is_db);
      dir->compute_hashes();
      auto& slot = by_hash[dir->filehash];
      delete slot;  // a later root with the same path replaces the earlier one
      slot = dir;
      continue;
    }
    const size_t p = last_separator(logical);
    auto* parent = p == std::string::npos ? new DirNode(std::string()) : new DirNode(std::string(), logical.substr(0, p));
    auto* file = new FileNode(parent->get_full_path(), p == std::string::npos ? logical : logical.substr(p + 1),
                              rec.real_path, &attr);
    file->adopt_root_file(root_fd.release());
    parent->changed = 1;
    parent->change_tested = 1;
    // Its only children are file roots, named by the task.
    parent->names_trusted = 1;
    for (FSEntry* e : {static_cast<FSEntry*>(parent), static_cast<FSEntry*>(file)}) {
      e->taskid = ctx.taskid;
      e->servertaskid = ctx.servertaskid;
      e->tasktype = static_cast<int32_t>(ctx.is_db);
    }
    parent->compute_hashes();
    file->compute_path_hash(parent->get_full_path());
    // A file right below "/" has an empty parent here: its key is its whole
    // path, the one a restore asks for.
    if (p == 0) file->filehash = hash64(logical.data(), logical.size());
    auto found = by_hash.find(parent->filehash);
    DirNode* home = parent;
    if (found == by_hash.end()) {
      by_hash[parent->filehash] = parent;
    } else {
      home = found->second;
      delete parent;
    }
    if (!home->add_entry(file)) delete file;  // the same file named twice
    home->enum_state = DirNode::kEnumEnded;
  }
  for (auto& kv : by_hash) {
    claim_path_hash(kv.second);
  }
  // The virtual root's rows are keyed by the task id.
  if (!walked_.claim(ctx.taskid, WalkedPaths::kNoDir, nullptr)) {
    LOG_ERROR("a root's path hash is the task id %llu", static_cast<ull>(ctx.taskid));
    ++hash_clashes_;
  }
  for (auto& kv : by_hash) {
    FileRecord row;
    check_if_entry_changed(kv.second, &row);
    pending_roots.push_back(kv.second);
    roots.push_back(kv.second);
  }
  return 0;
}

// ---------------------------------------------------------------- walk step

int DirProcessor::process_dirtree_dfs_backup() {
  if (dfs_stack.empty() && !pending_roots.empty()) {
    DirNode* root = pending_roots.front();
    pending_roots.pop_front();
    walk_dir(root);
    return 0;
  }
  if (dfs_stack.empty() && !later_dirs_.empty()) {
    // Every name only root could have given has its hash: the names others
    // chose come now, all of them before any waits for the walk's end.
    LOG_DEBUG("walking %zu directories whose names others may choose", later_dirs_.size());
    trusted_phase_ = false;
    later_parents_.clear();
    dfs_stack.insert(dfs_stack.end(), later_dirs_.rbegin(), later_dirs_.rend());
    later_dirs_.clear();
    return 0;
  }
  // Every directory is walked, and with it every list that keeps a gone
  // entry's hash: what waited for a hash is decided now.
  if (dfs_stack.empty() && !deferred_claims_.empty()) return take_deferred_claim();
  if (dfs_stack.empty()) return plat::err::kFileNotFound;
  DirNode* d = dfs_stack.back();
  if (d->enum_state == DirNode::kNotOpened) {
    const bool too_deep = d->level > DirNode::kMaxLevels;
    const int rc = too_deep ? plat::err::kFilenameExcedRange : d->open(true);
    if (rc == 0 && !keep_trust(d)) return 0;
    d->backuptime = run_backuptime;
    add_fseinfo_into_db(d);
    if (rc != 0) {
      d->enum_state = DirNode::kEnumEnded;
      dfs_stack.pop_back();
      if (d->parent != nullptr &&
          (too_deep || rc == plat::err::kFileNotFound || rc == plat::err::kCantResolveFilename ||
           rc == plat::err::kPathNotFound || rc == plat::err::kNotSupported)) {
        // Gone since its parent was listed, no directory any more (a link
        // swapped in is never followed), a pseudo file system, or nested
        // too deep to walk: not part of this version.
        const int level = left_out_level();
        if (too_deep) {
          ++too_deep_;
          ZLOG_AT(level, "[%llu] %s lies more than %u directories below its root: skipped",
                  static_cast<ull>(d->filehash), d->get_full_path().c_str(), DirNode::kMaxLevels);
        } else {
          if (rc != plat::err::kFileNotFound) ++skipped_specials_;
          ZLOG_AT(level, "[%llu] %s gone or no directory any more (%d), skipped", static_cast<ull>(d->filehash),
                  d->get_full_path().c_str(), rc);
        }
        // The parent's older list still names it: the parent says so in this version.
        mark_parent_stored(d);
        d->ignored = 1;
        d->status = FSEntry::kDone;
        update_status(d, d->get_size(), 0, 0);
        return rc;
      }
      // A directory that cannot be read fails like a file that cannot: its
      // row keeps the error (so the next backup lists it again) and the run
      // ends with it.
      d->set_error(rc);
      d->status = FSEntry::kFailed;
      LOG_ERROR("[%llu] %s error: %d", static_cast<ull>(d->filehash), d->get_full_path().c_str(), rc);
      update_status(d, 0, 0, 0);
      return rc;
    }
    if (d->changed && (options & 1)) {
      if (const int irc = inherit_index_from_last_version(d); irc != 0) {
        // Its list of this version would lack what the last one kept: it
        // fails as a directory that cannot be read.
        d->enum_state = DirNode::kEnumEnded;
        close_dir(d);
        dfs_stack.pop_back();
        fail_dir_in_catalogue(d, "inherit list of", irc);
        return irc;
      }
    }
  }
  if (d->enum_state == DirNode::kEnumerating) {
    const size_t depth = dfs_stack.size();
    const size_t later = later_dirs_.size();
    const int r = d->dfs_backup_step(this, &dfs_stack, &DirProcessor::process_one_entry_dfs_backup, read_cache_);
    if (r == 0) {
      if (dfs_stack.size() == depth && later_dirs_.size() == later) ++totalfilenum;
      return 0;
    }
    if (r == plat::err::kCrtTryAgain) return plat::err::kCrtTryAgain;
    // A read error fails the directory: the children read so far still end,
    // but its listing is not whole and never stands for the directory.
    if (r != kDirEnd) {
      d->enum_state = DirNode::kEnumEnded;
      d->set_error(r);
      d->status = FSEntry::kFailed;
      LOG_ERROR("[%llu] %s, error: %d", static_cast<ull>(d->filehash), d->get_full_path().c_str(), r);
    } else {
      if (d->changed == 0 && d->children.empty() && d->finished_count == 0 && d->error_count == 0) {
        // An empty directory is stored in every version: its list (the
        // empty mark) is what a restore of this version reads.
        d->changed = kChangedBelow;
      }
      if (d->changed == 0 || (options & 1) != 0) keep_gone_entries(d);
    }
    complete_dir_if_done(d);
    close_dir(d);
    dfs_stack.pop_back();
    update_status(d, 0, 0, 0);
    return r;
  }
  return backup_synthetic_parent(d);
}

int DirProcessor::backup_synthetic_parent(DirNode* d) {
  d->backuptime = run_backuptime;
  add_fseinfo_into_db(d);
  if (d->changed && (options & 1)) {
    if (const int irc = inherit_index_from_last_version(d); irc != 0) fail_dir_in_catalogue(d, "inherit list of", irc);
  }
  const uint32_t c = d->foreach_child_copy(&DirProcessor::process_one_entry_dfs_backup, this, &dfs_stack);
  const uint32_t sum = static_cast<uint32_t>(d->children.size()) + d->finished_count;
  totalfilenum += sum;
  if (c >= sum) {
    // The parent may have been completed (and is then still a root) inside the loop.
    for (auto it = dfs_stack.begin(); it != dfs_stack.end(); ++it) {
      if (*it == d) {
        dfs_stack.erase(it);
        break;
      }
    }
  }
  return 0;
}

// Who holds a path hash. Rows are keyed by the hash of the path, which two
// paths can share; a version holds one row per key, so each run gives every
// key to one path at most, in this order:
//  1. The task's roots, each keyed by its whole path (and the virtual root
//     by the task id), before anything below them.
//  2. Names only root (or the service's account) could have given, before
//     any name another account chose: the walk sets directories of such
//     names aside (later_dirs_) and walks them once the rest is walked.
//  3. Within that, the path that held the key in the version before this
//     run: the row under the key names its last name and the list of its
//     own directory in that version names the key (row_is_own, from the
//     list read once per directory). A newcomer whose key's newest row is
//     another path's waits for the end of the whole walk, both phases
//     (deferred_claims_); a holder met after a newcomer of its own
//     directory takes the key back (takes_key_over). A key that a name of
//     the first phase waits for is out of reach of the later phase: any
//     name there that asks for it, its holder too, waits behind it
//     (awaited_keys_), so the first phase's name still comes first.
//  4. A key that a list of this version keeps for an entry gone since (an
//     appended list, or the unchanged list of a directory walked in this
//     run, in either phase) stays that entry's: a newcomer that waited for
//     it is left out. Waiting names are decided only when every directory
//     is walked, so every such list is known by then.
//  5. Otherwise the first path walked, or the first that waited, takes it
//     (walked_); every later one is left out of the version and named, and
//     the run says it left entries out.
// A restore or listing by path reads the same holder back (held_path_row):
// a path is in a version only when its row names its last name, and every
// directory up to a root is listed under its key by its parent's list of
// that version, is a directory there, and has been one in every row since
// its own list of that version was written; else it is not in the version.
bool DirProcessor::claim_path_hash(FSEntry* entry, const FileRecord* last, bool waited) {
  const uint32_t dir = entry->parent != nullptr ? entry->parent->walk_number : WalkedPaths::kNoDir;
  uint32_t holder = WalkedPaths::kNoDir;
  if (!waited && !trusted_phase_ && !awaited_keys_.empty() && awaited_keys_.count(entry->filehash) != 0) {
    bool own = false;
    if (last != nullptr) {
      if (const int rc = row_is_own(*entry, *last, &own); rc != 0) {
        row_failed("read list of", entry->parent != nullptr ? entry->parent : entry, rc);
        return false;
      }
    }
    LOG_DEBUG("%s waits: a name only root could have given waits for its path hash %llu",
              entry->get_full_path().c_str(), static_cast<ull>(entry->filehash));
    defer_claim(entry, own);
    return false;
  }
  // Another path had the hash in the last version: it keeps it if it is
  // still there, so this entry waits for the end of the walk. Which path
  // that was is told by the list of its directory, never by its last name
  // alone, which any account can give a path of its own.
  if (last != nullptr) {
    bool own = false;
    if (const int rc = row_is_own(*entry, *last, &own); rc != 0) {
      row_failed("read list of", entry->parent != nullptr ? entry->parent : entry, rc);
      return false;
    }
    // Given out in this run already: the claim below leaves it out.
    if (!own && !walked_.contains(entry->filehash)) {
      LOG_DEBUG("%s waits: its path hash %llu was another path's (%s) in the last version",
                entry->get_full_path().c_str(), static_cast<ull>(entry->filehash), last->name.c_str());
      if (trusted_phase_) awaited_keys_.insert(entry->filehash);
      defer_claim(entry, false);
      return false;
    }
  }
  if (walked_.claim(entry->filehash, dir, &holder)) {
    if (entry->type == FSEntry::kDir) static_cast<DirNode*>(entry)->walk_number = walked_.add_dir(dir, entry->name);
    return true;
  }
  leave_out_clash(entry, holder, HashHeldBy::kWalkedInThisRun);
  return false;
}

void DirProcessor::defer_claim(FSEntry* entry, bool holder) {
  // What the change test compared with may be another path's state.
  entry->changed = 1;
  entry->change_tested = 1;
  if (holder) deferred_holders_.insert(entry);
  deferred_claims_.push_back(entry);
}

int DirProcessor::row_is_own(const FSEntry& entry, const FileRecord& row, bool* own) {
  *own = false;
  if (row.name != entry.name) return 0;
  // A root's row names its whole path, which no name below a root can.
  if (entry.parent == nullptr) {
    *own = true;
    return 0;
  }
  uint64_t before = 0;
  // Without a version before this run no path holds a hash yet: the first
  // one walked takes it.
  if (previous_version_time(&before) != 0 || before == 0) {
    *own = true;
    return 0;
  }
  if (const int rc = read_last_list(entry.parent); rc != 0) return rc;
  *own = entry.parent->last_list_place(entry.filehash) != std::string::npos;
  return 0;
}

int DirProcessor::read_last_list(DirNode* dir) {
  if (dir->last_list_read) return 0;
  uint64_t before = 0;
  if (const int rc = previous_version_time(&before); rc != 0) return rc;
  if (before != 0) {
    taskstore::TaskStore* store = catalogue();
    if (store == nullptr) return taskstore::kStoreClosed;
    std::vector<uint64_t>& list = dir->last_list;
    if (const int rc = store->get_dirfile_hash_list(dir->filehash, before, &list); rc != 0) return rc;
    // The catalogue gives them in its order of signed keys.
    if (!std::is_sorted(list.begin(), list.end())) std::sort(list.begin(), list.end());
    dir->last_list_met.assign(list.size(), 0);
  }
  dir->last_list_read = true;
  return 0;
}

void DirProcessor::keep_gone_entries(DirNode* dir) {
  // A directory whose entries are all gone read no list for them.
  if (const int rc = read_last_list(dir); rc != 0) {
    row_failed("read list of", dir, rc);
    return;
  }
  for (size_t i = 0; i < dir->last_list.size(); ++i) {
    if (dir->last_list_met[i] == 0) kept_by_lists_.emplace(dir->last_list[i], dir->walk_number);
  }
}

bool DirProcessor::takes_key_over(FSEntry* listed, FSEntry* newcomer) {
  // Given out already: the newcomer is left out by its claim.
  if (walked_.contains(listed->filehash) || rows_rc_ != 0) return false;
  FileRecord row;
  if (newest_row(newcomer->filehash, 0, &row) != 0) return false;
  bool own = false;
  if (row_is_own(*newcomer, row, &own) != 0 || !own) return false;
  DirNode* parent = listed->parent;
  deferred_claims_.erase(std::remove(deferred_claims_.begin(), deferred_claims_.end(), listed), deferred_claims_.end());
  deferred_holders_.erase(listed);
  if (parent != nullptr) {
    parent->readahead.erase(std::remove(parent->readahead.begin(), parent->readahead.end(), listed),
                            parent->readahead.end());
  }
  ++hash_clashes_;
  if (first_clash_.empty()) first_clash_ = listed->get_full_path();
  // The newcomer is no child yet: its path is its name in the listed one's directory.
  const std::string holder =
      parent != nullptr ? parent->get_full_path() + "/" + newcomer->name : newcomer->get_full_path();
  log_left_out_for_hash(this, listed->get_full_path(), listed->filehash, holder, HashHeldBy::kLastVersion);
  // Nothing was written for it: the key was never its own.
  if (parent != nullptr) parent->finish_child(listed->filehash, false);
  delete listed;
  return true;
}

// Its row would overwrite the row of the entry that has the hash: nothing
// is written for it, it is named, and the rest of the version is kept.
void DirProcessor::leave_out_clash(FSEntry* entry, uint32_t holder, HashHeldBy why) {
  // The holder's own name is in its row (a root's row names its whole path).
  FileRecord row;
  std::string holder_path = walked_.dir_path(holder);
  const std::string holder_name = newest_row(entry->filehash, run_backuptime, &row) == 0 ? row.name : "?";
  if (!holder_path.empty() && holder_path.back() != '/') holder_path += '/';
  ++hash_clashes_;
  if (first_clash_.empty()) first_clash_ = entry->get_full_path();
  log_left_out_for_hash(this, entry->get_full_path(), entry->filehash, holder_path + holder_name, why);
  // Not through update_status: the holder's row, hand-off and cached row
  // are keyed by the same hash and must stay as they are.
  mark_parent_stored(entry);
  DirNode* parent = entry->parent;
  if (parent != nullptr) parent->finish_child(entry->filehash, false);
  delete entry;
  if (parent != nullptr) complete_dir_if_done(parent);
}

// An entry that waited for another name's hash is walked once everything
// else was: left out when that name turned up, taken as new when not.
int DirProcessor::take_deferred_claim() {
  FSEntry* entry = deferred_claims_.front();
  deferred_claims_.pop_front();
  const bool holder = deferred_holders_.erase(entry) != 0;
  if (const auto kept = kept_by_lists_.find(entry->filehash); !holder && kept != kept_by_lists_.end()) {
    // The path that held the hash is gone but its list keeps it in this version.
    leave_out_clash(entry, kept->second, HashHeldBy::kListOfLastVersion);
    return 0;
  }
  // Its change test found another name's row, or it waited behind a name
  // that did: it is taken as new.
  if (claim_path_hash(entry, nullptr, true)) walk_claimed_entry(entry, true, FileRecord());
  return 0;
}

int DirProcessor::process_one_entry_dfs_backup(uint32_t, FSEntry* child, DirProcessor* self, void*) {
  if (DirNode* dir = child->parent; dir != nullptr) {
    if (const int rc = self->read_last_list(dir); rc != 0) {
      self->row_failed("read list of", dir, rc);
      return 0;
    }
    if (const size_t listed = dir->last_list_place(child->filehash); listed != std::string::npos) {
      dir->last_list_met[listed] = 1;
    }
  }
  FileRecord row;
  self->prefetch_rows(child);
  const bool changed = self->check_if_entry_changed(child, &row);
  // The row the change test read (none: an empty name) tells which path
  // held the hash in the last version. A full scan reads none for its
  // change test, and still needs it for that.
  if (row.name.empty() && self->full_scan) {
    const int rc = newest_row(child->filehash, 0, &row);
    if (rc != 0 && rc != plat::err::kFileNotFound) {
      self->row_failed("read row of", child, rc);
      return 0;
    }
  }
  if (!self->claim_path_hash(child, row.name.empty() ? nullptr : &row)) return 0;
  self->walk_claimed_entry(child, changed, row);
  return 0;
}

void DirProcessor::walk_claimed_entry(FSEntry* child, bool changed, const FileRecord& row) {
  if (child->type == FSEntry::kDir) {
    auto* dir = static_cast<DirNode*>(child);
    dir->names_trusted = dir->parent != nullptr && dir->parent->names_trusted && only_trusted_writes(*dir) ? 1 : 0;
    walk_dir(dir);
    return;
  }
  auto* file = static_cast<FileNode*>(child);
  if (changed) {
    mark_parent_stored(file);
    write_handoff_rows(file);
    if (send_backup_entry(file)) {
      start_report_timer();
      LOG_TRACE("sent %s to fileprocessorgroup-queue", file->get_full_path().c_str());
    } else {
      file_retry.push_back(file);
    }
    return;
  }
  LOG_DEBUG("file(%llu): %s, not changed, skip..", static_cast<ull>(file->filehash), file->get_full_path().c_str());
  file->set_size(row.filesize);
  file->backuptime = row.backuptime;
  file->status = FSEntry::kDone;
  // The row the change test read is the one at the file's own version time.
  update_status(file, file->get_size(), 0, 0, &row);
}

bool DirProcessor::only_trusted_writes(const DirNode& dir) const {
  if (!dir.owner.known || (dir.owner.uid != 0 && dir.owner.uid != service_uid_)) return false;
  // The sticky bit keeps others from renaming what is there, not from
  // adding names of their choice.
  return (dir.mode & 0022) == 0;
}

bool DirProcessor::root_trusted(DirNode* root, FileHandle fd) const {
  plat::DirIdentity id;
  if (plat::dir_identity_fd(fd, &id) != 0) return false;
  root->device = id.dev;
  root->inode = id.ino;
  bool held = false;
  return only_trusted_writes(*root) && plat::dir_held_by_root(fd, &held) == 0 && held;
}

bool DirProcessor::trust_holds(DirNode* dir) {
  if (dir->parent == nullptr) {
    // Reopened by its path: what the run's start judged may have been
    // renamed away since, and another directory put in its place.
    const uint64_t device = dir->device;
    const uint64_t inode = dir->inode;
    return root_trusted(dir, dir->fd) && dir->device == device && dir->inode == inode;
  }
  plat::DirIdentity id;
  if (plat::dir_identity_fd(dir->fd, &id) != 0) return false;
  dir->device = id.dev;
  dir->inode = id.ino;
  if (id.dev == dir->parent->device) return true;
  // A mount: owners and modes there are whatever its maker made them say.
  if (!mount_owners_) mount_owners_ = std::make_shared<plat::MountOwners>();
  return !mount_owners_->others_fd(dir->fd);
}

bool DirProcessor::keep_trust(DirNode* dir) {
  if (!dir->names_trusted || trust_holds(dir)) return true;
  dir->names_trusted = 0;
  if (!trusted_phase_) return true;
  LOG_WARN("%s: names others may choose (it is not what was judged, or another account could have put it "
           "there), walked later",
           dir->get_full_path().c_str());
  dir->close();
  dir->close_fd();
  dir->enum_state = DirNode::kNotOpened;
  dfs_stack.pop_back();
  walk_dir(dir);
  return false;
}

void DirProcessor::walk_dir(DirNode* dir) {
  if (!trusted_phase_ || dir->names_trusted) {
    push_dir(dir);
    return;
  }
  // A set-aside directory is opened by its name in its parent, which stays open till then.
  if (dir->parent != nullptr && later_parents_.count(dir->parent) == 0) {
    if (later_parents_.size() >= kMaxLaterParents) {
      if (!later_cap_logged_) {
        LOG_WARN("more than %zu directories hold directories of names others may choose: %s and the like are "
                 "walked at once, and a path-hash clash there goes to the name met first",
                 kMaxLaterParents, dir->get_full_path().c_str());
        later_cap_logged_ = true;
      }
      push_dir(dir);
      return;
    }
    later_parents_.insert(dir->parent);
  }
  LOG_DEBUG("%s: names others may choose, walked later", dir->get_full_path().c_str());
  later_dirs_.push_back(dir);
}

// ---------------------------------------------------------------- change test

bool DirProcessor::check_if_entry_changed(FSEntry* entry, FileRecord* row) {
  if (full_scan) return true;
  if (entry->change_tested) return entry->changed != 0;
  LOG_DEBUG("file(hash=%llu, local_atime=%llu, local_mtime=%llu, local_ctime=%llu), %s",
            static_cast<ull>(entry->filehash), static_cast<ull>(entry->atime), static_cast<ull>(entry->mtime),
            static_cast<ull>(entry->ctime), entry->get_full_path().c_str());
  const bool found = newest_row_of(entry, row) == 0;
  if (found) {
    LOG_TRACE("file(hash=%llu, backup_atime=%llu, backup_mtime=%llu, backup_ctime=%llu), %s",
              static_cast<ull>(entry->filehash), static_cast<ull>(row->atime), static_cast<ull>(row->mtime),
              static_cast<ull>(row->ctime), entry->get_full_path().c_str());
  }
  int changed = changed_against(*entry, found ? row : nullptr);
  if (changed < 0) {
    LOG_WARN("unsupported file type: %d", static_cast<int>(entry->type));
    return false;
  }
  entry->changed = static_cast<uint8_t>(changed);
  entry->change_tested = 1;
  LOG_TRACE("file(hash=%llu) is_changed=%d", static_cast<ull>(entry->filehash), entry->changed);
  return changed != 0;
}

int DirProcessor::changed_against(FSEntry& entry, const FileRecord* row) const {
  if (row == nullptr || entry.atime == 0 || row->fstate != 0 || row->errcode != 0) return 1;
  // The row of another name with the same path hash is no state of this entry.
  if (row->name != entry.name) return 1;
  // A directory where a file was (or the reverse) is new: a directory's list
  // is written at the version where it became one, which a restore by path
  // asks of every directory above the path.
  if (row->filetype != (entry.type == FSEntry::kDir ? 1 : 0)) return 1;
  if (trusted_rows_rc_ != 0 || row->backuptime > trusted_rows_until_) return 1;
  // A mode changed alone moves no time a file keeps: the version must still
  // say the new mode (a row from before modes were recorded holds none).
  if (row->fmod != 0 && entry.mode != row->fmod) return 1;
  if (entry.type == FSEntry::kDir) {
    // The access time of a directory does not move when an entry is added
    // or removed here; its modification time does.
    return entry.mtime != row->mtime || entry.ctime != row->ctime ? 1 : 0;
  }
  // A file's inode change time moves too when another file is renamed into
  // its place: one written in the same clock tick with the same size would
  // otherwise pass for the file stored.
  if (entry.type == FSEntry::kFile) {
    return entry.mtime != row->mtime || entry.ctime != row->ctime || entry.get_size() != row->filesize ? 1 : 0;
  }
  return -1;
}

int DirProcessor::read_as_task(uint64_t taskid) {
  // The change test compares with this task's own rows, and a version's
  // tree is its task's rows: another task's rows under the same keys count
  // for neither.
  task_rows_.reset();
  if (taskid == 0) return 0;
  task_rows_ = std::make_unique<taskstore::ScopedTaskRows>(catalogue(), taskid);
  const int rc = task_rows_->rc();
  if (rc == 0) return 0;
  // Every task's rows in their place would be a wrong tree: the walk does not start.
  LOG_ERROR("runs of the tasks cannot be read (%d): the walk of task %llu fails", rc, static_cast<ull>(taskid));
  task_rows_.reset();
  return catalogue_error_code(rc);
}

int DirProcessor::newest_row_of(FSEntry* entry, FileRecord* row) {
  const auto it = prefetched_.find(entry->filehash);
  if (it == prefetched_.end()) return newest_row(entry->filehash, 0, row);
  const bool found = it->second.found;
  if (found) *row = std::move(it->second.row);
  prefetched_.erase(it);
  return found ? 0 : plat::err::kFileNotFound;
}

void DirProcessor::prefetch_rows(FSEntry* entry) {
  if (full_scan || entry->change_tested || prefetched_.count(entry->filehash) != 0) return;
  prefetched_.clear();
  std::vector<uint64_t> hashes{entry->filehash};
  if (entry->parent != nullptr) {
    for (FSEntry* next : entry->parent->readahead) {
      if (next != entry && !next->change_tested) hashes.push_back(next->filehash);
    }
  }
  // One entry alone is read as before.
  if (hashes.size() < 2) return;
  taskstore::TaskStore* store = catalogue();
  if (store == nullptr) return;
  std::vector<FileRecord> rows(hashes.size());
  std::vector<uint8_t> found(hashes.size());
  const int rc = store->get_latest_files(hashes.data(), rows.data(), found.data(), static_cast<int>(hashes.size()));
  // A failed batch leaves every entry to its own read.
  if (rc != 0) return;
  for (size_t i = 0; i < hashes.size(); ++i) {
    PrefetchedRow& slot = prefetched_[hashes[i]];
    slot.found = found[i] != 0;
    if (slot.found) slot.row = std::move(rows[i]);
  }
}

// ---------------------------------------------------------------- hand-off

bool DirProcessor::send_backup_entry(FileNode* file) {
  if (in_flight.size() > kMaxInFlight) return false;
  // One path hash is in flight once: its reports find their entry by it.
  if (in_flight.count(file->filehash) != 0) return false;
  if (options & 2) {
    file->flags |= FileNode::kFlagAppend;
    // Runs that cannot be read leave no last version: the file is read whole.
    if (previous_version_time(&file->last_version_until) != 0) file->last_version_until = 0;
    // Bytes of another path with the same hash are no part of this file.
    FileRecord last;
    bool own = false;
    if (file->last_version_until != 0 &&
        (newest_row(file->filehash, file->last_version_until, &last) != 0 || row_is_own(*file, last, &own) != 0 || !own)) {
      file->last_version_until = 0;
    }
  }
  // The file processor group may read and finish the entry before send_msg
  // returns here: its version time and row are settled before the hand-off,
  // or its block list would be filed under time 0.
  file->backuptime = run_backuptime;
  file->mount_owners = mount_owners_;
  if (written_rows_.count(file->filehash) == 0) {
    FileRecord rec = row_of(*file);
    // Without its row the run has failed: the file waits, and the walk's stop drops it.
    if (add_fseinfo_into_db(file, rec) != 0) return false;
    written_rows_[file->filehash] = std::move(rec);
  }
  if (!frame()->send_msg(MSG_TYPE_FPG_PROCESS_FILE_BACKUP, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE,
                         fileprocessor_group_id, kNoAddress, this, false, file, 0)) {
    return false;
  }
  in_flight[file->filehash] = file;
  return true;
}

// The rows of the changed files of one read-ahead go to the catalogue in one
// call, before the first of them is handed on; each hand-off then finds its
// row written. A file whose change test is not settled yet, or a failed
// call, leaves the row to the file's own hand-off.
void DirProcessor::write_handoff_rows(FileNode* first) {
  if (written_rows_.count(first->filehash) != 0) return;
  taskstore::TaskStore* store = catalogue();
  if (store == nullptr) return;
  std::vector<FileNode*> files{first};
  if (first->parent != nullptr) {
    for (FSEntry* next : first->parent->readahead) {
      // A hash given out already is another entry's row.
      if (next == first || next->type != FSEntry::kFile || written_rows_.count(next->filehash) != 0 ||
          walked_.contains(next->filehash) || keyed_by_other_path(*next)) {
        continue;
      }
      if (changed_ahead(next)) files.push_back(static_cast<FileNode*>(next));
    }
  }
  if (files.size() < 2) return;
  std::vector<FileRecord> recs;
  recs.reserve(files.size());
  for (FileNode* file : files) {
    file->backuptime = run_backuptime;
    recs.push_back(row_of(*file));
  }
  int n = static_cast<int>(recs.size());
  const int rc = store->add_file(recs.data(), &n);
  if (rc != 0) {
    // Each hand-off writes its own row then, and a failure of that one fails the run.
    LOG_WARN("add %d rows of %s error %d", n, first->get_full_path().c_str(), rc);
    return;
  }
  for (FileRecord& rec : recs) {
    const uint64_t hash = rec.filehash;
    written_rows_[hash] = std::move(rec);
  }
}

bool DirProcessor::changed_ahead(FSEntry* entry) const {
  if (full_scan) return true;
  if (entry->change_tested) return entry->changed != 0;
  const auto it = prefetched_.find(entry->filehash);
  if (it == prefetched_.end()) return false;
  return changed_against(*entry, it->second.found ? &it->second.row : nullptr) == 1;
}

// A row read ahead for entry that another path held: the hash may not be
// entry's to write under (its claim waits for the end of the walk). Where
// it cannot be told, the row waits for the entry's own claim.
bool DirProcessor::keyed_by_other_path(FSEntry& entry) {
  const auto it = prefetched_.find(entry.filehash);
  if (it == prefetched_.end() || !it->second.found) return false;
  bool own = false;
  return row_is_own(entry, it->second.row, &own) != 0 || !own;
}

// ---------------------------------------------------------------- catalogue rows

FileRecord DirProcessor::row_of(FSEntry& entry) {
  FileRecord rec;
  rec.filehash = entry.filehash;
  rec.namehash = entry.namehash;
  rec.name = entry.name;
  rec.fstate = entry.status != FSEntry::kDone ? 1 : 0;
  rec.errcode = entry.errcode;
  rec.backuptime = entry.backuptime;
  rec.filesize = entry.get_size();
  rec.scansize = entry.scansize;
  rec.changesize = entry.changesize;
  rec.transize = entry.transize;
  rec.ctime = entry.ctime;
  rec.atime = entry.atime;
  rec.mtime = entry.mtime;
  rec.fmod = entry.mode;
  rec.filetype = entry.type == FSEntry::kDir ? 1 : 0;
  rec.acl = owner_text(entry.owner);
  return rec;
}

void DirProcessor::add_fseinfo_into_db(FSEntry* entry) { add_fseinfo_into_db(entry, row_of(*entry)); }

int DirProcessor::add_fseinfo_into_db(FSEntry* entry, const FileRecord& rec) {
  if (rows_rc_ != 0) return rows_rc_;
  taskstore::TaskStore* store = catalogue();
  if (store == nullptr) return row_failed("add row of", entry, taskstore::kStoreClosed);
  LOG_TRACE("dir(hash=%llu, filesize=%llu, backuptime=%llu): %s", static_cast<ull>(rec.filehash),
            static_cast<ull>(rec.filesize), static_cast<ull>(rec.backuptime), entry->get_full_path().c_str());
  int one = 1;
  const int rc = store->add_file(&rec, &one);
  return rc == 0 ? 0 : row_failed("add row of", entry, rc);
}

void DirProcessor::update_fseinfo_into_db(FSEntry* entry, const FileRecord* known, bool defer) {
  // The run has failed: its rows stay as they are.
  if (rows_rc_ != 0) return;
  FileRecord rec;
  const auto cached = entry->type == FSEntry::kFile ? written_rows_.find(entry->filehash) : written_rows_.end();
  if (known != nullptr) {
    rec = *known;
  } else if (cached != written_rows_.end()) {
    rec = cached->second;
  } else {
    int rc = newest_row(entry->filehash, entry->backuptime, &rec);
    // An entry of this version whose own row is missing (its write failed)
    // must not rewrite the row of the version before, which stays that
    // version's.
    if (rc == 0 && rec.backuptime != entry->backuptime) rc = plat::err::kFileNotFound;
    if (rc != 0) {
      row_failed("read row of", entry, rc);
      return;
    }
  }
  const int32_t fstate = (entry->status != FSEntry::kDone || entry->ignored) ? 1 : 0;
  LOG_TRACE("file(hash=%llu, status=%d), status=%d", static_cast<ull>(entry->filehash), entry->status.load(), fstate);
  // A row that already holds these values is left as it is.
  // The mode, owner and times are the open file's (FileNode::open_file), not
  // the listing's: the entry may have been swapped between the two. A file
  // still in flight is being opened on its own thread, so its attributes are
  // taken only once its status says the file thread is done with it.
  FileRecord attrs = rec;
  if (entry->type != FSEntry::kFile || entry->status.load() != FSEntry::kPending) {
    attrs.fmod = entry->mode;
    attrs.acl = owner_text(entry->owner);
    attrs.ctime = entry->ctime;
    attrs.mtime = entry->mtime;
    attrs.atime = entry->atime;
  }
  if (rec.fstate == fstate && rec.errcode == entry->errcode && rec.filesize == entry->get_size() &&
      rec.scansize == entry->scansize && rec.changesize == entry->changesize && rec.transize == entry->transize &&
      rec.fmod == attrs.fmod && rec.acl == attrs.acl && rec.ctime == attrs.ctime && rec.mtime == attrs.mtime &&
      rec.atime == attrs.atime) {
    return;
  }
  rec.fmod = attrs.fmod;
  rec.acl = attrs.acl;
  rec.ctime = attrs.ctime;
  rec.mtime = attrs.mtime;
  rec.atime = attrs.atime;
  rec.fstate = fstate;
  rec.errcode = entry->errcode;
  rec.filesize = entry->get_size();
  rec.scansize = entry->scansize;
  rec.changesize = entry->changesize;
  rec.transize = entry->transize;
  if (cached != written_rows_.end()) cached->second = rec;
  if (defer) {
    pending_file_rows_.push_back(std::move(rec));
    return;
  }
  flush_pending_rows();
  taskstore::TaskStore* store = catalogue();
  if (store == nullptr) return;
  const int wrc = store->rewrite_file(rec);
  if (wrc != 0) row_failed("update row of", entry, wrc);
}

int DirProcessor::add_dirfile_row(DirNode* dir, uint64_t child_hash) {
  flush_pending_rows();
  if (rows_rc_ != 0) return rows_rc_;
  taskstore::TaskStore* store = catalogue();
  if (store == nullptr) return row_failed("add list row of", dir, taskstore::kStoreClosed);
  int one = 1;
  const int rc = store->add_dirfile(dir->filehash, dir->backuptime, &child_hash, &one);
  return rc == 0 ? 0 : row_failed("add list row of", dir, rc);
}

bool DirProcessor::keeps_last_copy(const FSEntry* entry) {
  if (entry->type != FSEntry::kFile || entry->errcode.load() != plat::err::kSharingViolation || rows_rc_ != 0) {
    return false;
  }
  FileRecord row;
  if (newest_row(entry->filehash, run_backuptime, &row) != 0) return false;
  // Not a row of this run, nor another path's with the same hash.
  bool own = false;
  if (row.backuptime >= run_backuptime || row.filetype != 0 || row_is_own(*entry, row, &own) != 0) return false;
  return own;
}

void DirProcessor::drop_version_row(FSEntry* entry) {
  // An entry whose row is an older version's (an unchanged one) wrote none.
  if (entry->backuptime != run_backuptime || entry == virtual_root_) return;
  flush_pending_rows();
  if (entry->type == FSEntry::kFile) written_rows_.erase(entry->filehash);
  if (rows_rc_ != 0) return;
  taskstore::TaskStore* store = catalogue();
  const int rc = store == nullptr ? taskstore::kStoreClosed : store->del_file(entry->filehash, run_backuptime);
  // The version would hold an entry that was gone.
  if (rc != 0) row_failed("drop row of", entry, rc);
}

void DirProcessor::flush_pending_rows() {
  taskstore::TaskStore* store = rows_rc_ == 0 ? catalogue() : nullptr;
  if (store != nullptr && !pending_file_rows_.empty()) {
    int n = static_cast<int>(pending_file_rows_.size());
    const int rc = store->rewrite_files(pending_file_rows_.data(), &n);
    if (rc != 0) row_failed("update end rows of files", nullptr, rc);
  }
  if (rows_rc_ == 0 && store != nullptr && !pending_dirfiles_.empty()) {
    int n = static_cast<int>(pending_dirfiles_.size());
    const int rc = store->add_dirfiles(pending_dirfiles_.data(), &n);
    if (rc != 0) row_failed("add list rows of directories", nullptr, rc);
  }
  pending_file_rows_.clear();
  pending_dirfiles_.clear();
}

void DirProcessor::write_progress_rows() {
  flush_pending_rows();
  std::unordered_set<FSEntry*> written;
  for (auto& kv : in_flight) {
    for (FSEntry* e = kv.second; e != nullptr && written.insert(e).second; e = e->parent) {
      if (e != virtual_root_) update_fseinfo_into_db(e);
    }
  }
}

// ---------------------------------------------------------------- directory index objects

void DirProcessor::send_dirindex_to_nettransmittergroup(DirNode* dir) {
  // What the index object stands for is on disk before it goes out.
  flush_pending_rows();
  if (dir->changed == kChangedBelow && dir->backuptime != 0 && (options & 1) == 0) {
    // The list goes under this version with the object, so that a list of a
    // version always means an index object of that version. It is what this
    // walk found, not the older list: an entry that vanished or became a
    // pipe or a link while the walk ran is no part of this version.
    taskstore::TaskStore* store = catalogue();
    int n = static_cast<int>(dir->done_unlisted.size());
    const int rc = store == nullptr ? taskstore::kStoreClosed
                   : n == 0         ? 0
                                    : store->add_dirfile(dir->filehash, dir->backuptime, dir->done_unlisted.data(), &n);
    dir->done_unlisted.clear();
    if (rc != 0) return fail_dir_in_catalogue(dir, "list", rc);
  } else if (dir->changed == kChangedBelow && dir->backuptime != 0) {
    if (const int rc = copy_last_list(dir); rc != 0) return fail_dir_in_catalogue(dir, "keep last list of", rc);
  }
  if (dir != virtual_root_ && dir->backuptime != 0) {
    if (const int rc = mark_empty_list(dir); rc != 0) return fail_dir_in_catalogue(dir, "mark empty", rc);
  }
  TextBuffer text;
  dir->serialize(text);
  if (text.length == 0) {
    // The list could not be read back: an empty object would stand for a
    // directory that holds nothing.
    text_buffer_free(text);
    const int rc = taskstore::last_db_error.code;
    return fail_dir_in_catalogue(dir, "index of", rc != 0 ? rc : taskstore::kNoStatement);
  }
  mark_parent_stored(dir);
  ThreadMsg msg;
  msg.type = MSG_TYPE_NTG_PUT_DIR_INDEX;
  msg.ctx = static_cast<asyncpp::MsgContext*>(new_index_request(*dir, dir, std::string(text.data, text.length)));
  text_buffer_free(text);
  msg.ctx_kind = MSG_OWN_VIRTUAL;
  msg.ctx_extra = static_cast<int32_t>(generation_);
  msg.to_group = nettransmitter_group_id;
  msg.to_thread = kNoAddress;
  msg.from_group = group_id();
  msg.from_thread = index;
  LOG_TRACE("hash=%llu, %s", static_cast<ull>(dir->filehash), dir->get_full_path().c_str());
  ++indexes_in_flight_;
  if (!frame()->send_thread_msg(msg, false)) index_retry.push_back(std::move(msg));
}

void DirProcessor::fail_dir_in_catalogue(DirNode* dir, const char* what, int rc) {
  // The index object must not stand for a list the catalogue lacks.
  row_failed(what, dir, rc);
  dir->set_error(catalogue_error_code(rc));
  dir->status = FSEntry::kFailed;
  update_status(dir, 0, 0, 0);
}

int DirProcessor::copy_last_list(DirNode* dir) {
  taskstore::TaskStore* store = catalogue();
  if (store == nullptr) return taskstore::kStoreClosed;
  uint64_t before = 0;
  if (const int rc = previous_version_time(&before); rc != 0) return rc;
  if (before == 0) return 0;
  uint64_t hashes[100];
  for (int offset = 0;;) {
    int n = 100;
    if (const int rc = store->get_dirfile_hashes(dir->filehash, hashes, &n, offset, before); rc != 0) return rc;
    if (n == 0) return 0;
    int written = n;
    if (const int rc = store->add_dirfile(dir->filehash, dir->backuptime, hashes, &written); rc != 0) return rc;
    offset += n;
    if (n < 100) return 0;
  }
}

int DirProcessor::mark_empty_list(DirNode* dir) {
  // A version that stores the directory says what it holds: with no row of
  // its own the newest older list would come back in a restore.
  taskstore::TaskStore* store = catalogue();
  if (store == nullptr) return taskstore::kStoreClosed;
  uint32_t listed = 0;
  const int rc = store->get_dir_backuptime(dir->filehash, dir->backuptime, &listed);
  if (rc != 0 || listed == dir->backuptime) return rc;
  return store->add_empty_dirlist(dir->filehash, dir->backuptime);
}

void DirProcessor::save_root_dirindex() {
  DirNode* first = roots.front();
  auto* vroot = new DirNode(std::string(), std::to_string(first->taskid));
  vroot->filehash = first->taskid;
  vroot->taskid = first->taskid;
  vroot->servertaskid = first->servertaskid;
  vroot->tasktype = first->tasktype;
  vroot->enum_state = DirNode::kEnumEnded;
  vroot->backuptime = run_backuptime;
  int rc = 0;
  for (DirNode* root : roots) {
    const int listed = add_dirfile_row(vroot, root->filehash);
    if (rc == 0) rc = listed;
    vroot->add_entry(root);
  }
  // A row of the walk that was not written leaves the version short of it.
  // An entry left out for its path hash is named in the run's message; the
  // version keeps everything else.
  if (rc == 0) rc = rows_rc_;
  virtual_root_ = vroot;
  dp_status = Status::kSavingRoot;
  LOG_INFO("saving root index...");
  const int added = add_fseinfo_into_db(vroot, row_of(*vroot));
  if (rc == 0) rc = added;
  if (rc != 0) {
    // Without the root's rows a restore of this version would find the last
    // version's root: the run ends failed instead.
    vroot->status = FSEntry::kFailed;
    vroot->set_error(catalogue_error_code(rc));
    if (rows_rc_ != 0) vroot->errmsg = row_failure_text();
    finish_run();
    return;
  }
  send_dirindex_to_nettransmittergroup(vroot);
}

// ---------------------------------------------------------------- a failed row

int DirProcessor::row_failed(const char* what, const FSEntry* entry, int rc) {
  if (rows_rc_ != 0) return rc;
  rows_rc_ = rc;
  rows_failed_what_ = what;
  // Rows written together name the run's root.
  if (entry == nullptr && !roots.empty()) entry = roots.front();
  rows_failed_at_ = entry != nullptr ? entry->get_full_path() : std::string();
  rows_failed_text_ = taskstore::last_db_error.text;
  // While the walk runs, its stop logs it, with what is left.
  if (dp_status != Status::kBackup) log_row_failure(0);
  return rc;
}

void DirProcessor::log_row_failure(uint64_t not_walked) {
  if (row_failure_logged_) return;
  row_failure_logged_ = true;
  LOG_ERROR("%s %s: catalogue error %d (%s): the run fails, %llu entries listed and not walked", rows_failed_what_,
            rows_failed_at_.c_str(), rows_rc_, rows_failed_text_.c_str(), static_cast<ull>(not_walked));
}

std::string DirProcessor::row_failure_text() const {
  std::string text = format_system_error(catalogue_error_code(rows_rc_));
  if (text.empty()) text = "catalogue error " + std::to_string(rows_rc_) + " " + rows_failed_text_ + "\r\n";
  return text + "(" + rows_failed_at_ + ")";
}

void DirProcessor::stop_walk_after_row_failure() {
  uint64_t not_walked = file_retry.size() + pending_roots.size();
  for (DirNode* d : dfs_stack) {
    not_walked += d->enum_state == DirNode::kNotOpened ? 1 : d->readahead.size();
    if (d->enum_state == DirNode::kEnumerating) {
      d->enum_state = DirNode::kEnumEnded;
      close_dir(d);
    }
  }
  dfs_stack.clear();
  pending_roots.clear();
  file_retry.clear();
  pending_file_rows_.clear();
  pending_dirfiles_.clear();
  log_row_failure(not_walked);
  const int code = catalogue_error_code(rows_rc_);
  for (DirNode* root : roots) {
    if (root->status != FSEntry::kPending) continue;
    root->status = FSEntry::kFailed;
    root->errcode = code;
    root->errmsg = row_failure_text();
  }
  // The scheduler ends the run on the report that carries the error; the
  // files in flight end with it.
  stop_report_timer();
  do_report_stat_to_taskschedular();
}

// ---------------------------------------------------------------- append mode

int DirProcessor::previous_version_time(uint64_t* until) const {
  *until = 0;
  if (trusted_rows_rc_ != 0) return trusted_rows_rc_;
  if (run_backuptime == 0) return 0;
  *until = std::min(run_backuptime - 1, trusted_rows_until_);
  return 0;
}

int DirProcessor::inherit_index_from_last_version(DirNode* dir) {
  LOG_DEBUG("%llu %s append mode!", static_cast<ull>(dir->filehash), dir->get_full_path().c_str());
  uint64_t before = 0;
  if (const int rc = previous_version_time(&before); rc != 0) return rc;
  if (before == 0) return 0;  // no version before this one
  FileRecord previous;
  const int rc = newest_row(dir->filehash, before, &previous);
  if (rc == plat::err::kFileNotFound) return 0;  // new: nothing to keep
  if (rc != 0) return rc;
  // A file before: the list from before it was one is no part of that version.
  if (previous.filetype != 1) return 0;
  taskstore::TaskStore* store = catalogue();
  for (int offset = 0;; ++offset) {
    uint64_t child = 0;
    int one = 1;
    const int hrc = store->get_dirfile_hashes(dir->filehash, &child, &one, offset, previous.backuptime);
    if (hrc != 0) return hrc;
    if (one == 0) return 0;
    if (const int arc = add_dirfile_row(dir, child); arc != 0) return arc;
    if (dir->children.count(child) != 0) continue;
    kept_by_lists_.emplace(child, dir->walk_number);
    // Its size as the last version held it.
    FileRecord row;
    if (newest_row(child, before, &row) != 0) continue;
    dir->set_size(dir->get_size() + row.filesize);
    dir->inherited_sizes[child] = row.filesize;
  }
}

}  // namespace vantorel
