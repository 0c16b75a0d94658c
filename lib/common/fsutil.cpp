#include "lib/common/fsutil.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <unistd.h>

#include "lib/common/restoretarget.h"
#include "lib/common/vsshandler.h"
#include "lib/platform/plat_anchoredpath.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_peeruser.h"

DirIter::~DirIter() { dir_close(*this); }

DirIter::DirIter(DirIter&& other) noexcept
    : handle(std::exchange(other.handle, nullptr)),
      pattern(std::move(other.pattern)),
      dirfd(std::exchange(other.dirfd, plat::kNoFile)),
      with_attributes(other.with_attributes),
      error(other.error),
      skipped(other.skipped) {}

DirIter& DirIter::operator=(DirIter&& other) noexcept {
  if (this != &other) {
    dir_close(*this);
    handle = std::exchange(other.handle, nullptr);
    pattern = std::move(other.pattern);
    dirfd = std::exchange(other.dirfd, plat::kNoFile);
    with_attributes = other.with_attributes;
    error = other.error;
    skipped = other.skipped;
  }
  return *this;
}

ScopedFile::~ScopedFile() { reset(); }

FileHandle ScopedFile::release() { return std::exchange(fd_, kInvalidFileHandle); }

void ScopedFile::reset(FileHandle fd) {
  if (fd_ != kInvalidFileHandle) plat::file_close(fd_);
  fd_ = fd;
}

namespace {

void attr_of(const plat::FileStat& st, FileAttr* attr) {
  attr->is_dir = st.is_dir ? 1 : 0;
  attr->atime = static_cast<uint64_t>(st.atime_ns);
  attr->mtime = static_cast<uint64_t>(st.mtime_ns);
  attr->ctime = static_cast<uint64_t>(st.ctime_ns);
  attr->size = st.size;
  attr->mode = recorded_mode(st.mode, st.uid, st.gid);
  attr->owner.known = true;
  attr->owner.uid = st.uid;
  attr->owner.gid = st.gid;
}

}  // namespace

