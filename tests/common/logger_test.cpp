#include "lib/common/logger.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/plat_fs.h"
#include "lib/platform/plat_textfile.h"
#include "tests/common/testfiles.h"
#include "tests/support/childprocess.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A test's own logger, closed at the end of the test.
class LoggerTest : public testing::Test {
 protected:
  ~LoggerTest() override {
    if (lg.fd > 2) plat::file_close(lg.fd);
    if (lg.dir >= 0) plat::file_close(lg.dir);
  }

  // Writes a configuration file and loads it; returns the result and keeps
  // what the load printed.
  int configure(const std::string& text) {
    std::string cfg = dir.sub("log.cfg");
    testfiles::write_file(cfg, text);
    CaptureStdout();
    int rc = log_load_config(lg, cfg.c_str());
    printed = GetCapturedStdout();
    return rc;
  }

  std::string log_path() const { return dir.sub("out.log"); }

  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  testfiles::TempDir dir;
  Logger lg;
  std::string printed;
};

#define TLOG(L, ...) log_line(lg, (L), __FILE__, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__)

// Checks "[TAG] [yyyy-mm-dd hh:mm:ss] [logger_test.cpp:N: Fixture_Test::TestBody TID] text"
// and hands back the text.
bool well_formed(const std::string& line, const std::string& tag, const std::string& test_class,
                 std::string* text) {
  size_t p = 0;
  auto literal = [&](const std::string& s) {
    if (line.compare(p, s.size(), s) != 0) return false;
    p += s.size();
    return true;
  };
  auto digits = [&](size_t exact) {
    size_t b = p;
    while (p < line.size() && isdigit(static_cast<unsigned char>(line[p]))) ++p;
    return exact ? p - b == exact : p > b;
  };
  if (!(literal("[" + tag + "] [") && digits(4) && literal("-") && digits(2) && literal("-") && digits(2) &&
        literal(" ") && digits(2) && literal(":") && digits(2) && literal(":") && digits(2) &&
        literal("] [logger_test.cpp:") && digits(0) && literal(": ")))
    return false;
  // The test body may sit in an anonymous namespace; g++ and clang name it differently.
  if (!literal("{anonymous}::")) literal("(anonymous namespace)::");
  if (!(literal(test_class + "::TestBody ") && digits(0) && literal("] "))) return false;
  *text = line.substr(p);
  return true;
}

