// Rows of the catalogue's index tables as the data path reads and writes
// them: a stored block (BlockRecord) and a file version (FileRecord). The
// chunk processors, the directory and file processors, restores, the version
// deleter and the validator fill and read these through TaskStore; the store
// keeps every field as given and returns it unchanged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace vantorel::taskstore {

// Bytes of a block id: the 16-byte MD5 digest and the 32-bit rolling checksum.
// Arrays of block ids are packed, kBlockHashLen bytes each.
constexpr size_t kBlockHashLen = 20;

struct BlockRecord {
  uint8_t blockhash[kBlockHashLen] = {};
  int32_t blocksize = 0;    // stored bytes
  int32_t originbsize = 0;  // bytes before compression
  int32_t flag = 0;         // the chunk's flags
  int64_t storageid = 0;    // place in the local block store, as its writers set it
  int64_t storageoffset = 0;
  std::string r5blocks;     // striping placement text; only kept with cloud5 on
};

struct FileRecord {
  uint64_t filehash = 0;  // hash of the path
  uint64_t namehash = 0;
  std::string name;
  int32_t fstate = 0;
  int32_t errcode = 0;
  uint64_t backuptime = 0;  // the version, Unix seconds
  uint64_t filesize = 0;
  uint64_t scansize = 0;
  uint64_t changesize = 0;
  uint64_t transize = 0;
  uint64_t ctime = 0;
  uint64_t atime = 0;
  uint64_t mtime = 0;
  uint16_t fmod = 0;
  int32_t filetype = 0;  // 0 file, 1 directory
  std::string acl;
};

// The child hash of the row that says a directory version holds no entry.
// Without it the newest older list would stand for the emptied directory.
// Readers of a list never see it; a version that has it has a list.
constexpr uint64_t kEmptyDirMark = 0;

// One row of a directory version's child list.
struct DirFileRow {
  uint64_t dirhash = 0;
  uint64_t backuptime = 0;
  uint64_t filehash = 0;
};

// One file version's block list for a write of several lists: count packed
// ids, row i with blockseq first_seq + i. The write fills written (rows
// kept) and result (0 or the code).
struct FileBlockList {
  uint64_t filehash = 0;
  uint64_t backuptime = 0;
  const uint8_t* blockhashes = nullptr;
  int count = 0;
  uint32_t first_seq = 0;
  int written = 0;
  int result = 0;
};

// A backuptime of 0 given to the newest-version reads of file rows stands
// for this, the latest possible version.
constexpr uint64_t kLatestBackupTime = 4294967295u;

}  // namespace vantorel::taskstore
