/*
 * Runs one file replacement as a sequence over two fields, fd_ and temp_. begin opens the
 * temporary file and sets both; write, sync and replace need fd_ open and otherwise fail with
 * EBADF; replace closes it and clears temp_ once the rename has succeeded. A name still held in
 * temp_ is a leftover that the destructor or the next begin unlinks.
 */
#include "lib/platform/plat_atomicfile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/platform/plat_errors.h"

namespace plat {
namespace {

// "/etc/a.ini" gives "/etc", "a.ini" gives "." and "/a.ini" gives "/", where a plain cut at the
// slash would leave an empty name.
std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A rename is durable only once the directory entry itself is on disk.
void sync_directory(const std::string& dir) {
  int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return;
  fsync(d);
  close(d);
}

}  // namespace

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    unlink(temp_.c_str());
    temp_.clear();
  }
}

int AtomicFile::fail(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  error_text_ = strerror_r(err, buf, sizeof buf);
  return map_errno(err);
}

int AtomicFile::begin(const std::string& path) {
  discard();
  path_ = path;
  // mkostemp overwrites the X characters in place, so it needs a writable copy.
  std::vector<char> tmpl(path.begin(), path.end());
  static const char kSuffix[] = ".tmp.XXXXXX";
  tmpl.insert(tmpl.end(), kSuffix, kSuffix + sizeof kSuffix);  // with the NUL
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno);
  fd_ = fd;
  temp_ = tmpl.data();
  // mkostemp already uses 0600; make it explicit against an odd umask policy.
  fchmod(fd_, 0600);
  return 0;
}

int AtomicFile::write(const void* data, size_t n) {
  if (fd_ < 0) return fail(EBADF);
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(errno);
    // A zero return sets no errno and would make this loop spin, so it counts as an I/O error.
    if (w == 0) return fail(EIO);
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int AtomicFile::sync() {
  if (fd_ < 0) return fail(EBADF);
  if (fsync(fd_) != 0) return fail(errno);
  return 0;
}

int AtomicFile::commit() {
  int rc = sync();
  if (rc == 0) rc = replace();
  if (rc == 0) sync_directory(directory_of(path_));
  return rc;
}

int AtomicFile::replace() {
  if (fd_ < 0) return fail(EBADF);
  if (close(fd_) != 0) {
    // Linux releases the descriptor even when close fails; a second close in discard could hit a
    // descriptor another thread has just been given.
    fd_ = -1;
    return fail(errno);
  }
  fd_ = -1;
  if (rename(temp_.c_str(), path_.c_str()) != 0) return fail(errno);
  temp_.clear();
  return 0;
}

int write_file_atomic(const std::string& path, const void* data, size_t n) {
  AtomicFile f;
  int rc = f.begin(path);
  if (rc == 0) rc = f.write(data, n);
  if (rc == 0) rc = f.commit();
  return rc;
}

}  // namespace plat
