// DirNode: the backup-tree entry of one directory. It enumerates its
// directory on disk, owns the children read and not yet finished (keyed by
// their path hash), keeps the directory's size as the sum of its children's,
// and counts how many children ended well or badly so that the walk knows
// when the directory is done.
//
// A run's tree belongs to the directory processor's thread; the local
// control interface's listing and the index rebuilds build trees of their own.
#pragma once
#include <cstdint>
#include <deque>
#include <vector>
#include <string>
#include <unordered_map>

#include "client/backup/fsentry.h"
#include "lib/common/fsutil.h"
#include "lib/common/keyedhash.h"

namespace vantorel {

class DirProcessor;

class DirNode : public FSEntry {
 public:
  enum : int32_t { kNotOpened = 0, kEnumerating = 1, kEnumEnded = 2 };

  // Directories nested deeper than this below their root are neither walked
  // nor restored: each open level holds a descriptor, and a chain as deep as
  // another account likes would otherwise exhaust them (far deeper than any
  // real tree, far below the service's open-file limit).
  static constexpr uint32_t kMaxLevels = 512;

  // callback(index, child, argument) of foreach_child.
  using ChildFn = int (*)(uint32_t index, FSEntry* child, void* argument);
  // callback(index, child, thread, argument) of foreach_child_copy and of
  // the per-child step of dfs_backup_step.
  using ChildStepFn = int (*)(uint32_t index, FSEntry* child, DirProcessor* thread, void* argument);
  // callback(index, child, object1, object2, user_data) of foreach_child_with.
  using ChildWithFn = int (*)(uint32_t index, FSEntry* child, void* object1, void* object2,
                              void* user_data);

  // A child directory met by a walk: name below the logical parent_path,
  // with the attributes a listing read (attr), or else those of its real
  // path (links followed).
  DirNode(const std::string& parent_path, const std::string& name, const FileAttr* attr = nullptr);
  // A directory given by its path alone (a root, the local listing); no
  // "ZRVRPH_" mapping. Takes the times and mode of path (links followed).
  explicit DirNode(const std::string& path);
  ~DirNode() override;

  // The directory index object (writer and reader of the index format).
  TextBuffer& serialize(TextBuffer& out) override;
  int parse_from_string(const std::string& text) override;

  // Opens the directory and starts its enumeration: 0, or the system code
  // of the open (the directory is then not opened). Below a parent that is
  // open, the directory is opened by its name in the parent (a link there is
  // never followed: kCantResolveFilename; something else than a directory:
  // kPathNotFound; a pseudo file system such as proc or sysfs, which is never
  // walked: kNotSupported); a root by its
  // real path, inside the snapshot when use_snapshot.
  int open(bool use_snapshot);
  // Ends the enumeration; the directory itself stays open (fd) for the
  // children still at work until close_fd or the destructor.
  int close();
  void close_fd();
  // Reads up to the next accepted entry and adds it as a child: 0 with the
  // child, -1 with null at the end, kCrtNoMemory out of memory, else the system code.
  // A backup's walk passes itself, so clashes are named within its bound.
  int next_entry(FSEntry** child, DirProcessor* walk = nullptr);
  // Reads every remaining entry: 0 at the end, 12 or the system code.
  int read_all_entries();
  // Takes ownership of child unless its filehash is already present (false).
  bool add_entry(FSEntry* child);

  // The number of callbacks that returned 0 before the first that did not.
  uint32_t foreach_child(ChildFn callback, void* argument);
  // Over a copy of the child list, so the callback may finish or delete children.
  uint32_t foreach_child_copy(ChildStepFn callback, DirProcessor* thread, void* argument);
  uint32_t foreach_child_with(ChildWithFn callback, void* object1, void* object2, void* user_data);

  // One step of the backup walk in this directory: reads ahead up to
  // read_cache entries (the settings' DirReadCache; at least one) when
  // nothing is pending, then offers the oldest pending child to per_child
  // (the directory processor's per-entry step). -1 at the end of the
  // directory, the system code of a failed read, else per_child's result; a
  // child that per_child refuses is offered again by the next step.
  int dfs_backup_step(DirProcessor* thread, void* argument, ChildStepFn per_child, int32_t read_cache);

  bool all_children_done() const;
  // A child is done (keep_size) or ignored (its size leaves this directory
  // and its ancestors). The caller deletes the child.
  void finish_child(uint64_t child_hash, bool keep_size);
  void clear_children();
  // Forgets the children without deleting them; the caller owns them.
  void detach_children();

  std::deque<FSEntry*> readahead;  // read, in children, not yet handed to the walk
  uint32_t next_child_index = 0;
  uint32_t level = 0;  // below its root: 0 for a root
  uint32_t finished_count = 0;
  int32_t enum_state = kNotOpened;
  // Keyed buckets: the hashes are of names another account chooses.
  std::unordered_map<uint64_t, FSEntry*, KeyedU64Hash> children;  // owning
  std::unordered_map<uint64_t, uint64_t, KeyedU64Hash> inherited_sizes;
  uint32_t done_count = 0;
  uint32_t error_count = 0;
  // Entries read and left out because a child read before them has their
  // path hash; the walk counts them into its run.
  uint32_t hash_clashes = 0;
  std::string first_clash;  // the path of the first of them
  // The run's number of this directory once the walk claimed it
  // (WalkedPaths), else 0xFFFFFFFF.
  uint32_t walk_number = 0xFFFFFFFFu;
  // A backup walk sets it when no account but root or the service's own
  // could have given the names in it: its own name is such a name (a root,
  // or below such a directory) and only that account may write to it.
  uint8_t names_trusted = 0;
  // The open directory's device and inode, when its names are trusted: a
  // root's as the run's start opened it, a directory's as the walk did.
  uint64_t device = 0;
  uint64_t inode = 0;
  // A backup's copy of this directory's list in the version before the run,
  // read once when its first entry is walked: its hashes in ascending
  // order, and beside each whether an entry of this run was met under it
  // (the rest are entries gone since). Looked up once or twice per entry of
  // an unchanged walk: a sorted array costs no allocation per entry.
  bool last_list_read = false;
  std::vector<uint64_t> last_list;
  std::vector<uint8_t> last_list_met;
  // The place of hash in last_list, or npos.
  size_t last_list_place(uint64_t hash) const;
  // Children a backup finished while the directory was not stored: its own
  // list, should something below make it stored after all.
  std::vector<uint64_t> done_unlisted;
  DirIter iter;
  // The open directory: a backup lists it and opens its files by name in
  // it; a restore creates its children in it. Closed by close_fd or the
  // destructor, after the children.
  FileHandle fd = kInvalidFileHandle;

 private:
  int make_child(const std::string& dir_path, const DirEntry& entry, FSEntry** child, DirProcessor* walk);
};

// Why the path that keeps a path hash has it.
enum class HashHeldBy {
  kWalkedInThisRun,   // walked (or listed) in this run before the one left out
  kLastVersion,       // held it in the last version and is still there
  kListOfLastVersion, // gone since, kept in this version by its directory's list
};

// The one line for an entry left out because another path has its path
// hash: both named by their whole paths, with the reason the holder keeps
// it. ERROR for the first few of a walk, DEBUG after (walk may be null).
void log_left_out_for_hash(DirProcessor* walk, const std::string& path, uint64_t hash, const std::string& holder,
                           HashHeldBy why);

}  // namespace vantorel
