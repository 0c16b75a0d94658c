// The restore walk of the directory processor: the requested paths, the
// directories created below the target, their stored children read in pages
// and every file handed to the file processor group.
#include <algorithm>
#include <string>
#include <vector>

#include "client/backup/dirnode.h"
#include "client/backup/dirprocessor.h"
#include "client/backup/filenode.h"
#include "client/backup/rootpaths.h"
#include "client/catalogue/pathrow.h"
#include "client/catalogue/taskstore.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "lib/asyncpp/asyncframe.h"
#include "lib/common/fsutil.h"
#include "lib/common/restoretarget.h"
#include "lib/common/hashes.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

namespace {

using ull = unsigned long long;
using taskstore::FileRecord;

taskstore::TaskStore* catalogue() { return taskstore::current_task_store.load(std::memory_order_acquire); }

// A path from a request: no ".." component between its separators.
bool is_safe_request_path(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool begins_with_drive(const std::string& path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// A directory a restore writes into, opened from "/" without following a
// link another account could have placed, and never in the installation
// directory (a root restored in place, a target, the prefix below it).
int open_checked_restore_dir(const std::string& path, unsigned mode, FileHandle* out, bool* existed,
                             std::string* where, bool in_place = false) {
  // A relative path would be walked (and made) from the working directory,
  // the installation. Nothing is made in the installation, not even an
  // empty directory; the check of what was opened then closes the gap to a
  // link swapped in.
  int rc = check_restore_destination(path, system_info.install_dir, where);
  if (rc != 0) return rc;
  FileHandle fd = kInvalidFileHandle;
  // In place the directories above the root are reused as the ones below
  // it are: none another account could have made again since.
  rc = in_place ? open_in_place_dir(path, true, mode, false, &fd, existed, where)
                : open_restore_dir(path, true, mode, &fd, existed, where);
  if (rc != 0) return rc;
  rc = check_outside_installation(fd, system_info.install_dir);
  if (rc != 0) {
    file_close(fd);
    *where = path;
    return rc;
  }
  *out = fd;
  return 0;
}

// Only '/' separates names in a restore's own paths: every other byte is part of one.
bool names_of(const std::string& path, std::vector<std::string>* names) { return path_names(path, "/", names); }

std::string joined_path(const std::string& walked, const std::string& name) {
  return walked + (walked.empty() || walked.back() != '/' ? "/" : "") + name;
}

// Makes or opens names one below the other from the open directory start
// (the path walked), each in its parent, never through a link, and reuses
// only root's directories: the last one gets last_mode, the others 0777,
// less the umask. *out is a descriptor of its own (start itself for no
// names); *existed tells whether the last one was there already.
int make_restore_names(FileHandle start, std::string walked, const std::vector<std::string>& names, size_t first,
                       unsigned last_mode, FileHandle* out, bool* existed, std::string* where) {
  *existed = true;
  if (first >= names.size()) return dir_open_child(start, ".", out);
  FileHandle at = start;
  for (size_t i = first; i < names.size(); ++i) {
    FileHandle next = kInvalidFileHandle;
    const int rc = make_restore_child(at, names[i], i + 1 == names.size() ? last_mode : 0777, ReuseRule::kRootOnly,
                                      RecordedOwner(), &next, existed);
    if (at != start) file_close(at);
    walked = joined_path(walked, names[i]);
    if (rc != 0) {
      *where = walked;
      return rc;
    }
    at = next;
  }
  *out = at;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- start (162)

void DirProcessor::process_MSG_TYPE_DP_RUN_TASK_RESTORE(ThreadMsg* msg) {
  auto* ctx = static_cast<DirProcessorRunTaskRestoreMsgCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
  auto answer = [&](int code) {
    frame()->send_resp_msg(MSG_TYPE_DP_RUN_TASK_RESTORE_RESP, data_from_code(code), 0, MSG_OWN_NONE, MSG_OWN_NONE,
                           *msg, this, nullptr, 0);
  };
  if (dp_status != Status::kIdle) {
    answer(plat::err::kCrtBusy);
    return;
  }
  report_timer = kNoTimer;
  if (ctx == nullptr || ctx->roots.empty()) {
    answer(plat::err::kCrtBadArgument);
    return;
  }
  totalfilenum = changefilenum = tranfilenum = 0;
  skipped_specials_ = refused_names_ = too_deep_ = hash_clashes_ = 0;
  // 0 asks for the newest version.
  run_backuptime = ctx->version_time != 0 ? ctx->version_time : taskstore::kLatestBackupTime;
  if (const int vrc = read_as_task(ctx->taskid); vrc != 0) {
    answer(vrc);
    return;
  }
  restore_target = ctx->restore_prefix;
  mount_owners_ = std::make_shared<plat::MountOwners>();
  pending_roots.clear();
  close_restore_target();
  restore_target_error_ = 0;
  restore_target_where_.clear();
  restore_install_id_ = installation_identity(system_info.install_dir);
  if (!restore_target.empty()) {
    // Nothing below the target is reached but through its descriptor.
    const int rc = open_restore_target(ctx->restore_dest);
    if (rc != 0) {
      LOG_ERROR("restore target %s refused at %s, error: %d", restore_target.c_str(), restore_target_where_.c_str(),
                rc);
      restore_target_fd_ = kInvalidFileHandle;
      restore_target_error_ = rc;
    } else {
      LOG_INFO("restoring files into: %s", restore_target.c_str());
    }
  }
  build_restore_roots(*ctx);
  dp_status = Status::kRestore;
}

int DirProcessor::open_restore_target(const std::string& named) {
  std::string dest = named;
  for (char& c : dest) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> below;
  std::vector<std::string> above;
  const bool split = !dest.empty() && names_of(restore_target, &below) && names_of(dest, &above) &&
                     above.size() <= below.size() && std::equal(above.begin(), above.end(), below.begin());
  if (!split) {
    return open_checked_restore_dir(restore_target, 0777, &restore_target_fd_, nullptr, &restore_target_where_);
  }
  // The named destination may be anyone's; what the service makes below
  // it for the host and the task is reused only when root's.
  FileHandle top = kInvalidFileHandle;
  int rc = open_checked_restore_dir(dest, 0777, &top, nullptr, &restore_target_where_);
  if (rc != 0) return rc;
  ScopedFile named_dir(top);
  bool existed = false;
  rc = make_restore_names(named_dir.get(), dest, below, above.size(), 0777, &restore_target_fd_, &existed,
                          &restore_target_where_);
  if (rc != 0) restore_target_fd_ = kInvalidFileHandle;
  return rc;
}

std::vector<std::string> DirProcessor::with_roots_below(const std::vector<std::string>& paths) {
  // A directory above the version's roots, which the version does not hold
  // itself, stands for the roots below it: all the version holds there.
  std::vector<std::string> out;
  bool widened = false;
  for (const std::string& path : paths) {
    FileRecord row;
    std::vector<std::string> below;
    if (is_safe_request_path(path) &&
        taskstore::held_path_row(catalogue(), path, run_backuptime, &row) == plat::err::kFileNotFound &&
        taskstore::version_roots_below(catalogue(), path, run_backuptime, &below) == 0 && !below.empty()) {
      LOG_INFO("%s is above the roots of the version of %llu: restoring its %zu roots below it", path.c_str(),
               static_cast<ull>(run_backuptime), below.size());
      out.insert(out.end(), below.begin(), below.end());
      widened = true;
    } else {
      out.push_back(path);
    }
  }
  return widened ? normalise_backup_roots(out) : out;
}

int DirProcessor::build_restore_roots(const DirProcessorRunTaskRestoreMsgCtx& ctx) {
  // A path inside another requested path would restore its files twice.
  std::vector<std::string> paths = ctx.is_db != 0 ? ctx.roots : normalise_backup_roots(ctx.roots);
  if (ctx.is_db == 0) paths = with_roots_below(paths);
  for (const std::string& path : paths) {
    FileRecord row;
    const uint64_t when = run_backuptime;
    // Only a row the version holds for this very path: the row under its
    // hash may be another path's, or one the version no longer lists.
    int rc = is_safe_request_path(path) ? taskstore::held_path_row(catalogue(), path, when, &row)
                                        : plat::err::kCrtBadArgument;
    if (rc == plat::err::kFileNotFound) {
      LOG_ERROR("%s is not in the version of %llu: not restored", path.c_str(), static_cast<ull>(when));
    } else if (rc != 0) {
      LOG_ERROR("get file(hash = %llu, time = %llu) error: %d", static_cast<ull>(hash64(path.data(), path.size())),
                static_cast<ull>(when), rc);
    }
    if (rc == 0) rc = restore_target_error_;
    DirNode* root = nullptr;
    if (rc == 0 && row.filetype == 1) {
      root = new DirNode(std::string(), path);
      root->compute_hashes();
      root->atime = row.atime;
      root->mtime = row.mtime;
      root->ctime = row.ctime;
      root->mode = row.fmod;
      root->owner = owner_from_text(row.acl);
    } else {
      const size_t p = path.rfind('/');
      root = p == std::string::npos ? new DirNode(std::string()) : new DirNode(std::string(), path.substr(0, p));
      root->compute_hashes();
      // Nothing recorded of the directory of a file root: what stands there
      // now says nothing about whose it was.
      root->owner = RecordedOwner();
      if (rc == 0) {
        auto* file = new FileNode(root->get_full_path(), p == std::string::npos ? path : path.substr(p + 1),
                                  std::string());
        file->compute_path_hash(root->get_full_path());
        if (p == 0) file->filehash = hash64(path.data(), path.size());  // as the backup keys a file below "/"
        file->set_size(row.filesize);
        file->version_time = row.backuptime;
        file->atime = row.atime;
        file->mtime = row.mtime;
        file->ctime = row.ctime;
        file->mode = row.fmod;
        root->add_entry(file);
      }
      root->enum_state = DirNode::kEnumEnded;
    }
    root->taskid = ctx.servertaskid;
    root->tasktype = static_cast<int32_t>(ctx.is_db);
    root->servertaskid = 0;
    root->backuptime = run_backuptime;
    for (auto& kv : root->children) {
      kv.second->taskid = ctx.servertaskid;
      kv.second->servertaskid = 0;
      kv.second->backuptime = run_backuptime;
    }
    roots.push_back(root);
    if (rc != 0) {
      // A requested path without a version fails alone; the others go on.
      root->status = FSEntry::kFailed;
      root->set_error(rc);
      if (rc == restore_target_error_) root->errmsg = format_system_error(rc) + "(" + restore_target_where_ + ")";
      continue;
    }
    pending_roots.push_back(root);
  }
  return 0;
}

// ---------------------------------------------------------------- target paths

std::string DirProcessor::restore_dir_path(const DirNode& dir) const {
  std::string full = dir.get_full_path();
  std::string target = restore_target;
  if (!target.empty()) {
    // The drive becomes a plain directory below the target.
    if (begins_with_drive(full)) full.erase(1, 1);
    if (target.back() != '/' && !full.empty() && full.front() != '/') target += '/';
  }
  target += full;
  if (target.compare(0, 7, "ZRVRPH_") == 0) {
    const std::string real = real_path_of(target);
    LOG_TRACE("logical path: %s -> real path: %s", target.c_str(), real.c_str());
    return real;
  }
  return target;
}

int DirProcessor::make_restore_dir(DirNode* dir, std::string* where) {
  where->clear();
  if (dir->fd != kInvalidFileHandle) return 0;
  // Made private while it is filled; its own mode comes after its contents.
  const unsigned mode = restorable_mode(dir->mode) >= 0 ? 0700 : 0777;
  int rc = 0;
  bool existed = false;
  if (dir->parent != nullptr && dir->parent->fd != kInvalidFileHandle) {
    // Back where it came from, a directory of the owner the backup saw is
    // that owner's to have; below a target only root's is written into.
    const ReuseRule rule = restore_target_fd_ == kInvalidFileHandle ? ReuseRule::kInPlace : ReuseRule::kRootOnly;
    rc = is_safe_entry_name(dir->name)
             ? make_restore_child(dir->parent->fd, dir->name, mode, rule, dir->owner, &dir->fd, &existed,
                                  mount_owners_.get())
             : plat::err::kCrtBadArgument;
    if (rc == plat::err::kAccessDenied) *where = restore_dir_path(*dir);
  } else {
    rc = open_restore_root(dir, mode, &existed, where);
  }
  if (rc == 0 && is_installation_dir(dir->fd, restore_install_id_)) {
    // Met below a root that holds it (a task of "/"): the service's own
    // files stay as they are.
    file_close(dir->fd);
    *where = restore_dir_path(*dir);
    rc = plat::err::kAccessDenied;
  }
  if (rc != 0) {
    dir->fd = kInvalidFileHandle;
    LOG_ERROR("mkdir %s, error: %d%s%s", restore_dir_path(*dir).c_str(), rc, where->empty() ? "" : ", at ",
              where->c_str());
    return rc;
  }
  // What a killed restore left in a directory that was there already.
  if (existed) {
    const int removed = remove_temp_leftovers(dir->fd);
    if (removed != 0) LOG_WARN("removed %d temporary files of an earlier restore in %s", removed,
                               restore_dir_path(*dir).c_str());
  }
  LOG_DEBUG("mkdir: %s", restore_dir_path(*dir).c_str());
  return 0;
}

int DirProcessor::open_restore_root(DirNode* dir, unsigned mode, bool* existed, std::string* where) {
  const std::string path = restore_dir_path(*dir);
  if (!is_safe_request_path(path)) return plat::err::kCrtBadArgument;
  if (restore_target_fd_ == kInvalidFileHandle) {
    // Back where it came from: a link that now stands where a backed-up
    // directory was is refused, as is a root in the installation, and a
    // directory another account made there since.
    int rc = open_checked_restore_dir(path, mode, &dir->fd, existed, where, true);
    if (rc == 0 && *existed) rc = check_reused_dir(dir->fd, ReuseRule::kInPlace, dir->owner, mount_owners_.get());
    if (rc != 0 && dir->fd != kInvalidFileHandle) {
      file_close(dir->fd);
      dir->fd = kInvalidFileHandle;
      *where = path;
    }
    return rc;
  }
  // Below the target every name is made and opened in its parent, never
  // through a link.
  std::string full = dir->get_full_path();
  if (begins_with_drive(full)) full.erase(1, 1);
  std::vector<std::string> names;
  if (!names_of(full, &names)) return plat::err::kCrtBadArgument;
  return make_restore_names(restore_target_fd_, restore_target, names, 0, mode, &dir->fd, existed, where);
}

void DirProcessor::finish_restore_dir(DirNode* dir) {
  if (dir->fd == kInvalidFileHandle) return;
  // After its contents: nothing written into it moves its times again, and
  // a mode without write permission no longer stands in the way.
  const int rc = set_mode_and_times(dir->fd, dir->mode, dir->atime, dir->mtime, dir->owner);
  if (rc != 0) LOG_ERROR("set mode and times of %s, error: %d", restore_dir_path(*dir).c_str(), rc);
  dir->close_fd();
}

void DirProcessor::close_restore_target() {
  if (restore_target_fd_ == kInvalidFileHandle) return;
  file_close(restore_target_fd_);
  restore_target_fd_ = kInvalidFileHandle;
}

void DirProcessor::fail_restore_dir(DirNode* dir, int code, const std::string& where) {
  dir->set_error(code);
  if (!where.empty()) dir->errmsg = format_system_error(code) + "(" + where + ")";
  dir->status = FSEntry::kFailed;
  dir->enum_state = DirNode::kEnumEnded;
  dfs_stack.pop_back();
  update_status(dir, 0, 0, 0);
}

// ---------------------------------------------------------------- walk step

int DirProcessor::process_dirtree_dfs_restore() {
  if (dfs_stack.empty() && !pending_roots.empty()) {
    dfs_stack.push_back(pending_roots.front());
    pending_roots.pop_front();
  }
  if (dfs_stack.empty()) return plat::err::kFileNotFound;
  DirNode* d = dfs_stack.back();
  std::string where;
  if (d->enum_state == DirNode::kNotOpened) {
    if (d->level > DirNode::kMaxLevels) {
      // Only a version made before backups stopped at that depth holds one.
      LOG_ERROR("%s lies more than %u directories below its root: not restored", d->get_full_path().c_str(),
                DirNode::kMaxLevels);
      fail_restore_dir(d, plat::err::kFilenameExcedRange, restore_dir_path(*d));
      return plat::err::kFilenameExcedRange;
    }
    const int rc = make_restore_dir(d, &where);
    if (rc != 0) {
      fail_restore_dir(d, rc, where);
      return rc;
    }
    d->enum_state = DirNode::kEnumerating;
    return 0;
  }
  if (d->enum_state == DirNode::kEnumerating) {
    const int rc = read_restore_children(d);
    if (rc < 0) return 0;  // a page was handed on
    if (rc != 0) {
      fail_restore_dir(d, rc);
      return rc;
    }
    LOG_DEBUG("dir(%llu):%s,has item num.:%u", static_cast<ull>(d->filehash), d->get_full_path().c_str(),
              static_cast<unsigned>(d->children.size() + d->finished_count));
    d->enum_state = DirNode::kEnumEnded;
    dfs_stack.pop_back();
    complete_dir_if_done(d);
    update_status(d, 0, 0, 0);
    return 0;
  }
  const int rc = make_restore_dir(d, &where);
  if (rc != 0) {
    fail_restore_dir(d, rc, where);
    return rc;
  }
  const uint32_t c = d->foreach_child_copy(&DirProcessor::process_one_entry_dfs_restore, this, &dfs_stack);
  const uint32_t sum = static_cast<uint32_t>(d->children.size()) + d->finished_count;
  totalfilenum += sum;
  if (c >= sum) {
    for (auto it = dfs_stack.begin(); it != dfs_stack.end(); ++it) {
      if (*it == d) {
        dfs_stack.erase(it);
        break;
      }
    }
  }
  complete_dir_if_done(d);
  if (d->status != FSEntry::kPending) update_status(d, 0, 0, 0);
  return 0;
}

// Reads the next page of d's stored children and hands each on: -1 when a
// page was read, 0 when none is left, else the catalogue's code.
int DirProcessor::read_restore_children(DirNode* d) {
  taskstore::TaskStore* store = catalogue();
  if (store == nullptr) return taskstore::kStoreClosed;
  std::vector<FileRecord> page(kRestorePage);
  int count = kRestorePage;
  const int rc = store->get_dirfile(d->filehash, page.data(), &count, static_cast<int>(d->next_child_index),
                                    d->backuptime);
  if (rc != 0) {
    LOG_ERROR("get dirfile dir[%llu]: %s, error: %d", static_cast<ull>(d->filehash), d->get_full_path().c_str(), rc);
    return rc;
  }
  if (count <= 0) return 0;
  d->next_child_index += static_cast<uint32_t>(count);
  const std::string dir_path = d->get_full_path();
  for (int i = 0; i < count; ++i) {
    const FileRecord& rec = page[static_cast<size_t>(i)];
    const bool usable = is_safe_entry_name(rec.name) && (rec.filetype == 0 || rec.filetype == 1);
    // A row whose name does not give its hash here is another path's (one
    // hash, two paths): its bytes are not this entry's.
    const std::string path = dir_path.empty() ? rec.name : dir_path + "/" + rec.name;
    if (!usable || hash64(path.data(), path.size()) != rec.filehash) {
      // A name that could leave its directory is never used; the directory fails.
      LOG_ERROR("refused entry (hash=%llu) in dir %s: %s", static_cast<ull>(rec.filehash), dir_path.c_str(),
                usable ? "its row is another path's" : "its name could leave the directory");
      ++refused_names_;
      if (d->status == FSEntry::kPending) {
        d->set_error(plat::err::kCrtBadArgument);
        d->status = FSEntry::kFailed;
        update_status(d, 0, 0, 0);
      }
      continue;
    }
    FSEntry* child = nullptr;
    if (rec.filetype == 0) {
      auto* file = new FileNode(dir_path, rec.name, std::string());
      file->set_size(rec.filesize);
      file->version_time = rec.backuptime;
      child = file;
    } else {
      child = new DirNode(dir_path, rec.name);
    }
    child->compute_path_hash(dir_path);
    child->atime = rec.atime;
    child->mtime = rec.mtime;
    child->ctime = rec.ctime;
    child->mode = rec.fmod;
    child->owner = owner_from_text(rec.acl);
    if (!d->add_entry(child)) {
      delete child;
      continue;
    }
    child->taskid = d->taskid;
    child->servertaskid = 0;
    child->backuptime = d->backuptime;
    const size_t depth = dfs_stack.size();
    process_one_entry_dfs_restore(0, child, this, &dfs_stack);
    if (dfs_stack.size() == depth) ++totalfilenum;
  }
  return -1;
}

int DirProcessor::process_one_entry_dfs_restore(uint32_t, FSEntry* child, DirProcessor* self, void*) {
  if (child->type == FSEntry::kDir) {
    self->push_dir(static_cast<DirNode*>(child));
    return 0;
  }
  auto* file = static_cast<FileNode*>(child);
  if (self->send_restore_entry(file)) {
    self->start_report_timer();
    LOG_TRACE("sent %s to fileprocessorgroup-queue", file->get_full_path().c_str());
  } else {
    self->file_retry.push_back(file);
  }
  return 0;
}

bool DirProcessor::send_restore_entry(FileNode* file) {
  if (in_flight.size() > kMaxInFlight) return false;
  // One path hash is in flight once: its reports find their entry by it.
  if (in_flight.count(file->filehash) != 0) return false;
  file->restore_root = &restore_target;
  if (!frame()->send_msg(MSG_TYPE_FPG_PROCESS_FILE_RESTORE, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE,
                         fileprocessor_group_id, kNoAddress, this, false, file, 0)) {
    return false;
  }
  in_flight[file->filehash] = file;
  return true;
}

}  // namespace vantorel
