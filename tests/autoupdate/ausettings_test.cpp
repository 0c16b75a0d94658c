#include "autoupdate/ausettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "autoupdate/startzervasrv.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_time.h"
#include "tests/autoupdate/autest_util.h"
#include "tests/support/boundedwait.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using autest::read_file;
using autest::write_file;
using testsupport::TempDir;

TEST(AuSettings, ControlPortText) {
  struct Case {
    const char* text;
    uint16_t port;
  } cases[] = {{"", 40000}, {"0", 40000}, {"  8080", 8080}, {"41000x", 41000},
               {"-5", 40000}, {"70000", 40000}, {"abc", 40000}};
  for (const Case& c : cases) EXPECT_EQ(parse_ctrl_port(c.text), c.port) << c.text;
  // The clocks: whole seconds from 1 to a day, else the default.
  struct Clock {
    const char* text;
    uint32_t seconds;
  } clocks[] = {{"", 30}, {"0", 30}, {"1", 1}, {"86400", 86400}, {"86401", 30}, {"-5", 30}, {"5s", 30}, {" 5", 30}};
  for (const Clock& c : clocks) EXPECT_EQ(parse_seconds(c.text, 30), c.seconds) << c.text;
}

TEST(AuSettings, ConfigurationAndLanguageFiles) {
  TempDir dir;
  AuSettings s;
  s.install_dir = dir.path() + "/";
  EXPECT_EQ(load_au_config(s), plat::err::kFileNotFound);  // missing: every default stays
  EXPECT_NE(load_au_lang(s), 0);
  EXPECT_EQ(s.local_ctrl_port, 40000);
  EXPECT_EQ(s.srv_host, kBuiltinUpdateHost);
  EXPECT_EQ(s.product_name, kDefaultProductName);

  fs::create_directories(dir.sub("profiles"));
  fs::create_directories(dir.sub("resource"));
  write_file(dir.sub("profiles/zerva.ini"),
             "[LoginSrv]\nport=\n[Autoupdate]\nSrvHost=\nCheckSeconds=5\nRetrySeconds=0\n[General]\nChannelID=CH9\n");
  write_file(dir.sub("resource/lang"), "fn=Acme\n");
  EXPECT_EQ(load_au_config(s), 0);
  EXPECT_EQ(s.watchdog_seconds, 30u);
  EXPECT_EQ(s.version_check_seconds, 5u);
  EXPECT_EQ(s.install_retry_seconds, 3600u);
  EXPECT_EQ(load_au_lang(s), 0);
  EXPECT_EQ(s.local_ctrl_port, 40000);
  EXPECT_EQ(s.srv_host, kBuiltinUpdateHost);
  EXPECT_EQ(s.channel_id, "CH9");
  EXPECT_EQ(s.product_name, "Acme");
  // The update service only reads its files.
  EXPECT_EQ(read_file(dir.sub("profiles/zerva.ini")),
            "[LoginSrv]\nport=\n[Autoupdate]\nSrvHost=\nCheckSeconds=5\nRetrySeconds=0\n[General]\nChannelID=CH9\n");
}

