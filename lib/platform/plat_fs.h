// Files and directories at the operating-system level: opens, positioned
// reads, writes, truncation, attributes, directory listing, creation, moves,
// removal and the local file systems with their free space. The file-system
// helpers of lib/common build the system's own interface on these; other
// modules normally call those helpers rather than this layer.
//
// Every function returns 0 or a Windows-convention code (plat_errors.h) and
// leaves errno as the failing call set it, so plat::last_error() on the same
// thread repeats the reason. Paths are UTF-8 with '/' separators. Every
// descriptor is opened close-on-exec. All functions are reentrant.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// A file descriptor; kNoFile is "no file".
using FileHandle = int;
constexpr FileHandle kNoFile = -1;

enum OpenMode : int {
  kOpenRead = 1,       // existing file (or directory), read only; no access-time update where allowed
  kOpenWrite = 2,      // existing file, write only
  kOpenReadWrite = 4,  // existing file, read and write
  kOpenCreate = 8,     // read and write; created or emptied; a symbolic link as the last
                       // component is refused rather than followed
  kOpenAlways = 16,    // read and write; created when missing, never emptied; a symbolic
                       // link as the last component is refused
};

// Opens path in one of the modes above. A FIFO or device never blocks the
// open. 87 for any other mode.
int file_open(const char* path, int mode, FileHandle* out);
// Opens path for reading as file_open(kOpenRead) does and gives the file's
// size from the same look at it. On a regular file the non-blocking flag of
// the open stays: it does nothing there, and clearing it would cost two
// more system calls for every file a backup reads.
int file_open_read_sized(const char* path, FileHandle* out, uint64_t* size);
int file_close(FileHandle fd);
// Opens name in the open directory dir for appending (read-write,
// close-on-exec), for files written one whole record at a time (the logs).
// A missing file is made with mode 0600 whatever the umask. Only a regular
// file of this process's user with one name is ever continued: a symbolic
// link as the name is never followed (1921); a FIFO or device (refused
// without blocking), a file with further hard links or another account's
// file give 5. So whoever may write the directory cannot make the caller
// append to another file or hand its lines to another account. Returns 0
// with the descriptor and the file's current size.
int append_open_private_at(FileHandle dir, const char* name, FileHandle* fd, uint64_t* size);
// The same for path (relative to the working directory).
int append_open_private(const char* path, FileHandle* fd, uint64_t* size);

// Reads up to len bytes at offset, looping over short reads until len bytes
// or the end of the file; *got is what was read (also on failure).
int file_pread(FileHandle fd, void* buf, size_t len, uint64_t offset, size_t* got);
// Reads alen bytes into a, then up to blen bytes into b, from offset on in
// one call (looping like file_pread); *got counts the bytes of both.
int file_pread2(FileHandle fd, void* a, size_t alen, void* b, size_t blen, uint64_t offset, size_t* got);
// Writes len bytes at the current position, looping over short writes.
int file_write_all(FileHandle fd, const void* buf, size_t len, size_t* written);
// Writes len bytes at offset, looping over short writes; the file position
// is not moved.
int file_pwrite(FileHandle fd, const void* buf, size_t len, uint64_t offset, size_t* written);
// Cuts the file to length 0; the file position is not moved.
int file_truncate_fd(FileHandle fd);
// Sets the file's length; what lies past the old end reads as zeros and
// takes no disk (a hole).
int file_set_size_fd(FileHandle fd, uint64_t size);
// Cuts the existing file at path to length 0.
int file_truncate_path(const char* path);
int file_size_fd(FileHandle fd, uint64_t* size);
// Tells the kernel the file is read front to back once (read-ahead).
int file_advise_sequential(FileHandle fd);
// Where data may lie in the open file from offset on, so that a reader can
// leave out the holes of a sparse file (they read as zeros and take no
// disk). 0 with [*start, *end) the next stretch that may hold data:
// offset <= *start, and *end is where the hole after it begins, the end of
// the file at the latest. kHandleEof when only holes lie from offset to the
// end of the file: *start and *end are then the file's length, which is
// below offset when the file has shrunk. A file system that keeps no
// account of holes gives the whole rest as one stretch [offset, UINT64_MAX),
// and so does a stretch that changed between the two looks: reading a hole
// as data costs time but is never wrong. Moves the file position.
int file_next_data(FileHandle fd, uint64_t offset, uint64_t* start, uint64_t* end);

