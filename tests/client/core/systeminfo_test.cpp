/*
 * Checks the small rules behind SystemInfo: how a device id is built, how upload speed and its
 * time window are limited and read, how the white list and node addresses are kept tidy, and how
 * machine facts turn into members. Most tests call the free functions directly with fixed input,
 * then go through a SystemInfo object where the clock or the machine matters. Tests that set the
 * shared now_sec clock, TZ or the working directory put the old value back, since later tests in
 * the same process see them too.
 */
#include "client/core/systeminfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "lib/common/processclock.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;
using vantorel::SpeedCtrlWindow;
using vantorel::SystemInfo;

namespace {

// The index also becomes the last byte of the hardware address, so adapters with different indexes
// below 256 get different addresses.
plat::NetAdapter adapter(const char* name, uint32_t index, uint16_t type, bool loopback = false) {
  plat::NetAdapter a;
  a.name = name;
  a.index = index;
  a.hw_type = type;
  a.loopback = loopback;
  a.hw_addr = {0x00, 0x15, 0x5D, 0x01, 0x23, static_cast<uint8_t>(index)};
  return a;
}

// Loopback is skipped, then the Ethernet or 802.11 adapter with the lowest index wins; without
// one, the adapter with the highest index is taken. The order of the list does not matter.
TEST(SystemInfoDeviceId, AdapterSelection) {
  struct Case {
    const char* what;
    std::vector<plat::NetAdapter> list;
    const char* chosen;  // nullptr: none
  } cases[] = {
      {"loopback left out", {adapter("lo", 1, plat::kHwTypeLoopback, true), adapter("eth0", 2, plat::kHwTypeEther)},
       "eth0"},
      {"wireless counts as Ethernet", {adapter("tun0", 3, plat::kHwTypeNone), adapter("wlan0", 4, plat::kHwTypeEther)},
       "wlan0"},
      {"802.11 type", {adapter("tun0", 3, plat::kHwTypeNone), adapter("wifi0", 9, plat::kHwTypeIeee80211)}, "wifi0"},
      {"no Ethernet: the last one", {adapter("tun0", 3, plat::kHwTypeNone), adapter("ppp0", 4, plat::kHwTypePpp)},
       "ppp0"},
      {"ordered by index", {adapter("eth1", 7, plat::kHwTypeEther), adapter("eth0", 2, plat::kHwTypeEther)}, "eth0"},
      {"last by index", {adapter("ppp0", 8, plat::kHwTypePpp), adapter("tun0", 3, plat::kHwTypeNone)}, "ppp0"},
      {"only loopback", {adapter("lo", 1, plat::kHwTypeLoopback, true)}, nullptr},
      {"none", {}, nullptr},
  };
  for (const Case& c : cases) {
    // The result is a position in the list as passed, not the adapter's own index: for eth1 (7)
    // and eth0 (2) it is 1, where eth0 stands.
    int i = vantorel::select_id_adapter(c.list);
    if (c.chosen == nullptr) {
      EXPECT_EQ(i, -1) << c.what;
    } else {
      // Must stop the test here, because a negative position cast to size_t would read far outside
      // the list.
      ASSERT_GE(i, 0) << c.what;
      EXPECT_EQ(c.list[static_cast<size_t>(i)].name, c.chosen) << c.what;
    }
  }
}

// An id is the text, its hash and the time joined without separators: 00155D012345, then
// -495945106, then 1797249600.
TEST(SystemInfoDeviceId, Shape) {
  // Hash over signed bytes, in signed decimal; the time unsigned.
  EXPECT_EQ(vantorel::compose_device_id("00155D012345", 1797249600u), "00155D012345-4959451061797249600");
  // 4000000000 does not fit a signed 32-bit number, so a signed time would show up here as a
  // negative one.
  EXPECT_EQ(vantorel::compose_device_id("0A1B2C", 4000000000u), "0A1B2C19574182334000000000");
  // The byte 0xC3 is 195 unsigned but -61 signed, and the hash of a single byte is that byte's
  // value, so -61 is followed by the time 7.
  EXPECT_EQ(vantorel::compose_device_id(std::string("\xC3", 1), 7u), "\xC3-617");

  // The real one: the adapter text, or twelve hex digits of random letters
  // and digits when the machine has no adapter.
  SystemInfo si;
  // The clock is pinned so that the time part of the id is known when the expected id is composed
  // below.
  int64_t saved = now_sec.load();
  now_sec.store(1797249600);
  si.make_device_id();
  now_sec.store(saved);
  char mac[32];
  int len = si.get_local_mac_addr(mac);
  // Without an adapter the random text is known only from the id itself, so the comparison below
  // then proves just the hash and the time.
  std::string text = len > 0 ? std::string(mac, static_cast<size_t>(len)) : si.device_id.substr(0, 12);
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos) << text;
  EXPECT_EQ(si.device_id, vantorel::compose_device_id(text, 1797249600u));
}

