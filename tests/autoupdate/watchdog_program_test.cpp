// The installed update service with the process service backend: the
// backup service (the fake console or the real one, installed as
// "zervasrv") is created and started by the watchdog, and started again
// after a kill.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "autoupdate/checkzervasrv.h"
#include "autoupdate/installjournal.h"
#include "lib/common/jsonreader.h"
#include "lib/platform/plat_process.h"
#include "lib/platform/plat_service.h"
#include "tests/autoupdate/autest_util.h"
#include "tests/support/asnobody.h"
#include "tests/support/boundedwait.h"
#include "tests/support/childprocess.h"
#include "tests/support/installprocesses.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using autest::read_file;
using autest::write_file;
using testsupport::ChildProcess;
using testsupport::TempDir;
using testsupport::wait_until;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The watchdog's own check request sent once to the control port; the
// "code" of the JSON answer, or -1 when there is no whole answer.
// A socket bound to a loopback port of its own that is not `port`: a probe
// whose ephemeral port happened to be the service's would connect to itself
// and hold the port the service is about to listen on.
int probe_socket(uint16_t port) {
  for (int tries = 0; tries < 8; ++tries) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof from;
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&from), &len) == 0 && ntohs(from.sin_port) != port) {
      return fd;
    }
    close(fd);
  }
  return -1;
}

int64_t check_answer_code(uint16_t port) {
  int fd = probe_socket(port);
  if (fd < 0) return -1;
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = vantorel::CheckZervasrv::check_request(port, "");
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (;;) {
        size_t head_end = answer.find("\r\n\r\n");
        size_t len_at = answer.find("Content-Length:");
        if (head_end != std::string::npos && len_at != std::string::npos && len_at < head_end &&
            answer.size() >= head_end + 4 + strtoul(answer.c_str() + len_at + 15, nullptr, 10))
          break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  size_t body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return -1;
  std::string text = answer.substr(body + 4);
  JsonValue root;
  char* cursor = &text[0];
  if (!json_parse(&root, &cursor, static_cast<int32_t>(text.size()))) return -1;
  return json_value_to_int64(root["code"]);
}

class InstalledUpdateService : public ::testing::Test {
 protected:
  void SetUp() override { install(FAKECONSOLE_PATH); }
  void install(const char* backup_service) {
    fs::copy_file(ZERVAAUTOUPDATE_PATH, dir.sub("zervaautoupdate"));
    fs::copy_file(backup_service, dir.sub("zervasrv"));
    fs::create_directory(dir.sub("profiles"));
    write_file(dir.sub("profiles/zerva.ini"),
               "[LoginSrv]\nport=40000\n[Autoupdate]\nServiceControl=process\nUpdateHost=127.0.0.1\n");
    write_file(dir.sub("profiles/aulog.cfg"), "file=zervaautoupdate.log\nlevel=INFO\n");
    write_file(dir.sub("profiles/log.cfg"), "file=zervasrv.log\nlevel=INFO\n");
  }
  // What a failed wait shows: both services' logs, and the crash dump and
  // sanitizer reports of any program of the installation that died (their
  // standard error goes nowhere).
  std::string logs() {
    std::string text = "--- zervaautoupdate.log\n" + read_file(dir.sub("zervaautoupdate.log")) + "--- zervasrv.log\n" +
                       read_file(dir.sub("zervasrv.log"));
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      std::string name = entry.path().filename().string();
      if (name.rfind("sanitizer.", 0) == 0 || name.find(".dmp") != std::string::npos)
        text += "--- " + name + "\n" + read_file(entry.path().string());
    }
    return text;
  }
  // The sanitizer's reports go to files in the installation directory.
  std::vector<std::string> sanitizer_env() {
    const char* given = getenv("ASAN_OPTIONS");
    std::string options = given != nullptr ? std::string(given) + ":" : std::string();
    return {"ASAN_OPTIONS=" + options + "log_path=" + dir.sub("sanitizer")};
  }
  // The backup service outlives the update service by design.
  void TearDown() override { testsupport::end_installation(dir.path()); }
  int backup_pid() { return atoi(read_file(dir.sub("services/zervasrv.pid")).c_str()); }
  size_t answered() { return count_of(read_file(dir.sub("fakeconsole.requests")), "GET http://127.0.0.1:40000/sysinfo/get"); }

  TempDir dir;
};