TEST_F(LoggerTest, UnconfiguredWritesEveryLevelToStandardOutput) {
  CaptureStdout();
  const int levels[] = {LOG_LEVEL_TRACE, LOG_LEVEL_DEBUG, LOG_LEVEL_INFO,
                        LOG_LEVEL_WARN,  LOG_LEVEL_ERROR, LOG_LEVEL_FATAL};
  for (int level : levels) TLOG(level, "level %d", level);
  std::vector<std::string> lines = lines_of(GetCapturedStdout());
  const char* tags[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
  ASSERT_EQ(6u, lines.size());
  for (size_t i = 0; i < 6; ++i) {
    std::string text;
    EXPECT_TRUE(well_formed(lines[i], tags[i], "LoggerTest_UnconfiguredWritesEveryLevelToStandardOutput_Test", &text))
        << lines[i];
    EXPECT_EQ("level " + std::to_string(levels[i]), text);
  }
}

TEST_F(LoggerTest, LevelFiltering) {
  ASSERT_EQ(0, configure("file=" + log_path() + "\nlevel=WARN\n"));
  EXPECT_EQ(LOG_LEVEL_WARN, lg.level.load());
  for (int level = LOG_LEVEL_TRACE; level <= LOG_LEVEL_FATAL; ++level) TLOG(level, "at %d", level);
  std::vector<std::string> lines = lines_of(testfiles::read_file(log_path()));
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(0u, lines[0].find("[WARN] "));
  EXPECT_EQ(0u, lines[1].find("[ERROR] "));
  EXPECT_EQ(0u, lines[2].find("[FATAL] "));

  ASSERT_EQ(0, configure("level=none\n"));
  TLOG(LOG_LEVEL_FATAL, "never");
  EXPECT_EQ(3u, lines_of(testfiles::read_file(log_path())).size());
}

TEST_F(LoggerTest, DisabledLevelDoesNotEvaluateArguments) {
  int saved = logger.level.load();
  logger.level.store(LOG_LEVEL_NONE);
  int evaluated = 0;
  LOG_FATAL("%d", ++evaluated);
  logger.level.store(saved);
  EXPECT_EQ(0, evaluated);
}

// Lines go to the live file until it reaches the limit; then the numbered
// files shift up, the oldest beyond the limit is dropped, and a new live file
// starts. Together the files hold the newest lines in order.
TEST_F(LoggerTest, RotationKeepsTheNumberedFiles) {
  struct Case {
    std::string config;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"filesizelimit=1K\nfilenumlimit=3\n", {"out.log", "out.log.1", "out.log.2"}},
      {"filesizelimit=1K\nfilenumlimit=1\n", {"out.log"}},  // below 2: only the live file
      {"filenumlimit=3\n", {"out.log"}},                    // no size limit: no rotation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    testfiles::TempDir logs;
    Logger own;
    std::string cfg = dir.sub("rot.cfg");
    testfiles::write_file(cfg, "file=" + logs.sub("out.log") + "\n" + c.config);
    ASSERT_EQ(0, log_load_config(own, cfg.c_str()));
    const int kLines = 10000;
    for (int i = 0; i < kLines; ++i)
      log_line(own, LOG_LEVEL_INFO, __FILE__, __LINE__, __PRETTY_FUNCTION__, "line %d", i);
    plat::file_close(own.fd);

    ASSERT_EQ(c.files, logs.names());
    std::vector<std::string> all;
    for (auto it = c.files.rbegin(); it != c.files.rend(); ++it) {
      std::string text = testfiles::read_file(logs.sub(*it));
      if (own.size_limit != 0) {
        EXPECT_LE(text.size(), 1024u + 200u) << *it;
      }
      for (const std::string& l : lines_of(text)) all.push_back(l);
    }
    ASSERT_FALSE(all.empty());
    int first = kLines - static_cast<int>(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      std::string text;
      ASSERT_TRUE(well_formed(all[i], "INFO", "LoggerTest_RotationKeepsTheNumberedFiles_Test", &text)) << all[i];
      ASSERT_EQ("line " + std::to_string(first + static_cast<int>(i)), text);
    }
    if (own.size_limit == 0) {
      EXPECT_EQ(static_cast<size_t>(kLines), all.size());
    }
  }
}

// Threads logging at once never interleave their lines, and a rotation in
// the middle of their writes loses nothing that the kept files should hold.
TEST_F(LoggerTest, ConcurrentWritersKeepWholeLines) {
  ASSERT_EQ(0, configure("file=" + log_path() + "\nfilesizelimit=64K\nfilenumlimit=50\n"));
  const int kThreads = 4, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) TLOG(LOG_LEVEL_INFO, "t%d n%d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> next(kThreads, 0);
  size_t files = 0;
  for (int k = 49; k >= 0; --k) {
    std::string name = k == 0 ? log_path() : log_path() + "." + std::to_string(k);
    if (!std::filesystem::exists(name)) continue;
    ++files;
    for (const std::string& l : lines_of(testfiles::read_file(name))) {
      std::string text;
      ASSERT_TRUE(well_formed(l, "INFO", "LoggerTest_ConcurrentWritersKeepWholeLines_Test", &text)) << l;
      int t = -1, i = -1;
      ASSERT_EQ(2, sscanf(text.c_str(), "t%d n%d", &t, &i)) << text;
      ASSERT_TRUE(t >= 0 && t < kThreads);
      ASSERT_EQ(next[t], i);
      next[t] = i + 1;
    }
  }
  EXPECT_GT(files, 1u);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kLines, next[t]);
}

// Reopening an existing log continues its size count from the file's size.
TEST_F(LoggerTest, ReopenedFileCountsItsExistingSize) {
  testfiles::write_file(log_path(), std::string(1000, '.') + "\n");
  ASSERT_EQ(0, configure("file=" + log_path() + "\nfilesizelimit=1K\nfilenumlimit=2\n"));
  EXPECT_EQ(1001u, lg.written);
  TLOG(LOG_LEVEL_INFO, "first");   // 1001 < 1024: appended
  TLOG(LOG_LEVEL_INFO, "second");  // limit reached: rotates first
  std::string old_file = testfiles::read_file(log_path() + ".1");
  EXPECT_EQ(0u, old_file.find(std::string(1000, '.')));
  EXPECT_NE(std::string::npos, old_file.find("first\n"));
  std::vector<std::string> live = lines_of(testfiles::read_file(log_path()));
  ASSERT_EQ(1u, live.size());
  EXPECT_NE(std::string::npos, live[0].find("second"));
}

