// LoaderLog: the loader's log "au.log", plain lines without time stamps,
// appended in the directory the loader was started from. The loader runs as
// root and that directory may belong to anyone: only a regular file with a
// single name is appended to, never what a symbolic link names, nor a FIFO
// or device. When the file cannot be opened (or is refused), or stops
// taking lines (a full disk), the lines go to standard error instead, so a
// loader run never loses its trail. Used by the loader's one thread.
#pragma once
#include <string>

namespace vantorel {

class LoaderLog {
 public:
  LoaderLog() = default;
  ~LoaderLog();
  LoaderLog(const LoaderLog&) = delete;
  LoaderLog& operator=(const LoaderLog&) = delete;

  // Opens path for appending (created 0600 when missing); a link, a file
  // with other names or anything but a regular file is refused. 0 or a code.
  int open(const std::string& path);
  void close();
  // One formatted line; the format carries its own "\n" as the loader's
  // lines do.
  void line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Text as it is (another program's error output).
  void append(const std::string& text);

 private:
  int fd_ = -1;
  bool said_unwritable_ = false;
};

}  // namespace vantorel
