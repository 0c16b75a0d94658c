#include "lib/platform/plat_fs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <vector>

#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_mountowner.h"

namespace plat {
namespace {

// Closes a descriptor on scope exit without disturbing errno, so a failure
// reported by the caller keeps its reason.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
    }
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

int fail() { return last_error(); }

constexpr int kAccessDenied = 5;

int64_t to_ns(const struct statx_timestamp& ts) {
  return ts.tv_sec * 1000000000LL + static_cast<int64_t>(ts.tv_nsec);
}

// The flags of each open mode. O_NONBLOCK keeps the open of a FIFO from
// waiting for a peer; it is cleared again once the file is open.
int open_flags(int mode) {
  const int common = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  switch (mode) {
    case kOpenRead: return common | O_RDONLY | O_NOATIME;
    case kOpenWrite: return common | O_WRONLY;
    case kOpenReadWrite: return common | O_RDWR;
    case kOpenCreate: return common | O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW;
    case kOpenAlways: return common | O_RDWR | O_CREAT | O_NOFOLLOW;
    default: return -1;
  }
}

bool is_dir_entry(int dirfd, const struct dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st;
  return ::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

void keep_first(int* first_errno) {
  if (*first_errno == 0) *first_errno = errno;
}

// Removes everything inside the open directory dirfd (which it closes).
// Names are read in full before anything is removed, so removal cannot make
// the listing skip entries. Returns 0 or the errno of the first failure.
int remove_children(int dirfd) {
  DIR* dir = ::fdopendir(dirfd);
  if (!dir) {
    int e = errno;
    ::close(dirfd);
    return e;
  }
  int first = 0;
  std::vector<std::pair<std::string, bool>> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) keep_first(&first);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name, is_dir_entry(dirfd, e));
  }
  for (const auto& entry : names) {
    const char* name = entry.first.c_str();
    if (entry.second) {
      // O_NOFOLLOW: a directory swapped for a link meanwhile is unlinked, not entered.
      int child = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (errno == ENOTDIR || errno == ELOOP) {
          if (::unlinkat(dirfd, name, 0) != 0) keep_first(&first);
        } else {
          keep_first(&first);
        }
        continue;
      }
      int r = remove_children(child);
      if (r != 0 && first == 0) first = r;
      if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0) keep_first(&first);
    } else if (::unlinkat(dirfd, name, 0) != 0) {
      keep_first(&first);
    }
  }
  ::closedir(dir);
  return first;
}

int open_mode(const char* path, int flags) {
  int fd = ::open(path, flags, 0666);
  if (fd < 0 && errno == EPERM && (flags & O_NOATIME)) {
    // O_NOATIME is only allowed to the file's owner (or a privileged caller).
    fd = ::open(path, flags & ~O_NOATIME, 0666);
  }
  return fd;
}

// The code of a failed non-blocking open: a write lease another process
// holds would make a blocking open wait for the lease to break, so the file
// is in use by another, as an unshared open would say.
int fail_open() { return errno == EWOULDBLOCK ? err::kSharingViolation : fail(); }

int clear_nonblock(int fd) {
  int status = ::fcntl(fd, F_GETFL);
  return status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 ? -1 : 0;
}

}  // namespace

int file_open(const char* path, int mode, FileHandle* out) {
  *out = kNoFile;
  int flags = open_flags(mode);
  if (flags < 0) {
    errno = EINVAL;
    return fail();
  }
  int fd = open_mode(path, flags);
  if (fd < 0) return fail_open();
  FdGuard guard(fd);
  if (clear_nonblock(fd) != 0) return fail();
  *out = guard.release();
  return 0;
}

int file_open_read_sized(const char* path, FileHandle* out, uint64_t* size) {
  *out = kNoFile;
  int fd = open_mode(path, open_flags(kOpenRead));
  if (fd < 0) return fail_open();
  FdGuard guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail();
  if (!S_ISREG(st.st_mode) && clear_nonblock(fd) != 0) return fail();
  *size = static_cast<uint64_t>(st.st_size);
  *out = guard.release();
  return 0;
}