TEST_F(LoggerTest, OverlongLineIsCutAndEnded) {
  ASSERT_EQ(0, configure("file=" + log_path() + "\n"));
  std::string big(5000, 'x');
  TLOG(LOG_LEVEL_INFO, "%s", big.c_str());
  TLOG(LOG_LEVEL_INFO, "after");
  std::string text = testfiles::read_file(log_path());
  size_t nl = text.find('\n');
  EXPECT_EQ(4094u, nl);  // 4095 bytes with the line end
  EXPECT_NE(std::string::npos, text.find("after\n", nl));
}

// A name read from a disk or a request cannot end the line and pass for a
// line of its own: every control byte of a value is shown escaped.
TEST_F(LoggerTest, ControlBytesInValuesCannotForgeLines) {
  ASSERT_EQ(0, configure("file=" + log_path() + "\n"));
  const std::string name = std::string("x\n[FATAL] [2026-01-01 00:00:00] fake line\r\t\x1b[0m") + '\x7f';
  TLOG(LOG_LEVEL_INFO, "dir %s done", name.c_str());
  TLOG(LOG_LEVEL_WARN, "open db %s fail:%d\n\n", "a\nb", 5);  // a format's own line ends
  std::vector<std::string> lines = lines_of(testfiles::read_file(log_path()));
  ASSERT_EQ(2u, lines.size());
  std::string text;
  ASSERT_TRUE(well_formed(lines[0], "INFO", "LoggerTest_ControlBytesInValuesCannotForgeLines_Test", &text)) << lines[0];
  EXPECT_EQ("dir x\\n[FATAL] [2026-01-01 00:00:00] fake line\\r\\t\\x1b[0m\\x7f done", text);
  ASSERT_TRUE(well_formed(lines[1], "WARN", "LoggerTest_ControlBytesInValuesCannotForgeLines_Test", &text)) << lines[1];
  EXPECT_EQ("open db a\\nb fail:5", text);
}

