#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>

#include "client/core/systeminfo.h"
#include "lib/common/inifile.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;
using vantorel::SpeedCtrlWindow;
using vantorel::SystemInfo;

namespace {

std::string testfiles_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using IniMap = std::map<std::string, IniFile::KeyMap>;

class SystemInfoConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = plat::current_dir();
  }
  // init makes the installation directory the working directory.
  void TearDown() override { plat::set_current_dir(saved_cwd_); }

  // init on a made-up machine installed in the temporary directory.
  void init(SystemInfo& si, int cpus = 8) {
    plat::SysFacts f;
    f.computer_name = "host1";
    f.cpu_count = cpus;
    f.machine = "x86_64";
    f.os_pretty_name = "Debian GNU/Linux 12 (bookworm)";
    f.exe_path = (dir_ / "zervasrv").string();
    ASSERT_EQ(si.init_from(f), 0);
  }

  void write_ini(const std::string& text) {
    std::ofstream out(dir_ / "profiles" / "zerva.ini", std::ios::binary | std::ios::trunc);
    out << text;
  }

  IniMap read_ini() {
    IniFile ini;
    EXPECT_EQ(ini.ini_load((dir_ / "profiles" / "zerva.ini").c_str()), 0);
    return ini.sections();
  }

  std::string saved_cwd_;
  testsupport::TempDir tmp_;
  fs::path dir_{tmp_.path()};
  // An emptied zerva.ini beside what is in data/ now: the start ends with a
  // FATAL naming the file, and leaves the file as it is.
  void expect_emptied_file_ends_the_start() {
    write_ini("");
    SystemInfo si;
    init(si);
    testsupport::LogCapture log;
    EXPECT_NE(si.LoadConfig(si.ini_path.c_str()), 0);
    EXPECT_TRUE(log.contains("[FATAL]") && log.contains("zerva.ini")) << log.text();
    EXPECT_EQ(testfiles_read(dir_ / "profiles" / "zerva.ini"), "") << "the file is left as it is";
  }

};

