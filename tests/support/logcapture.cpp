#include "tests/support/logcapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib/common/logger.h"

namespace testsupport {

LogCapture::LogCapture() {
  std::string tmpl = std::filesystem::temp_directory_path() / "zerva-logcapture-XXXXXX";
  fd_ = mkostemp(&tmpl[0], O_CLOEXEC);
  path_ = tmpl;
  SpinGuard guard(logger.lock);
  saved_fd_ = logger.fd;
  saved_level_ = logger.level.load();
  // A descriptor below 3 is written without rotation; keep ours above that.
  logger.fd = fd_;
  logger.size_limit = 0;
  logger.level.store(0);
}

LogCapture::~LogCapture() {
  {
    SpinGuard guard(logger.lock);
    logger.fd = saved_fd_;
    logger.level.store(saved_level_);
  }
  close(fd_);
  unlink(path_.c_str());
}

// Reads through the capture's own descriptor, so it works also while the
// process has run out of descriptors.
std::string LogCapture::text() const {
  std::string out;
  char buf[65536];
  for (off_t pos = 0;;) {
    ssize_t n = pread(fd_, buf, sizeof buf, pos);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    pos += n;
  }
  return out;
}

}  // namespace testsupport
