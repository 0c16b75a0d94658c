// LeaseHolder: a child process that holds a write lease on a file until the
// holder is destroyed and does not answer the lease break, as the owner of a
// file may. Run as root, the file is given to uid 65534 first and the child
// takes the lease as that account. held() is false where the file system
// grants no lease (the test then has nothing to show).
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/asnobody.h"

namespace testsupport {

class LeaseHolder {
 public:
  explicit LeaseHolder(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(release_) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    const bool as_other = ::geteuid() == 0 && ::chown(path.c_str(), kNobodyUid, kNobodyUid) == 0;
    // Opened here: the directories above it need not be open to that account.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    pid_ = fork_child();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release_[1]);
      if (as_other) become_nobody();
      ::signal(SIGIO, SIG_IGN);  // the lease break is never answered
      const char ok = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char c = 0;
      (void)!::read(release_[0], &c, 1);
      ::_exit(0);
    }
    if (fd >= 0) ::close(fd);
    ::close(ready[1]);
    ::close(release_[0]);
    release_[0] = -1;
    char ok = 0;
    held_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }

  ~LeaseHolder() {
    if (release_[1] >= 0) ::close(release_[1]);
    if (pid_ > 0) {
      const Waiting waiting("the lease holder (pid " + std::to_string(pid_) + ") to end");
      ::waitpid(pid_, nullptr, 0);
      forget_child(pid_);
    }
  }

  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
  bool held_ = false;
};

}  // namespace testsupport
