// The installed service and the simulated account web service on port 80 of
// loopback, driven with curl on the local control port as the console
// would: registration, the session in zerva.ini, the automatic login at the
// next start, and logs that hold no secret. Each case runs in a network
// namespace of its own, so the fixed ports are free.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/common/base64.h"
#include "tests/support/boundedwait.h"
#include "tests/support/childprocess.h"
#include "tests/support/consolecurl.h"
#include "tests/support/consolepassword.h"
#include "tests/support/filebytes.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::TempDir;
using testsupport::read_bytes;
using testsupport::scrambled_password;
using testsupport::wait_until;

// Everything the service wrote: its output and any log file of the installation.
std::string all_logs(const ChildProcess& service, const fs::path& inst) {
  std::string text = service.output();
  for (const auto& e : fs::recursive_directory_iterator(inst)) {
    if (e.is_regular_file() && e.path().extension() == ".log") text += read_bytes(e.path());
  }
  return text;
}

std::string ini_value(const std::string& ini, const std::string& key) {
  size_t at = ("\n" + ini).find("\n" + key + "=");
  if (at == std::string::npos) return std::string();
  size_t from = at + key.size() + 1;
  return ini.substr(from, ini.find('\n', from) - from);
}

class AccountE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.sub("inst/profiles"));
    fs::create_directories(dir_.sub("account"));
    fs::copy_file(ZERVASRV_PATH, dir_.sub("inst/zervasrv"));
    std::ofstream(dir_.sub("inst/profiles/zerva.ini")) << "[General]\nDeviceID=E2E-DEVICE\n";
    std::ofstream(dir_.sub("account/state.json")) << "{\"mode\":\"normal\",\"next_user\":300,\"users\":[]}";
    account_ = std::make_unique<ChildProcess>(std::vector<std::string>{ACCOUNTWEB_PATH, dir_.sub("account")},
                                              dir_.path());
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir_.sub("account/listening")); })) << account_->output();
  }
  void start() {
    service_ = std::make_unique<ChildProcess>(std::vector<std::string>{dir_.sub("inst/zervasrv")}, dir_.sub("inst"));
    ASSERT_TRUE(testsupport::wait_console_listening(40000, *service_)) << service_->output();
    ASSERT_TRUE(wait_until([&] { return curl("/sysinfo/get").find("HTTP/1.1 200") == 0; }, std::chrono::seconds(120)))
        << service_->output();
  }
  void stop() {
    service_->signal(SIGTERM);
    ASSERT_TRUE(service_->wait(60000));
  }
  std::string curl(const std::string& target, const std::vector<std::string>& args = {}) {
    return testsupport::console_curl(40000, target, args, dir_.path());
  }
  int requests() const {
    int n = 0;
    while (fs::exists(dir_.sub("account/request." + std::to_string(n + 1)))) ++n;
    return n;
  }
  std::string ini() const { return read_bytes(dir_.sub("inst/profiles/zerva.ini")); }

  TempDir dir_;
  std::unique_ptr<ChildProcess> account_;
  std::unique_ptr<ChildProcess> service_;
};

TEST_F(AccountE2E, RegisteredSessionIsKeptAndRenewedAtTheNextStart) {
  start();
  // Without a stored login nothing is sent at start.
  EXPECT_EQ(0, requests());
  const std::string answer =
      curl("/user/register", {"-d", "email=e2e%40x.y&password=" + scrambled_password("secret-pw")});
  ASSERT_NE(std::string::npos, answer.find("{\"code\":0,\"msg\":\"ok\",\"data\":{\"email\":\"e2e@x.y\"}}")) << answer;
  EXPECT_NE(std::string::npos, answer.find("Set-Cookie: userid=300;")) << answer;
  std::string file = ini();
  EXPECT_EQ("300", ini_value(file, "UserID"));
  EXPECT_EQ("65326540782E79", ini_value(file, "RegisterID"));  // "e2e@x.y"
  const std::string first_token = ini_value(file, "Password");
  EXPECT_FALSE(first_token.empty());
  EXPECT_EQ(32u, ini_value(file, "PrivateKey").size());
  // The data key chosen after the login keeps the stored login usable.
  const std::string keyed = curl("/device/set?encrptKey=0123456789abcdef");
  ASSERT_NE(std::string::npos, keyed.find("{\"code\":0,")) << keyed;
  EXPECT_EQ("30313233343536373839616263646566", ini_value(ini(), "EncryptionKey"));
  // The key report goes out after the answer: the stop waits until it arrived.
  ASSERT_TRUE(wait_until([&] { return requests() == 2; })) << service_->output();
  const std::string first_logs = all_logs(*service_, dir_.sub("inst"));
  stop();

  start();
  // The stored login goes out once, at once, and renews the session.
  ASSERT_TRUE(wait_until([&] { return ini_value(ini(), "Password") != first_token; })) << service_->output();
  EXPECT_EQ(3, requests());  // the registration, the key report, the login
  const std::string login = read_bytes(dir_.sub("account/request.3"));
  EXPECT_NE(std::string::npos, login.find("\r\n\r\nmethod=zrv.user.login&")) << login;
  const std::string logs = first_logs + all_logs(*service_, dir_.sub("inst"));
  stop();
  const std::string state = read_bytes(dir_.sub("account/state.json"));
  const size_t at = state.find("\"token\":\"") + 9;
  const std::string token = state.substr(at, state.find('"', at) - at);
  std::string old_token;
  for (size_t i = 0; i + 1 < first_token.size(); i += 2) {
    old_token += static_cast<char>(std::stoi(first_token.substr(i, 2), nullptr, 16));
  }
  ASSERT_FALSE(token.empty());
  for (const std::string& secret : {std::string("e2e@x.y"), std::string("e2e%40x.y"), std::string("secret-pw"), token,
                                    old_token, std::string("0123456789abcdef")}) {
    EXPECT_EQ(std::string::npos, logs.find(secret)) << secret;
  }
  EXPECT_NE(std::string::npos, state.find("\"password\":\"secret-pw\""));
}

}  // namespace
