// File-system helpers: every file and directory access of the backup service
// goes through these free functions. They take paths as the system does
// ('/' separates names; every other byte, '\' and ':' included, is a
// character of a name and reaches the file system unchanged), optionally
// redirect them into the snapshot of the running backup (vsshandler.h), and
// report results as small integer codes. The walks reach entries by name
// relative to their open parent directory (the *_at helpers), so no link
// below a walk's starting directory is ever followed. They keep no state,
// log nothing and may run on any thread at once; callers log failures with
// the path.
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

// The owner and group of an entry as a backup saw them; known is false
// where nothing was recorded (versions made before owners were).
struct RecordedOwner {
  bool known = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// The catalogue's text of an owner ("O:<uid>;G:<gid>", empty when unknown)
// and its reading (unknown for an empty or foreign text).
std::string owner_text(const RecordedOwner& owner);
RecordedOwner owner_from_text(const std::string& text);

struct FileAttr {
  uint8_t is_dir = 0;
  uint64_t atime = 0;  // nanoseconds since 1970-01-01 UTC (signed value in unsigned bits)
  uint64_t mtime = 0;
  // The inode's status-change time: it moves with every change of the entry
  // (a directory's whenever an entry is added, removed or renamed in it),
  // and no user can set it back.
  uint64_t ctime = 0;
  uint64_t size = 0;
  // The mode a backup records (MODE): the type bits and the permission bits
  // of st_mode, a file's set-user-id bit left out unless root owns it and its
  // set-group-id bit unless its group is root. Never 0 for an entry the
  // system gave.
  uint32_t mode = 0;
  // The owner and the group, when read from the entry itself.
  RecordedOwner owner;
};

// The recorded mode (FileAttr::mode) of an st_mode, its owner and its group.
uint32_t recorded_mode(uint32_t st_mode, uint32_t uid, uint32_t gid);
// The permission bits a recorded mode restores (07777), or -1 when it holds
// none (0: a version made before modes were recorded).
int restorable_mode(uint32_t recorded);

struct DirEntry {
  uint32_t kind = 0;  // 0 directory, 1 file
  char name[260] = {};  // the name's bytes, at most 255 and a NUL
  FileAttr attr;      // with DirIter::with_attributes: the entry's own attributes (a link is never followed)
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
  // dir_iter_at: the open directory listed (the caller's), else kNoFile.
  FileHandle dirfd = plat::kNoFile;
  // Each entry's attributes are read (relative to the directory, links not
  // followed) and its kind taken from them; an entry gone meanwhile is left
  // out, and an entry whose attributes cannot be read ends the listing with
  // the error.
  bool with_attributes = false;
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

// A path written with '\' separators (a setting in the other system's
// form) with every '\' turned into '/'. Only for such texts: the helpers
// here never apply it, since to the file system a '\' is a byte of a name.
std::string to_native_path(const std::string& path);

// Directory enumeration. dir_next_entry returns 1 with an entry, 0 when there
// are no more (iter.error tells an I/O error from the end), -1 when the
// directory cannot be opened. Only directories (kind 0, "." and ".."
// included) and regular files (kind 1) are returned: symbolic links,
// devices, FIFOs and sockets are skipped, so no walk follows a link.
DirIter dir_open(const std::string& path, bool use_snapshot);
// The enumeration of the open directory dirfd, which stays the caller's and
// must stay open while the enumeration is used.
DirIter dir_iter_at(FileHandle dirfd, bool with_attributes);
int dir_next_entry(DirIter& iter, DirEntry* entry);
// Closes the enumeration and forgets its directory; the object stays usable.
void dir_close(DirIter& iter);

// Creates path and every missing parent for the service's own files: 0, or
// the Windows code of the step that failed (an existing directory on the
// way is no failure). The directories it creates get `mode` less the umask
// (0700 for the catalogue's private directories). Each name is made and
// opened in its parent: a link on the way is followed only when only the
// administrator could have placed it, else 1921; a directory that another
// account controls (its own, one others can write, or one below a
// directory they can change) is refused with 5 (open_root_dir).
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
// As file_write_at, for a file made anew that nothing was written to there
// yet: blocks of the file system that would hold only zeros are left
// unwritten, holes that read as zeros, so a copy takes no more disk than the
// data needs. A hole at the end makes the file no longer: the writer sets
// its length once done (file_extend). count, or -1.
int64_t file_write_sparse_at(FileHandle fd, const void* data, size_t count, uint64_t offset);
// Makes the open file size bytes long, the new part a hole, unless it is as
// long already (a file left alone is not truncated, which some file systems
// answer by writing it back on close): 0 or -1.
int file_extend(FileHandle fd, uint64_t size);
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

// ---------------------------------------------------------------- walks by descriptor
//
// The directory a walk starts from (a backup root, a restore target) is
// opened by its path name by name from "/", a symbolic link on the way
// followed only where only the administrator could have placed it
// (plat::open_dir_path_nofollow), else 1921. Everything below it is reached by one name relative to
// its open parent: a symbolic link there is never followed (1921), and an
// entry that turned into something else than what was listed is refused.
// Codes as plat::last_error() gives them; 0 on success.

// Opens the directory at path (inside the snapshot when asked) and gives its
// attributes, read from what was opened (attr may be null).
int dir_open_root(const std::string& path, bool use_snapshot, FileHandle* out, FileAttr* attr);
// Opens the backup root at path as dir_open_root does, a directory or a
// regular file (read only): its attributes come from what was opened, so
// they and the bytes read later are one entry's. 1921 for a link that is
// not followed, plat::kNotRegularFile for anything else.
int open_root_entry(const std::string& path, bool use_snapshot, FileHandle* out, FileAttr* attr);
// Opens the directory name in dirfd: 1921 for a link, 3 for a non-directory.
int dir_open_child(FileHandle dirfd, const std::string& name, FileHandle* out);
// Opens the regular file name in dirfd for reading and gives its attributes
// from the open descriptor: 1921 for a link, plat::kNotRegularFile for
// anything else than a regular file.
int open_file_read_at(FileHandle dirfd, const std::string& name, FileHandle* out, FileAttr* attr);
// The attributes of the open file or directory fd: 0 or the code.
int file_attributes_fd(FileHandle fd, FileAttr* attr);
// Creates (mode less the umask) or opens the directory name in dirfd; never
// through a link (1921). *existed tells whether it was there already.
int dir_make_child(FileHandle dirfd, const std::string& name, unsigned mode, FileHandle* out, bool* existed);
// A new empty file (mode 0600) for contents that will take the name name in
// dirfd (place_temp_file). Refuses a name that is a link (1921) or a
// directory (5). Unnamed where the file system allows (*temp_name empty);
// else named ".zrvtmp.XXXXXX" in dirfd.
int create_temp_file_in(FileHandle dirfd, const std::string& name, FileHandle* out, std::string* temp_name);
// Puts the file fd (from create_temp_file_in) in place as name in dirfd:
// a new name at once; over an existing file only once its bytes are on the
// disk, in one rename (a reader sees the old file or the new one). On
// success *temp_name is empty; on failure the name is left as it was.
int place_temp_file(FileHandle fd, FileHandle dirfd, std::string* temp_name, const std::string& name);
// Removes a named temporary file of create_temp_file_in (nothing for an
// unnamed one) and empties *temp_name.
void discard_temp_file(FileHandle dirfd, std::string* temp_name);
// Sets what a restore puts back on an open file or directory: the
// permission bits of a recorded mode (nothing for a mode that holds none;
// on a file set-user-id only when root owns it, set-group-id never; on a
// directory set-group-id only when its group is the one owner recorded, or
// with none recorded a group other than root) and the access and
// modification times (nanoseconds; 0 leaves one as it is).
int set_mode_and_times(FileHandle fd, uint32_t recorded_mode, uint64_t atime, uint64_t mtime,
                       const RecordedOwner& owner = RecordedOwner());
// Removes the named temporary files (".zrvtmp." and six characters, regular
// files of root or of this process's user) a killed restore left in the
// directory dirfd, never another account's: the number removed.
int remove_temp_leftovers(FileHandle dirfd);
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
