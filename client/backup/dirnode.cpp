/*
 * Turns one directory on disk into child nodes and keeps the books on them until each is finished.
 * After open, every entry goes through next_entry, make_child and add_entry into the children map,
 * which is keyed by path hash and owns the nodes. dfs_backup_step queues pointers to those same
 * nodes and hands them on one at a time; finish_child later takes a node out of the map. Sizes are
 * added and removed along the parent links up to the root, so these must stay valid while children
 * come and go.
 */
#include "client/backup/dirnode.h"

#include <algorithm>
#include <new>
#include <string_view>
#include <vector>

#include "client/backup/dirindex.h"
#include "client/backup/dirprocessor.h"
#include "client/backup/filenode.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_pseudofs.h"

namespace vantorel {
namespace {

// Does not leave next_entry, which goes on to the following entry when it sees this code.
constexpr int kDuplicate = 1;  // internal: the entry's hash is already a child

// Folds only A to Z, so the result does not depend on the locale and the bytes of non-ASCII names
// are compared as they are.
bool ascii_iequal(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  // At least one string has ended here; they are equal only if both have, so "lost+foun" does not
  // match "lost+found".
  return *a == *b;
}

// Names that never belong to a backup: the directory's own links and the
// file systems' housekeeping entries.
bool skipped_name(const char* name) {
  if (std::string_view(name) == "." || std::string_view(name) == "..") return true;
  static const char* const kHousekeeping[] = {"System Volume Information", "$RECYCLE.BIN",
                                              "pagefile.sys", "lost+found"};
  for (const char* h : kHousekeeping) {
    if (ascii_iequal(name, h)) return true;
  }
  return false;
}

// When the attributes cannot be read, the entry keeps the values it was constructed with.
void take_times(const std::string& path, FSEntry* entry) {
  FileAttr attr;
  if (get_file_attributes(path, &attr)) entry->take_attributes(attr);
}

}  // namespace

DirNode::DirNode(const std::string& parent_path, const std::string& entry_name, const FileAttr* attr)
    : FSEntry(kDir, entry_name, std::string()) {
  if (attr != nullptr) {
    take_attributes(*attr);
  } else {
    // An empty parent must not add a slash: "" and "data" give "data", not "/data".
    take_times(real_path_of(parent_path.empty() ? entry_name : parent_path + "/" + entry_name), this);
  }
}

DirNode::DirNode(const std::string& path) : FSEntry(path, std::string()) { take_times(path, this); }

DirNode::~DirNode() {
  close();
  // The children (a restore's temporary files) may still need the directory.
  clear_children();
  close_fd();
}

TextBuffer& DirNode::serialize(TextBuffer& out) { return dir_index_write(*this, out); }

int DirNode::parse_from_string(const std::string& text) { return dir_index_read(*this, text); }

// May be called again on an open node: the old enumeration and descriptor go first. enum_state
// changes only on success, so a failed open does not look like a started listing.
int DirNode::open(bool use_snapshot) {
  close();
  close_fd();
  int rc = 0;
  // Opening by name below the parent's descriptor keeps the walk in the directory already opened,
  // even if a path above it is renamed meanwhile.
  if (parent != nullptr && parent->fd != kInvalidFileHandle) {
    rc = dir_open_child(parent->fd, name, &fd);
    // The kernel's views (processes, devices, control groups) are no data:
    // some files there never end, some block a reader.
    if (rc == 0 && plat::on_pseudo_file_system(fd)) {
      close_fd();
      LOG_INFO("%s is a pseudo file system: not walked", get_full_path().c_str());
      return plat::err::kNotSupported;
    }
  } else {
    const std::string full = get_full_path();
    FileAttr opened;
    rc = full.empty() ? plat::err::kPathNotFound : dir_open_root(real_path_of(full), use_snapshot, &fd, &opened);
    // What is recorded is what is walked, not what the path led to earlier.
    if (rc == 0) take_attributes(opened);
  }
  if (rc != 0) {
    LOG_ERROR("opendir(%s) error(%d)", get_full_path().c_str(), rc);
    // close_fd and the children's own open test fd against this value, so it must not keep
    // anything else after a failure.
    fd = kInvalidFileHandle;
    return rc;
  }
  iter = dir_iter_at(fd, true);
  enum_state = kEnumerating;
  return 0;
}

// The binary search needs last_list in ascending order. With {3, 7, 9}, 7 gives place 1; 8 stops
// at 9, which differs, and gives npos.
size_t DirNode::last_list_place(uint64_t hash) const {
  const auto it = std::lower_bound(last_list.begin(), last_list.end(), hash);
  return it != last_list.end() && *it == hash ? static_cast<size_t>(it - last_list.begin()) : std::string::npos;
}

int DirNode::close() {
  dir_close(iter);
  return 0;
}

void DirNode::close_fd() {
  if (fd == kInvalidFileHandle) return;
  file_close(fd);
  fd = kInvalidFileHandle;
}

int DirNode::make_child(const std::string& dir_path, const DirEntry& entry, FSEntry** child, DirProcessor* walk) {
  FSEntry* made = nullptr;
  try {
    // The listing's own look at the entry, relative to this directory.
    if (entry.kind == 0) {
      made = new DirNode(dir_path, entry.name, &entry.attr);
    } else {
      made = new FileNode(dir_path, entry.name, std::string(), &entry.attr);
    }
    // Must come before the lookup and add_entry, which both use filehash as the key.
    made->compute_path_hash(dir_path);
    auto holder = children.find(made->filehash);
    // The key stays with the name that held it in the last version, not
    // with the name the listing happens to give first.
    if (holder != children.end() && walk != nullptr && walk->takes_key_over(holder->second, made)) {
      // From here the key counts as free. add_entry can insert the new node only if the takeover
      // has removed the old holder from children.
      holder = children.end();
    }
    if (holder != children.end()) {
      // Two names with one path hash would share one catalogue row: the
      // second is left out, and a backup run ends failed for it.
      log_left_out_for_hash(walk, dir_path + "/" + entry.name, made->filehash, holder->second->get_full_path(),
                            HashHeldBy::kWalkedInThisRun);
      if (hash_clashes++ == 0) first_clash = dir_path + "/" + entry.name;
      // The node never entered children, so nothing else would free it.
      delete made;
      return kDuplicate;
    }
    add_entry(made);
  } catch (const std::bad_alloc&) {
    delete made;
    return plat::err::kCrtNoMemory;
  }
  *child = made;
  return 0;
}

void log_left_out_for_hash(DirProcessor* walk, const std::string& path, uint64_t hash, const std::string& holder,
                           HashHeldBy why) {
  // left_out_level counts the entry as it answers, so it must be called just once per entry left
  // out. Without a walk it is not called and the level is ERROR.
  const int level = walk == nullptr || walk->left_out_level() != LOG_LEVEL_DEBUG ? LOG_LEVEL_ERROR : LOG_LEVEL_DEBUG;
  const char* reason = "walked in this run";
  if (why == HashHeldBy::kLastVersion) reason = "which held it in the last version";
  if (why == HashHeldBy::kListOfLastVersion) {
    reason = "gone since the last version and kept in this one by its directory's list";
  }
  ZLOG_AT(level, "%s not backed up: its path hash %llu is that of %s, %s", path.c_str(),
          static_cast<unsigned long long>(hash), holder.c_str(), reason);
}

int DirNode::next_entry(FSEntry** child, DirProcessor* walk) {
  *child = nullptr;
  const std::string dir_path = get_full_path();
  DirEntry entry;
  for (;;) {
    const int r = dir_next_entry(iter, &entry);
    if (r != 1) {
      // Only a plain 0 without a recorded error is the end of the directory; a failed read must
      // not pass for it, or the listing would seem complete.
      if (r == 0 && iter.error == 0) return -1;
      return iter.error != 0 ? iter.error : plat::err::kPathNotFound;
    }
    if (skipped_name(entry.name)) continue;
    const int made = make_child(dir_path, entry, child, walk);
    if (made != kDuplicate) return made;
  }
}

// A node filled by dir_index_read is already at kEnumEnded, so this returns at once without
// touching the disk. After a failure, the children read so far stay.
int DirNode::read_all_entries() {
  if (enum_state == kEnumEnded) return 0;
  for (;;) {
    FSEntry* child = nullptr;
    const int r = next_entry(&child);
    if (r == 0) continue;
    if (r != -1) return r;
    enum_state = kEnumEnded;
    return 0;
  }
}

// parent and dirhash are set even when the hash is taken and false is returned; the child then
// still belongs to the caller.
bool DirNode::add_entry(FSEntry* child) {
  child->dirhash = filehash;
  child->parent = this;
  if (child->type == kDir) static_cast<DirNode*>(child)->level = level + 1;
  const bool inserted = children.emplace(child->filehash, child).second;
  if (!inserted) return false;
  const auto inherited = inherited_sizes.find(child->filehash);
  if (inherited != inherited_sizes.end()) {
    // The size held for this hash gives way to the child's own: a total of 100 with 40 inherited
    // and a child of 50 ends at 110.
    set_size(get_size() - inherited->second);
    inherited_sizes.erase(inherited);
  }
  const uint64_t size = child->get_size();
  // The child's size is read once, here, so it must be set before the child is added.
  for (DirNode* d = this; d; d = d->parent) d->set_size(d->get_size() + size);
  child->taskid = taskid;
  child->servertaskid = servertaskid;
  child->tasktype = tasktype;
  LOG_TRACE("add fse(%llu): %s into dir(%llu): %s, ret: %d, now has item num: %u",
            static_cast<unsigned long long>(child->filehash), child->get_full_path().c_str(),
            static_cast<unsigned long long>(filehash), get_full_path().c_str(), inserted ? 1 : 0,
            static_cast<unsigned>(finished_count + children.size()));
  return true;
}

// Runs over the live map, so the callback must not add or remove children. The order is
// unspecified.
uint32_t DirNode::foreach_child(ChildFn callback, void* argument) {
  uint32_t index = 0;
  for (const auto& kv : children) {
    if (callback(index, kv.second, argument) != 0) break;
    ++index;
  }
  return index;
}

uint32_t DirNode::foreach_child_copy(ChildStepFn callback, DirProcessor* thread, void* argument) {
  std::vector<FSEntry*> copy;
  copy.reserve(children.size());
  for (const auto& kv : children) copy.push_back(kv.second);
  uint32_t index = 0;
  // The callback may delete the child it is given, but not one still to come: the copy would hand
  // out its dangling pointer.
  for (FSEntry* child : copy) {
    if (callback(index, child, thread, argument) != 0) break;
    ++index;
  }
  return index;
}

uint32_t DirNode::foreach_child_with(ChildWithFn callback, void* object1, void* object2,
                                     void* user_data) {
  uint32_t index = 0;
  for (const auto& kv : children) {
    if (callback(index, kv.second, object1, object2, user_data) != 0) break;
    ++index;
  }
  return index;
}

int DirNode::dfs_backup_step(DirProcessor* thread, void* argument, ChildStepFn per_child, int32_t read_cache) {
  if (readahead.empty()) {
    // Zero or a negative setting still reads one entry, otherwise the walk could not advance.
    const size_t limit = read_cache > 0 ? static_cast<size_t>(read_cache) : 1;
    int r = 0;
    do {
      FSEntry* child = nullptr;
      r = next_entry(&child, thread);
      if (r == 0) readahead.push_back(child);
    } while (r == 0 && readahead.size() < limit);
    // If entries were read before the end or an error, they are offered first. kEnumEnded is thus
    // set only when nothing read ahead is waiting.
    if (readahead.empty()) {
      if (r == -1) enum_state = kEnumEnded;
      return r;
    }
  }
  const int r = per_child(next_child_index, readahead.front(), thread, argument);
  // The child stays at the front and next_child_index does not move, so a repeated offer carries
  // the same index.
  if (r != 0) return r;
  ++next_child_index;
  readahead.pop_front();
  return 0;
}

// Failed children stay in the map, while ignored ones leave every count. Of five entries with
// three done, one failed and one ignored, 3 + 1 equals 1 + 3.
bool DirNode::all_children_done() const {
  return enum_state == kEnumEnded &&
         static_cast<uint64_t>(done_count) + error_count == children.size() + finished_count;
}

// Does not touch done_count: a caller passing keep_size must raise it as well, or
// all_children_done never holds.
void DirNode::finish_child(uint64_t child_hash, bool keep_size) {
  const auto it = children.find(child_hash);
  if (it == children.end()) return;
  if (keep_size) {
    ++finished_count;
  } else {
    // Reverses what add_entry did, with the child's present size, so the node must still be alive
    // here.
    const uint64_t size = it->second->get_size();
    for (DirNode* d = this; d; d = d->parent) d->set_size(d->get_size() - size);
  }
  children.erase(it);
}

// Sizes and counters stay as they are, so a finished directory can drop its nodes and still report
// its totals.
void DirNode::clear_children() {
  for (auto& kv : children) delete kv.second;
  children.clear();
  // What was read ahead lived in children.
  readahead.clear();
}

void DirNode::detach_children() {
  for (auto& kv : children) {
    // Without this the surviving nodes would point to a directory that may be destroyed before
    // them.
    kv.second->parent = nullptr;
    kv.second->dirhash = 0;
  }
  children.clear();
}

}  // namespace vantorel
