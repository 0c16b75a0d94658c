/*
 * Sends each text to the open log file, or to standard error when no file is open or the write
 * fails. line() formats and append() chooses the destination, so both work before open() and after
 * close().
 */
#include "loader/loaderlog.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "lib/platform/plat_fs.h"
#include "lib/platform/plat_installfs.h"

namespace vantorel {

LoaderLog::~LoaderLog() { close(); }

// close() runs first, so a failed open leaves fd_ at -1 and later text goes to standard error, not
// to the previous file.
int LoaderLog::open(const std::string& path) {
  close();
  uint64_t size = 0;
  plat::FileHandle fd = plat::kNoFile;
  int rc = plat::append_open_private(path.c_str(), &fd, &size);
  if (rc == 0) fd_ = fd;
  return rc;
}

void LoaderLog::close() {
  if (fd_ >= 0) plat::file_close(fd_);
  fd_ = -1;
}

void LoaderLog::line(const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length the whole text needs: 3000 characters are cut to 2047, losing the
  // closing newline.
  size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
  append(std::string(buf, len));
}

// Text the file does not take (a full disk) goes to standard error as a
// whole, after one line that says so.
void LoaderLog::append(const std::string& text) {
  if (text.empty()) return;
  if (fd_ >= 0) {
    size_t written = 0;
    const int rc = plat::file_write_all(fd_, text.data(), text.size(), &written);
    if (rc == 0) return;
    if (!said_unwritable_) {
      said_unwritable_ = true;
      fprintf(stderr, "zervaloader: au.log cannot be written (%d), logging to standard error\n", rc);
    }
  }
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}

}  // namespace vantorel