// Creates a new, empty file (mode 0600, read and write) with a unique name in
// the directory of target, for contents that replace target in one step with
// rename_replace. Refuses a target that is a symbolic link (1921) or a
// directory (5); target itself is not touched. *temp_path gets the new name.
int file_create_temp_beside(const char* target, FileHandle* out, std::string* temp_path);
// Moves from to to in one step, replacing an existing file to (or a link
// itself): a reader sees the old file or the new one, never none. A directory
// at to is not replaced. The directory is flushed, so the new name survives
// a crash.
int rename_replace(const char* from, const char* to);

// Writes the two buffers a then b at offset in one system call (looping over
// short writes), so a record's header and data go out together.
int file_pwrite2(FileHandle fd, const void* a, size_t alen, const void* b, size_t blen, uint64_t offset,
                 size_t* written);
// Flushes the file's data (and the size it needs) to the disk.
int file_datasync(FileHandle fd);
// Flushes a directory's entries to the disk (after files were created in it).
int dir_sync(const char* path);
// Takes an exclusive advisory lock on the whole open file without waiting;
// another open of the file holding it gives 32 (sharing violation). The
// lock goes with the last descriptor of this open.
int file_lock_exclusive(FileHandle fd);

struct FileStat {
  bool is_dir = false;
  bool is_regular = false;
  int64_t atime_ns = 0;  // nanoseconds since 1970-01-01 UTC
  int64_t mtime_ns = 0;
  int64_t btime_ns = 0;  // creation time; the status-change time where the file system keeps none
  int64_t ctime_ns = 0;  // the inode's status-change time: moves with every change, no user can set it
  uint64_t size = 0;
  uint32_t mode = 0;     // st_mode: the type bits and the permission bits
  uint32_t uid = 0;      // the owner
  uint32_t gid = 0;      // the group
  uint64_t device = 0;   // with inode, which file this is
  uint64_t inode = 0;
  uint32_t links = 0;    // names the file has
};

// Attributes of path, following symbolic links.
int file_stat(const char* path, FileStat* st);
// Attributes of name in the open directory dirfd, a final symbolic link
// itself (never what it points to): neither is_dir nor is_regular for a link.
int file_stat_at(FileHandle dirfd, const char* name, FileStat* st);
// Attributes of an open descriptor.
int file_stat_fd(FileHandle fd, FileStat* st);

// Descriptor-relative access: a walk holds its directories open and reaches
// every entry by its name in its parent, so no path is ever resolved again
// and no name is read as more than one component. name is one component.

