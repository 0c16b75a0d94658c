// The update drill as it runs on a customer's machine: the installer runs
// the loader, the update service starts the backup service, learns its
// version, finds version 2 on the (simulated) update server, downloads and
// verifies it, waits until the backup service is idle and runs the loader,
// which stops both services, unpacks and checks the archive, renames each
// program into place (itself included) and starts the new services.
//
// The version 2 programs are this build's programs with their version text
// changed in place (same length), so "zervasrv x" and "sysinfo/get" report
// the new version and the new loader knows itself as version 2. The update
// service and the loader are the builds that carry the test signing key.
//
// A replayed release: an installation of version 2 is offered the
// archive signed once for version 1 under a URL that names a later
// version; nothing is downloaded and nothing is installed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "lib/platform/plat_process.h"
#include "tests/support/boundedwait.h"
#include "tests/support/childprocess.h"
#include "tests/support/installprocesses.h"
#include "tests/support/portprobe.h"
#include "tests/support/tempdir.h"
#include "tests/support/updatesigner.h"
#include "tests/support/zipwriter.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::TempDir;
using testsupport::UpdateSigner;
using testsupport::wait_until;

const std::string kOldVersion = "2.2.01.0033";
const std::string kNewVersion = "2.2.02.0001";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  if (in) all << in.rdbuf();
  return all.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The program with every copy of its version text replaced.
std::string as_new_version(const std::string& program) {
  std::string bytes = read_file(program);
  size_t replaced = 0;
  for (size_t pos = bytes.find(kOldVersion); pos != std::string::npos; pos = bytes.find(kOldVersion, pos)) {
    bytes.replace(pos, kOldVersion.size(), kNewVersion);
    ++replaced;
  }
  EXPECT_GT(replaced, 0u) << program;
  return bytes;
}

// The body of one "sysinfo/get" answer of the local control port; empty when
// nothing answers. Asked only while something listens: a connection from the
// port's own address to a port nobody listens on may get the port itself as
// its source and hold it, in time-wait, against the service's next listen.
std::string sysinfo(uint16_t port) {
  if (!testsupport::loopback_port_answers(port)) return std::string();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = "GET /sysinfo/get HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      while (answer.find("\"status\"") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  return answer;
}

class UpdateDrill : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(ZERVASRV_PATH, install.sub("zervasrv"));
    fs::copy_file(ZERVAAUTOUPDATE_TESTKEY_PATH, install.sub("zervaautoupdate"));
    fs::copy_file(ZERVALOADER_TESTKEY_PATH, install.sub("zervaloader"));
    fs::create_directory(install.sub("profiles"));
    write_file(install.sub("profiles/zerva.ini"),
               "[LoginSrv]\nport=40000\n[Autoupdate]\nServiceControl=process\nUpdateHost=127.0.0.1\n"
               "SrvHost=127.0.0.1\n");
    write_file(install.sub("profiles/aulog.cfg"), "file=zervaautoupdate.log\nlevel=INFO\n");
    // The loader's exit status is that of reading it.
    fs::create_directory(install.sub("resource"));
    write_file(install.sub("resource/lang"), "fn=Zerva\n");
  }
  // The services outlive the loader and each other by design.
  void TearDown() override { testsupport::end_installation(install.path()); }
  int service_pid(const std::string& name) {
    int pid = atoi(read_file(install.sub("services/" + name + ".pid")).c_str());
    return plat::process_runs_exe(pid, install.sub(name)) ? pid : 0;
  }
  std::string run(const std::vector<std::string>& argv) {
    std::string out;
    EXPECT_EQ(testsupport::run_program(argv, install.path(), &out), 0) << argv[0] << ": " << out;
    return out;
  }

  TempDir install;
  TempDir server;
};

