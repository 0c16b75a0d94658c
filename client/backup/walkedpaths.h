// WalkedPaths: the path hashes a backup run has given out so far, and the
// directories they lie in. The catalogue keys an entry's rows by the hash of
// its path, a fixed hash anyone can aim at; two paths of one run with one
// hash would share (and overwrite) one row. The directory processor claims
// each entry's hash before it writes anything for it, and a claim that finds
// the hash taken names the directory of the entry that holds it.
//
// Compact (a hash costs 12 bytes of an open-addressed table kept at most
// three quarters full; a directory 8 bytes and its name), and its buckets
// come from the process's keyed hash, so that no chosen set of paths makes
// the lookups slow. Used by the directory processor's thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantorel {

class WalkedPaths {
 public:
  static constexpr uint32_t kNoDir = 0xFFFFFFFFu;

  WalkedPaths();

  // Claims hash for an entry of directory dir (a number add_dir gave;
  // kNoDir for a root): true; false when the hash is taken already, with
  // *holder_dir the directory of the entry that has it.
  bool claim(uint64_t hash, uint32_t dir, uint32_t* holder_dir);
  bool contains(uint64_t hash) const;
  // Numbers a directory: name below parent (kNoDir: name is a root's path).
  uint32_t add_dir(uint32_t parent, const std::string& name);
  // The path of a numbered directory; empty for kNoDir.
  std::string dir_path(uint32_t dir) const;
  size_t size() const { return used_ + (zero_used_ ? 1 : 0); }
  // Bytes held by the tables.
  size_t memory_bytes() const;
  // Forgets everything.
  void clear();

 private:
  size_t bucket_of(uint64_t hash) const;
  void grow();
  bool insert(uint64_t hash, uint32_t dir, uint32_t* holder_dir);

  struct Dir {
    uint32_t parent;
    uint32_t name_end;  // in names_
  };
  // Slot value 0 means empty; the hash 0 lives in its own flag.
  std::vector<uint64_t> hashes_;
  std::vector<uint32_t> dirs_;
  size_t used_ = 0;
  bool zero_used_ = false;
  uint32_t zero_dir_ = kNoDir;
  std::vector<Dir> dir_table_;
  std::string names_;
};

}  // namespace vantorel
