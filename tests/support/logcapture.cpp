#include "tests/support/logcapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/common/logger.h"

namespace testsupport {

LogCapture::LogCapture() {
  char tmpl[] = "/tmp/zerva-logcapture-XXXXXX";
  fd_ = mkostemp(tmpl, O_CLOEXEC);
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

std::string LogCapture::text() const {
  std::ifstream in(path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testsupport