TEST(SystemInfoKeys, RandomKeysArePrintableAndDiffer) {
  uint8_t a[16], b[16];
  vantorel::gen_random_key(a);
  vantorel::gen_random_key(b);
  EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
  // The range leaves out the space (0x20) and control characters.
  for (uint8_t c : a) EXPECT_TRUE(c >= 0x21 && c <= 0x7E) << int(c);
}

// Zero and anything above 3145728 both become 3145728; the limit itself and smaller values pass
// unchanged.
TEST(SystemInfoSpeed, UploadLimit) {
  EXPECT_EQ(vantorel::limit_upload_speed(0xFFFFFFFFu), 3145728u);  // -1 in the file
  EXPECT_EQ(vantorel::limit_upload_speed(4000000u), 3145728u);
  EXPECT_EQ(vantorel::limit_upload_speed(0u), 3145728u);
  EXPECT_EQ(vantorel::limit_upload_speed(3145728u), 3145728u);
  EXPECT_EQ(vantorel::limit_upload_speed(512u), 512u);
}

// Times are HHMM turned into seconds of the day: 0830 is 8 * 3600 + 30 * 60 = 30600. An empty
// start means midnight, speed 0 becomes the upper limit, and fields after the fourth are ignored.
TEST(SystemInfoSpeed, WordParsing) {
  SpeedCtrlWindow w;
  ASSERT_TRUE(vantorel::parse_speed_ctrl_word("0111110|0830|1800|256", w));
  EXPECT_EQ(w.weekday_mask, "0111110");
  EXPECT_EQ(w.window_start, 30600u);
  EXPECT_EQ(w.window_end, 64800u);
  EXPECT_EQ(w.window_speed, 256u);

  ASSERT_TRUE(vantorel::parse_speed_ctrl_word("1111111||2359|0|extra", w));
  EXPECT_EQ(w.window_start, 0u);
  EXPECT_EQ(w.window_end, 86340u);
  EXPECT_EQ(w.window_speed, 3145728u);

  // A word with fewer than four fields is refused and the window passed in keeps its values.
  for (const char* bad : {"0111110|0830|1800", "0111110|0830|1800|", "", "||"}) {
    SpeedCtrlWindow untouched;
    EXPECT_FALSE(vantorel::parse_speed_ctrl_word(bad, untouched)) << bad;
    EXPECT_EQ(untouched.window_start, SpeedCtrlWindow::kNoWindow) << bad;
  }
  // Empty fields between bars count; only a final bar adds none.
  EXPECT_TRUE(vantorel::parse_speed_ctrl_word("1111111||||", w));
  // Three bars after the mask give the mask and two empty fields, one short of four; the fourth
  // bar above supplies the missing one.
  EXPECT_FALSE(vantorel::parse_speed_ctrl_word("1111111|||", w));
}