TEST_F(SystemInfoConfig, EmptyConfiguration) {
  for (bool file_exists : {false, true}) {
    SystemInfo si;
    init(si);
    if (file_exists) write_ini("");
    ASSERT_EQ(si.LoadConfig(si.ini_path.c_str()), 0) << file_exists;
    EXPECT_EQ(si.net_thread_num, 1);
    EXPECT_EQ(si.dir_read_cache, 30);
    EXPECT_EQ(si.max_incr_backup_cnt, 20);
    EXPECT_EQ(si.full_backup_interval, 1296000);
    EXPECT_EQ(si.local_port, 40000);
    EXPECT_EQ(si.ctrl_srv_port, 1286);
    EXPECT_EQ(si.storage_number, 3);
    EXPECT_TRUE(si.cloud5_usage.empty());
    EXPECT_EQ(si.upload_speed.load(), 3145728u);
    EXPECT_EQ(si.sched_interval.load(), 3);
    EXPECT_EQ(si.chunk_thread_num, 4);
    EXPECT_FALSE(si.device_id.empty());
    EXPECT_EQ(si.white_list, "");  // the file gets the loopback address, the member only on the next load
    EXPECT_EQ(si.email_notify.load(), 1);
    EXPECT_EQ(si.validate_on_delete, 0);
    EXPECT_EQ(si.driver_type.load(), 0);
    EXPECT_EQ(si.get_speed_ctrl_word(), "");
    EXPECT_EQ(si.get_speed_window().window_start, SpeedCtrlWindow::kNoWindow);
    uint8_t key[16], zero[16] = {};
    si.get_data_key(key);
    EXPECT_EQ(memcmp(key, zero, 16), 0);

    IniMap file = read_ini();
    EXPECT_EQ(file["General"], (IniFile::KeyMap{{"DeviceID", si.device_id}}));
    EXPECT_EQ(file["Database"]["DumpDir"], si.dump_dir);
    EXPECT_EQ(si.dump_dir.substr(si.dump_dir.size() - 9), "/DBCache/");
    EXPECT_EQ(file["Settings"], (IniFile::KeyMap{{"ChunkProcessorThreadNum", "4"},
                                                 {"ValidateOnVersionDelete", "0"},
                                                 {"MaxIncrBackupCnt", "20"},
                                                 {"FullBackupIntervalByDay", "15"}}));
    EXPECT_EQ(file["GrantIP"], (IniFile::KeyMap{{"WhiteList", "127.0.0.1"}}));
    EXPECT_EQ(file["LoginSrv"], (IniFile::KeyMap{{"host", vantorel::kDefaultLoginSrvHost}, {"port", "40000"}}));
    EXPECT_EQ(file["CtrlSrv"], (IniFile::KeyMap{{"host", vantorel::kDefaultCtrlSrvHost},
                                                {"port", "1286"},
                                                {"AllowRemoteRestore", "1"}}));
    EXPECT_EQ(si.allow_remote_restore, 1);
    EXPECT_EQ(file["LogSrv"], (IniFile::KeyMap{{"host", vantorel::kDefaultLogSrvHost}}));
    // The file carries the data key: owner only.
    fs::perms p = fs::status(si.ini_path).permissions();
    EXPECT_EQ(p & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    for (const char* sub : {"profiles", "data", "archivedata"}) EXPECT_TRUE(fs::is_directory(dir_ / sub)) << sub;

    // A second load keeps every value it wrote.
    SystemInfo again;
    init(again);
    ASSERT_EQ(again.LoadConfig(again.ini_path.c_str()), 0);
    EXPECT_EQ(again.device_id, si.device_id);
    EXPECT_EQ(again.dump_dir, si.dump_dir);
    EXPECT_EQ(again.white_list, "127.0.0.1");
    EXPECT_EQ(again.chunk_thread_num, 4);
    EXPECT_EQ(again.full_backup_interval, 1296000);
    EXPECT_EQ(read_ini(), file);
    fs::remove(si.ini_path);
  }
}

TEST_F(SystemInfoConfig, ChunkThreadsFollowProcessors) {
  for (auto [cpus, threads] : {std::pair<int, int>{1, 1}, {2, 1}, {8, 4}, {0, 1}}) {
    SystemInfo si;
    init(si, cpus);
    si.LoadConfig(si.ini_path.c_str());
    EXPECT_EQ(si.chunk_thread_num, threads) << cpus;
    fs::remove(si.ini_path);
  }
}

TEST_F(SystemInfoConfig, AllKeysRoundTrip) {
  const std::string key_hex = "000102030405060708090A0B0C0D0E0F";
  SystemInfo cipher;
  const uint8_t key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  cipher.set_data_key(key);
  const std::string word_hex = cipher.encrypt_config_value("0111110|0830|1800|256");
  const std::string pk_hex = cipher.encrypt_config_value("secret");

  IniMap written = {
      {"General",
       {{"ChannelID", "ch7"}, {"UserID", "-2"}, {"RegisterID", "7573657240782E6F7267"},  // "user@x.org"
        {"Password", "746F6B656E"},                                                     // "token"
        {"PrivateKey", pk_hex}, {"DeviceID", "DEV1"}, {"EncryptionKey", key_hex}, {"WorkMode", "1"}}},
      {"Database", {{"DumpDir", "/srv/dumps/"}}},
      {"Settings",
       {{"EmailNotifyEnable", "0"}, {"NotifyMailBox", "ops@x.org"}, {"DownloadSpeed", "-5"},
        {"UploadSpeed", "512"}, {"SpeedCtrlWord", word_hex}, {"ChunkProcessorThreadNum", "6"},
        {"CompressMethodType", "1"}, {"NetThreadNum", "3"}, {"DirReadCache", "12"},
        {"ValidateOnVersionDelete", "1"}, {"MaxIncrBackupCnt", "5"}, {"FullBackupIntervalByDay", "2"}}},
      {"LocalStorage", {{"DriverType", "2"}, {"DataPath", "/srv/blocks"}}},
      {"GrantIP", {{"WhiteList", "10.0.0.1 10.0.0.2"}}},
      {"LoginSrv", {{"host", "login.test"}, {"port", "40001"}}},
      {"CtrlSrv", {{"host", "ctrl.test"}, {"port", "1287"}, {"AllowRemoteRestore", "0"}}},
      {"LogSrv", {{"host", "10.9.9.9"}}},
      {"Cloud5", {{"EnableCloud5", "1"}, {"StorageNumber", "4"}}},
  };
  std::string text = "; comment\n";
  for (const auto& [section, keys] : written) {
    text += "[" + section + "]\n";
    for (const auto& [k, v] : keys) text += k + " = " + v + "\n";
  }
  fs::create_directories(dir_ / "profiles");
  write_ini(text);

  SystemInfo si;
  init(si);
  ASSERT_EQ(si.LoadConfig(si.ini_path.c_str()), 0);
  EXPECT_EQ(si.channel_id, "ch7");
  EXPECT_EQ(si.user_id.load(), static_cast<uint64_t>(-2));
  EXPECT_EQ(si.get_register_id(), "user@x.org");
  EXPECT_EQ(si.get_session_token(), "token");
  EXPECT_EQ(si.get_private_key(), pk_hex);
  EXPECT_EQ(si.get_passwd(), "secret");
  EXPECT_EQ(si.device_id, "DEV1");
  EXPECT_EQ(si.dump_dir, "/srv/dumps/");
  uint8_t got_key[16];
  si.get_data_key(got_key);
  EXPECT_EQ(memcmp(got_key, key, 16), 0);
  EXPECT_EQ(si.email_notify.load(), 0);
  EXPECT_EQ(si.get_notify_mailbox(), "ops@x.org");
  EXPECT_EQ(si.download_speed.load(), -5);
  EXPECT_EQ(si.upload_speed.load(), 512u);
  EXPECT_EQ(si.get_speed_ctrl_word(), "0111110|0830|1800|256");
  SpeedCtrlWindow w = si.get_speed_window();
  EXPECT_EQ(w.weekday_mask, "0111110");
  EXPECT_EQ(w.window_start, 30600u);
  EXPECT_EQ(w.window_end, 64800u);
  EXPECT_EQ(w.window_speed, 256u);
  EXPECT_EQ(si.chunk_thread_num, 6);
  EXPECT_EQ(si.compress_method, 1);
  EXPECT_EQ(si.net_thread_num, 3);
  EXPECT_EQ(si.dir_read_cache, 12);
  EXPECT_EQ(si.validate_on_delete, 1);
  EXPECT_EQ(si.max_incr_backup_cnt, 5);
  EXPECT_EQ(si.full_backup_interval, 2 * 86400);
  EXPECT_EQ(si.work_mode.load(), 1);
  EXPECT_EQ(si.driver_type.load(), 1);
  EXPECT_EQ(si.storage_driver_type, 2);
  EXPECT_EQ(si.get_data_path(), "/srv/blocks");
  EXPECT_EQ(si.white_list, "10.0.0.1 10.0.0.2");
  EXPECT_EQ(si.login_srv_host, "login.test");
  EXPECT_EQ(si.local_port, 40001);
  EXPECT_EQ(si.ctrl_srv_host, "ctrl.test");
  EXPECT_EQ(si.ctrl_srv_port, 1287);
  EXPECT_EQ(si.allow_remote_restore, 0);
  EXPECT_EQ(si.log_srv_host, "10.9.9.9");
  EXPECT_EQ(si.enable_cloud5, 1);
  EXPECT_EQ(si.storage_number, 4);
  ASSERT_EQ(si.cloud5_usage.size(), 5u);
  for (const auto& c : si.cloud5_usage) EXPECT_EQ(c.load(), 0u);

  // Nothing was defaulted, so the rewrite holds exactly what was read (and
  // the reader's empty unnamed section).
  IniMap got = read_ini();
  EXPECT_TRUE(got[""].empty());
  got.erase("");
  EXPECT_EQ(got, written);
}

TEST_F(SystemInfoConfig, ValueRules) {
  struct Case {
    const char* section;
    const char* key;
    const char* value;
    const char* written;  // what the file holds afterwards
    std::function<void(const SystemInfo&)> check;
  };
  const Case cases[] = {
      {"Settings", "UploadSpeed", "-1", "-1", [](const SystemInfo& s) { EXPECT_EQ(s.upload_speed.load(), 3145728u); }},
      {"Settings", "UploadSpeed", "4000000", "4000000",
       [](const SystemInfo& s) { EXPECT_EQ(s.upload_speed.load(), 3145728u); }},
      {"LoginSrv", "port", "0", "40000", [](const SystemInfo& s) { EXPECT_EQ(s.local_port, 40000); }},
      {"CtrlSrv", "port", "-3", "1286", [](const SystemInfo& s) { EXPECT_EQ(s.ctrl_srv_port, 1286); }},
      {"CtrlSrv", "AllowRemoteRestore", "", "1", [](const SystemInfo& s) { EXPECT_EQ(s.allow_remote_restore, 1); }},
      {"CtrlSrv", "AllowRemoteRestore", "7", "7", [](const SystemInfo& s) { EXPECT_EQ(s.allow_remote_restore, 1); }},
      {"CtrlSrv", "AllowRemoteRestore", "no", "no", [](const SystemInfo& s) { EXPECT_EQ(s.allow_remote_restore, 0); }},
      {"Settings", "FullBackupIntervalByDay", "-3", "15",
       [](const SystemInfo& s) { EXPECT_EQ(s.full_backup_interval, 1296000); }},
      {"Settings", "ValidateOnVersionDelete", "-1", "0",
       [](const SystemInfo& s) { EXPECT_EQ(s.validate_on_delete, 0); }},
      {"Settings", "MaxIncrBackupCnt", "0", "20", [](const SystemInfo& s) { EXPECT_EQ(s.max_incr_backup_cnt, 20); }},
      {"Settings", "ChunkProcessorThreadNum", "-2", "4",
       [](const SystemInfo& s) { EXPECT_EQ(s.chunk_thread_num, 4); }},
      {"Cloud5", "StorageNumber", "-4", "-4", [](const SystemInfo& s) { EXPECT_EQ(s.storage_number, 3); }},
      {"General", "EncryptionKey", "ffeeddccbbaa99887766554433221100", "ffeeddccbbaa99887766554433221100",
       [](const SystemInfo& s) {
         uint8_t k[16];
         s.get_data_key(k);
         EXPECT_EQ(k[0], 0xFF);
         EXPECT_EQ(k[15], 0x00);
       }},
      {"Settings", "NotifyMailBox", "", nullptr, [](const SystemInfo& s) {
         EXPECT_EQ(s.get_notify_mailbox(), "me@x.org");  // the registration address
         EXPECT_EQ(s.email_notify.load(), 1);
       }},
  };
  fs::create_directories(dir_ / "profiles");
  for (const Case& c : cases) {
    std::string what = std::string(c.section) + "/" + c.key + "=" + c.value;
    write_ini("[General]\nRegisterID=6D6540782E6F7267\n[" + std::string(c.section) + "]\n" + c.key + "=" + c.value +
              "\n");
    SystemInfo si;
    init(si);
    ASSERT_EQ(si.LoadConfig(si.ini_path.c_str()), 0) << what;
    c.check(si);
    if (c.written) {
      EXPECT_EQ(read_ini()[c.section][c.key], c.written) << what;
    }
  }
}

// Counts, ports, sizes and intervals are held to a range, with a WARN line
// naming the key; the file keeps what its owner wrote.
TEST_F(SystemInfoConfig, OutOfRangeNumbersAreClamped) {
  struct Case {
    const char* section;
    const char* key;
    const char* value;
    std::function<void(const SystemInfo&)> check;
  };
  const Case cases[] = {
      {"Settings", "ChunkProcessorThreadNum", "256", [](const SystemInfo& s) { EXPECT_EQ(s.chunk_thread_num, 64); }},
      {"Settings", "ChunkProcessorThreadNum", "4294967297",  // not 1 by wrapping
       [](const SystemInfo& s) { EXPECT_EQ(s.chunk_thread_num, 64); }},
      {"Settings", "NetThreadNum", "1000", [](const SystemInfo& s) { EXPECT_EQ(s.net_thread_num, 64); }},
      {"Cloud5", "StorageNumber", "2000000000",
       [](const SystemInfo& s) {
         EXPECT_EQ(s.storage_number, 7);
         EXPECT_EQ(s.cloud5_usage.size(), 8u);
       }},
      {"LoginSrv", "port", "65536", [](const SystemInfo& s) { EXPECT_EQ(s.local_port, 65535); }},
      {"CtrlSrv", "port", "99999999999999999999999", [](const SystemInfo& s) { EXPECT_EQ(s.ctrl_srv_port, 65535); }},
      {"Settings", "FullBackupIntervalByDay", "30000",
       [](const SystemInfo& s) { EXPECT_EQ(s.full_backup_interval, 24855 * 86400); }},
      {"Settings", "MaxIncrBackupCnt", "2000000000",
       [](const SystemInfo& s) { EXPECT_EQ(s.max_incr_backup_cnt, 100000); }},
      {"Settings", "DirReadCache", "-5", [](const SystemInfo& s) { EXPECT_EQ(s.dir_read_cache, 30); }},
      {"Settings", "DownloadSpeed", "-99999999999", [](const SystemInfo& s) { EXPECT_EQ(s.download_speed.load(), 0); }},
  };
  fs::create_directories(dir_ / "profiles");
  for (const Case& c : cases) {
    std::string what = std::string(c.section) + "/" + c.key + "=" + c.value;
    write_ini("[Cloud5]\nEnableCloud5=1\n[" + std::string(c.section) + "]\n" + c.key + "=" + c.value + "\n");
    SystemInfo si;
    init(si);
    testsupport::LogCapture log;
    ASSERT_EQ(si.LoadConfig(si.ini_path.c_str()), 0) << what;
    c.check(si);
    std::string named = "[" + std::string(c.section) + "] " + c.key + "=";
    EXPECT_TRUE(log.contains("[WARN]") && log.contains(named)) << what << "\n" << log.text();
    EXPECT_EQ(read_ini()[c.section][c.key], c.value) << what;
  }
}

// Whatever number a bounded setting holds, the load goes on with a value in
// its range, and only a value outside the range draws the WARN line.
TEST_F(SystemInfoConfig, EveryBoundedNumberSurvivesExtremes) {
  fs::create_directories(dir_ / "profiles");
  for (const SystemInfo::ConfigSetting& s : SystemInfo::config_settings()) {
    if (s.text || s.max == INT64_MAX) continue;
    for (const char* value : {"2000000000", "-2000000000", "1"}) {
      std::string what = std::string(s.key) + "=" + value;
      write_ini("[Cloud5]\nEnableCloud5=1\n[" + std::string(s.section) + "]\n" + s.key + "=" + value + "\n");
      SystemInfo si;
      init(si);
      testsupport::LogCapture log;
      ASSERT_EQ(si.LoadConfig(si.ini_path.c_str()), 0) << what;
      std::string named = "[" + std::string(s.section) + "] " + s.key + "=";
      const int64_t v = std::stoll(value);
      EXPECT_EQ(v < s.min || v > s.max, log.contains(named)) << what << "\n" << log.text();
    }
  }
}

// A file that exists but cannot be read may hold the only copy of the data
// key: the load ends with a FATAL line naming the file and the reason, and
// the file is left exactly as it was.
TEST_F(SystemInfoConfig, UnreadableFileIsNeverReplaced) {
  const fs::path ini = dir_ / "profiles" / "zerva.ini";
  const std::string key_line = "[General]\nEncryptionKey=00112233445566778899AABBCCDDEEFF\n";
  const struct {
    const char* name;
    std::function<void()> make;
    const char* reason;
  } cases[] = {
      {"directory", [&] { fs::create_directories(ini / "sub"); }, "a directory"},
      {"bad mark", [&] { write_ini("\xEF\xBB" + key_line); }, "not ASCII"},
      {"latin-1", [&] { write_ini("\xE9" + key_line); }, "not ASCII"},
      {"too large", [&] { write_ini(key_line + std::string(2 << 20, '#')); }, "larger"},
      {"I/O error", [&] { fs::create_symlink("/proc/self/mem", ini); }, "error"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "profiles");
    fs::create_directories(dir_ / "profiles");
    c.make();
    const std::string before = fs::is_regular_file(ini) && !fs::is_symlink(ini) ? testfiles_read(ini) : "";
    SystemInfo si;
    init(si);
    testsupport::LogCapture log;
    EXPECT_NE(si.LoadConfig(si.ini_path.c_str()), 0) << c.name;
    EXPECT_TRUE(log.contains("[FATAL]") && log.contains(si.ini_path) && log.contains(c.reason))
        << c.name << "\n" << log.text();
    EXPECT_FALSE(log.contains("00112233")) << c.name;
    if (!before.empty()) {
      EXPECT_EQ(testfiles_read(ini), before) << c.name;
    }
    if (fs::is_symlink(ini)) {
      EXPECT_EQ(fs::read_symlink(ini), "/proc/self/mem");
    }
    if (std::string(c.name) == "directory") {
      EXPECT_TRUE(fs::is_directory(ini / "sub"));
    }
    // Nothing was written beside it either.
    size_t entries = 0;
    for (auto it = fs::directory_iterator(dir_ / "profiles"); it != fs::directory_iterator(); ++it) ++entries;
    EXPECT_EQ(entries, 1u) << c.name;
  }

  // A path that cannot lead to a file (profiles/ is a regular file).
  fs::remove_all(dir_ / "profiles");
  std::ofstream(dir_ / "profiles") << "plain";
  SystemInfo si;
  init(si);
  testsupport::LogCapture log;
  EXPECT_EQ(si.LoadConfig(si.ini_path.c_str()), plat::err::kPathNotFound);
  EXPECT_TRUE(log.contains("[FATAL]")) << log.text();
  EXPECT_EQ(testfiles_read(dir_ / "profiles"), "plain");
  fs::remove(dir_ / "profiles");
}

// A key that is present must be the whole key: a partly zero key would
// encipher every later backup with a key no start could make again. A
// damaged account would leave every run waiting for a login that fails.
// Either ends the start with the setting named, never its value.
TEST_F(SystemInfoConfig, DamagedKeyOrAccountEndsTheStart) {
  fs::create_directories(dir_ / "profiles");
  const struct {
    const char* key;
    std::string value;
  } bad[] = {
      {"EncryptionKey", "00112233445566778899AABBCCDDEEF"},    // 31
      {"EncryptionKey", "00112233445566778899AABBCCDDEEFF0"},  // 33
      {"EncryptionKey", "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"},
      {"EncryptionKey", "00112233445566778899AABBCCDDEEFG"},
      {"EncryptionKey", "0011223344556677 899AABBCCDDEEFF"},
      {"RegisterID", "0011223344556677656540782E6F726"},  // a digit cut off
      {"RegisterID", "0011223344556677656540782E6F72ZZ"},
  };
  for (const auto& c : bad) {
    const std::string text = std::string("[General]\nDeviceID=D1\n") + c.key + "=" + c.value + "\n";
    write_ini(text);
    SystemInfo si;
    init(si);
    testsupport::LogCapture log;
    EXPECT_EQ(si.LoadConfig(si.ini_path.c_str()), plat::err::kCrtBadArgument) << c.value;
    EXPECT_TRUE(log.contains("[FATAL]") && log.contains(c.key)) << log.text();
    EXPECT_FALSE(log.contains("0011223344")) << log.text();
    EXPECT_EQ(testfiles_read(dir_ / "profiles" / "zerva.ini"), text);
  }

  // An empty value is no key, as a missing one.
  write_ini("[General]\nEncryptionKey=\n");
  SystemInfo si;
  init(si);
  ASSERT_EQ(si.LoadConfig(si.ini_path.c_str()), 0);
  uint8_t key[16], zero[16] = {};
  si.get_data_key(key);
  EXPECT_EQ(memcmp(key, zero, 16), 0);
}

// Damage that hides the key, the device or the account as well as a damaged
// value does: a section line that lost its "]" (its keys land in the section
// before, the start makes a new device id and key-less defaults, and the
// console then takes a new data key), a device id that cannot be one name
// (the nodes refuse its task-database copy, a rebuild refuses it). Each ends
// the start with the setting named, and the file stays as it was.
std::string login_sealed_with_a_key() {
  SystemInfo cipher;
  const uint8_t key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  cipher.set_data_key(key);
  return cipher.encrypt_config_value("a-login-password");
}

TEST_F(SystemInfoConfig, DamageThatHidesTheKeyOrDeviceEndsTheStart) {
  fs::create_directories(dir_ / "profiles");
  const struct {
    const char* named;
    std::string text;
  } bad[] = {
      {"General", "[Database]\nDumpDir=/x/\n[General\nDeviceID=D1\nEncryptionKey=00112233445566778899AABBCCDDEEFF\n"
                  "UserID=300\n"},
      {"DeviceID", "[General]\nDeviceID=../x\nEncryptionKey=00112233445566778899AABBCCDDEEFF\n"},
      {"DeviceID", "[General]\nDeviceID=a/b\n"},
      // The key's line deleted after the login was enciphered with it.
      {"EncryptionKey", "[General]\nDeviceID=D1\nUserID=300\nPrivateKey=" + login_sealed_with_a_key() + "\n"},
  };
  for (const auto& c : bad) {
    write_ini(c.text);
    SystemInfo si;
    init(si);
    testsupport::LogCapture log;
    EXPECT_NE(si.LoadConfig(si.ini_path.c_str()), 0) << c.text;
    EXPECT_TRUE(log.contains("[FATAL]") && log.contains(c.named)) << c.text << "\n" << log.text();
    EXPECT_EQ(testfiles_read(dir_ / "profiles" / "zerva.ini"), c.text);
  }

  // Logged in before any key was set: the login is sealed without one.
  const std::string unkeyed = SystemInfo().encrypt_config_value("a-login-password");
  write_ini("[General]\nDeviceID=D1\nUserID=300\nPrivateKey=" + unkeyed + "\n");
  SystemInfo si;
  init(si);
  EXPECT_EQ(si.LoadConfig(si.ini_path.c_str()), 0);
  EXPECT_EQ(si.get_passwd(), "a-login-password");
}

// An emptied zerva.ini (a truncation after a power cut, an editor that
// failed) beside a catalogue that holds tasks hides the device, the account
// and the data key as a lost section line does. Before: the start made a new
// device id and key-less defaults and said nothing; the console then took a
// new data key, the next backup deduplicated against blocks enciphered with
// the old key and was reported successful, and neither it nor the old
// versions restored. A fresh installation (no catalogue yet) still starts
// on an empty file.
TEST_F(SystemInfoConfig, AnEmptiedFileBesideACatalogueEndsTheStart) {
  fs::create_directories(dir_ / "profiles");
  {
    SystemInfo fresh;
    init(fresh);
    write_ini("");
    EXPECT_EQ(fresh.LoadConfig(fresh.ini_path.c_str()), 0) << "a fresh installation";
  }
  // The task database of an installation that has backed up.
  {
    std::ofstream t(dir_ / "data" / "t", std::ios::binary | std::ios::trunc);
    t << std::string("SQLite format 3") + '\0' + std::string(4080, 'x');
  }
  expect_emptied_file_ends_the_start();
}

// The same emptied zerva.ini when the task database was cut to nothing or
// removed as well (both are rewritten often: one power cut can take both),
// while the block, file and directory databases of the earlier backups are
// still there. Start-up must not take this for a fresh installation: a new
// device id and a new data key would deduplicate against the kept blocks of
// the old key. Any non-empty catalogue file is an earlier start.
TEST_F(SystemInfoConfig, AnEmptiedFileBesideALostTaskDatabaseButKeptBlockFilesEndsTheStart) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "task database removed" : "task database cut to nothing");
    fs::create_directories(dir_ / "profiles");
    fs::create_directories(dir_ / "data");
    for (const char* name : {"b0", "f0", "fb0"}) {
      std::ofstream f(dir_ / "data" / name, std::ios::binary | std::ios::trunc);
      f << std::string("SQLite format 3") + '\0' + std::string(4080, 'x');
    }
    if (removed) {
      fs::remove(dir_ / "data" / "t");
    } else {
      std::ofstream(dir_ / "data" / "t", std::ios::binary | std::ios::trunc);
    }
    expect_emptied_file_ends_the_start();
  }
}