int append_open_private_at(FileHandle dir, const char* name, FileHandle* fd, uint64_t* size) {
  const int flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int opened = ::openat(dir, name, flags | O_CREAT | O_EXCL, 0600);
  const bool created = opened >= 0;
  if (!created && errno == EEXIST) opened = ::openat(dir, name, flags);
  if (opened < 0) return fail();
  FdGuard f(opened);
  // A log names the files it backed up: owner only, whatever the umask.
  if (created && ::fchmod(f.get(), 0600) != 0) return fail();
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return fail();
  // Whoever may write the directory could have left the name there: only a
  // file of this account with no other name is continued.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) return kAccessDenied;
  // Writes to a regular file never wait; blocking mode for what follows.
  int fl = ::fcntl(f.get(), F_GETFL);
  if (fl >= 0) ::fcntl(f.get(), F_SETFL, fl & ~O_NONBLOCK);
  *size = static_cast<uint64_t>(st.st_size);
  *fd = f.release();
  return 0;
}

int append_open_private(const char* path, FileHandle* fd, uint64_t* size) {
  return append_open_private_at(AT_FDCWD, path, fd, size);
}

int file_close(FileHandle fd) {
  if (fd < 0) {
    errno = EBADF;
    return fail();
  }
  // The descriptor is gone even when close reports an error; never retry.
  return ::close(fd) == 0 ? 0 : fail();
}

