#include "lib/platform/plat_crashdump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_signals.h"

namespace plat {
namespace {

char g_dump_path[4096];
constexpr size_t kAltStackSize = 64 * 1024;
// SIGQUIT is how an operator asks a hung service for its state: it leaves the
// same dump as a crash and ends the process the same way.
const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT};

void put(int fd, const char* text) {
  size_t len = strlen(text);
  while (len > 0) {
    ssize_t n = write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

// Decimal and hex without printf: neither is async-signal-safe.
void put_dec(int fd, uint64_t v) {
  char buf[24];
  char* p = buf + sizeof buf;
  *--p = '\0';
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  put(fd, p);
}

void put_hex(int fd, uint64_t v) {
  char buf[19];
  buf[0] = '0';
  buf[1] = 'x';
  for (int i = 0; i < 16; ++i) buf[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 0xF];
  buf[18] = '\0';
  put(fd, buf);
}

void copy_file(int out, const char* path) {
  int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
      if (w <= 0) break;
      off += w;
    }
  }
  close(in);
}

void on_fatal_signal(int signo, siginfo_t* info, void*) {
  // si_addr means a fault address only for a signal the kernel raised on a
  // fault (si_code > 0); for one sent by a process (kill, abort) the same
  // bytes hold the sender's pid and uid.
  const void* address = info != nullptr && info->si_code > 0 ? info->si_addr : nullptr;
  write_crash_dump_file(signo, address);
  // Default action: the process ends with the signal (and a core if enabled).
  signal(signo, SIG_DFL);
  raise(signo);
}

}  // namespace

void write_crash_dump_file(int signo, const void* address) {
  int fd = open(g_dump_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  put(fd, "signal: ");
  put_dec(fd, static_cast<uint64_t>(signo));
  put(fd, " (");
  put(fd, signal_name(signo));
  put(fd, ")\naddress: ");
  put_hex(fd, reinterpret_cast<uintptr_t>(address));
  put(fd, "\nthread: ");
  put_dec(fd, static_cast<uint64_t>(syscall(SYS_gettid)));
  put(fd, "\nbacktrace:\n");
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, fd);
  put(fd, "memory map:\n");
  copy_file(fd, "/proc/self/maps");
  close(fd);
}

CrashStack::CrashStack() : memory_(malloc(kAltStackSize)) {
  if (memory_ == nullptr) return;
  stack_t ss;
  memset(&ss, 0, sizeof ss);
  ss.ss_sp = memory_;
  ss.ss_size = kAltStackSize;
  sigaltstack(&ss, nullptr);
}

CrashStack::~CrashStack() {
  if (memory_ == nullptr) return;
  stack_t ss;
  memset(&ss, 0, sizeof ss);
  ss.ss_flags = SS_DISABLE;
  sigaltstack(&ss, nullptr);
  free(memory_);
}

int install_crash_dump(const char* dump_path) {
  size_t len = strlen(dump_path);
  if (len >= sizeof g_dump_path) return 206;
  memcpy(g_dump_path, dump_path, len + 1);
  // backtrace() loads its unwinder on first use; do that now, not in the handler.
  void* warm[2];
  backtrace(warm, 2);
  static char alt_stack[kAltStackSize];
  stack_t ss;
  memset(&ss, 0, sizeof ss);
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  if (sigaltstack(&ss, nullptr) != 0) return last_error();
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int signo : kSignals) {
    if (sigaction(signo, &sa, nullptr) != 0) return last_error();
  }
  return 0;
}

}  // namespace plat