TEST_F(SystemInfoConfig, MalformedSpeedWordIsDropped) {
  SystemInfo cipher;
  const std::string word_hex = cipher.encrypt_config_value("0111110|0830|1800");  // zero key, as the file has none
  fs::create_directories(dir_ / "profiles");
  write_ini("[Settings]\nSpeedCtrlWord=" + word_hex + "\n");
  SystemInfo si;
  init(si);
  testsupport::LogCapture log;
  ASSERT_EQ(si.LoadConfig(si.ini_path.c_str()), 0);
  EXPECT_TRUE(log.contains("[WARN]: wrong format of ctrlspeed word.")) << log.text();
  EXPECT_EQ(si.get_speed_ctrl_word(), "");
  SpeedCtrlWindow w = si.get_speed_window();
  EXPECT_EQ(w.window_start, SpeedCtrlWindow::kNoWindow);
  EXPECT_EQ(w.window_end, SpeedCtrlWindow::kNoWindow);
  EXPECT_EQ(w.weekday_mask, "1111111");
}

TEST(SystemInfoCipher, ConfigValues) {
  SystemInfo si;
  const uint8_t key[16] = {'k', 'e', 'y', '-', 'o', 'f', '-', 's', 'i', 'x', 't', 'e', 'e', 'n', '!', '!'};
  si.set_data_key(key);
  for (size_t len : {0, 1, 15, 16, 17, 33}) {
    std::string text(len, 'a');
    for (size_t i = 0; i < len; ++i) text[i] = static_cast<char>('a' + i % 26);
    std::string hex = si.encrypt_config_value(text);
    EXPECT_EQ(hex.size(), 2 * ((len / 16) * 16 + 16)) << len;
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;
    EXPECT_EQ(si.decrypt_config_value(hex), text) << len;
  }
  EXPECT_EQ(si.decrypt_config_value(""), "");
  EXPECT_EQ(si.decrypt_config_value("ABCDEF"), "");  // not a whole block

  {
    testsupport::LogCapture log;
    EXPECT_EQ(si.get_passwd(), "");
    EXPECT_TRUE(log.contains("[WARN]: No success login info found.")) << log.text();
  }
  si.set_private_key("pa55word");
  EXPECT_NE(si.get_private_key(), "");
  EXPECT_EQ(si.get_private_key().find("pa55word"), std::string::npos);
  EXPECT_EQ(si.get_passwd(), "pa55word");
}

}  // namespace
