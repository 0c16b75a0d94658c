// A small tmpfs of the test's own that the test fills to the last page and
// frees again: a real full file system, not a simulated failure. It is
// mounted in a private mount namespace of the calling thread, so nothing
// else on the machine sees it (the programs that thread starts afterwards
// do), and unmounted when the object goes away.
// Needs root; where the mount is refused the test skips (see ok()).
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

class FullTmpfs {
 public:
  FullTmpfs(const std::string& dir, unsigned kib) : dir_(dir) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      why_ = std::string("mkdir: ") + std::strerror(errno);
      return;
    }
    // Once per thread: the namespace stays with the thread, the mounts of
    // the machine stay out of reach of ours.
    static thread_local bool own_namespace = false;
    if (!own_namespace) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why_ = std::string("no mount namespace of our own: ") + std::strerror(errno);
        return;
      }
      own_namespace = true;
    }
    std::string opts = "size=" + std::to_string(kib) + "k,mode=0700";
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      why_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~FullTmpfs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  FullTmpfs(const FullTmpfs&) = delete;
  FullTmpfs& operator=(const FullTmpfs&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why_not() const { return why_; }

  // Writes a filler file until the file system refuses a page: true once
  // it answered "no space".
  bool fill() {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> page(4096, 'f');
    int err = 0;
    for (;;) {
      ssize_t n = ::write(fd, page.data(), page.size());
      if (n < 0) {
        err = errno;
        break;
      }
    }
    ::close(fd);
    return err == ENOSPC;
  }
  void free_space() { ::unlink(filler().c_str()); }

 private:
  std::string filler() const { return dir_ + "/filler"; }

  std::string dir_;
  std::string why_;
  bool mounted_ = false;
};

}  // namespace testsupport