std::string to_native_path(const std::string& path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string owner_text(const RecordedOwner& owner) {
  if (!owner.known) return std::string();
  return "O:" + std::to_string(owner.uid) + ";G:" + std::to_string(owner.gid);
}

namespace {

// The decimal number at text[*pos] up to stop (or the end), at most 32 bits.
bool read_id(const std::string& text, size_t* pos, char stop, uint32_t* id) {
  uint64_t v = 0;
  size_t i = *pos;
  for (; i < text.size() && text[i] != stop; ++i) {
    if (text[i] < '0' || text[i] > '9' || i - *pos >= 10) return false;
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (i == *pos || v > 0xFFFFFFFFu) return false;
  *id = static_cast<uint32_t>(v);
  *pos = i;
  return true;
}

}  // namespace

RecordedOwner owner_from_text(const std::string& text) {
  RecordedOwner owner;
  size_t pos = 2;
  if (text.compare(0, 2, "O:") != 0 || !read_id(text, &pos, ';', &owner.uid)) return RecordedOwner();
  if (text.compare(pos, 3, ";G:") != 0) return RecordedOwner();
  pos += 3;
  if (!read_id(text, &pos, '\0', &owner.gid) || pos != text.size()) return RecordedOwner();
  owner.known = true;
  return owner;
}

uint32_t recorded_mode(uint32_t st_mode, uint32_t uid, uint32_t gid) {
  uint32_t mode = st_mode & (S_IFMT | 07777);
  // A restore runs as root and puts no owner back: a set-id bit would hand
  // the rights of root (or of group root) to whoever runs the restored copy
  // of a file that belonged to someone else.
  if (S_ISREG(st_mode) && uid != 0) mode &= ~static_cast<uint32_t>(S_ISUID);
  if (S_ISREG(st_mode) && gid != 0) mode &= ~static_cast<uint32_t>(S_ISGID);
  return mode;
}

int restorable_mode(uint32_t recorded) {
  if (recorded == 0) return -1;
  return static_cast<int>(recorded & 07777);
}

DirIter dir_open(const std::string& path, bool use_snapshot) {
  DirIter iter;
  iter.pattern = use_snapshot ? vss_translate_path(path) : path;
  return iter;
}

DirIter dir_iter_at(FileHandle dirfd, bool with_attributes) {
  DirIter iter;
  iter.dirfd = dirfd;
  iter.with_attributes = with_attributes;
  return iter;
}

int dir_next_entry(DirIter& iter, DirEntry* entry) {
  if (!iter.handle) {
    if (iter.dirfd != plat::kNoFile) {
      iter.error = plat::dir_stream_open_fd(iter.dirfd, &iter.handle);
    } else {
      // A forgotten enumeration (no directory) fails like a missing one.
      iter.error = iter.pattern.empty() ? 2 : plat::dir_stream_open(iter.pattern.c_str(), &iter.handle);
    }
    if (iter.error != 0) return -1;
  }
  std::string name;
  for (;;) {
    int type = plat::kEntryOther;
    int r = plat::dir_stream_next(iter.handle, &name, &type);
    if (r != 0) {
      iter.error = r < 0 ? 0 : r;
      return 0;
    }
    if (iter.with_attributes && type != plat::kEntryOther && name != "." && name != "..") {
      plat::FileStat st;
      const int rc = plat::file_stat_at(plat::dir_stream_fd(iter.handle), name.c_str(), &st);
      if (rc == 2) continue;  // gone since the listing: not part of what is backed up
      if (rc != 0) {
        iter.error = rc;
        return 0;
      }
      type = st.is_dir ? plat::kEntryDir : st.is_regular ? plat::kEntryFile : plat::kEntryOther;
      attr_of(st, &entry->attr);
    } else {
      entry->attr = FileAttr();
    }
    if (type == plat::kEntryOther) {
      ++iter.skipped;
      continue;
    }
    entry->kind = type == plat::kEntryDir ? 0 : 1;
    size_t n = name.size() < sizeof entry->name ? name.size() : sizeof entry->name - 1;
    std::memcpy(entry->name, name.data(), n);
    entry->name[n] = '\0';
    return 1;
  }
}

void dir_close(DirIter& iter) {
  if (iter.handle) plat::dir_stream_close(iter.handle);
  iter.handle = nullptr;
  iter.pattern.clear();
  iter.dirfd = plat::kNoFile;
}

int mkdir_recursive(const std::string& path, unsigned mode) {
  FileHandle fd = kInvalidFileHandle;
  const int rc = open_root_dir(path, mode, &fd, nullptr);
  if (rc == 0) plat::file_close(fd);
  return rc;
}

namespace {

// The path an open of the backup goes to: native, and in the snapshot when asked.
std::string open_path(const std::string& path, bool use_snapshot) {
  return use_snapshot ? vss_translate_path(path) : path;
}

}  // namespace

FileHandle open_file_w(const std::string& path, int mode, bool use_snapshot) {
  FileHandle fd = kInvalidFileHandle;
  plat::file_open(open_path(path, use_snapshot).c_str(), mode, &fd);
  return fd;
}

FileHandle open_file_for_read(const std::string& path, bool use_snapshot, uint64_t* size) {
  FileHandle fd = kInvalidFileHandle;
  plat::file_open_read_sized(open_path(path, use_snapshot).c_str(), &fd, size);
  return fd;
}

int file_close(FileHandle fd) { return plat::file_close(fd) == 0 ? 0 : -1; }

int file_get_size(FileHandle fd, uint64_t* size) {
  return plat::file_size_fd(fd, size) == 0 ? 0 : -1;
}

int64_t file_read_at(FileHandle fd, void* buf, size_t count, uint64_t offset) {
  size_t got = 0;
  if (plat::file_pread(fd, buf, count, offset, &got) != 0) return -1;
  return static_cast<int64_t>(got);
}

int64_t file_read2_at(FileHandle fd, void* a, size_t alen, void* b, size_t blen, uint64_t offset) {
  size_t got = 0;
  if (plat::file_pread2(fd, a, alen, b, blen, offset, &got) != 0) return -1;
  return static_cast<int64_t>(got);
}

int64_t file_write(FileHandle fd, const void* data, size_t count) {
  size_t written = 0;
  if (plat::file_write_all(fd, data, count, &written) != 0) return -1;
  return static_cast<int64_t>(written);
}

int64_t file_write_at(FileHandle fd, const void* data, size_t count, uint64_t offset) {
  size_t written = 0;
  if (plat::file_pwrite(fd, data, count, offset, &written) != 0) return -1;
  return static_cast<int64_t>(written);
}

int64_t file_write2_at(FileHandle fd, const void* a, size_t alen, const void* b, size_t blen, uint64_t offset) {
  size_t written = 0;
  if (plat::file_pwrite2(fd, a, alen, b, blen, offset, &written) != 0) return -1;
  return static_cast<int64_t>(written);
}

namespace {

// The unit in which zeros are left out: the page and block size of the file
// systems a restore writes to. A smaller run of zeros would save no disk.
constexpr uint64_t kSparseBlock = 4096;

bool all_zeros(const unsigned char* bytes, size_t count) {
  static const unsigned char kZeros[kSparseBlock] = {};
  return std::memcmp(bytes, kZeros, count) == 0;
}

bool write_whole_at(FileHandle fd, const unsigned char* bytes, size_t count, uint64_t offset) {
  return file_write_at(fd, bytes, count, offset) == static_cast<int64_t>(count);
}

}  // namespace

int64_t file_write_sparse_at(FileHandle fd, const void* data, size_t count, uint64_t offset) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  size_t run = 0;  // start of the bytes to write, not yet written
  size_t pos = 0;
  while (pos < count) {
    // Pieces end on the file's block boundaries, not the buffer's.
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(count - pos, kSparseBlock - (offset + pos) % kSparseBlock));
    if (all_zeros(bytes + pos, piece)) {
      if (run < pos && !write_whole_at(fd, bytes + run, pos - run, offset + run)) return -1;
      run = pos + piece;
    }
    pos += piece;
  }
  if (run < count && !write_whole_at(fd, bytes + run, count - run, offset + run)) return -1;
  return static_cast<int64_t>(count);
}