// Day 0 of the mask is Sunday, and both ends of the window belong to it, to the second.
TEST(SystemInfoSpeed, Window) {
  SpeedCtrlWindow w;
  ASSERT_TRUE(vantorel::parse_speed_ctrl_word("0111110|0830|1800|256", w));
  EXPECT_FALSE(vantorel::in_window_at(w, 0, 12 * 3600));  // Sunday noon
  EXPECT_TRUE(vantorel::in_window_at(w, 1, 12 * 3600));   // Monday noon
  EXPECT_TRUE(vantorel::in_window_at(w, 1, 30600));
  EXPECT_TRUE(vantorel::in_window_at(w, 1, 64800));
  EXPECT_FALSE(vantorel::in_window_at(w, 1, 30599));
  EXPECT_FALSE(vantorel::in_window_at(w, 1, 64801));
  EXPECT_FALSE(vantorel::in_window_at(SpeedCtrlWindow(), 1, 12 * 3600));  // no window set
  w.weekday_mask = "01";  // a short mask covers only its own days
  EXPECT_FALSE(vantorel::in_window_at(w, 5, 12 * 3600));

  // Through the object and the local clock.
  const char* old_tz = getenv("TZ");
  // Copied before setenv, which may invalidate the text getenv returned; old_tz is later used only
  // to tell whether TZ was set.
  std::string saved_tz = old_tz ? old_tz : "";
  setenv("TZ", "UTC0", 1);
  int64_t saved = now_sec.load();
  SystemInfo si;
  SpeedCtrlWindow full;
  vantorel::parse_speed_ctrl_word("0111110|0830|1800|256", full);
  si.set_speed_ctrl("0111110|0830|1800|256", full);
  now_sec.store(1797249600);  // Monday 2026-12-14 12:00 UTC
  EXPECT_TRUE(si.in_speed_ctrl_window());
  now_sec.store(1797249600 - 86400);  // the Sunday before
  EXPECT_FALSE(si.in_speed_ctrl_window());
  now_sec.store(saved);
  if (old_tz) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}

// Windows gives 2, Linux 1, or 4 when 32-bit; an unknown bitness (0) counts as 64-bit Linux, and
// an empty text gives 0.
TEST(SystemInfoMisc, OsType) {
  struct Case {
    const char* os;
    int bitness;
    int type;
  } cases[] = {
      {"Windows 7", 64, 2}, {"Linux Debian GNU/Linux 12 (bookworm)", 64, 1}, {"Linux", 32, 4},
      {"Linux", 0, 1},      {"", 64, 0},
  };
  for (const Case& c : cases) {
    SystemInfo si;
    si.os_text = c.os;
    si.bitness = c.bitness;
    EXPECT_EQ(si.get_os_type(), c.type) << c.os << " " << c.bitness;
  }
}

TEST(SystemInfoMisc, TrimWhiteList) {
  SystemInfo si;
  std::string list;
  for (int i = 1; i <= 60; ++i) list += "  10.0.0." + std::to_string(i);
  si.white_list = list + "  ";
  si.trim_white_list();
  std::string expect;
  for (int i = 1; i <= 50; ++i) expect += (i > 1 ? " " : "") + ("10.0.0." + std::to_string(i));
  // Of 60 addresses the first 50 and the very last remain, 51 in all; 51 to 59 are dropped and
  // runs of spaces shrink to one.
  EXPECT_EQ(si.white_list, expect + " 10.0.0.60");

  si.white_list = " 127.0.0.1   10.1.1.1 ";
  si.trim_white_list();
  EXPECT_EQ(si.white_list, "127.0.0.1 10.1.1.1");
}

TEST(SystemInfoMisc, NodeAddressesSortedWithoutDuplicates) {
  SystemInfo si;
  si.add_nodeaddr("b", "h2", 2);
  si.add_nodeaddr("a", "h1", 1);
  si.add_nodeaddr("c", "h3", 3);
  // A label already present keeps its first host and port, so this call changes nothing.
  si.add_nodeaddr("a", "other", 9);
  std::vector<vantorel::NodeAddr> got = si.get_nodeaddrs();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].label, "a");
  EXPECT_EQ(got[0].host, "h1");
  EXPECT_EQ(got[0].port, 1);
  EXPECT_EQ(got[1].label, "b");
  EXPECT_EQ(got[2].label, "c");
  si.clear_nodeaddrs();
  EXPECT_TRUE(si.get_nodeaddrs().empty());
}