int file_pread(FileHandle fd, void* buf, size_t len, uint64_t offset, size_t* got) {
  *got = 0;
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return fail();
  }
  char* p = static_cast<char*>(buf);
  while (*got < len) {
    ssize_t n = ::pread(fd, p + *got, len - *got, static_cast<off_t>(offset + *got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return 0;
}

int file_pread2(FileHandle fd, void* a, size_t alen, void* b, size_t blen, uint64_t offset, size_t* got) {
  *got = 0;
  const size_t total = alen + blen;
  if (total < alen || offset > static_cast<uint64_t>(INT64_MAX) - total) {
    errno = EINVAL;
    return fail();
  }
  while (*got < total) {
    struct iovec iov[2];
    int n = 0;
    const size_t done = *got;
    if (done < alen) iov[n++] = {static_cast<char*>(a) + done, alen - done};
    const size_t bdone = done > alen ? done - alen : 0;
    if (blen > bdone) iov[n++] = {static_cast<char*>(b) + bdone, blen - bdone};
    ssize_t r = ::preadv(fd, iov, n, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return 0;
}

namespace {

// Writes len bytes through one write call at a time (write_some(p, n, done)
// -> bytes or -1), going on after short writes and interruptions.
template <typename WriteSome>
int write_loop(const void* buf, size_t len, size_t* written, WriteSome write_some) {
  *written = 0;
  const char* p = static_cast<const char*>(buf);
  while (*written < len) {
    ssize_t n = write_some(p + *written, len - *written, *written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (n == 0) {
      errno = ENOSPC;
      return fail();
    }
    *written += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int file_write_all(FileHandle fd, const void* buf, size_t len, size_t* written) {
  return write_loop(buf, len, written, [fd](const char* p, size_t n, size_t) { return ::write(fd, p, n); });
}

int file_pwrite(FileHandle fd, const void* buf, size_t len, uint64_t offset, size_t* written) {
  *written = 0;
  if (offset > static_cast<uint64_t>(INT64_MAX) - len) {
    errno = EINVAL;
    return fail();
  }
  return write_loop(buf, len, written, [fd, offset](const char* p, size_t n, size_t done) {
    return ::pwrite(fd, p, n, static_cast<off_t>(offset + done));
  });
}

int file_pwrite2(FileHandle fd, const void* a, size_t alen, const void* b, size_t blen, uint64_t offset,
                 size_t* written) {
  *written = 0;
  const size_t total = alen + blen;
  if (total < alen || offset > static_cast<uint64_t>(INT64_MAX) - total) {
    errno = EINVAL;
    return fail();
  }
  while (*written < total) {
    struct iovec iov[2];
    int n = 0;
    const size_t done = *written;
    if (done < alen) iov[n++] = {const_cast<char*>(static_cast<const char*>(a)) + done, alen - done};
    const size_t bdone = done > alen ? done - alen : 0;
    if (blen > bdone) iov[n++] = {const_cast<char*>(static_cast<const char*>(b)) + bdone, blen - bdone};
    ssize_t w = ::pwritev(fd, iov, n, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (w == 0) {
      errno = ENOSPC;
      return fail();
    }
    *written += static_cast<size_t>(w);
  }
  return 0;
}

int file_datasync(FileHandle fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return fail();
  }
  return 0;
}

int dir_sync(const char* path) {
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail();
  FdGuard guard(fd);
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail();
  }
  return 0;
}

int file_lock_exclusive(FileHandle fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return 32;  // ERROR_SHARING_VIOLATION, as an unshared open would give
    return fail();
  }
  return 0;
}

int file_truncate_fd(FileHandle fd) {
  while (::ftruncate(fd, 0) != 0) {
    if (errno != EINTR) return fail();
  }
  return 0;
}

int file_set_size_fd(FileHandle fd, uint64_t size) {
  if (size > static_cast<uint64_t>(INT64_MAX)) {
    errno = EFBIG;
    return fail();
  }
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return fail();
  }
  return 0;
}

int file_truncate_path(const char* path) {
  while (::truncate(path, 0) != 0) {
    if (errno != EINTR) return fail();
  }
  return 0;
}

int file_size_fd(FileHandle fd, uint64_t* size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail();
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int file_next_data(FileHandle fd, uint64_t offset, uint64_t* start, uint64_t* end) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return fail();
  }
  const off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0) {
    if (errno == ENXIO) {
      uint64_t size = 0;
      if (file_size_fd(fd, &size) != 0) return fail();
      *start = size;
      *end = size;
      return err::kHandleEof;
    }
    if (errno != EINVAL && errno != EOPNOTSUPP) return fail();
    *start = offset;
    *end = UINT64_MAX;
    return 0;
  }
  const off_t hole = ::lseek(fd, data, SEEK_HOLE);
  if (hole < 0 && errno != ENXIO) return fail();
  *start = static_cast<uint64_t>(data);
  // The data found has gone again (cut or punched since): the stretch is
  // read as it is now.
  *end = hole > data ? static_cast<uint64_t>(hole) : UINT64_MAX;
  return 0;
}

int file_advise_sequential(FileHandle fd) {
  int rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (rc == 0) return 0;
  errno = rc;
  return fail();
}

int file_create_temp_beside(const char* target, FileHandle* out, std::string* temp_path) {
  *out = kNoFile;
  struct stat st;
  if (::lstat(target, &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return fail();
    }
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return fail();
    }
  }
  // A short name of its own: the target's name plus a suffix could pass the
  // longest name a directory takes.
  std::string tmpl(target);
  const size_t slash = tmpl.rfind('/');
  tmpl.erase(slash == std::string::npos ? 0 : slash + 1);
  tmpl += ".zrvtmp.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkostemp creates exclusively: a name that exists, a link included, is
  // never opened.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail();
  ::fchmod(fd, 0600);
  *out = fd;
  temp_path->assign(name.data());
  return 0;
}

int rename_replace(const char* from, const char* to) {
  if (::rename(from, to) != 0) return fail();
  std::string dir(to);
  const size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : dir.substr(0, slash);
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return 0;
}

namespace {

int statx_into(int dirfd, const char* path, int flags, FileStat* st) {
  struct statx sx;
  const unsigned mask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_ATIME | STATX_MTIME | STATX_CTIME | STATX_SIZE |
                        STATX_BTIME | STATX_INO | STATX_NLINK;
  if (::statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT, mask, &sx) != 0) return fail();
  st->is_dir = S_ISDIR(sx.stx_mode);
  st->is_regular = S_ISREG(sx.stx_mode);
  st->atime_ns = to_ns(sx.stx_atime);
  st->mtime_ns = to_ns(sx.stx_mtime);
  st->ctime_ns = to_ns(sx.stx_ctime);
  st->btime_ns = (sx.stx_mask & STATX_BTIME) ? to_ns(sx.stx_btime) : st->ctime_ns;
  st->size = sx.stx_size;
  st->mode = sx.stx_mode;
  st->uid = sx.stx_uid;
  st->gid = sx.stx_gid;
  st->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->inode = sx.stx_ino;
  st->links = sx.stx_nlink;
  return 0;
}

}  // namespace

int file_stat(const char* path, FileStat* st) { return statx_into(AT_FDCWD, path, 0, st); }

int file_stat_at(FileHandle dirfd, const char* name, FileStat* st) {
  return statx_into(dirfd, name, AT_SYMLINK_NOFOLLOW, st);
}

int file_stat_fd(FileHandle fd, FileStat* st) { return statx_into(fd, "", AT_EMPTY_PATH, st); }

int dir_open_path(const char* path, FileHandle* out) {
  *out = kNoFile;
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail();
  *out = fd;
  return 0;
}

int dir_open_at(FileHandle dirfd, const char* name, FileHandle* out) {
  *out = kNoFile;
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // The system reports a link there as "not a directory"; it is a link.
    const int e = errno;
    struct stat st;
    const bool link = e == ENOTDIR && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    errno = link ? ELOOP : e;
    return fail();
  }
  *out = fd;
  return 0;
}

