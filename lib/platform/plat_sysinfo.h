// Facts about the machine and the running program that the settings object
// records at start-up, the network adapters that the device identifier is
// made from, random bytes for keys, and the working directory. The settings
// object turns these raw facts into its own members; the rules it applies
// live there, so they can be tested with facts made up by a test.
// Any thread may call these.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

struct SysFacts {
  std::string computer_name;   // host name
  int cpu_count = 0;           // processors online
  std::string machine;         // processor architecture as uname names it ("x86_64")
  std::string os_pretty_name;  // PRETTY_NAME of /etc/os-release; empty when unknown
  std::string exe_path;        // full path of the running program
};

// Fills every fact it can; returns 0, or the code of the first fact that
// could not be read (that fact is left empty or 0).
int read_sys_facts(SysFacts& out);

// Full path of the running program (/proc/self/exe). Returns 0 or a code.
int executable_path(std::string& out);

// PRETTY_NAME out of the text of an os-release file: the value unquoted
// (double or single quotes, backslash escapes inside double quotes);
// empty when the key is missing.
std::string os_release_pretty_name(const std::string& text);

// Hardware types of an adapter (the kernel's ARPHRD_* numbers).
constexpr uint16_t kHwTypeEther = 1;
constexpr uint16_t kHwTypePpp = 512;
constexpr uint16_t kHwTypeLoopback = 772;
constexpr uint16_t kHwTypeIeee80211 = 801;
constexpr uint16_t kHwTypeIeee80211Prism = 802;
constexpr uint16_t kHwTypeIeee80211Radiotap = 803;
constexpr uint16_t kHwTypeNone = 65534;

struct NetAdapter {
  std::string name;
  uint32_t index = 0;            // interface index
  uint16_t hw_type = 0;          // kHwType*
  bool loopback = false;         // the interface is flagged loopback
  std::vector<uint8_t> hw_addr;  // hardware address, at most 8 bytes; may be empty
};

// Every link-layer interface of the machine in the order the kernel lists
// them. Returns 0 or the code of the failed enumeration.
int list_net_adapters(std::vector<NetAdapter>& out);

// Dotted texts of every IPv4 address of the machine's interfaces, loopback
// included, in the order the kernel lists them. Returns 0 or a code.
int list_ipv4_addresses(std::vector<std::string>& out);

// Fills buf with n bytes from the kernel's random source. Returns 0 or a code.
int random_bytes(void* buf, size_t n);

// Weekday (0 = Sunday) and seconds since local midnight of a Unix time.
// Returns 0, or 22 when the time cannot be converted.
int local_day_time(int64_t unix_sec, int& weekday, uint32_t& sec_of_day);

// The process's working directory.
int set_current_dir(const std::string& path);
std::string current_dir();

}  // namespace plat