// The key must match whole, after leading blanks; either kind of quote, a trailing carriage return
// and backslash escapes are removed. No such key gives an empty name.
TEST(SystemInfoFacts, OsReleasePrettyName) {
  struct Case {
    const char* text;
    const char* name;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Alpine Linux v3.19'", "Alpine Linux v3.19"},
      {"  PRETTY_NAME=Plain\r\n", "Plain"},
      {"PRETTY_NAME=\"Say \\\"hi\\\"\"", "Say \"hi\""},
      {"NAME=x\nXPRETTY_NAME=y\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::os_release_pretty_name(c.text), c.name) << c.text;
}

class SystemInfoInit : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = plat::current_dir();
  }
  // init makes the installation directory the working directory.
  void TearDown() override { plat::set_current_dir(saved_cwd_); }
  std::string saved_cwd_;
  testsupport::TempDir tmp_;
  // Initialized from tmp_, so it must stay declared after it.
  fs::path dir_{tmp_.path()};
};

TEST_F(SystemInfoInit, FactsBecomeMembers) {
  plat::SysFacts f;
  f.computer_name = "host1";
  f.cpu_count = 8;
  f.machine = "x86_64";
  f.os_pretty_name = "Debian GNU/Linux 12 (bookworm)";
  f.exe_path = (dir_ / "zervasrv").string();
  SystemInfo si;
  // Set beforehand to show that init_from clears values left in the object.
  si.key_flags = 6;
  si.set_other_device_id("dev");
  ASSERT_EQ(si.init_from(f), 0);
  std::string inst = dir_.string() + "/";
  EXPECT_EQ(si.install_dir, inst);
  EXPECT_EQ(si.data_dir, inst + "data/");
  EXPECT_EQ(si.archive_dir, inst + "archivedata/");
  EXPECT_EQ(si.ini_path, inst + "profiles/zerva.ini");
  EXPECT_EQ(si.log_cfg_path, inst + "profiles/log.cfg");
  // Both sides are made canonical, as the temporary path may lead through a symbolic link.
  EXPECT_EQ(fs::canonical(plat::current_dir()), fs::canonical(dir_));
  EXPECT_EQ(si.computer_name, "host1");
  EXPECT_EQ(si.cpu_count, 8);
  EXPECT_EQ(si.bitness, 64);
  EXPECT_EQ(si.os_text, "Linux Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(si.get_os_type(), 1);
  EXPECT_EQ(si.key_flags.load(), 0u);
  EXPECT_EQ(si.get_other_device_id(), "");
  // The value before any configuration is loaded; LoadConfig on an empty file then sets 3145728.
  EXPECT_EQ(si.upload_speed.load(), 1024u);
  SpeedCtrlWindow w = si.get_speed_window();
  EXPECT_EQ(w.window_speed, 1024u);
  EXPECT_EQ(w.window_start, SpeedCtrlWindow::kNoWindow);
  EXPECT_EQ(w.window_end, SpeedCtrlWindow::kNoWindow);
  EXPECT_EQ(w.weekday_mask, "1111111");

  // Machine names other than the known ones give bitness 0, not an error.
  for (auto [machine, bits] : {std::pair<const char*, int>{"i686", 32}, {"aarch64", 0}, {"", 0}}) {
    f.machine = machine;
    si.init_from(f);
    EXPECT_EQ(si.bitness, bits) << machine;
  }
  f.os_pretty_name.clear();
  si.init_from(f);
  EXPECT_EQ(si.os_text, "Linux");
}

// Reads the real host, so it passes only on x86_64, with a loopback adapter, in a binary named
// test_core.
TEST(SystemInfoFacts, ThisMachine) {
  plat::SysFacts f;
  EXPECT_EQ(plat::read_sys_facts(f), 0);
  EXPECT_FALSE(f.computer_name.empty());
  EXPECT_GE(f.cpu_count, 1);
  EXPECT_EQ(f.machine, "x86_64");
  EXPECT_TRUE(fs::path(f.exe_path).is_absolute()) << f.exe_path;
  EXPECT_EQ(fs::path(f.exe_path).filename(), "test_core");

  std::vector<plat::NetAdapter> adapters;
  ASSERT_EQ(plat::list_net_adapters(adapters), 0);
  bool has_loopback = false;
  for (const plat::NetAdapter& a : adapters) has_loopback |= a.loopback && a.hw_type == plat::kHwTypeLoopback;
  EXPECT_TRUE(has_loopback);
}

}  // namespace