namespace {

// The read open of file_open(kOpenRead) through openat, then the attributes
// of what was opened: only a regular file is kept.
int open_read_checked(int dirfd, const char* name, int extra, FileHandle* out, FileStat* st) {
  *out = kNoFile;
  const int flags = open_flags(kOpenRead) | extra;
  int fd = ::openat(dirfd, name, flags, 0);
  if (fd < 0 && errno == EPERM) fd = ::openat(dirfd, name, flags & ~O_NOATIME, 0);
  if (fd < 0) return fail_open();
  FdGuard guard(fd);
  if (file_stat_fd(fd, st) != 0) return fail();
  if (!st->is_regular) return kNotRegularFile;
  // O_NONBLOCK stays: it does nothing on a regular file.
  *out = guard.release();
  return 0;
}

}  // namespace

int file_open_read_at(FileHandle dirfd, const char* name, FileHandle* out, FileStat* st) {
  return open_read_checked(dirfd, name, O_NOFOLLOW, out, st);
}

int file_open_read_checked(const char* path, FileHandle* out, FileStat* st) {
  return open_read_checked(AT_FDCWD, path, 0, out, st);
}

int make_dir_at(FileHandle dirfd, const char* name, unsigned mode) {
  return ::mkdirat(dirfd, name, static_cast<mode_t>(mode)) == 0 ? 0 : fail();
}

int remove_file_at(FileHandle dirfd, const char* name) { return ::unlinkat(dirfd, name, 0) == 0 ? 0 : fail(); }

int file_create_new_at(FileHandle dirfd, const char* name, FileHandle* out) {
  *out = kNoFile;
  const int fd = ::openat(dirfd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail();
  *out = fd;
  return 0;
}

int rename_at(FileHandle fromdir, const char* from, FileHandle todir, const char* to, bool noreplace) {
  if (!noreplace) return ::renameat(fromdir, from, todir, to) == 0 ? 0 : fail();
  if (::renameat2(fromdir, from, todir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail();
  // The file system cannot refuse a replacement by itself: a link to the new
  // name (which fails on an existing one) and the removal of the old name.
  if (::linkat(fromdir, from, todir, to, 0) != 0) return fail();
  if (::unlinkat(fromdir, from, 0) != 0) {
    const int e = errno;
    ::unlinkat(todir, to, 0);
    errno = e;
    return fail();
  }
  return 0;
}

int make_temp_name(std::string* name) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t r = 0;
  if (::getentropy(&r, sizeof r) != 0) return fail();
  *name = kTempNamePrefix;
  for (int i = 0; i < 6; ++i, r /= 62) *name += kChars[r % 62];
  return 0;
}

int file_create_temp_at(FileHandle dirfd, FileHandle* out, std::string* temp_name) {
  *out = kNoFile;
  temp_name->clear();
  int fd = ::openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    *out = fd;
    return 0;
  }
  // File systems without unnamed files: a name of our own, never an
  // existing one (a link included).
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) return fail();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name;
    if (make_temp_name(&name) != 0) return fail();
    fd = ::openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      *out = fd;
      *temp_name = name;
      return 0;
    }
    if (errno != EEXIST) return fail();
  }
  return fail();
}