TEST_F(InstalledUpdateService, KilledBackupServiceIsStartedAgain) {
  ChildProcess service({dir.sub("zervaautoupdate")}, dir.path());
  ASSERT_TRUE(service.started());
  // First check (1 s): the port is closed, the service is created and
  // started; the check 30 s later is answered.
  ASSERT_TRUE(wait_until([&] { return answered() >= 1; }, std::chrono::seconds(120)))
      << read_file(dir.sub("zervaautoupdate.log"));
  int first = backup_pid();
  ASSERT_TRUE(plat::process_runs_exe(first, dir.sub("zervasrv")));
  EXPECT_NE(read_file(dir.sub("services/zervasrv.service")).find("exe=" + dir.sub("zervasrv")), std::string::npos);
  // Each worker carries its own name.
  std::set<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(service.pid()) + "/task")) {
    std::string comm = read_file(task.path().string() + "/comm");
    names.insert(comm.substr(0, comm.find('\n')));
  }
  for (const char* name : {"dns", "watchdog", "versioncheck", "logupload"}) EXPECT_EQ(names.count(name), 1u) << name;

  size_t before = answered();
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return backup_pid() != first && answered() > before; }, std::chrono::seconds(120)))
      << read_file(dir.sub("zervaautoupdate.log"));
  int second = backup_pid();
  EXPECT_TRUE(plat::process_runs_exe(second, dir.sub("zervasrv")));
  std::string log = read_file(dir.sub("zervaautoupdate.log"));
  EXPECT_NE(log.find("connect 127.0.0.1:40000 fail:10061, try to start it"), std::string::npos) << log;

  service.signal(SIGTERM);
  ASSERT_TRUE(service.wait(60000));
  EXPECT_EQ(service.exit_code(), 0);
  // Stopping the update service leaves the backup service running.
  EXPECT_TRUE(plat::process_runs_exe(second, dir.sub("zervasrv")));
}

// The watchdog's record of its waits between starts, in the order logged:
// "zervasrv <how> after <n> start(s), the next start in <s> s".
struct StartWait {
  bool answered;
  unsigned starts;
  unsigned seconds;
};
std::vector<StartWait> start_waits(const std::string& log) {
  std::vector<StartWait> out;
  const std::regex line("zervasrv (answered, then ended|did not come up) after ([0-9]+) start\\(s\\), "
                        "the next start in ([0-9]+) s");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    out.push_back({(*it)[1] == "answered, then ended", static_cast<unsigned>(std::stoul((*it)[2])),
                   static_cast<unsigned>(std::stoul((*it)[3]))});
  }
  return out;
}

// A backup service that answers one check and crashes each time it is
// started: the watchdog starts it after ever longer waits, though a start
// answered before it crashed. How long a start takes is the machine's
// business (under load one may not answer before the watchdog gives up on
// it); what counts is the watchdog's own record of its waits.
TEST_F(InstalledUpdateService, ABackupServiceThatCrashesAfterItsStartIsStartedAfterDoublingWaits) {
  write_file(dir.sub("fakeconsole.crash"), "");
  write_file(dir.sub("profiles/zerva.ini"),
             "[LoginSrv]\nport=40000\n[Autoupdate]\nServiceControl=process\nUpdateHost=127.0.0.1\n"
             "WatchdogSeconds=1\n");
  ChildProcess service({dir.sub("zervaautoupdate")}, dir.path());
  ASSERT_TRUE(service.started());
  auto log = [&] { return read_file(dir.sub("zervaautoupdate.log")); };
  // The event: a wait after a later start that had answered, so an answer
  // did not reset the back-off. Three waits at least, to see them double.
  auto doubled_after_an_answer = [&] {
    const std::vector<StartWait> waits = start_waits(log());
    bool answered_later = false;
    for (const StartWait& w : waits) answered_later = answered_later || (w.answered && w.starts >= 2);
    return answered_later && waits.size() >= 3;
  };
  // The waits of starts that do not answer add up: 2 + 4 + ... + 128 s.
  ASSERT_TRUE(wait_until(doubled_after_an_answer, std::chrono::seconds(300)))
      << log() << "answered checks: " << answered();
  const std::string text = log();
  const std::vector<StartWait> waits = start_waits(text);
  size_t answered_starts = 0;
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(waits[i].starts, i + 1) << text;
    EXPECT_EQ(waits[i].seconds, 2u << i) << "after " << waits[i].starts << " start(s)\n" << text;
    answered_starts += waits[i].answered ? 1 : 0;
  }
  // The watchdog says "answered" only of a start the stand-in recorded a check of.
  EXPECT_GE(answered(), answered_starts) << text;
  service.signal(SIGTERM);
  ASSERT_TRUE(service.wait(60000));
}

