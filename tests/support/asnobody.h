// as_nobody: runs a piece of a test in a child process as uid/gid 65534,
// the local account that plays the attacker: what it makes there (a file,
// a directory, a link) belongs to it as it would on a real machine. The
// child's exit code is the answer; 100 when it could not drop root.
#pragma once
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "tests/support/childguard.h"

namespace testsupport {

constexpr uid_t kNobodyUid = 65534;

// In a child process just forked: drops root for good, or ends it with 100.
inline void become_nobody() {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobodyUid, kNobodyUid, kNobodyUid) != 0 ||
      ::setresuid(kNobodyUid, kNobodyUid, kNobodyUid) != 0) {
    ::_exit(100);
  }
  arm_parent_death();  // the change of ids cleared it
}

inline int as_nobody(const std::function<int()>& body) {
  ChildGuard child(fork_child());
  if (child.pid() == 0) {
    become_nobody();
    ::_exit(body());
  }
  int status = 0;
  if (!child.wait("a step run as 65534", &status)) return -1;
  return exit_code_of(status);
}

}  // namespace testsupport