int file_link_unnamed_at(FileHandle fd, FileHandle dirfd, const char* name) {
  if (::linkat(fd, "", dirfd, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return fail();
  // Without the capability AT_EMPTY_PATH asks for, the descriptor's name in
  // /proc links the same file.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), dirfd, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : fail();
}

int file_set_mode_fd(FileHandle fd, unsigned mode) {
  return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : fail();
}

int file_set_times_fd(FileHandle fd, int64_t atime_ns, int64_t mtime_ns) {
  struct timespec times[2];
  const int64_t ns[2] = {atime_ns, mtime_ns};
  for (int i = 0; i < 2; ++i) {
    if (ns[i] < 0) {
      times[i].tv_sec = 0;
      times[i].tv_nsec = UTIME_OMIT;
    } else {
      times[i].tv_sec = static_cast<time_t>(ns[i] / 1000000000LL);
      times[i].tv_nsec = static_cast<long>(ns[i] % 1000000000LL);
    }
  }
  return ::futimens(fd, times) == 0 ? 0 : fail();
}

int fd_sync(FileHandle fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail();
  }
  return 0;
}

int real_path(const char* path, std::string* out) {
  char* resolved = ::realpath(path, nullptr);
  if (resolved == nullptr) return fail();
  out->assign(resolved);
  ::free(resolved);
  return 0;
}

namespace {

// One name as it stands (a link not followed): owned by root and, unless a
// link (whose own bits mean nothing), writable by neither group nor others,
// and not on a mount another account made (whose owners are its word).
int check_root_name(const std::string& name, MountOwners* owners, std::string* why) {
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0) {
    int e = errno;
    *why = "cannot look at " + name + ": " + strerror(e);
    errno = e;
    return fail();
  }
  if (st.st_uid != 0) {
    *why = name + " is owned by user " + std::to_string(st.st_uid) + ", not root";
    return 5;
  }
  if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = name + " is writable by " + ((st.st_mode & S_IWOTH) != 0 ? "others" : "its group");
    return 5;
  }
  FdGuard at(::open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (at.get() < 0 || owners->others_fd(at.get())) {
    *why = name + " lies on a file system another user mounted";
    return 5;
  }
  return 0;
}

// "/", then every longer prefix of an absolute path up to the whole path.
int check_root_chain(const std::string& path, MountOwners* owners, std::string* why) {
  if (path.empty() || path[0] != '/') {
    *why = "\"" + path + "\" is not an absolute path";
    return 5;
  }
  int rc = check_root_name("/", owners, why);
  size_t pos = 1;
  while (rc == 0 && pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    if (end > pos) rc = check_root_name(path.substr(0, end), owners, why);
    pos = end + 1;
  }
  return rc;
}

}  // namespace

int root_controlled(const std::string& path, std::string* why) {
  std::string ignored;
  if (why == nullptr) why = &ignored;
  MountOwners owners;
  int rc = check_root_chain(path, &owners, why);
  if (rc != 0) return rc;
  std::string real;
  rc = real_path(path.c_str(), &real);
  if (rc != 0) {
    *why = "cannot resolve " + path;
    return rc;
  }
  return check_root_chain(real, &owners, why);
}

int path_lookup(const char* path) {
  struct stat st;
  return ::fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

int make_dir(const char* path, unsigned mode) { return ::mkdir(path, static_cast<mode_t>(mode)) == 0 ? 0 : fail(); }

int remove_file(const char* path) { return ::unlink(path) == 0 ? 0 : fail(); }

int make_symlink(const char* target, const char* path) { return ::symlink(target, path) == 0 ? 0 : fail(); }

int hard_link(const char* from, const char* to) { return ::link(from, to) == 0 ? 0 : fail(); }

int rename_noreplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail();
  // The file system cannot refuse a replacement by itself. A file moves by a
  // hard link (which fails on an existing target) and the unlink of its old
  // name; a directory is renamed after a check that leaves a small window.
  struct stat st;
  if (::lstat(from, &st) != 0) return fail();
  if (!S_ISDIR(st.st_mode)) {
    if (::link(from, to) != 0) return fail();
    if (::unlink(from) != 0) {
      int e = errno;
      ::unlink(to);
      errno = e;
      return fail();
    }
    return 0;
  }
  if (::lstat(to, &st) == 0) {
    errno = EEXIST;
    return fail();
  }
  return ::rename(from, to) == 0 ? 0 : fail();
}

int remove_tree(const char* path) {
  // A trailing '/' would make the kernel resolve a final link; drop it.
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail();
  int first = remove_children(fd);
  if (::rmdir(p.c_str()) != 0 && first == 0) first = errno;
  if (first != 0) {
    errno = first;
    return fail();
  }
  return 0;
}

int remove_tree_at(FileHandle dirfd, const char* name) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail();
  int first = remove_children(fd);
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && first == 0) first = errno;
  if (first != 0) {
    errno = first;
    return fail();
  }
  return 0;
}

