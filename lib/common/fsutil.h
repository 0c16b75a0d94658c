// File-system helpers: every file and directory access of the backup service
// goes through these free functions. They take UTF-8 paths ('\' is read as
// '/'; ':' is an ordinary name character), optionally redirect them into the
// snapshot of the running backup (vsshandler.h), and report results as small
// integer codes. They keep no state, log nothing and may run on any thread at
// once; callers log failures with the path.
//
// After a failure, plat::last_error() on the same thread gives the Windows
// code of the reason (2 not found, 3 path not found, 5 access denied, 183
// already exists ...).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/platform/plat_fs.h"

using FileHandle = plat::FileHandle;
constexpr FileHandle kInvalidFileHandle = plat::kNoFile;

// Open modes of open_file_w.
enum : int {
  FILE_MODE_READ = 1,        // existing file, shared read
  FILE_MODE_WRITE = 2,       // existing file, write
  FILE_MODE_READ_WRITE = 4,  // existing file, read and write
  FILE_MODE_CREATE = 8,      // read and write, created or emptied
  FILE_MODE_OPEN_ALWAYS = 16,  // read and write, created when missing, never emptied
};

struct DirEntry {
  uint32_t kind = 0;  // 0 directory, 1 file
  char name[260] = {};  // UTF-8, at most 259 bytes and a NUL
};

struct FileAttr {
  uint8_t is_dir = 0;
  uint64_t atime = 0;  // nanoseconds since 1970-01-01 UTC (signed value in unsigned bits)
  uint64_t mtime = 0;
  uint64_t ctime = 0;  // creation time
  uint64_t size = 0;
};

// A directory enumeration in progress, owned by its user. Not started until
// the first dir_next_entry; the destructor closes it.
class DirIter {
 public:
  DirIter() = default;
  ~DirIter();
  DirIter(DirIter&& other) noexcept;
  DirIter& operator=(DirIter&& other) noexcept;
  DirIter(const DirIter&) = delete;
  DirIter& operator=(const DirIter&) = delete;

  plat::DirStream* handle = nullptr;  // null while not started and after close
  std::string pattern;                // the directory to list (after snapshot redirection)
  // Why the last dir_next_entry returned 0 or -1: 0 at the true end of the
  // directory, else the Windows code of the open or read error.
  int error = 0;
  // Entries left out because they are neither directory nor regular file.
  uint64_t skipped = 0;
};

// Owns an open file handle and closes it when it goes out of scope.
class ScopedFile {
 public:
  explicit ScopedFile(FileHandle fd = kInvalidFileHandle) : fd_(fd) {}
  ~ScopedFile();
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  FileHandle get() const { return fd_; }
  bool valid() const { return fd_ != kInvalidFileHandle; }
  FileHandle release();
  void reset(FileHandle fd = kInvalidFileHandle);

 private:
  FileHandle fd_;
};

// The path as the file system takes it: every '\' turned into '/'.
std::string to_native_path(const std::string& path);

// Directory enumeration. dir_next_entry returns 1 with an entry, 0 when there
// are no more (iter.error tells an I/O error from the end), -1 when the
// directory cannot be opened. Only directories (kind 0, "." and ".."
// included) and regular files (kind 1) are returned: symbolic links,
// devices, FIFOs and sockets are skipped, so no walk follows a link.
DirIter dir_open(const std::string& path, bool use_snapshot);
int dir_next_entry(DirIter& iter, DirEntry* entry);
// Closes the enumeration and forgets its directory; the object stays usable.
void dir_close(DirIter& iter);

// Creates path and every missing parent: 0, or the Windows code of the step
// that failed (an existing directory on the way is no failure). The
// directories it creates get `mode` less the umask (0700 for the catalogue's
// private directories).
int mkdir_recursive(const std::string& path, unsigned mode = 0777);

