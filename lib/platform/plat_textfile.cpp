#include "lib/platform/plat_textfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/platform/plat_errors.h"

namespace plat {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads to the end of the file, one byte past limit at most, so a file that
// grows or reports a wrong size (files under /proc report 0) is still judged
// by what it holds.
int read_all(int fd, size_t limit, std::string* out) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return 0;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > limit) return 223;
  }
}

int check_encoding(std::string* text) {
  if (text->empty() || static_cast<unsigned char>((*text)[0]) < 0x80) return 0;
  if (text->compare(0, 3, "\xEF\xBB\xBF") != 0) return kNotPlainText;
  text->erase(0, 3);
  return 0;
}

}  // namespace

int read_small_text_file(const char* path, std::string* text, size_t limit) {
  text->clear();
  // O_NONBLOCK: a FIFO in the file's place must not hold the caller up.
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    // Only a name that does not exist reads as "missing" (2); the other
    // errors the table also maps to 2 keep their own number.
    if (errno == ENOENT) return 2;
    int code = last_error();
    return code == 2 ? (kUnmappedBit | errno) : code;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return kIsDirectory;
  if (!S_ISREG(st.st_mode)) return 1;
  int rc = read_all(fd.get(), limit, text);
  if (rc == 0) rc = check_encoding(text);
  if (rc != 0) text->clear();
  return rc;
}

}  // namespace plat
