// FileNode: the backup-tree entry of one file. Made by a directory's read
// (or by a walk from a stored path), it takes the file's times and size from
// the file system when it is built. A backup opens the file (through the
// snapshot when there is one) and cuts it front to back into chunks of a
// fixed size; a restore creates the target file and writes fetched chunks at
// their offsets. The entry owns its chunks until the file is finished.
//
// The directory processor owns the entry; while it is in flight the file
// processor's thread alone calls the file operations, and the chunk
// processors borrow the chunks. Nothing here locks.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/backup/chunk.h"
#include "client/backup/fsentry.h"
#include "lib/common/fsutil.h"

namespace plat {
class MountOwners;
}

namespace vantorel {

// Bytes per chunk for a file of the given size: 64 KiB up to 64 MiB, doubling
// with every doubling of the size (each bound inclusive), 4 MiB above 2 GiB
// and for an unknown size. Stored chunk offsets follow this rule.
uint32_t chunk_size_for_file_size(uint64_t size);

// The longest file a backup takes: 2^18 chunks of 4 MiB. Every chunk of a
// file, holes included, is an entry of its stored list and is held until
// the file ends, so a length anyone can give a file for free (a sparse file
// of 2^63 bytes) would cost the run work and memory without end.
constexpr uint64_t kMaxBackupFileSize = 1ull << 40;
// The holes one run takes, together, in files whose holes are not root's
// own (holes_root_own): past it, a further file with holes is left out, as
// a file past kMaxBackupFileSize is, so that many long sparse files cost a
// run no more than one.
constexpr uint64_t kMaxRunHoleLength = 1ull << 40;
// The share of kMaxRunHoleLength that no one account owns: files that
// every account may write, and files on a mount another account made
// (whose owners are whatever the mount says). Files a group may write
// take that group's share (kGroupHoleAccounts | its group id); every other
// account's share is keyed by its user id.
constexpr uint64_t kSharedHoleAccount = 1ull << 32;
constexpr uint64_t kGroupHoleAccounts = 1ull << 33;

class FileNode : public FSEntry {
 public:
  enum : uint32_t { kFlagAppend = 0x01 };

  // The file name below the logical parent_path; a non-empty real_path is
  // where the file really lies (a redirected root) and is read instead.
  // Times, mode and size are those a listing read (attr), or else those of
  // the real path (links followed).
  FileNode(const std::string& parent_path, const std::string& name, const std::string& real_path,
           const FileAttr* attr = nullptr);
  // Closes a handle left open and releases every chunk.
  ~FileNode() override;

  // The file index object (writer and reader of the index format).
  TextBuffer& serialize(TextBuffer& out) override;
  int parse_from_string(const std::string& text) override;

  // Backup: opens the file for reading and takes its size, times, mode and
  // owner from the open file (what is recorded is what is read), fixes
  // chunk_size: 0 or the system code. Below an open parent the file is
  // opened by its name there, never through a link (kCantResolveFilename);
  // a root file is the one adopt_root_file handed over, else opened by its
  // path as a directory root is (open_root_entry), inside the snapshot when
  // one is complete. Anything but a regular file at the open gives
  // plat::kNotRegularFile; a file longer than kMaxBackupFileSize
  // plat::err::kFileTooLarge (and is closed again).
  int open_file();
  // Backup: the root file as the run's start opened it (a regular file);
  // open_file reads this one instead of looking the path up again. The
  // entry owns it.
  void adopt_root_file(FileHandle fd);
  // Backup: reads the next chunk at read_offset into a new chunk appended to
  // chunks. 0 with *chunk set; 0 with *chunk untouched at the end of the
  // file; kCrtNoMemory out of memory; else the system code of the read.
  // The holes of a file larger than a chunk are not read: they are zeros,
  // and a chunk that lies wholly in one holds no buffer (Chunk::attach_zeros);
  // it is still a chunk of the file's list.
  int read_next_chunk(Chunk** chunk);
  // Called (when set) before each read of read_next_chunk with the file and
  // the offset about to be read: tests change a file at a chosen point of
  // its backup (a file that shrinks while it is read). Set while no backup runs.
  static void (*before_read)(const FileNode& file, uint64_t offset);
  // Called (when set) after each read from the file system with the offset
  // and the bytes read: tests count what a backup reads. Set while no
  // backup runs.
  static void (*on_disk_read)(const FileNode& file, uint64_t offset, uint64_t count);
  // Backup: whether the open file's bytes at chunk's offset and length still
  // give chunk's id (a chunk of an earlier version is this file's).
  bool still_holds(const Chunk& chunk);
  // Moves the reading position (resuming after chunks already stored): 0, or
  // -1 when the file is not open or the offset is beyond what a file can be.
  int seek_file(uint64_t offset);
  // Removes the chunk at index from chunks and hands it to the caller; null
  // for an index past the end.
  Chunk* take_chunk(uint32_t index);
  // Every byte of the file is accounted for, stored or failed.
  bool is_complete() const { return failed_bytes + saved_bytes >= filesize.load(std::memory_order_relaxed); }
  int close_file();