// Opens path in one of the FILE_MODE_* modes; any other mode fails without
// touching the file system. Returns the handle or kInvalidFileHandle.
FileHandle open_file_w(const std::string& path, int mode, bool use_snapshot);
// Opens path for reading (FILE_MODE_READ) and gives its size: the handle, or
// kInvalidFileHandle.
FileHandle open_file_for_read(const std::string& path, bool use_snapshot, uint64_t* size);
// Closes a handle of open_file_w: 0 or -1.
int file_close(FileHandle fd);
// Size of the open file: 0 or -1.
int file_get_size(FileHandle fd, uint64_t* size);
// Reads up to count bytes at offset: bytes read (fewer only at the end of the
// file, 0 past it) or -1.
int64_t file_read_at(FileHandle fd, void* buf, size_t count, uint64_t offset);
// Reads alen bytes into a, then up to blen bytes into b, from offset on in
// one call: bytes read into both (fewer only at the end of the file) or -1.
int64_t file_read2_at(FileHandle fd, void* a, size_t alen, void* b, size_t blen, uint64_t offset);
// Writes count bytes at the current position: count, or -1.
int64_t file_write(FileHandle fd, const void* data, size_t count);
// Writes count bytes at offset without moving the position: count, or -1.
int64_t file_write_at(FileHandle fd, const void* data, size_t count, uint64_t offset);
// Writes a (alen bytes) then b (blen bytes) at offset in one call, without
// moving the position: alen + blen, or -1.
int64_t file_write2_at(FileHandle fd, const void* a, size_t alen, const void* b, size_t blen, uint64_t offset);
// Flushes the file's data to the disk: 0 or -1.
int file_datasync(FileHandle fd);
// Flushes the entries of the directory at path to the disk: 0 or -1.
int dir_sync(const std::string& path);
// Takes an exclusive lock on the open file without waiting: 0, 32 when
// another open of the file holds it, or another Windows code.
int file_lock_exclusive(FileHandle fd);
// Cuts the open file to length 0 and keeps its position: 0 or -1.
int file_truncate(FileHandle fd);
// Cuts the existing file at path to length 0 (never in the snapshot): 0 or -1.
int path_truncate(const std::string& path);
// Read-ahead for a file read once front to back; a refusal is harmless.
void file_advise_sequential(FileHandle fd);
// A new empty file beside target (same directory), for contents that replace
// target in one step (replace_path). Refuses a target that is a symbolic link
// or a directory. Returns the handle (and *temp_path) or kInvalidFileHandle.
FileHandle create_temp_file_beside(const std::string& target, std::string* temp_path);
// Renames source over target (replacing a file there) durably: 0 or -1.
int replace_path(const std::string& source, const std::string& target);

// Attributes of path (links followed); attr may be null.
bool get_file_attributes(const std::string& path, FileAttr* attr);
// True when the path names something (a file, a directory or a link).
bool path_exists(const std::string& path);
// Where an absolute path leads, for a check before something is written
// there: every part that exists resolved to its real path (symbolic links
// followed), the parts that do not exist yet taken as written, "." skipped
// and ".." taking back the part before (a real directory once it exists).
// False for a relative or empty path, and when a part exists but cannot be
// resolved (a dangling or looping link, a directory that cannot be
// searched): no one can tell then where a write would land.
bool real_path_of_longest_prefix(const std::string& path, std::string* real);

// Moves source to target, never replacing an existing target: 0 or -1.
// Equal paths give 0 without touching the file system.
int move_path(const std::string& source, const std::string& target);
// Deletes a file, or a whole directory tree: 0 or -1.
int remove_path(const std::string& path);
// Deletes the directory and everything in it, links as links (never what
// they point to): 0 or -1 (-1 also when something in it could not go).
int remove_dir_tree(const std::string& path);

// The local drive roots: "/" first, then the mount points of the local
// block-device file systems.
std::vector<std::string> get_local_drives();
// Mount point of the local file system with the most free space, or empty.
std::string get_largest_fixed_drive();