int file_extend(FileHandle fd, uint64_t size) {
  uint64_t now = 0;
  if (plat::file_size_fd(fd, &now) != 0) return -1;
  if (now >= size) return 0;
  return plat::file_set_size_fd(fd, size) == 0 ? 0 : -1;
}

int file_datasync(FileHandle fd) { return plat::file_datasync(fd) == 0 ? 0 : -1; }

int dir_sync(const std::string& path) { return plat::dir_sync(path.c_str()) == 0 ? 0 : -1; }

int file_lock_exclusive(FileHandle fd) { return plat::file_lock_exclusive(fd); }

int file_truncate(FileHandle fd) { return plat::file_truncate_fd(fd) == 0 ? 0 : -1; }

int path_truncate(const std::string& path) {
  return plat::file_truncate_path(path.c_str()) == 0 ? 0 : -1;
}


void file_advise_sequential(FileHandle fd) { plat::file_advise_sequential(fd); }

FileHandle create_temp_file_beside(const std::string& target, std::string* temp_path) {
  FileHandle fd = kInvalidFileHandle;
  plat::file_create_temp_beside(target.c_str(), &fd, temp_path);
  return fd;
}

int replace_path(const std::string& source, const std::string& target) {
  return plat::rename_replace(source.c_str(), target.c_str()) == 0 ? 0 : -1;
}

bool get_file_attributes(const std::string& path, FileAttr* attr) {
  plat::FileStat st;
  if (plat::file_stat(path.c_str(), &st) != 0) return false;
  if (attr) attr_of(st, attr);
  return true;
}

bool path_exists(const std::string& path) {
  return plat::path_lookup(path.c_str()) == 0;
}

bool real_path_of_longest_prefix(const std::string& path, std::string* real) {
  const std::string native = to_native_path(path);
  if (native.empty() || native[0] != '/') return false;
  // One part at a time from "/": a part that exists is resolved at once, so a
  // ".." after a part still to be made goes back to a real directory.
  std::string resolved = "/";
  size_t pos = 0;
  while (pos < native.size()) {
    size_t slash = native.find('/', pos);
    if (slash == std::string::npos) slash = native.size();
    const std::string part = native.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      const size_t cut = resolved.rfind('/');
      resolved.erase(cut == 0 ? 1 : cut);
      continue;
    }
    const std::string next = (resolved.size() > 1 ? resolved + "/" : resolved) + part;
    std::string found;
    if (plat::real_path(next.c_str(), &found) == 0) {
      resolved = found;
      continue;
    }
    // Only a part that is not there at all is taken as written.
    const int rc = plat::path_lookup(next.c_str());
    if (rc != 2 && rc != 3) return false;
    resolved = next;
  }
  *real = resolved;
  return true;
}

