// The backup service's configuration file as a user (or a broken disk)
// leaves it: the installed binary is started on it and judged by its exit,
// its output and the bytes of the file afterwards. Each test runs in a
// network namespace of its own, so the local control port is free.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/boundedwait.h"
#include "tests/support/childprocess.h"
#include "tests/support/consolecurl.h"
#include "tests/support/filebytes.h"
#include "tests/support/portprobe.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::loopback_port_answers;
using testsupport::TempDir;
using testsupport::read_bytes;
using testsupport::write_bytes;

std::string install(const TempDir& dir) {
  std::string target = dir.sub("zervasrv");
  fs::copy_file(ZERVASRV_PATH, target);
  return target;
}

// Starts the service, waits until its control port answers, stops it with
// SIGTERM and returns everything it printed.
std::string run_until_ready_and_stop(const std::string& program, const std::string& dir) {
  ChildProcess service({program}, dir);
  EXPECT_TRUE(service.started());
  bool ready = testsupport::wait_console_listening(40000, service);
  EXPECT_TRUE(ready) << service.output();
  service.signal(SIGTERM);
  EXPECT_TRUE(service.wait(120000)) << "no stop after SIGTERM";
  EXPECT_EQ(service.exit_code(), 0) << service.output();
  return service.output();
}

TEST(SettingsE2E, UnreadableConfigurationEndsTheStartAndStaysByteIdentical) {
  const std::string keyed = "[General]\nDeviceID=D1\nEncryptionKey=00112233445566778899AABBCCDDEEFF\n";
  const struct {
    const char* name;
    std::function<void(const fs::path& profiles)> make;
  } cases[] = {
      {"a directory", [](const fs::path& p) { fs::create_directories(p / "zerva.ini" / "keep"); }},
      {"a bad byte-order mark", [&](const fs::path& p) { write_bytes(p / "zerva.ini", "\xEF\xBB" + keyed); }},
      {"not ASCII", [&](const fs::path& p) { write_bytes(p / "zerva.ini", "\xFE\xFF" + keyed); }},
      {"an I/O error", [](const fs::path& p) { fs::create_symlink("/proc/self/mem", p / "zerva.ini"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string program = install(dir);
    const fs::path profiles = fs::path(dir.path()) / "profiles";
    fs::create_directories(profiles);
    c.make(profiles);
    const fs::path ini = profiles / "zerva.ini";
    const bool plain = fs::is_regular_file(fs::symlink_status(ini));
    const std::string before = plain ? read_bytes(ini) : "";

    ChildProcess service({program}, dir.path());
    ASSERT_TRUE(service.wait(120000)) << "still running";
    EXPECT_NE(service.exit_code(), 0);
    const std::string out = service.output();
    EXPECT_NE(out.find("[FATAL]"), std::string::npos) << out;
    EXPECT_NE(out.find(ini.string()), std::string::npos) << out;
    EXPECT_EQ(out.find("00112233"), std::string::npos) << out;
    EXPECT_FALSE(loopback_port_answers(40000));

    if (plain) {
      EXPECT_EQ(read_bytes(ini), before);
    }
    if (fs::is_symlink(ini)) {
      EXPECT_EQ(fs::read_symlink(ini), "/proc/self/mem");
    }
    if (fs::is_directory(ini)) {
      EXPECT_TRUE(fs::is_directory(ini / "keep"));
    }
    size_t entries = 0;
    for (auto it = fs::directory_iterator(profiles); it != fs::directory_iterator(); ++it) ++entries;
    EXPECT_EQ(entries, 1u) << "something was written beside the file";
  }
}

TEST(SettingsE2E, AConfigurationPathThatCannotExistEndsTheStart) {
  TempDir dir;
  std::string program = install(dir);
  write_bytes(dir.sub("profiles"), "plain");  // profiles/ is a regular file
  ChildProcess service({program}, dir.path());
  ASSERT_TRUE(service.wait(120000)) << "still running";
  EXPECT_NE(service.exit_code(), 0);
  EXPECT_NE(service.output().find("[FATAL]"), std::string::npos) << service.output();
  EXPECT_EQ(read_bytes(dir.sub("profiles")), "plain");
}

TEST(SettingsE2E, AMissingConfigurationStartsFromTheDefaults) {
  TempDir dir;
  std::string program = install(dir);
  run_until_ready_and_stop(program, dir.path());
  const std::string ini = read_bytes(dir.sub("profiles/zerva.ini"));
  EXPECT_NE(ini.find("DeviceID="), std::string::npos) << ini;
  EXPECT_NE(ini.find("port=40000"), std::string::npos) << ini;
  EXPECT_EQ(fs::status(dir.sub("profiles")).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Standard output is the journal under a service manager: a second
// EncryptionKey line is reported without any part of either key.
TEST(SettingsE2E, ADuplicateKeyLineNeverShowsTheKey) {
  const std::string key1 = "0123456789ABCDEF0123456789ABCDEF";
  const std::string key2 = "FEDCBA9876543210FEDCBA9876543210";
  TempDir dir;
  std::string program = install(dir);
  fs::create_directories(dir.sub("profiles"));
  write_bytes(dir.sub("profiles/zerva.ini"),
             "[General]\nDeviceID=D1\nEncryptionKey=" + key1 + "\nEncryptionKey=" + key2 + "\n");
  const std::string out = run_until_ready_and_stop(program, dir.path());
  EXPECT_NE(out.find("ignore duplicate key:[General] EncryptionKey"), std::string::npos) << out;
  for (const std::string& key : {key1, key2}) {
    for (size_t i = 0; i + 6 <= key.size(); ++i) EXPECT_EQ(out.find(key.substr(i, 6)), std::string::npos) << out;
  }
  // The first line wins and is what the file keeps.
  const std::string ini = read_bytes(dir.sub("profiles/zerva.ini"));
  EXPECT_NE(ini.find("EncryptionKey=" + key1 + "\n"), std::string::npos);
  EXPECT_EQ(ini.find(key2), std::string::npos);
}

}  // namespace