// A backup service that hangs before it listens, deaf to SIGTERM: each
// start that has not listened after ten checks is ended (killed) and
// started again, with the back-off between starts.
TEST_F(InstalledUpdateService, ABackupServiceThatNeverListensIsEndedAndStartedAgain) {
  write_file(dir.sub("fakeconsole.hung"), "");
  write_file(dir.sub("profiles/zerva.ini"),
             "[LoginSrv]\nport=40000\n[Autoupdate]\nServiceControl=process\nUpdateHost=127.0.0.1\n"
             "WatchdogSeconds=1\n");
  ChildProcess service({dir.sub("zervaautoupdate")}, dir.path());
  ASSERT_TRUE(service.started());
  auto log = [&] { return read_file(dir.sub("zervaautoupdate.log")); };
  std::vector<int> starts;
  auto started_thrice = [&] {
    int pid = backup_pid();
    if (pid > 0 && (starts.empty() || starts.back() != pid)) starts.push_back(pid);
    return starts.size() >= 3;
  };
  ASSERT_TRUE(wait_until(started_thrice, std::chrono::seconds(240))) << log() << "starts: " << starts.size();
  // Each earlier start was ended before the next one.
  for (size_t i = 0; i + 1 < starts.size(); ++i) EXPECT_FALSE(plat::process_runs_exe(starts[i], dir.sub("zervasrv")));
  std::string text = log();
  EXPECT_NE(text.find("zervasrv ran 10 checks (10 s) without listening, it is ended and started again"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("zervasrv did not come up after 1 start(s), the next start in 2 s"), std::string::npos) << text;
  service.signal(SIGTERM);
  ASSERT_TRUE(service.wait(60000));
}

// With the real backup service: after kill -9 (its lock file and control
// port left behind as a crash leaves them) a new process is started and
// answers the watchdog's check again.
class InstalledWithRealService : public InstalledUpdateService {
 protected:
  void SetUp() override { install(ZERVASRV_PATH); }
};

TEST_F(InstalledWithRealService, KilledBackupServiceIsStartedAgainAndAnswers) {
  ChildProcess service({dir.sub("zervaautoupdate")}, dir.path(), sanitizer_env());
  ASSERT_TRUE(service.started());
  auto answers = [&](int not_pid) {
    int pid = backup_pid();
    return pid != not_pid && plat::process_runs_exe(pid, dir.sub("zervasrv")) && check_answer_code(40000) == 0;
  };
  ASSERT_TRUE(wait_until([&] { return answers(0); }, std::chrono::seconds(120))) << logs();
  int first = backup_pid();

  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return answers(first); }, std::chrono::seconds(120))) << logs();
  std::string log = read_file(dir.sub("zervaautoupdate.log"));
  EXPECT_NE(log.find("connect 127.0.0.1:40000 fail:10061, try to start it"), std::string::npos) << log;

  service.signal(SIGTERM);
  ASSERT_TRUE(service.wait(60000));
  EXPECT_EQ(service.exit_code(), 0);
}

// What a loader killed half way through an install leaves behind: its
// journal, one new file in place, two still staged with the old ones kept,
// the update service's own program among them.
void leave_interrupted_install(const TempDir& dir) {
  fs::create_directories(dir.sub("resource"));
  write_file(dir.sub("resource/lang"), "fn=Old\n");
  fs::create_directories(dir.sub("update.staging/files/resource"));
  fs::create_directories(dir.sub("update.staging/old"));
  fs::create_directories(dir.sub("web"));
  write_file(dir.sub("web/index.html"), "<html>2</html>");
  write_file(dir.sub("update.staging/files/resource/lang"), "fn=New\n");
  fs::create_hard_link(dir.sub("resource/lang"), dir.sub("update.staging/old/1"));
  vantorel::InstallJournal j;
  j.version = "2.2.02.0001";
  j.created_dirs = {"web"};
  vantorel::JournalFile page{"web/index.html"};
  ASSERT_TRUE(vantorel::file_crc32(dir.sub("web/index.html"), &page.crc32, &page.size));
  vantorel::JournalFile lang{"resource/lang"};
  ASSERT_TRUE(vantorel::file_crc32(dir.sub("update.staging/files/resource/lang"), &lang.crc32, &lang.size));
  lang.has_old = true;
  fs::copy_file(dir.sub("zervaautoupdate"), dir.sub("update.staging/files/zervaautoupdate"));
  fs::create_hard_link(dir.sub("zervaautoupdate"), dir.sub("update.staging/old/2"));
  vantorel::JournalFile program{"zervaautoupdate"};
  ASSERT_TRUE(vantorel::file_crc32(dir.sub("update.staging/files/zervaautoupdate"), &program.crc32, &program.size));
  program.has_old = true;
  j.files = {page, lang, program};
  write_file(dir.sub("update.journal"), vantorel::journal_text(j));
  write_file(dir.sub("zerva.zip"), "the archive of 2.2.02.0001");
  write_file(dir.sub("zerva.zip.sig"), "version=2.2.02.0001\nsha256=00\nsig=00\n");
}

