// Replaces a whole file in one step. The new contents go to a temporary file
// beside the old one (same directory, so the same file system), are flushed to
// disk, and the temporary file is renamed over the old one; the directory is
// flushed last. A crash at any point leaves either the old file or the new
// one, never a mixture, so files that hold the only copy of a key survive.
// The new file has mode 0600 whatever the old one had. State that means
// nothing after a restart of the machine (the pid of a running process) is
// replaced the same way without the flushes: readers still see it whole, and
// its writer never waits for the disk, which other writers can keep busy for
// tens of seconds.
//
// One object writes one file on one thread. Used by IniFile::ini_flush.
#pragma once
#include <cstddef>
#include <string>

namespace plat {

class AtomicFile {
 public:
  AtomicFile() = default;
  // Removes a temporary file that was never committed; the old file stays.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary file for path. 0 or a Windows code.
  int begin(const std::string& path);
  // Appends to the temporary file. 0 or a Windows code.
  int write(const void* data, size_t n);
  // Flushes the temporary file to disk. 0 or a Windows code.
  int sync();
  // sync, then renames the temporary file over the target and flushes the
  // directory. 0 or a Windows code; on failure the old file is untouched.
  int commit();
  // Renames the temporary file over the target, nothing flushed: after a
  // crash of the machine the target may be old, new or empty, never mixed.
  // 0 or a Windows code; on failure the old file is untouched.
  int replace();

  const std::string& temp_path() const { return temp_; }
  // System text of the last failure, for messages.
  const std::string& error_text() const { return error_text_; }

 private:
  int fail(int err);
  void discard();

  int fd_ = -1;
  std::string path_;
  std::string temp_;
  std::string error_text_;
};

// The one-call form: begin, write, commit.
int write_file_atomic(const std::string& path, const void* data, size_t n);

}  // namespace plat