TEST_F(LoggerTest, SizeLimitParsing) {
  struct Case {
    const char* value;
    uint64_t limit;
    bool capped;
  };
  const Case cases[] = {
      {"10M", 10485760ull, false}, {"4G", 0xC0000000ull, true},  {"3073M", 0xC0000000ull, true},
      {"3G", 0xC0000000ull, false}, {"2k", 2048ull, false},      {"100", 100ull, false},
      {"99999999999", 0xC0000000ull, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(0, configure(std::string("filesizelimit=") + c.value + "\n"));
    EXPECT_EQ(c.limit, lg.size_limit);
    EXPECT_EQ(c.capped ? "max limit 3GB\n" : "", printed);
  }
}

TEST_F(LoggerTest, KeysAndLevelNamesIgnoreCase) {
  struct Case {
    const char* line;
    int level;
  };
  const Case cases[] = {
      {"LEVEL=debug", LOG_LEVEL_DEBUG},
      {"  Level =  Error  ", LOG_LEVEL_ERROR},
      {"lev=Trace", LOG_LEVEL_TRACE},  // a leading part of a keyword selects it
      {"level=all", LOG_LEVEL_ALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    lg.level.store(LOG_LEVEL_NONE);
    ASSERT_EQ(0, configure(std::string(c.line) + "\n"));
    EXPECT_EQ(c.level, lg.level.load());
    EXPECT_EQ("", printed);
  }
  ASSERT_EQ(0, configure("FileNumLimit=7\nFILES=5k\n"));  // "files" is a leading part of filesizelimit
  EXPECT_EQ(7, lg.file_num_limit);
  EXPECT_EQ(5120u, lg.size_limit);
}

TEST_F(LoggerTest, BadLinesAndFiles) {
  ASSERT_EQ(0, configure("\xEF\xBB\xBF# comment\n; other\n\nlevel=loud\nnokey\nbogus=1\nlevel=info\n"));
  EXPECT_EQ("error line:level=loud\nerror line:nokey\nerror line:bogus=1\n", printed);
  EXPECT_EQ(LOG_LEVEL_INFO, lg.level.load());

  EXPECT_EQ(22, configure("\xFF" "level=none\n"));
  EXPECT_EQ("support utf8 and ascii file\n", printed);
  EXPECT_EQ(22, configure("\xEF\xBB" "level=none\n"));
  EXPECT_EQ(plat::kIsDirectory, log_load_config(lg, dir.path().c_str()));
  EXPECT_EQ(22, configure(""));
  EXPECT_EQ(2, log_load_config(lg, dir.sub("missing.cfg").c_str()));
  EXPECT_EQ(LOG_LEVEL_INFO, lg.level.load());  // nothing changed
  EXPECT_EQ(1, lg.fd);
}

// The log names every file that was backed up: owner only, even under a
// umask that would take the owner's own bits away.
TEST_F(LoggerTest, LogFilesAreCreatedOwnerOnly) {
  mode_t old = umask(0377);
  int rc = configure("file=" + log_path() + "\nfilesizelimit=1\nfilenumlimit=2\n");
  TLOG(LOG_LEVEL_INFO, "first");
  TLOG(LOG_LEVEL_INFO, "second");  // rotates: a new live file
  umask(old);
  ASSERT_EQ(0, rc);
  for (const std::string& p : {log_path(), log_path() + ".1"}) {
    struct stat st;
    ASSERT_EQ(0, stat(p.c_str(), &st)) << p;
    EXPECT_EQ(0600u, st.st_mode & 07777) << p;
  }
  EXPECT_NE(std::string::npos, testfiles::read_file(log_path()).find("second"));
}

TEST(LoggerFunctionName, QualifiedNameFromPrettyFunction) {
  struct Case {
    const char* pretty;
    const char* name;
  };
  const Case cases[] = {
      {"virtual void ns::Class::method(int)", "ns::Class::method"},
      {"int main()", "main"},
      {"void {anonymous}::helper()", "{anonymous}::helper"},
      {"void (anonymous namespace)::A::f(int)", "(anonymous namespace)::A::f"},
      {"std::map<int, int> ns::f(T) [with T = int]", "ns::f"},
      {"bool ns::operator<(const A&, const A&)", "ns::operator<"},
      {"void ns::C::operator()(int) const", "ns::C::operator()"},
      {"{anonymous}::g()::<lambda(int)>", "{anonymous}::g"},
      {"void ns::myoperator(int)", "ns::myoperator"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.name, log_function_name(c.pretty)) << c.pretty;
}

}  // namespace

namespace {

// A log file in a directory every account may write (sticky, 1777): what
// another account (uid 65534) left under the name is never written to; one
// line on standard error says so and the log goes to the program's own
// fallback file (without one, the lines are lost rather than handed over).
TEST_F(LoggerTest, ALogInASharedDirectoryIsNeverTakenFromAnotherAccount) {
  std::string shared = dir.sub("shared");
  ASSERT_EQ(0, mkdir(shared.c_str(), 0755));
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  std::string victim = dir.sub("rootfile");
  testfiles::write_file(victim, "root data\n");
  ASSERT_EQ(0, chmod(victim.c_str(), 0600));
  std::string name = shared + "/zervasrv.log";
  const std::string fallback = dir.sub("own.log");
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool its_own;  // the name belongs to 65534 (a second name of root's file stays root's)
  } cases[] = {
      {"a link to root's file", [&] { ASSERT_EQ(0, symlink(victim.c_str(), name.c_str())); }, true},
      {"a dangling link", [&] { ASSERT_EQ(0, symlink(dir.sub("newfile").c_str(), name.c_str())); }, true},
      {"a second name of root's file", [&] { ASSERT_EQ(0, link(victim.c_str(), name.c_str())); }, false},
      {"its own file", [&] { testfiles::write_file(name, "mine\n"); ASSERT_EQ(0, chmod(name.c_str(), 0666)); }, true},
      {"a fifo", [&] { ASSERT_EQ(0, mkfifo(name.c_str(), 0666)); }, true},
  };
  for (const bool with_fallback : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (with_fallback ? ", with a fallback" : ", without a fallback"));
      std::remove(name.c_str());
      std::remove(fallback.c_str());
      c.plant();
      ASSERT_FALSE(testing::Test::HasFatalFailure());
      if (c.its_own) {
        ASSERT_EQ(0, lchown(name.c_str(), 65534, 65534));
      }
      lg.fallback_path = with_fallback ? fallback : std::string();
      testing::internal::CaptureStderr();
      ASSERT_EQ(0, configure("file=" + name + "\nlevel=info\n"));
      const std::string said = testing::internal::GetCapturedStderr();
      EXPECT_EQ(1u, lines_of(said).size()) << said;
      EXPECT_NE(std::string::npos, said.find(name)) << said;
      TLOG(LOG_LEVEL_INFO, "the data key is secret");
      if (with_fallback) {
        EXPECT_GT(lg.fd, 2);
        EXPECT_NE(std::string::npos, said.find(fallback)) << said;
        EXPECT_NE(std::string::npos, testfiles::read_file(fallback).find("the data key is secret"));
      } else {
        EXPECT_LT(lg.fd, 0);
        EXPECT_NE(std::string::npos, said.find("cannot be opened")) << said;
      }
      EXPECT_EQ("root data\n", testfiles::read_file(victim));
      EXPECT_NE(0, access(dir.sub("newfile").c_str(), F_OK));
      struct stat st;
      ASSERT_EQ(0, lstat(name.c_str(), &st));
      if (S_ISREG(st.st_mode) && st.st_uid == 65534) {
        EXPECT_EQ("mine\n", testfiles::read_file(name));
      }
    }
  }
}