// The update service that starts first after such a kill (at boot, say)
// finishes the install before anything else and, its own program file
// replaced, starts again from it, under the same pid; then it starts the
// backup service.
TEST_F(InstalledUpdateService, AnInterruptedInstallIsFinishedAtStart) {
  leave_interrupted_install(dir);
  ChildProcess service({dir.sub("zervaautoupdate")}, dir.path());
  ASSERT_TRUE(service.started());
  auto log = [&] { return read_file(dir.sub("zervaautoupdate.log")); };
  ASSERT_TRUE(wait_until([&] { return count_of(log(), "=== start, pid:") >= 2 && answered() >= 1; },
                         std::chrono::seconds(120)))
      << log();
  std::string text = log();
  EXPECT_NE(text.find("interrupted install of 2.2.02.0001 finished"), std::string::npos) << text;
  EXPECT_NE(text.find("start again from " + dir.sub("zervaautoupdate")), std::string::npos) << text;
  std::string start = "=== start, pid:" + std::to_string(service.pid()) + " ===";
  EXPECT_EQ(count_of(text, start), 2u) << text;
  EXPECT_EQ(read_file(dir.sub("resource/lang")), "fn=New\n");
  EXPECT_EQ(read_file(dir.sub("web/index.html")), "<html>2</html>");
  EXPECT_FALSE(fs::exists(dir.sub("update.journal")));
  EXPECT_FALSE(fs::exists(dir.sub("update.staging")));
  EXPECT_FALSE(fs::exists(dir.sub("zerva.zip")));
  EXPECT_FALSE(fs::exists(dir.sub("zerva.zip.sig")));
  service.signal(SIGTERM);
  ASSERT_TRUE(service.wait(60000));
  EXPECT_EQ(service.exit_code(), 0);
}

// While a loader holds the install lock the journal is its own: the update
// service leaves it alone.
TEST_F(InstalledUpdateService, AnInstallUnderWayIsLeftToItsLoader) {
  leave_interrupted_install(dir);
  plat::InstanceLock held;
  ASSERT_EQ(held.acquire(dir.sub("update.lock")), 0);
  ChildProcess service({dir.sub("zervaautoupdate")}, dir.path());
  ASSERT_TRUE(wait_until([&] { return answered() >= 1; }, std::chrono::seconds(120)))
      << read_file(dir.sub("zervaautoupdate.log"));
  std::string text = read_file(dir.sub("zervaautoupdate.log"));
  EXPECT_NE(text.find("update.lock held (33): a loader installs an update, nothing to recover here"),
            std::string::npos)
      << text;
  EXPECT_EQ(count_of(text, "=== start, pid:"), 1u) << text;
  EXPECT_TRUE(fs::exists(dir.sub("update.journal")));
  EXPECT_EQ(read_file(dir.sub("resource/lang")), "fn=Old\n");
  service.signal(SIGTERM);
  ASSERT_TRUE(service.wait(60000));
}

// Its log file configured in a shared directory where another account left
// the name first (a link): one line on standard error says so and the
// update service logs into its installation directory instead.
TEST_F(InstalledUpdateService, ARefusedLogFileLogsIntoTheInstallationInstead) {
  const std::string shared = dir.sub("shared");
  fs::create_directories(shared);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string name = shared + "/au.log";
  ASSERT_EQ(testsupport::as_nobody([&] { return symlink(dir.sub("elsewhere").c_str(), name.c_str()) == 0 ? 0 : 1; }),
            0);
  write_file(dir.sub("profiles/aulog.cfg"), "file=" + name + "\nlevel=INFO\n");
  ChildProcess service({dir.sub("zervaautoupdate")}, dir.path());
  ASSERT_TRUE(wait_until([&] { return read_file(dir.sub("zervaautoupdate.log")).find("start, pid") != std::string::npos; }))
      << service.output();
  service.signal(SIGTERM);
  ASSERT_TRUE(service.wait(60000));
  EXPECT_EQ(count_of(service.output(), "log file " + name + " refused"), 1u) << service.output();
  EXPECT_FALSE(fs::exists(dir.sub("elsewhere")));
}

TEST_F(InstalledUpdateService, SecondInstanceInTheSameDirectoryEnds) {
  ChildProcess first({dir.sub("zervaautoupdate")}, dir.path());
  ASSERT_TRUE(wait_until([&] { return read_file(dir.sub("zervaautoupdate.log")).find("start, pid") != std::string::npos; }));
  std::string out;
  int rc = testsupport::run_program({dir.sub("zervaautoupdate")}, dir.path(), &out);
  EXPECT_NE(rc, 0);
  EXPECT_NE(out.find("locked"), std::string::npos) << out;
  first.signal(SIGTERM);
  ASSERT_TRUE(first.wait(60000));
  EXPECT_EQ(first.exit_code(), 0);
}

}  // namespace