int move_path(const std::string& source, const std::string& target) {
  if (source == target) return 0;
  return plat::rename_noreplace(source.c_str(), target.c_str()) == 0
             ? 0
             : -1;
}

int remove_path(const std::string& path) {
  if (plat::remove_file(path.c_str()) == 0) return 0;
  return remove_dir_tree(path);
}

int remove_dir_tree(const std::string& path) {
  return plat::remove_tree(path.c_str()) == 0 ? 0 : -1;
}

std::vector<std::string> get_local_drives() {
  std::vector<std::string> roots{"/"};
  for (std::string& dir : plat::local_mount_points()) roots.push_back(std::move(dir));
  return roots;
}

std::string get_largest_fixed_drive() { return plat::largest_local_mount(); }

// ---------------------------------------------------------------- walks by descriptor

namespace {

int open_root_walk(const std::string& path, bool use_snapshot, bool any_kind, FileHandle* out, FileAttr* attr) {
  const std::string p = use_snapshot ? vss_translate_path(path) : path;
  // Root reads what it finds there: a root another account swapped for a
  // link would hand it whatever root may read.
  plat::AnchoredDirOptions options;
  options.allow_dotdot = true;
  options.last_any_kind = any_kind;
  const int rc = plat::open_dir_path_nofollow(p, options, out, nullptr, nullptr);
  if (rc != 0 || attr == nullptr) return rc;
  const int src = file_attributes_fd(*out, attr);
  if (src != 0) {
    plat::file_close(*out);
    *out = kInvalidFileHandle;
  }
  return src;
}

}  // namespace

int dir_open_root(const std::string& path, bool use_snapshot, FileHandle* out, FileAttr* attr) {
  return open_root_walk(path, use_snapshot, false, out, attr);
}

int open_root_entry(const std::string& path, bool use_snapshot, FileHandle* out, FileAttr* attr) {
  return open_root_walk(path, use_snapshot, true, out, attr);
}

int dir_open_child(FileHandle dirfd, const std::string& name, FileHandle* out) {
  return plat::dir_open_at(dirfd, name.c_str(), out);
}

int open_file_read_at(FileHandle dirfd, const std::string& name, FileHandle* out, FileAttr* attr) {
  plat::FileStat st;
  const int rc = plat::file_open_read_at(dirfd, name.c_str(), out, &st);
  if (rc == 0) attr_of(st, attr);
  return rc;
}

int file_attributes_fd(FileHandle fd, FileAttr* attr) {
  plat::FileStat st;
  const int rc = plat::file_stat_fd(fd, &st);
  if (rc == 0) attr_of(st, attr);
  return rc;
}

int dir_make_child(FileHandle dirfd, const std::string& name, unsigned mode, FileHandle* out, bool* existed) {
  *out = kInvalidFileHandle;
  const int made = plat::make_dir_at(dirfd, name.c_str(), mode);
  if (made != 0 && made != 183) return made;
  *existed = made == 183;
  return plat::dir_open_at(dirfd, name.c_str(), out);
}

int create_temp_file_in(FileHandle dirfd, const std::string& name, FileHandle* out, std::string* temp_name) {
  *out = kInvalidFileHandle;
  temp_name->clear();
  plat::FileStat st;
  const int rc = plat::file_stat_at(dirfd, name.c_str(), &st);
  if (rc == 0 && st.is_dir) return 5;
  if (rc == 0 && (st.mode & S_IFMT) == S_IFLNK) return 1921;
  if (rc != 0 && rc != 2) return rc;
  return plat::file_create_temp_at(dirfd, out, temp_name);
}

namespace {

// A fresh name of our own in dirfd for the unnamed file fd, which is still
// to be renamed over its place.
int link_beside(FileHandle fd, FileHandle dirfd, std::string* temp_name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name;
    int rc = plat::make_temp_name(&name);
    if (rc == 0) rc = plat::file_link_unnamed_at(fd, dirfd, name.c_str());
    if (rc == 183) continue;
    if (rc == 0) *temp_name = name;
    return rc;
  }
  return 183;
}

}  // namespace