// Runs a shell script as another account (uid 65534); its output when it failed.
std::string as_nobody(const std::string& script) {
  std::string out;
  const int rc = testsupport::run_program(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", script}, "/", &out);
  return rc == 0 ? std::string() : script + ": " + out;
}

// Rotation in a shared directory moves only the logger's own files: the
// numbered names another account left there stay as they were, and none of
// them costs the service a line it should keep. Passed over, the rotation
// goes on into the next free names, said once as a WARN line.
TEST_F(LoggerTest, NamesOfAnotherAccountNeitherMoveNorCostTheLogItsLines) {
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  const std::string shared = dir.sub("shared");
  ASSERT_EQ(0, mkdir(shared.c_str(), 0755));
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  const std::string log = shared + "/out.log";
  struct Case {
    const char* what;
    std::string plant;
    const char* said;
    size_t kept;  // lines of "line N" the logger's own files still hold
  } cases[] = {
      {"a file and a link among the numbered names",
       "echo mine > " + log + ".2 && ln -s " + dir.sub("elsewhere") + " " + log + ".3 && mkfifo " + log + ".5",
       "passes over", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testfiles::command_output("rm -rf " + shared + "/*");
    ASSERT_EQ(0, configure("file=" + log + "\nfilesizelimit=1\nfilenumlimit=4\n"));
    TLOG(LOG_LEVEL_INFO, "line 0");
    ASSERT_EQ("", as_nobody(c.plant));
    std::map<std::string, ino_t> planted;
    for (const auto& e : std::filesystem::directory_iterator(shared)) {
      struct stat st;
      ASSERT_EQ(0, lstat(e.path().c_str(), &st));
      if (st.st_uid == 65534) planted[e.path().string()] = st.st_ino;
    }
    for (int i = 1; i < 5; ++i) TLOG(LOG_LEVEL_INFO, "line %d", i);  // each rotates

    // The own files, oldest first: the numbered ones from the highest number down, then the live one.
    std::map<int, std::string, std::greater<int>> own;
    for (const auto& e : std::filesystem::directory_iterator(shared)) {
      const std::string path = e.path().string();
      struct stat st;
      ASSERT_EQ(0, lstat(path.c_str(), &st));
      if (st.st_uid == 65534) {
        EXPECT_EQ(planted[path], st.st_ino) << path;
        if (S_ISREG(st.st_mode)) {
          EXPECT_EQ("mine\n", testfiles::read_file(path)) << path;
        }
        continue;
      }
      EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
      own[path == log ? -1 : std::stoi(path.substr(log.size() + 1))] = path;
    }
    size_t still_planted = 0;
    for (const auto& e : std::filesystem::directory_iterator(shared)) {
      struct stat st;
      if (lstat(e.path().c_str(), &st) == 0 && st.st_uid == 65534) ++still_planted;
    }
    EXPECT_EQ(planted.size(), still_planted);
    std::vector<std::string> kept;
    size_t said = 0;
    for (const auto& [k, path] : own) {
      for (const std::string& l : lines_of(testfiles::read_file(path))) {
        if (l.find(c.said) != std::string::npos && l.rfind("[WARN] ", 0) == 0) ++said;
        const size_t at = l.find("] line ");
        if (at != std::string::npos) kept.push_back(l.substr(at + 2));
      }
    }
    std::vector<std::string> newest;
    for (size_t i = 5 - c.kept; i < 5; ++i) newest.push_back("line " + std::to_string(i));
    EXPECT_EQ(newest, kept);
    EXPECT_EQ(1u, said);
    EXPECT_NE(0, access(dir.sub("elsewhere").c_str(), F_OK));
  }
}

// Another account holding every numbered name within reach never lets the
// live file grow past its limit: the log goes on in its fallback (or, with
// none, the live file starts again empty), said once on standard error, and
// the planted names stay as they were.
TEST_F(LoggerTest, WhereNoNumberedNameOfItsOwnIsFreeTheLogLeavesForItsFallback) {
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  const std::string shared = dir.sub("shared");
  ASSERT_EQ(0, mkdir(shared.c_str(), 0755));
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  const std::string log = shared + "/out.log";
  const std::string fallback = dir.sub("own.log");
  for (const bool with_fallback : {true, false}) {
    SCOPED_TRACE(with_fallback ? "with a fallback" : "without a fallback");
    testfiles::command_output("rm -rf " + shared + "/* " + fallback + "*");
    lg.fallback_path = with_fallback ? fallback : std::string();
    ASSERT_EQ(0, configure("file=" + log + "\nfilesizelimit=1\nfilenumlimit=4\n"));
    TLOG(LOG_LEVEL_INFO, "line 0");
    ASSERT_EQ("", as_nobody("for i in $(seq 1 70); do echo mine > " + log + ".$i; done"));
    testing::internal::CaptureStderr();
    for (int i = 1; i < 5; ++i) TLOG(LOG_LEVEL_INFO, "line %d", i);  // each rotates
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1u, lines_of(said).size()) << said;
    EXPECT_NE(std::string::npos, said.find(log)) << said;
    const std::vector<std::string> live = lines_of(testfiles::read_file(log));
    if (with_fallback) {
      EXPECT_NE(std::string::npos, said.find("goes to " + fallback)) << said;
      ASSERT_EQ(1u, live.size());
      EXPECT_NE(std::string::npos, live[0].find("] line 0"));
      std::string moved;
      for (const char* n : {"", ".1", ".2", ".3"}) moved += testfiles::read_file(fallback + n);
      for (int i = 1; i < 5; ++i) EXPECT_NE(std::string::npos, moved.find("] line " + std::to_string(i))) << moved;
    } else {
      ASSERT_EQ(1u, live.size());
      EXPECT_NE(std::string::npos, live[0].find("] line 4"));
    }
    for (int i = 1; i <= 70; ++i) EXPECT_EQ("mine\n", testfiles::read_file(log + "." + std::to_string(i))) << i;
  }
}

// The log's own file taken from under it between two rotations (a link put
// in its place, in a directory every account may change): the line on
// standard error names the refused file and the fallback the log goes to.
TEST_F(LoggerTest, ALogRefusedAtRotationIsNamedWithItsFallback) {
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  const std::string shared = dir.sub("shared");
  ASSERT_EQ(0, mkdir(shared.c_str(), 0755));
  ASSERT_EQ(0, chmod(shared.c_str(), 0777));
  const std::string victim = dir.sub("rootfile");
  testfiles::write_file(victim, "root data\n");
  const std::string log = shared + "/out.log";
  lg.fallback_path = dir.sub("own.log");
  ASSERT_EQ(0, configure("file=" + log + "\nfilesizelimit=1\nfilenumlimit=2\n"));
  TLOG(LOG_LEVEL_INFO, "first");
  ASSERT_EQ("", as_nobody("mv " + log + " " + shared + "/taken && ln -s " + victim + " " + log));
  testing::internal::CaptureStderr();
  TLOG(LOG_LEVEL_INFO, "second");  // rotates
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1u, lines_of(said).size()) << said;
  EXPECT_NE(std::string::npos, said.find("log file " + log + " refused")) << said;
  EXPECT_NE(std::string::npos, said.find("goes to " + lg.fallback_path)) << said;
  EXPECT_NE(std::string::npos, testfiles::read_file(lg.fallback_path).find("second"));
  EXPECT_EQ("root data\n", testfiles::read_file(victim));
}

