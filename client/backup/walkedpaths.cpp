/*
 * Keeps the claimed hashes in a linear-probing table, with each holder's directory number at the
 * same index of a parallel array. A claim sets hash 0 aside, makes room, then probes. add_dir
 * numbers the directories, and dir_path turns the number a failed claim reports back into a path.
 * Hashes are never removed singly, so a probe may stop at the first empty slot.
 */
#include "client/backup/walkedpaths.h"

#include "lib/common/keyedhash.h"

namespace vantorel {
namespace {

constexpr size_t kFirstSlots = 1024;  // a power of two

}  // namespace

WalkedPaths::WalkedPaths() { clear(); }

void WalkedPaths::clear() {
  hashes_.assign(kFirstSlots, 0);
  hashes_.shrink_to_fit();
  dirs_.assign(kFirstSlots, kNoDir);
  dirs_.shrink_to_fit();
  used_ = 0;
  zero_used_ = false;
  zero_dir_ = kNoDir;
  dir_table_.clear();
  dir_table_.shrink_to_fit();
  names_.clear();
  names_.shrink_to_fit();
}

size_t WalkedPaths::bucket_of(uint64_t hash) const {
  return static_cast<size_t>(keyed_hash(&hash, sizeof hash)) & (hashes_.size() - 1);
}

// Needs a nonzero hash and at least one empty slot, or the probe might never end; claim sees to
// both. holder_dir is written only when the hash is found.
bool WalkedPaths::insert(uint64_t hash, uint32_t dir, uint32_t* holder_dir) {
  const size_t mask = hashes_.size() - 1;
  for (size_t i = bucket_of(hash);; i = (i + 1) & mask) {
    if (hashes_[i] == hash) {
      if (holder_dir != nullptr) *holder_dir = dirs_[i];
      return false;
    }
    if (hashes_[i] == 0) {
      hashes_[i] = hash;
      dirs_[i] = dir;
      ++used_;
      return true;
    }
  }
}

// A hash's bucket depends on the table size, so every hash is probed afresh, taking its directory
// number along.
void WalkedPaths::grow() {
  std::vector<uint64_t> old_hashes;
  std::vector<uint32_t> old_dirs;
  old_hashes.swap(hashes_);
  old_dirs.swap(dirs_);
  hashes_.assign(old_hashes.size() * 2, 0);
  dirs_.assign(old_dirs.size() * 2, kNoDir);
  used_ = 0;
  for (size_t i = 0; i < old_hashes.size(); ++i) {
    if (old_hashes[i] != 0) insert(old_hashes[i], old_dirs[i], nullptr);
  }
}

bool WalkedPaths::contains(uint64_t hash) const {
  if (hash == 0) return zero_used_;
  const size_t mask = hashes_.size() - 1;
  for (size_t i = bucket_of(hash);; i = (i + 1) & mask) {
    if (hashes_[i] == hash) return true;
    if (hashes_[i] == 0) return false;
  }
}

bool WalkedPaths::claim(uint64_t hash, uint32_t dir, uint32_t* holder_dir) {
  if (hash == 0) {
    if (zero_used_) {
      if (holder_dir != nullptr) *holder_dir = zero_dir_;
      return false;
    }
    zero_used_ = true;
    zero_dir_ = dir;
    return true;
  }
  // With 1024 slots the 769th hash doubles the table, as 769 * 4 = 3076 exceeds 3072.
  if ((used_ + 1) * 4 > hashes_.size() * 3) grow();
  return insert(hash, dir, holder_dir);
}

uint32_t WalkedPaths::add_dir(uint32_t parent, const std::string& name) {
  names_ += name;
  dir_table_.push_back({parent, static_cast<uint32_t>(names_.size())});
  return static_cast<uint32_t>(dir_table_.size() - 1);
}

std::string WalkedPaths::dir_path(uint32_t dir) const {
  std::string path;
  for (uint32_t d = dir; d != kNoDir && d < dir_table_.size(); d = dir_table_[d].parent) {
    // Names lie end to end, each starting where the previous number's ends: "/srv" and then "a"
    // below it are stored as "/srva" with ends 4 and 5, and number 1 gives "/srv/a".
    const uint32_t begin = d == 0 ? 0 : dir_table_[d - 1].name_end;
    std::string name = names_.substr(begin, dir_table_[d].name_end - begin);
    if (!path.empty() && !name.empty() && name.back() != '/') name += '/';
    path = name + path;
  }
  return path;
}

size_t WalkedPaths::memory_bytes() const {
  return hashes_.capacity() * sizeof(uint64_t) + dirs_.capacity() * sizeof(uint32_t) +
         dir_table_.capacity() * sizeof(Dir) + names_.capacity();
}

}  // namespace vantorel