TEST(StartZervasrv, CreatesWithTheProductNameAndRepairsWithoutTouchingTheDescription) {
  TempDir dir;
  fs::copy_file(FAKECONSOLE_PATH, dir.sub("zervasrv"));
  AuSettings s;
  s.install_dir = dir.path() + "/";
  s.product_name = "Acme";
  auto sc = plat::make_process_service_control(dir.sub("services"));
  ASSERT_EQ(startzervasrv(*sc, s), 0);
  std::string record = read_file(dir.sub("services/zervasrv.service"));
  EXPECT_NE(record.find("description=Acme数据备份与恢复服务\n"), std::string::npos) << record;
  EXPECT_NE(record.find("exe=" + dir.sub("zervasrv") + "\n"), std::string::npos) << record;
  plat::ServiceState st;
  ASSERT_EQ(sc->query("zervasrv", &st), 0);
  EXPECT_EQ(st, plat::ServiceState::running);
  // Running: nothing to do, and the watchdog is told so.
  ASSERT_EQ(startzervasrv(*sc, s), plat::kServiceAlreadyRunning);
  ASSERT_EQ(sc->kill("zervasrv"), 0);
  ASSERT_TRUE(testsupport::wait_until([&] { return sc->query("zervasrv", &st) == 0 && st == plat::ServiceState::stopped; }));

  // Stopped: configured again and started; the description stays.
  s.product_name = "Other";
  ASSERT_EQ(startzervasrv(*sc, s), 0);
  record = read_file(dir.sub("services/zervasrv.service"));
  EXPECT_NE(record.find("description=Acme数据备份与恢复服务\n"), std::string::npos) << record;
  ASSERT_EQ(sc->query("zervasrv", &st), 0);
  EXPECT_EQ(st, plat::ServiceState::running);
  EXPECT_EQ(sc->kill("zervasrv"), 0);
}

// The process backend, with one of its steps held up as a disk that other
// writers keep busy holds up a flush.
class StalledServiceControl : public plat::ServiceControl {
 public:
  StalledServiceControl(const std::string& state_dir, std::string stalled)
      : real_(plat::make_process_service_control(state_dir)), stalled_(std::move(stalled)) {}
  int create(const plat::ServiceDefinition& def) override { return stall("create", real_->create(def)); }
  int change_config(const plat::ServiceDefinition& def) override {
    return stall("config check", real_->change_config(def));
  }
  int query(const std::string& name, plat::ServiceState* state) override {
    return stall("query", real_->query(name, state));
  }
  int start(const std::string& name) override { return stall("start", real_->start(name)); }
  int stop(const std::string& name) override { return real_->stop(name); }
  int kill(const std::string& name) override { return real_->kill(name); }
  int remove(const std::string& name) override { return real_->remove(name); }
  plat::StartTimes last_start_times() const override { return real_->last_start_times(); }

 private:
  int stall(const char* step, int rc) {
    if (stalled_ == step) plat::sleep_ms(1100);
    return rc;
  }
  std::unique_ptr<plat::ServiceControl> real_;
  std::string stalled_;
};

// The watchdog's checks wait behind a start: a start that is held up says
// in which step and for how long.
TEST(StartZervasrv, ASlowStepIsLoggedWithItsTime) {
  struct Case {
    const char* step;
    const char* logged;
  } cases[] = {{"query", "zervasrv query took "},
               {"create", "zervasrv create took "},
               {"start", "zervasrv start took "}};
  for (const Case& c : cases) {
    TempDir dir;
    fs::copy_file(FAKECONSOLE_PATH, dir.sub("zervasrv"));
    AuSettings s;
    s.install_dir = dir.path() + "/";
    StalledServiceControl sc(dir.sub("services"), c.step);
    testsupport::LogCapture log;
    ASSERT_EQ(startzervasrv(sc, s), 0) << c.step;
    std::string text = log.text();
    size_t at = text.find(c.logged);
    ASSERT_NE(at, std::string::npos) << c.step << "\n" << text;
    EXPECT_GE(strtoull(text.c_str() + at + strlen(c.logged), nullptr, 10), 1100u) << text;
    // A slow start names its parts: the program's start and its record.
    if (std::string(c.step) == "start") {
      EXPECT_NE(text.find("(program start ", at), std::string::npos) << text;
      EXPECT_NE(text.find(" ms, pid record ", at), std::string::npos) << text;
    }
    ASSERT_EQ(sc.kill("zervasrv"), 0);
    // A kill is only asked for: the next case's program takes the same
    // console port, which is free once this one has gone.
    plat::ServiceState st;
    ASSERT_TRUE(
        testsupport::wait_until([&] { return sc.query("zervasrv", &st) == 0 && st == plat::ServiceState::stopped; }));
  }
}

}  // namespace
}  // namespace vantorel
