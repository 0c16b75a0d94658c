// Starting programs from argument vectors: what reaches the child (its
// arguments untouched, its three streams, a clean signal state) and what
// comes back (the exit status, why a start failed).
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "lib/platform/plat_process.h"
#include "lib/platform/plat_spawn.h"
#include "tests/support/boundedwait.h"
#include "tests/support/childguard.h"
#include "tests/support/filebytes.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::read_bytes;

int run(const std::vector<std::string>& argv, const plat::SpawnRedirects& r, std::string* out, int* status) {
  return plat::run_program(argv, r, [out](const char* d, size_t n) { out->append(d, n); }, status);
}

TEST(RunProgram, ArgumentsReachTheChildUnreadByAnyShell) {
  std::string out;
  int status = -1;
  const std::string hostile = "a;touch X\"' $(id) `id` | > *";
  ASSERT_EQ(0, run({"/usr/bin/printf", "[%s]\n", hostile, "--", ""}, {}, &out, &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ("[" + hostile + "]\n[--]\n[]\n", out);
}

TEST(RunProgram, RedirectsStreamsToFilesAndDecodesTheStatus) {
  testsupport::TempDir tmp;
  std::ofstream(tmp.sub("in")) << "line one\n";
  plat::SpawnRedirects r;
  r.stdin_path = tmp.sub("in");
  r.stdout_path = tmp.sub("out");
  r.stderr_path = tmp.sub("err");
  std::string piped;
  int status = -1;
  ASSERT_EQ(0, run({"/bin/sh", "-c", "cat; echo oops >&2; exit 3"}, r, &piped, &status));
  EXPECT_EQ(3, status);
  EXPECT_EQ("line one\n", read_bytes(tmp.sub("out")));
  EXPECT_EQ("oops\n", read_bytes(tmp.sub("err")));
  EXPECT_TRUE(piped.empty());
  struct stat st;
  ASSERT_EQ(0, stat(tmp.sub("out").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);

  ASSERT_EQ(0, run({"/bin/sh", "-c", "kill -9 $$"}, {}, &piped, &status));
  EXPECT_EQ(128 + 9, status);
}

TEST(RunProgram, ReportsWhyAProgramCannotStart) {
  testsupport::TempDir tmp;
  std::string out;
  int status = 0;
  EXPECT_EQ(2, run({tmp.sub("missing")}, {}, &out, &status));
  EXPECT_EQ(87, run({}, {}, &out, &status));
  plat::SpawnRedirects r;
  r.stdin_path = tmp.sub("no-input");
  EXPECT_EQ(2, run({"/bin/cat"}, r, &out, &status));
  // An output file that is a link is refused, so a planted link cannot
  // make a tool write somewhere else.
  std::ofstream(tmp.sub("target")) << "keep";
  ASSERT_EQ(0, symlink(tmp.sub("target").c_str(), tmp.sub("link").c_str()));
  plat::SpawnRedirects to_link;
  to_link.stdout_path = tmp.sub("link");
  EXPECT_NE(0, run({"/bin/echo", "x"}, to_link, &out, &status));
  EXPECT_EQ("keep", read_bytes(tmp.sub("target")));
}

// The classic signals (1-31) of a "SigBlk:" or "SigIgn:" line of
// /proc/<pid>/status; the real-time ones above belong to the C library.
uint64_t classic_signals(const std::string& status, const std::string& key) {
  const size_t at = status.find(key + ":\t");
  if (at == std::string::npos) return ~0ull;
  return std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16) & 0x7FFFFFFFu;
}

TEST(RunProgram, ChildStartsWithNoBlockedOrIgnoredSignals) {
  // As in the service: control signals blocked, SIGPIPE ignored; and
  // SIGHUP and SIGQUIT ignored, as a start through nohup or a shell's
  // background job leaves them.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &block, &old));
  const int ignored_here[] = {SIGPIPE, SIGHUP, SIGQUIT};
  struct sigaction ign {}, before[3] {};
  ign.sa_handler = SIG_IGN;
  for (int i = 0; i < 3; ++i) sigaction(ignored_here[i], &ign, &before[i]);
  // Every way of starting: by posix_spawn, by fork for a child tied to
  // this process's life, and detached (its status lands in a file).
  const char* const ways[] = {"posix_spawn", "forked, tied to this process", "detached"};
  std::string out[3];
  int rc[3] = {-1, -1, -1};
  for (int way = 0; way < 2; ++way) {
    plat::detail::SpawnSpec spec;
    spec.die_with_parent = way == 1;
    int status = -1;
    rc[way] = plat::detail::spawn_wait({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, {},
                                       [&out, way](const char* d, size_t n) { out[way].append(d, n); }, spec,
                                       &status);
  }
  testsupport::TempDir tmp;
  int detached_pid = 0;
  rc[2] = plat::spawn_detached({"/bin/sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status > part && mv part status"},
                               tmp.path(), &detached_pid);
  for (int i = 0; i < 3; ++i) sigaction(ignored_here[i], &before[i], nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc[2] == 0 && testsupport::wait_until([&] { return ::access(tmp.sub("status").c_str(), F_OK) == 0; })) {
    out[2] = read_bytes(tmp.sub("status"));
  }
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(ways[way]);
    ASSERT_EQ(0, rc[way]);
    EXPECT_EQ(0u, classic_signals(out[way], "SigBlk")) << out[way];
    EXPECT_EQ(0u, classic_signals(out[way], "SigIgn")) << out[way];
  }
}

// The loader's guard ignores what a terminal sends its process group
// (interrupt, quit, hang-up) so that its clean-up outlives a ^C, a ^\ or a
// closed terminal; the service control it then runs (systemctl, by
// spawn_and_wait) must outlive them as well. SIGPIPE is reset all the same.
TEST(RunProgram, KeptTerminalSignalsStayIgnoredInTheProgram) {
  const int ignored_here[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE};
  struct sigaction ign {}, before[5] {};
  ign.sa_handler = SIG_IGN;
  for (int i = 0; i < 5; ++i) sigaction(ignored_here[i], &ign, &before[i]);
  testsupport::TempDir tmp;
  int status = -1;
  const std::string script = "grep -E '^SigIgn' /proc/self/status > " + tmp.sub("status");
  const int rc = plat::spawn_and_wait({"/bin/sh", "-c", script}, &status);
  for (int i = 0; i < 5; ++i) sigaction(ignored_here[i], &before[i], nullptr);
  ASSERT_EQ(0, rc);
  ASSERT_EQ(0, status);
  const std::string out = read_bytes(tmp.sub("status"));
  auto bit = [](int sig) { return 1ull << (sig - 1); };
  EXPECT_EQ(bit(SIGINT) | bit(SIGTERM) | bit(SIGQUIT) | bit(SIGHUP), classic_signals(out, "SigIgn")) << out;
}

TEST(RunProgram, EnvironmentChangesReachOnlyTheChild) {
  setenv("ZERVA_SPAWN_KEEP", "kept", 1);
  setenv("TZ", "Europe/Berlin", 1);
  std::string out;
  int status = -1;
  ASSERT_EQ(0, plat::run_program_env({"/usr/bin/env"}, {}, [&out](const char* d, size_t n) { out.append(d, n); },
                                     {"TZ=UTC", "ZERVA_SPAWN_NEW=a=b"}, &status));
  EXPECT_EQ(0, status);
  EXPECT_NE(std::string::npos, out.find("\nTZ=UTC\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("TZ=Europe/Berlin")) << "replaced, not doubled";
  EXPECT_NE(std::string::npos, out.find("ZERVA_SPAWN_KEEP=kept\n"));
  EXPECT_NE(std::string::npos, out.find("ZERVA_SPAWN_NEW=a=b\n"));
  EXPECT_STREQ("Europe/Berlin", getenv("TZ")) << "the caller's environment stays";
  for (const char* bad : {"TZ", "=x"}) {
    EXPECT_EQ(87, plat::run_program_env({"/usr/bin/env"}, {}, plat::OutputSink(), {bad}, &status)) << bad;
  }
  unsetenv("TZ");
  unsetenv("ZERVA_SPAWN_KEEP");
}

// A caller killed outright (kill -9 of the service during a restore) takes
// the program along: nothing goes on applying what nobody waits for.
TEST(RunProgram, TheProgramEndsWithACallerKilledOutright) {
  testsupport::TempDir tmp;
  const std::string pid_file = tmp.sub("pid");
  testsupport::ChildGuard caller(testsupport::fork_child());
  ASSERT_GE(caller.pid(), 0);
  if (caller.pid() == 0) {
    int status = 0;
    plat::run_program({"/bin/sh", "-c", "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec sleep 600", pid_file},
                      {}, plat::OutputSink(), &status);
    ::_exit(0);
  }
  ASSERT_TRUE(testsupport::wait_until([&] { return !read_bytes(pid_file).empty(); }));
  const pid_t program = std::stoi(read_bytes(pid_file));
  ASSERT_EQ(0, ::kill(caller.pid(), SIGKILL));
  ASSERT_TRUE(caller.wait("the killed caller"));
  const bool gone = testsupport::wait_until([&] {
    std::ifstream st("/proc/" + std::to_string(program) + "/stat");
    std::string line;
    // Gone, or a zombie its new parent has not reaped yet.
    return !std::getline(st, line) || line.find(") Z ") != std::string::npos;
  });
  if (!gone) ::kill(program, SIGKILL);
  EXPECT_TRUE(gone) << "the program outlived its caller";
}

// A fed program gets every piece in order as one input; one that stops
// reading fails the next feed with 109 rather than a SIGPIPE, whatever the
// caller's disposition of it.
TEST(FedProgram, ReadsEveryPieceAndOneThatEndedFailsTheFeedWithoutASignal) {
  testsupport::TempDir tmp;
  plat::SpawnRedirects r;
  r.stdout_path = tmp.sub("out");
  int pid = -1;
  int input = -1;
  ASSERT_EQ(0, plat::start_program_fed({"/bin/cat"}, r, &pid, &input));
  ASSERT_EQ(0, plat::feed_program(input, "one ", 4));
  ASSERT_EQ(0, plat::feed_program(input, "two\n", 4));
  plat::close_fd(input);
  int status = -1;
  ASSERT_EQ(0, plat::wait_program(pid, &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ("one two\n", read_bytes(tmp.sub("out")));

  struct sigaction dfl {};
  struct sigaction saved {};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(0, sigaction(SIGPIPE, &dfl, &saved));
  ASSERT_EQ(0, plat::start_program_fed({"/bin/sh", "-c", "exit 3"}, r, &pid, &input));
  ASSERT_EQ(0, plat::wait_program(pid, &status));
  EXPECT_EQ(3, status);
  const std::string big(1 << 20, 'x');
  EXPECT_EQ(109, plat::feed_program(input, big.data(), big.size()));
  plat::close_fd(input);
  sigaction(SIGPIPE, &saved, nullptr);
}

// An anonymous file of the process: a child reads it by the path given
// while it is open, and it is its owner's alone.
TEST(ProcessFile, IsReadByAChildThroughItsPathAndIsTheOwnersAlone) {
  int fd = -1;
  std::string path;
  ASSERT_EQ(0, plat::make_process_file("secret text", &fd, &path));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  std::string out;
  int status = -1;
  ASSERT_EQ(0, run({"/bin/cat", path}, {}, &out, &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ("secret text", out);
  plat::close_fd(fd);
}

TEST(PrivateFiles, AreOnlyTheOwnersAndNeverReuseAName) {
  testsupport::TempDir tmp;
  std::string dir;
  ASSERT_EQ(0, plat::make_private_dir(tmp.sub("opt."), &dir));
  struct stat st;
  ASSERT_EQ(0, stat(dir.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777u);
  mode_t old_mask = umask(0);
  int rc = plat::write_private_file(dir + "/f", "secret");
  umask(old_mask);
  ASSERT_EQ(0, rc);
  ASSERT_EQ(0, stat((dir + "/f").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  EXPECT_EQ("secret", read_bytes(dir + "/f"));
  EXPECT_EQ(183, plat::write_private_file(dir + "/f", "other"));
  ASSERT_EQ(0, symlink((dir + "/elsewhere").c_str(), (dir + "/link").c_str()));
  EXPECT_NE(0, plat::write_private_file(dir + "/link", "x"));
  EXPECT_NE(0, access((dir + "/elsewhere").c_str(), F_OK));
}

TEST(FindProgram, TakesTheFirstDirectoryHoldingAnExecutable) {
  testsupport::TempDir tmp;
  std::ofstream(tmp.sub("tool")) << "#!/bin/sh\n";
  std::string path;
  EXPECT_EQ(2, plat::find_program({tmp.path() + "/"}, "tool", &path)) << "not executable";
  chmod(tmp.sub("tool").c_str(), 0755);
  ASSERT_EQ(0, plat::find_program({"/nonexistent/", tmp.path() + "/"}, "tool", &path));
  EXPECT_EQ(tmp.sub("tool"), path);
  ASSERT_EQ(0, plat::find_program({""}, "sh", &path)) << "an empty entry searches PATH";
  EXPECT_EQ('/', path[0]);
  EXPECT_EQ(87, plat::find_program({""}, "../sh", &path));
}

}  // namespace
