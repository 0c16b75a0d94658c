// A test that must use one fixed path of the machine (a file in /, a name
// whose hash was searched for) holds this lock (a file named for the path,
// beside it) for as long as it uses the path, so two runs of the suite at once
// take turns. The wait for it ends at the test's deadline; the test fails
// then, naming the lock file.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/testclock.h"

namespace testsupport {

class PathLock {
 public:
  explicit PathLock(const std::string& lock_file)
      : fd_(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_ < 0) return;
    const auto until = std::chrono::steady_clock::now() + remaining();
    while (!(held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0)) {
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "the lock " << lock_file << " was still held by another run at the test's deadline";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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