  // Restore: creates a new temporary file for the file's place and fixes
  // chunk_size from get_size(): 0 or the system code. The place is name in
  // the parent's open directory (fd); a parent without one stands for the
  // directory of the file's path below *restore_root (the path it was backed
  // up from when there is no target), which must exist: a '..' component
  // anywhere in that path is refused (kBadPathname). A file already in the place
  // stays untouched until commit_file; a symbolic link in it is refused
  // (kCantResolveFilename), never followed. The temporary file has no name where the file
  // system allows, so nothing of it outlives the process.
  int create_file();
  // Empties the open file, or the file at the logical path when none is
  // open: 0 or -1.
  int truncate();
  // Restore: writes the chunk's data at its offset: 0 or the system code.
  int write_chunk(const Chunk* chunk);
  // Restore: sets the recorded mode (none for a mode of 0) and the times on
  // the written file, puts it in its place (replacing a file there only once
  // its bytes are on disk) and closes it: 0 or the system code. On failure
  // the temporary file is removed and the place is left as it was.
  int commit_file();
  // Restore: closes and removes the temporary file; the place is untouched.
  // Also done by the destructor for a file never committed.
  void discard_file();

  // Releases every chunk (buffer and object) and empties chunks.
  void release_chunks();

  uint32_t chunk_size = 0;
  // How much of the open file's length takes no disk (its holes).
  uint64_t hole_length = 0;
  // The holes are root's own (kMaxRunHoleLength does not bind them): only
  // root could have made the file that long (its owner and its only writer,
  // the file has one name, and it lies on no mount another account made).
  bool holes_root_own = false;
  // Whose share of the run's holes the file's holes take (kSharedHoleAccount
  // or a user id): kMaxRunHoleLength binds each account's files on their
  // own, so no account's files spend another's.
  uint64_t hole_account = kSharedHoleAccount;
  // The run's tables of whose mount is whose (else read for the file).
  std::shared_ptr<plat::MountOwners> mount_owners;
  FileHandle handle = kInvalidFileHandle;
  uint64_t read_offset = 0;
  std::vector<Chunk*> chunks;  // file order; owning
  int32_t failed_chunks = 0;
  int32_t saved_chunks = 0;
  uint64_t failed_bytes = 0;
  uint64_t saved_bytes = 0;
  uint32_t flags = 0;
  uint32_t next_chunk_index = 0;  // restore: the next chunk to request
  // Consecutive chunks that hardly shrank; written by the chunk processors,
  // several of which may hold chunks of this file at once.
  std::atomic<int32_t> poor_compress_count{0};
  uint64_t processed_bytes = 0;
  const std::string* restore_root = nullptr;  // not owning; restores only
  // Restore: the time of the stored version whose row the directory walk read
  // (get_size() is that row's size); 0 when the file processor reads the row.
  uint64_t version_time = 0;
  // Backup in append mode: the newest time whose row may stand for the
  // file's last version, as the directory walk bounds it (a failed run's
  // rows are newer); 0 when there is no last version.
  uint64_t last_version_until = 0;
  std::string target_path;  // restore: where commit_file puts the file (for messages)
  // Restore: the name of the file being written in its directory; empty when
  // none is, or when it has no name.
  std::string temp_path;

 private:
  // Restore: the directory the file is written into (the parent's, or one
  // opened here and owned), kInvalidFileHandle when none.
  FileHandle place_dir_ = kInvalidFileHandle;
  bool owns_place_dir_ = false;
  FileHandle root_file_ = kInvalidFileHandle;  // adopt_root_file's, until open_file takes it
  std::string place_name_;  // the file's name in place_dir_
  // Backup: the stretch of the open file last found to hold data, so that a
  // file without holes is asked for them once.
  uint64_t data_from_ = 0;
  uint64_t data_to_ = 0;
  void release_place_dir();
  int next_data(uint64_t offset, uint64_t* start, uint64_t* end);
  int read_around_holes(uint64_t offset, uint32_t size, uint8_t** buffer, uint32_t* length);
};

}  // namespace vantorel
