// LogCapture: sends the global logger's lines to a temporary file for the
// lifetime of the object, so a test can read what was logged; restores the
// logger's descriptor and level afterwards.
#pragma once
#include <string>

namespace testsupport {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const;  // everything logged since construction
  bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

 private:
  std::string path_;
  int saved_fd_;
  int saved_level_;
  int fd_;
};

}  // namespace testsupport