// Opens the directory at path (symbolic links on the way followed: the
// place a user names) for listing and for the *_at calls below.
int dir_open_path(const char* path, FileHandle* out);
// Opens the directory name in dirfd. A symbolic link is never followed
// (1921); anything else than a directory gives 3 (ENOTDIR).
int dir_open_at(FileHandle dirfd, const char* name, FileHandle* out);
// Opens the file name in dirfd for reading as file_open(kOpenRead) does,
// never through a symbolic link (1921), and takes its attributes from the
// open descriptor; anything but a regular file is closed again and gives
// kNotRegularFile.
constexpr int kNotRegularFile = 1920;  // ERROR_CANT_ACCESS_FILE
int file_open_read_at(FileHandle dirfd, const char* name, FileHandle* out, FileStat* st);
// Opens path for reading (links followed, the file a user names) with the
// same checks and attributes as file_open_read_at.
int file_open_read_checked(const char* path, FileHandle* out, FileStat* st);
// Creates the directory name in dirfd (mode less the umask): 0, 183 when the
// name exists (whatever it is).
int make_dir_at(FileHandle dirfd, const char* name, unsigned mode);
// Removes the non-directory name in dirfd (a link itself).
int remove_file_at(FileHandle dirfd, const char* name);
// Creates the new file name in dirfd for reading and writing, mode 0600:
// 183 when the name exists, whatever it is (a link, a FIFO), so nothing
// already there is ever opened.
int file_create_new_at(FileHandle dirfd, const char* name, FileHandle* out);
// Removes the directory name in dirfd and everything below it as
// remove_tree does; a link there is refused, not followed.
int remove_tree_at(FileHandle dirfd, const char* name);
// Renames from in fromdir to to in todir, replacing a file at to (a link
// itself, never its target); with noreplace an existing to gives 183.
int rename_at(FileHandle fromdir, const char* from, FileHandle todir, const char* to, bool noreplace);
// A new file for contents that will get a name in dirfd: mode 0600, read
// and write. Unnamed (O_TMPFILE) where the file system allows it, so that
// nothing is left when the process dies; else a unique ".zrvtmp.XXXXXX"
// (*temp_name, empty for an unnamed file) created exclusively.
int file_create_temp_at(FileHandle dirfd, FileHandle* out, std::string* temp_name);
// The prefix of the names file_create_temp_at makes when it has to name them.
constexpr const char* kTempNamePrefix = ".zrvtmp.";
// A fresh candidate for such a name: the prefix and six random characters.
int make_temp_name(std::string* name);
// Gives the unnamed file fd (opened by file_create_temp_at) the name name in
// dirfd; 183 when the name exists.
int file_link_unnamed_at(FileHandle fd, FileHandle dirfd, const char* name);
// Sets the permission bits (chmod) and the access and modification times of
// an open file or directory; a time of -1 is left as it is.
int file_set_mode_fd(FileHandle fd, unsigned mode);
int file_set_times_fd(FileHandle fd, int64_t atime_ns, int64_t mtime_ns);
// Flushes an open directory's entries (or a file) to the disk.
int fd_sync(FileHandle fd);
// 0 when the name exists (a symbolic link counts, dangling or not).
int path_lookup(const char* path);
// The absolute path of an existing file with every symbolic link, '.' and
// '..' resolved; 0 or the code of the failing lookup (2 when missing).
int real_path(const char* path, std::string* out);

// 0 when only the administrator can change what path names: the file and
// every directory above it, both along the path as written and along the
// path with its links resolved, are owned by root and writable by neither
// group nor others (a symbolic link itself only needs root as owner), and
// none lies on a mount another account made (plat_mountowner.h). Else
// 5 with *why naming the first name that fails and how, or the code of a
// failed lookup (2 when missing). For programs run with the service's
// rights: one that another user could replace must not be run.
int root_controlled(const std::string& path, std::string* why);

int make_dir(const char* path, unsigned mode = 0777);  // one directory, mode less the umask
// A symbolic link at path to target (never followed here).
int make_symlink(const char* target, const char* path);
int remove_file(const char* path);  // a non-directory (a symbolic link itself, never its target)
// Moves from to to without ever replacing an existing to; 183 when it exists.
int rename_noreplace(const char* from, const char* to);
// A second name to for the existing non-directory from (same file system);
// 183 when to exists. A symbolic link from is linked itself, not followed.
int hard_link(const char* from, const char* to);
// Removes the directory at path and everything below it without following
// any symbolic link: links are unlinked, nothing outside the tree is touched.
// A link given as path is refused (ELOOP or ENOTDIR), not followed. Goes on
// after a failure below and returns the first failure.
int remove_tree(const char* path);

// Directory listing. Names are returned as stored; "." and ".." included.
enum DirEntryType : int { kEntryDir = 0, kEntryFile = 1, kEntryOther = 2 };  // other: links, devices, FIFOs, sockets

class DirStream;  // opaque
int dir_stream_open(const char* path, DirStream** out);
// A listing of the open directory dirfd, which stays the caller's (open
// until the stream is closed; the listing moves its file position).
int dir_stream_open_fd(FileHandle dirfd, DirStream** out);
// The directory descriptor the stream reads.
FileHandle dir_stream_fd(const DirStream* ds);
// 0 with the next entry; -1 at the end of the directory; else a read error.
int dir_stream_next(DirStream* ds, std::string* name, int* type);
void dir_stream_close(DirStream* ds);

// Mount point of the writable local block-device file system with the most
// space free to the caller ("/" or "/data"), leaving out mounts another
// account made (plat_mountowner.h); empty when none has free space.
std::string largest_local_mount();
// Mount points of the local block-device file systems other than "/", in
// the mount table's order, each once; only those that are directories.
std::vector<std::string> local_mount_points();

}  // namespace plat