// A log on a file system that is full (here: past the process's file-size
// limit) loses lines, but never silently: the first loss is said on
// standard error, and once the file takes lines again the log says how
// many were lost, on a line of its own.
TEST_F(LoggerTest, LinesLostToAFullDiskAreCountedAndSaid) {
  ASSERT_EQ(0, configure("file=" + log_path() + "\n"));
  for (int i = 0; i < 40; ++i) TLOG(LOG_LEVEL_INFO, "before %d", i);
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, sigaction(SIGXFSZ, &ignore, &old_action));
  struct rlimit small = saved;
  small.rlim_cur = std::filesystem::file_size(log_path()) + 20;  // the next line fits only in part
  testing::internal::CaptureStderr();
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  for (int i = 0; i < 3; ++i) TLOG(LOG_LEVEL_INFO, "lost %d", i);
  const std::string while_full = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
  TLOG(LOG_LEVEL_INFO, "after");
  TLOG(LOG_LEVEL_INFO, "after again");
  const std::string once_free = testing::internal::GetCapturedStderr();
  sigaction(SIGXFSZ, &old_action, nullptr);

  EXPECT_EQ(1u, lines_of(while_full).size()) << while_full;
  EXPECT_NE(std::string::npos, while_full.find(log_path())) << while_full;
  EXPECT_EQ(1u, lines_of(once_free).size()) << once_free;
  EXPECT_NE(std::string::npos, once_free.find("3 log lines lost")) << once_free;
  std::vector<std::string> lines = lines_of(testfiles::read_file(log_path()));
  ASSERT_GE(lines.size(), 5u);
  const std::string& note = lines[lines.size() - 3];
  EXPECT_EQ(0u, note.find("[WARN] ")) << note;
  EXPECT_NE(std::string::npos, note.find("3 log lines lost")) << note;
  std::string text;
  EXPECT_TRUE(well_formed(lines[lines.size() - 2], "INFO", "LoggerTest_LinesLostToAFullDiskAreCountedAndSaid_Test",
                          &text));
  EXPECT_EQ("after", text);
  // The line cut by the full disk is ended before the note, and only it is cut.
  EXPECT_EQ(std::string::npos, lines[lines.size() - 4].find("lost 0")) << lines[lines.size() - 4];
  EXPECT_NE(std::string::npos, lines[lines.size() - 5].find("before 39")) << lines[lines.size() - 5];
}