TEST_F(UpdateDrill, NewVersionIsDownloadedVerifiedAndPutInPlace) {
  // Version 2, checked by its own output before it is packed.
  std::map<std::string, std::string> v2 = {
      {"zervasrv", as_new_version(ZERVASRV_PATH)},
      {"zervaautoupdate", as_new_version(ZERVAAUTOUPDATE_TESTKEY_PATH)},
      {"zervaloader", as_new_version(ZERVALOADER_TESTKEY_PATH)}};
  fs::create_directory(server.sub("v2"));
  std::vector<testsupport::ZipItem> items;
  for (const auto& p : v2) {
    items.push_back({p.first, p.second});
    write_file(server.sub("v2/" + p.first), p.second);
    fs::permissions(server.sub("v2/" + p.first), fs::perms::owner_all);
  }
  EXPECT_EQ(run({server.sub("v2/zervasrv"), "x"}), "zervasrv " + kNewVersion + "\n");
  EXPECT_EQ(run({server.sub("v2/zervaautoupdate"), "x"}), "zervaautoupdate " + kNewVersion + "\n");

  std::string archive = testsupport::make_zip(items);
  UpdateSigner signer;
  write_file(server.sub("archive.bin"), archive);
  write_file(server.sub("answer.json"),
             signer.version_answer("http://127.0.0.1/release/zerva_" + kNewVersion + ".zip", kNewVersion, archive));
  ChildProcess update_server({UPDATESRV_PATH, server.path()}, server.path());
  ASSERT_TRUE(wait_until([&] { return fs::exists(server.sub("listening")); })) << update_server.output();

  // The installer's step.
  EXPECT_EQ(run({install.sub("zervaloader"), "-i"}), "Success\n");
  auto log = [&] { return read_file(install.sub("zervaautoupdate.log")); };
  auto au_log = [&] { return read_file(install.sub("au.log")); };
  // A safety net, never a verdict: the checks run 30 s apart.
  ASSERT_TRUE(wait_until(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return count_of(au_log(), "success\n") >= 2 && service_pid("zervasrv") > 0 &&
               read_file(install.sub("zervasrv")) == v2["zervasrv"] &&
               sysinfo(40000).find("\"version\":\"" + kNewVersion + "\"") != std::string::npos;
      },
      std::chrono::seconds(480)))
      << log() << au_log();

  EXPECT_NE(log().find("zervasrv idle, update from " + kOldVersion + " to " + kNewVersion), std::string::npos)
      << log();
  EXPECT_EQ(run({install.sub("zervasrv"), "x"}), "zervasrv " + kNewVersion + "\n");
  EXPECT_TRUE(read_file(install.sub("zervaautoupdate")) == v2["zervaautoupdate"]);
  EXPECT_TRUE(read_file(install.sub("zervaloader")) == v2["zervaloader"]);
  // The update service was started again (from the new file) after the
  // loader had stopped it.
  std::string last_start = "=== start, pid:" + std::to_string(service_pid("zervaautoupdate")) + " ===";
  EXPECT_EQ(count_of(log(), "=== start, pid:"), 2u) << log();
  EXPECT_NE(log().find(last_start), std::string::npos) << log();
  std::string trail = au_log();
  EXPECT_EQ(count_of(trail, "success\n"), 2u) << trail;  // the install and the update
  EXPECT_EQ(trail.find("error"), std::string::npos) << trail;
  EXPECT_FALSE(fs::exists(install.sub("update.staging")));
  EXPECT_FALSE(fs::exists(install.sub("update.journal")));
  EXPECT_FALSE(fs::exists(install.sub("zerva.zip")));
  EXPECT_NE(trail.find("installed version " + kNewVersion + "\n"), std::string::npos) << trail;
  // Each of the three programs now knows itself as version 2.
  EXPECT_EQ(run({install.sub("zervaautoupdate"), "x"}), "zervaautoupdate " + kNewVersion + "\n");
  EXPECT_EQ(run({install.sub("zervaloader"), "-v"}), "zervaloader " + kNewVersion + "\n");
}

TEST_F(UpdateDrill, AnArchiveSignedForAnEarlierVersionIsNeverInstalled) {
  // Version 2 is installed and runs.
  for (const char* name : {"zervasrv", "zervaautoupdate", "zervaloader"}) {
    std::string path = install.sub(name);
    std::string v2 = as_new_version(path);
    fs::remove(path);
    write_file(path, v2);
    fs::permissions(path, fs::perms::owner_all);
  }
  // The archive of version 1, signed once, offered as 2.2.09.9999.
  std::vector<testsupport::ZipItem> items;
  for (const char* name : {"zervasrv", "zervaautoupdate", "zervaloader"}) {
    items.push_back({name, read_file(std::string(name) == "zervasrv" ? ZERVASRV_PATH
                                     : std::string(name) == "zervaautoupdate" ? ZERVAAUTOUPDATE_TESTKEY_PATH
                                                                                : ZERVALOADER_TESTKEY_PATH)});
  }
  std::string archive = testsupport::make_zip(items);
  UpdateSigner signer;
  write_file(server.sub("archive.bin"), archive);
  write_file(server.sub("answer.json"),
             signer.version_answer("http://127.0.0.1/release/zerva_2.2.09.9999.zip", kOldVersion, archive));
  ChildProcess update_server({UPDATESRV_PATH, server.path()}, server.path());
  ASSERT_TRUE(wait_until([&] { return fs::exists(server.sub("listening")); })) << update_server.output();
  std::map<std::string, std::string> before;
  for (const char* name : {"zervasrv", "zervaautoupdate", "zervaloader"}) before[name] = read_file(install.sub(name));

  EXPECT_EQ(run({install.sub("zervaloader"), "-i"}), "Success\n");
  auto log = [&] { return read_file(install.sub("zervaautoupdate.log")); };
  ASSERT_TRUE(wait_until([&] { return log().find(" refused: ") != std::string::npos; }, std::chrono::seconds(300)))
      << log();
  // Nothing was staged, so the watchdog has nothing to start a loader for.
  std::string text = log();
  EXPECT_NE(text.find("update " + kOldVersion + " refused: not newer than the running " + kNewVersion), std::string::npos)
      << text;
  EXPECT_EQ(text.find("zervasrv idle, update from"), std::string::npos) << text;
  EXPECT_EQ(text.find("downloaded"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(install.sub("zerva.zip")));
  for (const auto& f : before) EXPECT_TRUE(read_file(install.sub(f.first)) == f.second) << f.first;
  // Only the installer's start is in the loader's trail.
  EXPECT_EQ(count_of(read_file(install.sub("au.log")), "success\n"), 1u) << read_file(install.sub("au.log"));
  // Still the new version: asked until the service answers, which a loaded
  // machine may delay past one request's limit.
  const std::string new_version = "\"version\":\"" + kNewVersion + "\"";
  EXPECT_TRUE(wait_until([&] { return sysinfo(40000).find(new_version) != std::string::npos; })) << log();
  // No request but version checks reached the server.
  for (const auto& e : fs::directory_iterator(server.path())) {
    if (e.path().filename().string().rfind("request.", 0) == 0) {
      EXPECT_NE(read_file(e.path().string()).find("/index.php/vantorel/upgrade/" + kNewVersion + "/"), std::string::npos)
          << read_file(e.path().string());
    }
  }
}

}  // namespace
