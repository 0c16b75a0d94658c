// A test that must use one fixed path of the machine (a file in /, a name
// whose hash was searched for) holds this lock (a file named for the path in
// /tmp) for as long as it uses the path, so two runs of the suite at once
// take turns.
#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

namespace testsupport {

class PathLock {
 public:
  explicit PathLock(const std::string& lock_file)
      : fd_(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_ >= 0) held_ = ::flock(fd_, LOCK_EX) == 0;
  }
  ~PathLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

}  // namespace testsupport
