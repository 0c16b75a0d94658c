// The crash filter: on SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT or SIGQUIT a text dump
// is written to a fixed file (signal, fault address, thread id, backtrace
// and the memory map) with async-signal-safe calls only, on an alternate
// signal stack; then the default action ends the process. No memory image is
// written, so no key leaves the process this way. std::terminate goes the
// same way after the caller's own last words.
#pragma once

namespace plat {

// Installs the handlers; dump_path is copied. Returns 0 or a Windows code.
int install_crash_dump(const char* dump_path);

// Writes the dump for `signo` at `address` (what the handler does); exposed
// so the path can be exercised without a crash.
void write_crash_dump_file(int signo, const void* address);

// An alternate signal stack for the calling thread while the object lives,
// so the crash filter still runs when the thread overflowed its own stack.
class CrashStack {
 public:
  CrashStack();
  ~CrashStack();
  CrashStack(const CrashStack&) = delete;
  CrashStack& operator=(const CrashStack&) = delete;

 private:
  void* memory_;
};

}  // namespace plat