// A listing read straight from the directory descriptor (getdents64), so
// that the descriptor stays usable for the *_at calls while it is listed.
class DirStream {
 public:
  DirStream(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~DirStream() {
    if (owned_) ::close(fd_);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  int fd() const { return fd_; }
  // 1 with the next record, 0 at the end, -1 on a read error (errno set).
  int next(const struct dirent64** out) {
    while (pos_ >= len_) {
      if (ended_) return 0;
      const ssize_t n = ::getdents64(fd_, buffer_, sizeof buffer_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (n == 0) {
        ended_ = true;
        return 0;
      }
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const auto* e = reinterpret_cast<const struct dirent64*>(reinterpret_cast<const char*>(buffer_) + pos_);
    pos_ += e->d_reclen;
    *out = e;
    return 1;
  }

 private:
  int fd_;
  bool owned_;
  bool ended_ = false;
  size_t pos_ = 0;
  size_t len_ = 0;
  uint64_t buffer_[4096];  // 32 KiB, aligned for the records
};

int dir_stream_open(const char* path, DirStream** out) {
  *out = nullptr;
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail();
  *out = new DirStream(fd, true);
  return 0;
}

int dir_stream_open_fd(FileHandle dirfd, DirStream** out) {
  *out = nullptr;
  if (dirfd < 0) {
    errno = EBADF;
    return fail();
  }
  *out = new DirStream(dirfd, false);
  return 0;
}

FileHandle dir_stream_fd(const DirStream* ds) { return ds->fd(); }

int dir_stream_next(DirStream* ds, std::string* name, int* type) {
  const struct dirent64* e = nullptr;
  const int r = ds->next(&e);
  if (r == 0) return -1;
  if (r < 0) return fail();
  name->assign(e->d_name);
  unsigned char t = e->d_type;
  if (t == DT_UNKNOWN) {
    struct stat st;
    if (::fstatat(ds->fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *type = kEntryOther;  // vanished meanwhile: nothing a walker could use
      return 0;
    }
    t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
  }
  *type = t == DT_DIR ? kEntryDir : t == DT_REG ? kEntryFile : kEntryOther;
  return 0;
}

void dir_stream_close(DirStream* ds) {
  int saved = errno;
  delete ds;
  errno = saved;
}

namespace {

// A mount whose source is a block device, or names one under /dev/ that this
// mount namespace cannot see.
bool on_block_device(const char* source) {
  struct stat st;
  if (::stat(source, &st) == 0) return S_ISBLK(st.st_mode);
  return std::strncmp(source, "/dev/", 5) == 0;
}

}  // namespace

std::string largest_local_mount() {
  FILE* f = std::fopen("/proc/self/mounts", "re");
  if (!f) return std::string();
  std::string best;
  uint64_t best_free = 0;
  MountOwners owners;
  struct mntent ent;
  char buf[4096];
  while (::getmntent_r(f, &ent, buf, sizeof buf)) {
    if (!on_block_device(ent.mnt_fsname)) continue;
    if (::hasmntopt(&ent, "ro")) continue;
    // Removable media mounted for a user is no place for the service's files.
    FdGuard top(::open(ent.mnt_dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0 || owners.others_fd(top.get())) continue;
    struct statvfs vfs;
    struct stat st;
    if (::statvfs(ent.mnt_dir, &vfs) != 0 || (vfs.f_flag & ST_RDONLY)) continue;
    // Bind mounts of single files (as containers have them) are no place for directories.
    if (::stat(ent.mnt_dir, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (free_bytes > best_free) {  // an equal amount keeps the earlier mount
      best_free = free_bytes;
      best = ent.mnt_dir;
    }
  }
  std::fclose(f);
  return best;
}

std::vector<std::string> local_mount_points() {
  std::vector<std::string> out;
  FILE* f = std::fopen("/proc/self/mounts", "re");
  if (!f) return out;
  struct mntent ent;
  char buf[4096];
  while (::getmntent_r(f, &ent, buf, sizeof buf)) {
    if (!on_block_device(ent.mnt_fsname)) continue;
    const std::string dir = ent.mnt_dir;
    if (dir.empty() || dir == "/") continue;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    bool seen = false;
    for (const std::string& d : out) seen = seen || d == dir;
    if (!seen) out.push_back(dir);
  }
  std::fclose(f);
  return out;
}

}  // namespace plat
