#include "lib/common/fsutil.h"

#include <cstring>
#include <utility>

#include "lib/common/vsshandler.h"

DirIter::~DirIter() { dir_close(*this); }

DirIter::DirIter(DirIter&& other) noexcept
    : handle(std::exchange(other.handle, nullptr)),
      pattern(std::move(other.pattern)),
      error(other.error),
      skipped(other.skipped) {}

DirIter& DirIter::operator=(DirIter&& other) noexcept {
  if (this != &other) {
    dir_close(*this);
    handle = std::exchange(other.handle, nullptr);
    pattern = std::move(other.pattern);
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

std::string to_native_path(const std::string& path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

DirIter dir_open(const std::string& path, bool use_snapshot) {
  DirIter iter;
  iter.pattern = to_native_path(path);
  if (use_snapshot) iter.pattern = vss_translate_path(iter.pattern);
  return iter;
}

int dir_next_entry(DirIter& iter, DirEntry* entry) {
  if (!iter.handle) {
    iter.error = plat::dir_stream_open(iter.pattern.c_str(), &iter.handle);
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
}

namespace {

int make_step(const std::string& prefix, unsigned mode) {
  if (plat::path_lookup(prefix.c_str()) == 0) return 0;
  int r = plat::make_dir(prefix.c_str(), mode);
  return r == 183 ? 0 : r;  // made meanwhile by someone else
}

}  // namespace

int mkdir_recursive(const std::string& path, unsigned mode) {
  const std::string p = to_native_path(path);
  // Each name ends a prefix; empty names (a leading or doubled '/') do not.
  size_t start = 0;
  while (start < p.size()) {
    size_t slash = p.find('/', start);
    size_t end = slash == std::string::npos ? p.size() : slash;
    if (end > start) {
      int r = make_step(p.substr(0, end), mode);
      if (r != 0) return r;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return 0;
}

namespace {

// The path an open of the backup goes to: native, and in the snapshot when asked.
std::string open_path(const std::string& path, bool use_snapshot) {
  std::string p = to_native_path(path);
  return use_snapshot ? vss_translate_path(p) : p;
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

int file_datasync(FileHandle fd) { return plat::file_datasync(fd) == 0 ? 0 : -1; }

int dir_sync(const std::string& path) { return plat::dir_sync(to_native_path(path).c_str()) == 0 ? 0 : -1; }

int file_lock_exclusive(FileHandle fd) { return plat::file_lock_exclusive(fd); }

int file_truncate(FileHandle fd) { return plat::file_truncate_fd(fd) == 0 ? 0 : -1; }

int path_truncate(const std::string& path) {
  return plat::file_truncate_path(to_native_path(path).c_str()) == 0 ? 0 : -1;
}


void file_advise_sequential(FileHandle fd) { plat::file_advise_sequential(fd); }

FileHandle create_temp_file_beside(const std::string& target, std::string* temp_path) {
  FileHandle fd = kInvalidFileHandle;
  plat::file_create_temp_beside(to_native_path(target).c_str(), &fd, temp_path);
  return fd;
}

int replace_path(const std::string& source, const std::string& target) {
  return plat::rename_replace(to_native_path(source).c_str(), to_native_path(target).c_str()) == 0 ? 0 : -1;
}

bool get_file_attributes(const std::string& path, FileAttr* attr) {
  plat::FileStat st;
  if (plat::file_stat(to_native_path(path).c_str(), &st) != 0) return false;
  if (attr) {
    attr->is_dir = st.is_dir ? 1 : 0;
    attr->atime = static_cast<uint64_t>(st.atime_ns);
    attr->mtime = static_cast<uint64_t>(st.mtime_ns);
    attr->ctime = static_cast<uint64_t>(st.btime_ns);
    attr->size = st.size;
  }
  return true;
}

bool path_exists(const std::string& path) {
  return plat::path_lookup(to_native_path(path).c_str()) == 0;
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
  return plat::rename_noreplace(to_native_path(source).c_str(), to_native_path(target).c_str()) == 0
             ? 0
             : -1;
}

int remove_path(const std::string& path) {
  if (plat::remove_file(to_native_path(path).c_str()) == 0) return 0;
  return remove_dir_tree(path);
}

int remove_dir_tree(const std::string& path) {
  return plat::remove_tree(to_native_path(path).c_str()) == 0 ? 0 : -1;
}

std::vector<std::string> get_local_drives() {
  std::vector<std::string> roots{"/"};
  for (std::string& dir : plat::local_mount_points()) roots.push_back(std::move(dir));
  return roots;
}

std::string get_largest_fixed_drive() { return plat::largest_local_mount(); }