int place_temp_file(FileHandle fd, FileHandle dirfd, std::string* temp_name, const std::string& name) {
  if (temp_name->empty()) {
    // A new name needs no flush: nothing is lost when a crash takes the
    // restored file.
    int rc = plat::file_link_unnamed_at(fd, dirfd, name.c_str());
    if (rc != 183) return rc;
    // A file stands there: it is replaced only once its successor's bytes
    // are on disk, so a crash cannot leave it empty.
    if (plat::file_datasync(fd) != 0) return plat::last_error();
    rc = link_beside(fd, dirfd, temp_name);
    if (rc != 0) return rc;
  } else {
    const int rc = plat::rename_at(dirfd, temp_name->c_str(), dirfd, name.c_str(), true);
    if (rc == 0) {
      temp_name->clear();
      return 0;
    }
    if (rc != 183) return rc;
    if (plat::file_datasync(fd) != 0) return plat::last_error();
  }
  const int rc = plat::rename_at(dirfd, temp_name->c_str(), dirfd, name.c_str(), false);
  if (rc != 0) {
    discard_temp_file(dirfd, temp_name);
    return rc;
  }
  temp_name->clear();
  plat::fd_sync(dirfd);
  return 0;
}

void discard_temp_file(FileHandle dirfd, std::string* temp_name) {
  if (!temp_name->empty() && dirfd != kInvalidFileHandle) plat::remove_file_at(dirfd, temp_name->c_str());
  temp_name->clear();
}

namespace {

// The permission bits to set on the restored file fd. A set-user-id bit
// stays only on a file that belongs to root, as the recorded one did; a
// file's set-group-id bit never comes back: older versions recorded it for
// root-owned files of any group, and the restored file's group is root's.
int restorable_mode_of(FileHandle fd, uint32_t recorded, const RecordedOwner& owner) {
  int mode = restorable_mode(recorded);
  if (mode < 0 || (mode & (S_ISUID | S_ISGID)) == 0) return mode;
  plat::FileStat st;
  const bool known = plat::file_stat_fd(fd, &st) == 0;
  if (known && st.is_dir) {
    // Everything made in a set-group-id directory joins its group: the bit
    // stays only where that group is the one the backup saw, never on a
    // directory root made (group root) for another group's.
    const bool same_group = owner.known ? st.gid == owner.gid : st.gid != 0;
    return same_group ? mode : mode & ~S_ISGID;
  }
  if (known && !st.is_regular) return mode;
  if (!known || st.uid != 0) mode &= ~S_ISUID;
  return mode & ~S_ISGID;
}

}  // namespace

int set_mode_and_times(FileHandle fd, uint32_t recorded, uint64_t atime, uint64_t mtime, const RecordedOwner& owner) {
  const int mode = restorable_mode_of(fd, recorded, owner);
  if (mode >= 0 && plat::file_set_mode_fd(fd, static_cast<unsigned>(mode)) != 0) return plat::last_error();
  if (atime == 0 && mtime == 0) return 0;
  const int64_t a = atime == 0 ? -1 : static_cast<int64_t>(atime);
  const int64_t m = mtime == 0 ? -1 : static_cast<int64_t>(mtime);
  return plat::file_set_times_fd(fd, a, m);
}

int remove_temp_leftovers(FileHandle dirfd) {
  // Owners read from the entries themselves: in a directory others may
  // write (a sticky one) a file of theirs can carry the same name, and
  // removing it would be root deleting another account's data.
  DirIter iter = dir_iter_at(dirfd, true);
  DirEntry entry;
  std::vector<std::string> found;
  const size_t prefix = std::strlen(plat::kTempNamePrefix);
  const uint32_t self = plat::current_user_id();
  while (dir_next_entry(iter, &entry) == 1) {
    const std::string name = entry.name;
    const bool ours = entry.attr.owner.known && (entry.attr.owner.uid == 0 || entry.attr.owner.uid == self);
    if (entry.kind == 1 && ours && name.size() == prefix + 6 && name.compare(0, prefix, plat::kTempNamePrefix) == 0) {
      found.push_back(name);
    }
  }
  dir_close(iter);
  // The listing moved the descriptor's position; a later listing starts over.
  ::lseek(dirfd, 0, SEEK_SET);
  int removed = 0;
  for (const std::string& name : found) {
    if (plat::remove_file_at(dirfd, name.c_str()) == 0) ++removed;
  }
  return removed;
}
