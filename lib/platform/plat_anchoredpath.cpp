#include "lib/platform/plat_anchoredpath.h"

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_mountowner.h"

namespace plat {

namespace {

// As many links as the kernel itself follows in one lookup.
constexpr int kMaxLinks = 40;
// No real tree is deeper; a climb that goes on is a loop.
constexpr int kMaxDepth = 4096;

int fail_with(int e) {
  errno = e;
  return last_error();
}

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

int open_dir_nofollow(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void split_into(const std::string& path, std::deque<std::string>* parts, bool at_front) {
  std::deque<std::string> found;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") found.push_back(std::move(part));
    pos = slash + 1;
  }
  if (at_front) {
    parts->insert(parts->begin(), found.begin(), found.end());
  } else {
    parts->insert(parts->end(), found.begin(), found.end());
  }
}

bool has_dotdot(const std::deque<std::string>& parts) {
  for (const std::string& p : parts) {
    if (p == "..") return true;
  }
  return false;
}

bool trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// A link only the administrator could have placed, and nobody else can swap;
// on another account's mount the owners shown are its maker's word.
bool trusted_link(int dirfd, const struct stat& link, MountOwners* owners) {
  struct stat dir;
  if (::fstat(dirfd, &dir) != 0) return false;
  return trusted_owner(link.st_uid) && trusted_owner(dir.st_uid) && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
         !owners->others_fd(dirfd);
}

int read_link_at(int dirfd, const std::string& name, std::string* target) {
  char buf[4096];
  const ssize_t n = ::readlinkat(dirfd, name.c_str(), buf, sizeof buf);
  if (n < 0) return last_error();
  if (static_cast<size_t>(n) >= sizeof buf) return fail_with(ENAMETOOLONG);
  target->assign(buf, static_cast<size_t>(n));
  return 0;
}

std::string joined(const std::string& walked, const std::string& name) {
  if (walked.empty() || walked.back() == '/') return walked + name;
  return walked + "/" + name;
}

// The walk's state: the directory reached, the names still to open and the
// path as walked so far (for messages).
struct Walk {
  Fd cur;
  std::deque<std::string> todo;
  std::string walked;
  int links = 0;
  // Read once a walk needs to know whose mount it is on.
  MountOwners owners;
};

int restart_at_root(Walk* w) {
  const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  w->cur.reset(fd);
  w->walked = "/";
  return 0;
}

// name in w->cur is not a directory we may open: a link we may follow is
// spliced into the names still to open (0), anything else is the error.
int follow_if_trusted(Walk* w, const std::string& name, int open_errno) {
  struct stat st;
  if (::fstatat(w->cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (!S_ISLNK(st.st_mode)) return fail_with(open_errno);
  if (!trusted_link(w->cur.get(), st, &w->owners) || ++w->links > kMaxLinks) return fail_with(ELOOP);
  std::string target;
  const int rc = read_link_at(w->cur.get(), name, &target);
  if (rc != 0) return rc;
  if (target.empty()) return fail_with(ENOENT);
  split_into(target, &w->todo, true);
  return target[0] == '/' ? restart_at_root(w) : 0;
}

// The open directory fd is one only root (or we) can change: no other
// account can add a name (or, with pass_sticky, take away one not its own).
int check_root_only(int fd, bool pass_sticky, MountOwners* owners) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return last_error();
  const bool shut = (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (pass_sticky && (st.st_mode & S_ISVTX) != 0);
  return trusted_owner(st.st_uid) && shut && !owners->others_fd(fd) ? 0 : fail_with(EACCES);
}

// The last name of a walk that may end at a file: looked at first, so a
// device or a FIFO is never opened; a link is left to follow_if_trusted.
int open_last_entry(int at, const char* name) {
  struct stat st;
  if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return -2;
  // Swapped since the look: the descriptor's own type decides.
  Fd fd(::openat(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return -2;
  return fd.release();
}

// The directory fd, found in parent, is root's (or ours), or lies where
// only root can add a name. Nothing on another account's mount is: its
// maker made every directory there, the top of the mount as well, wherever
// the mount point lies.
int check_reused(int parent, int fd, MountOwners* owners) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return last_error();
  if (owners->others_fd(fd)) return fail_with(EACCES);
  if (trusted_owner(st.st_uid)) return 0;
  return check_root_only(parent, false, owners);
}

// Opens (or makes and opens) name in w->cur and moves there.
int step(Walk* w, const std::string& name, const AnchoredDirOptions& options, bool last, bool* made) {
  *made = false;
  if (options.root_only) {
    const int rc = check_root_only(w->cur.get(), true, &w->owners);
    if (rc != 0) return rc;
  }
  int fd = last && options.last_any_kind ? open_last_entry(w->cur.get(), name.c_str())
                                         : open_dir_nofollow(w->cur.get(), name.c_str());
  if (fd == -2) return kNotRegularFile;
  // A file under its owner's write lease (the open is non-blocking): in use
  // by another, as file_open_read_at says.
  if (fd < 0 && errno == EWOULDBLOCK && last && options.last_any_kind) return err::kSharingViolation;
  if (fd < 0 && errno == ENOENT && options.create && name != "..") {
    if (::mkdirat(w->cur.get(), name.c_str(), static_cast<mode_t>(last ? options.last_mode : options.mode)) == 0) {
      *made = true;
    } else if (errno != EEXIST) {
      return last_error();
    }
    fd = open_dir_nofollow(w->cur.get(), name.c_str());
  }
  if (fd < 0) {
    const int e = errno;
    if (e != ELOOP && e != ENOTDIR) return last_error();
    const int rc = follow_if_trusted(w, name, e);
    if (rc == 0) *made = false;
    return rc;
  }
  if (!*made && options.guard_reused && (!last || options.guard_last) && name != "..") {
    const int rc = check_reused(w->cur.get(), fd, &w->owners);
    if (rc != 0) {
      ::close(fd);
      return rc;
    }
  }
  w->cur.reset(fd);
  w->walked = joined(w->walked, name);
  return 0;
}

}  // namespace

namespace {

// path's identity (links followed); 0, or ENOTDIR's code when must_be_dir
// and it is something else.
int identity_of(const char* path, bool must_be_dir, DirIdentity* id) {
  *id = DirIdentity();
  struct stat st;
  if (::stat(path, &st) != 0) return last_error();
  if (must_be_dir && !S_ISDIR(st.st_mode)) return fail_with(ENOTDIR);
  id->dev = static_cast<uint64_t>(st.st_dev);
  id->ino = static_cast<uint64_t>(st.st_ino);
  id->valid = true;
  return 0;
}

}  // namespace

int dir_identity_of(const char* path, DirIdentity* id) { return identity_of(path, true, id); }

int file_identity_of(const char* path, DirIdentity* id) { return identity_of(path, false, id); }

int dir_identity_fd(FileHandle fd, DirIdentity* id) {
  *id = DirIdentity();
  struct stat st;
  if (::fstat(fd, &st) != 0) return last_error();
  id->dev = static_cast<uint64_t>(st.st_dev);
  id->ino = static_cast<uint64_t>(st.st_ino);
  id->valid = true;
  return 0;
}

int open_dir_path_nofollow(const std::string& path, const AnchoredDirOptions& options, FileHandle* out,
                           bool* existed, std::string* where) {
  *out = kNoFile;
  if (where != nullptr) where->clear();
  if (existed != nullptr) *existed = true;
  if (path.empty() || path.find('\0') != std::string::npos) return fail_with(EINVAL);
  Walk w;
  split_into(path, &w.todo, false);
  if (!options.allow_dotdot && has_dotdot(w.todo)) return fail_with(EINVAL);
  const int start = path[0] == '/' ? ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                   : ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (start < 0) return last_error();
  w.cur.reset(start);
  w.walked = path[0] == '/' ? "/" : "";
  bool made = false;
  while (!w.todo.empty()) {
    const std::string name = w.todo.front();
    w.todo.pop_front();
    const int rc = step(&w, name, options, w.todo.empty(), &made);
    if (rc != 0) {
      if (where != nullptr) *where = joined(w.walked, name);
      return rc;
    }
  }
  if (options.root_only && !made) {
    const int rc = check_root_only(w.cur.get(), false, &w.owners);
    if (rc != 0) {
      if (where != nullptr) *where = w.walked;
      return rc;
    }
  }
  if (existed != nullptr) *existed = !made;
  *out = w.cur.release();
  return 0;
}

int dir_is_at_or_below(FileHandle fd, const DirIdentity& top, bool* inside) {
  *inside = false;
  if (!top.valid) return 0;
  Fd cur(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return last_error();
  struct stat st;
  if (::fstat(cur.get(), &st) != 0) return last_error();
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (static_cast<uint64_t>(st.st_dev) == top.dev && static_cast<uint64_t>(st.st_ino) == top.ino) {
      *inside = true;
      return 0;
    }
    Fd up(open_dir_nofollow(cur.get(), ".."));
    if (up.get() < 0) return last_error();
    struct stat parent;
    if (::fstat(up.get(), &parent) != 0) return last_error();
    // The root is its own parent.
    if (parent.st_dev == st.st_dev && parent.st_ino == st.st_ino) return 0;
    cur.reset(up.release());
    st = parent;
  }
  return fail_with(ELOOP);
}

int dir_held_by_root(FileHandle fd, bool* held) {
  *held = false;
  Fd cur(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return last_error();
  struct stat st;
  if (::fstat(cur.get(), &st) != 0) return last_error();
  MountOwners owners;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    Fd up(open_dir_nofollow(cur.get(), ".."));
    if (up.get() < 0) return last_error();
    struct stat parent;
    if (::fstat(up.get(), &parent) != 0) return last_error();
    // The root is its own parent.
    if (parent.st_dev == st.st_dev && parent.st_ino == st.st_ino) {
      *held = true;
      return 0;
    }
    // cur is the top of a mount: its owners and modes are the mount's word.
    if (parent.st_dev != st.st_dev && owners.others_fd(cur.get())) return 0;
    const bool shut = (parent.st_mode & (S_IWGRP | S_IWOTH)) == 0 ||
                      ((parent.st_mode & S_ISVTX) != 0 && trusted_owner(st.st_uid));
    if (!trusted_owner(parent.st_uid) || !shut) return 0;
    cur.reset(up.release());
    st = parent;
  }
  return fail_with(ELOOP);
}

}  // namespace plat