// Rotation renames in the directory that was opened, not by path: a link put
// in place of that directory afterwards receives nothing.
TEST_F(LoggerTest, RotationStaysInTheDirectoryItOpened) {
  std::string logs = dir.sub("logs");
  testfiles::TempDir other;
  std::string elsewhere = other.path();
  ASSERT_EQ(0, mkdir(logs.c_str(), 0700));
  ASSERT_EQ(0, configure("file=" + logs + "/out.log\nfilesizelimit=1\nfilenumlimit=3\n"));
  TLOG(LOG_LEVEL_INFO, "first");
  ASSERT_EQ(0, rename(logs.c_str(), dir.sub("moved").c_str()));
  ASSERT_EQ(0, symlink(elsewhere.c_str(), logs.c_str()));
  TLOG(LOG_LEVEL_INFO, "second");  // rotates
  TLOG(LOG_LEVEL_INFO, "third");   // rotates again
  EXPECT_EQ(std::vector<std::string>{}, other.names());
  EXPECT_NE(std::string::npos, testfiles::read_file(dir.sub("moved/out.log")).find("third"));
  EXPECT_NE(std::string::npos, testfiles::read_file(dir.sub("moved/out.log.1")).find("second"));
  EXPECT_NE(std::string::npos, testfiles::read_file(dir.sub("moved/out.log.2")).find("first"));
}

}  // namespace
