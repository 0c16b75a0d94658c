/*
 * Keeps the process's shared facts and settings: machine, paths, device id, tokens, keys, node
 * addresses, the current run and the upload speed window. init() reads the platform's facts and
 * init_from() derives the paths from them and resets some settings; make_device_id() builds an id
 * from an adapter's address or from random characters. Settings that change while threads run are
 * copied in and out under one spin lock or are atomics. The facts and paths are written without
 * the lock, so init() has to finish before other threads read them.
 */
#include "client/core/systeminfo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/common/fsutil.h"
#include "lib/common/hashes.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/common/strconv.h"

namespace vantorel {

SystemInfo system_info;

namespace {

std::string hex_text(const uint8_t* p, size_t n) {
  std::string out(2 * n + 1, '\0');
  // The buffer has one character more than the digits need; the returned count cuts it to length.
  out.resize(bin_to_hex(p, n, &out[0]));
  return out;
}

// Draws n characters of `alphabet` uniformly from the kernel's random source.
void random_chars(const char* alphabet, size_t alphabet_len, uint8_t* out, size_t n) {
  // Bytes at or above the largest multiple of the alphabet's size are
  // dropped, so every character is equally likely.
  const unsigned limit = 256u - 256u % static_cast<unsigned>(alphabet_len);
  size_t have = 0;
  while (have < n) {
    uint8_t buf[64];
    if (plat::random_bytes(buf, sizeof(buf)) != 0) {
      // Keys and ids are drawn here, so the process ends rather than go on with predictable bytes.
      LOG_FATAL("no random source");
      abort();
    }
    for (size_t i = 0; i < sizeof(buf) && have < n; ++i) {
      if (buf[i] < limit) out[have++] = static_cast<uint8_t>(alphabet[buf[i] % alphabet_len]);
    }
  }
}

int bitness_of_machine(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64") return 64;
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return 32;
  printf("Warning: The processor architecture=%s not supported\n", machine.c_str());
  // 0 stands for an unknown machine, and start-up goes on with it.
  return 0;
}

}  // namespace

uint32_t limit_upload_speed(uint32_t kbps) {
  // 0 means no limit of its own and becomes the maximum, as does a speed above it.
  return (kbps == 0 || kbps > kMaxUploadSpeed) ? kMaxUploadSpeed : kbps;
}

// Turns a time written as the number HHMM into seconds of the day. Reading 830 as minutes gives
// 49800 seconds, which counts each hour as 100 minutes; taking off 40 minutes (2400 seconds) for
// each of the 8 hours leaves 30600, which is 8:30.
static uint32_t hhmm_to_seconds(uint32_t t) { return t * 60 - (t / 100) * 2400; }

static uint32_t dec_field(const std::string& s) {
  uint32_t v = 0;
  for (char c : s) {
    // Reading stops at the first character that is not a digit, so an empty field or one without a
    // leading digit gives 0.
    if (c < '0' || c > '9') break;
    const uint32_t digit = static_cast<uint32_t>(c - '0');
    // A longer number than any time or speed saturates instead of wrapping.
    if (v > (0xFFFFFFFFu - digit) / 10) return 0xFFFFFFFFu;
    v = v * 10 + digit;
  }
  return v;
}

bool parse_speed_ctrl_word(const std::string& word, SpeedCtrlWindow& out) {
  const std::vector<std::string> fields = split_fields(word, '|');  // a final '|' adds no empty field
  // out is untouched when fields are missing; fields after the fourth are ignored.
  if (fields.size() < 4) return false;
  out.weekday_mask = fields[0];
  // The word 0111110|830|1800|2048 gives a window from 30600 to 64800 and a speed of 2048, if the
  // maximum allows it.
  out.window_start = hhmm_to_seconds(dec_field(fields[1]));
  out.window_end = hhmm_to_seconds(dec_field(fields[2]));
  out.window_speed = limit_upload_speed(dec_field(fields[3]));
  return true;
}

bool in_window_at(const SpeedCtrlWindow& w, int weekday, uint32_t sec_of_day) {
  // The mask has one character per weekday; a day beyond its end counts as outside, so an empty
  // mask switches the window off.
  if (weekday < 0 || static_cast<size_t>(weekday) >= w.weekday_mask.size()) return false;
  if (w.weekday_mask[static_cast<size_t>(weekday)] != '1') return false;
  // Both ends belong to the window: one that ends at 1800 still holds second 64800 but not 64801.
  return w.window_start <= sec_of_day && sec_of_day <= w.window_end;
}

int select_id_adapter(const std::vector<plat::NetAdapter>& adapters) {
  std::vector<int> order;
  for (size_t i = 0; i < adapters.size(); ++i) {
    if (!adapters[i].loopback && adapters[i].hw_type != plat::kHwTypeLoopback) order.push_back(static_cast<int>(i));
  }
  // Sorting by interface index makes the choice independent of the order in which the platform
  // lists the adapters, so the same machine tends to get the same one.
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return adapters[a].index < adapters[b].index; });
  // The Ethernet or Wi-Fi adapter with the lowest index wins.
  for (int i : order) {
    uint16_t t = adapters[i].hw_type;
    if (t == plat::kHwTypeEther || t == plat::kHwTypeIeee80211 || t == plat::kHwTypeIeee80211Prism ||
        t == plat::kHwTypeIeee80211Radiotap) {
      return i;
    }
  }
  // With neither kind present, the adapter with the highest index stands in; -1 means there are
  // only loopback adapters or none.
  return order.empty() ? -1 : order.back();
}

std::string compose_device_id(const std::string& text, uint32_t unix_time) {
  uint32_t h = str_hash33(text.c_str());
  char tail[32];
  // The hash is printed as a signed number, so the tail may begin with a minus sign: a hash of
  // 0xFFFFFFFF gives -1. At most 11 and 10 characters plus the terminator fit the buffer.
  snprintf(tail, sizeof(tail), "%d%u", static_cast<int>(static_cast<int32_t>(h)), static_cast<unsigned>(unix_time));
  return text + tail;
}

void gen_random_key(uint8_t out[16]) {
  char printable[0x7E - 0x21 + 1];
  for (int c = 0x21; c <= 0x7E; ++c) printable[c - 0x21] = static_cast<char>(c);
  // The key consists of 16 printable characters without the space, drawn from 94, and has no
  // terminator.
  random_chars(printable, sizeof(printable), out, 16);
}

int SystemInfo::init() {
  plat::SysFacts facts;
  plat::read_sys_facts(facts);
  return init_from(facts);
}

int SystemInfo::init_from(const plat::SysFacts& facts) {
  key_flags.store(0, std::memory_order_relaxed);
  set_other_device_id(std::string());

  computer_name = facts.computer_name;
  cpu_count = facts.cpu_count;
  bitness = bitness_of_machine(facts.machine);
  os_text = facts.os_pretty_name.empty() ? std::string("Linux") : "Linux " + facts.os_pretty_name;

  size_t slash = facts.exe_path.rfind('/');
  // The slash is kept, because the paths below are made by plain appending: /opt/app/service gives
  // /opt/app/. A path without a slash falls back to the current directory.
  install_dir = slash == std::string::npos ? std::string("./") : facts.exe_path.substr(0, slash + 1);
  int rc = plat::set_current_dir(install_dir);
  // A failure here or in making the directories is logged and start-up continues; the result is 0
  // in either case.
  if (rc != 0) LOG_ERROR("chdir(%s) error: %d", install_dir.c_str(), rc);

  data_dir = install_dir + "data/";
  archive_dir = install_dir + "archivedata/";
  log_cfg_path = install_dir + "profiles/log.cfg";
  ini_path = install_dir + "profiles/zerva.ini";
  // The configuration holds the data key and the catalogues every backed-up
  // name: their directories are private to the service.
  for (const std::string& dir : {install_dir + "profiles/", data_dir, archive_dir}) {
    rc = mkdir_recursive(dir, 0700);
    if (rc != 0) LOG_ERROR("mkdir(%s) error: %d", dir.c_str(), rc);
  }

  upload_speed.store(1024, std::memory_order_relaxed);
  // An empty word and a default window leave speed control unset until a setting is applied.
  set_speed_ctrl(std::string(), SpeedCtrlWindow());
  return 0;
}

int SystemInfo::make_device_id() {
  char text[32] = {};
  int len = get_local_mac_addr(text);
  std::string id;
  if (len > 0) {
    id.assign(text, static_cast<size_t>(len));
  } else {
    static const char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    uint8_t chars[6];
    random_chars(kAlnum, sizeof(kAlnum) - 1, chars, sizeof(chars));
    // Six random characters become 12 hex digits, as many as a six-byte hardware address gives.
    id = hex_text(chars, sizeof(chars));
  }
  // The time is part of the id, so now_sec has to be set before this call, and a call in a later
  // second gives another id.
  device_id = compose_device_id(id, static_cast<uint32_t>(now_sec.load(std::memory_order_relaxed)));
  return 0;
}

int SystemInfo::get_local_mac_addr(char* out) {
  out[0] = '\0';
  std::vector<plat::NetAdapter> adapters;
  int rc = plat::list_net_adapters(adapters);
  if (rc != 0) {
    LOG_ERROR("getifaddrs failed with error: %d", rc);
    return 0;
  }
  int i = select_id_adapter(adapters);
  // 0 tells the caller that there is no address, as after a failed listing, and it then uses
  // random characters.
  if (i < 0) return 0;
  const std::vector<uint8_t>& addr = adapters[static_cast<size_t>(i)].hw_addr;
  std::string hex = hex_text(addr.data(), addr.size());
  memcpy(out, hex.c_str(), hex.size() + 1);
  return static_cast<int>(hex.size());
}

void SystemInfo::trim_white_list() {
  std::vector<std::string> entries;
  size_t pos = 0;
  while (pos < white_list.size()) {
    size_t start = white_list.find_first_not_of(' ', pos);
    // Only spaces are left, so there is no further entry.
    if (start == std::string::npos) break;
    size_t end = white_list.find(' ', start);
    if (end == std::string::npos) end = white_list.size();
    entries.push_back(white_list.substr(start, end - start));
    pos = end;
  }
  std::string out;
  for (size_t i = 0; i < entries.size() && i < 50; ++i) {
    if (i > 0) out.push_back(' ');
    out += entries[i];
  }
  // Beyond 50 entries the first 50 and the very last one stay: of 60, entries 51 to 59 are
  // dropped. Runs of spaces shrink to one, and duplicates are kept.
  if (entries.size() > 50) out += " " + entries.back();
  white_list = out;
}

bool SystemInfo::in_speed_ctrl_window() const {
  int weekday = 0;
  uint32_t sec = 0;
  // When the local time cannot be determined, the answer is that no window applies.
  if (plat::local_day_time(now_sec.load(std::memory_order_relaxed), weekday, sec) != 0) return false;
  return in_window_at(get_speed_window(), weekday, sec);
}

int SystemInfo::get_os_type() const {
  if (os_text.find("Windows") != std::string::npos) return 2;
  // An unknown bitness of 0 is reported like 64.
  if (os_text.find("Linux") != std::string::npos) return bitness == 32 ? 4 : 1;
  return 0;
}

void SystemInfo::clear_nodeaddrs() {
  SpinGuard g(lock);
  nodeaddrs.clear();
}

bool SystemInfo::add_nodeaddr(const std::string& label, const std::string& host, uint16_t port) {
  SpinGuard g(lock);
  // The list stays sorted by label, which this binary search depends on.
  auto it = std::lower_bound(nodeaddrs.begin(), nodeaddrs.end(), label,
                             [](const NodeAddr& a, const std::string& l) { return a.label < l; });
  // The first address under a label stays; a second one is refused even if its host or port
  // differs.
  if (it != nodeaddrs.end() && it->label == label) return false;
  nodeaddrs.insert(it, NodeAddr{label, host, port});
  return true;
}

std::vector<NodeAddr> SystemInfo::get_nodeaddrs() const {
  SpinGuard g(lock);
  // The caller gets a copy, which a later clear or add does not change.
  return nodeaddrs;
}

void SystemInfo::set_task_status_snapshot(const taskstore::TaskLegacyRecord& rec) {
  SpinGuard g(lock);
  current_run = rec;
}

taskstore::TaskLegacyRecord SystemInfo::get_current_run() const {
  SpinGuard g(lock);
  return current_run;
}

// Copy-out accessors: the copy is made under the lock, the caller uses it
// after the lock is gone.
#define SYSINFO_TEXT_ACCESSORS(name)                     \
  std::string SystemInfo::get_##name() const {           \
    SpinGuard g(lock);                                   \
    return name;                                         \
  }
// Each use defines the getter of the member it names.
SYSINFO_TEXT_ACCESSORS(session_token)
SYSINFO_TEXT_ACCESSORS(register_id)
SYSINFO_TEXT_ACCESSORS(private_key)
SYSINFO_TEXT_ACCESSORS(target_ip)
SYSINFO_TEXT_ACCESSORS(notify_mailbox)
SYSINFO_TEXT_ACCESSORS(speed_ctrl_word)
SYSINFO_TEXT_ACCESSORS(other_device_id)
SYSINFO_TEXT_ACCESSORS(data_path)
#undef SYSINFO_TEXT_ACCESSORS

void SystemInfo::set_session_token(const std::string& v) {
  SpinGuard g(lock);
  session_token = v;
}
void SystemInfo::set_register_id(const std::string& v) {
  SpinGuard g(lock);
  register_id = v;
}
void SystemInfo::set_target_ip(const std::string& v) {
  SpinGuard g(lock);
  target_ip = v;
}
void SystemInfo::set_notify_mailbox(const std::string& v) {
  SpinGuard g(lock);
  notify_mailbox = v;
}
void SystemInfo::set_other_device_id(const std::string& v) {
  SpinGuard g(lock);
  other_device_id = v;
}
void SystemInfo::set_data_path(const std::string& v) {
  SpinGuard g(lock);
  data_path = v;
}

SpeedCtrlWindow SystemInfo::get_speed_window() const {
  SpinGuard g(lock);
  return window;
}

void SystemInfo::set_speed_ctrl(const std::string& word, const SpeedCtrlWindow& w) {
  SpinGuard g(lock);
  // The word and its parsed window change under one lock, but readers fetch them in two calls and
  // may get one from before a change and the other from after it.
  speed_ctrl_word = word;
  window = w;
}

void SystemInfo::get_data_key(uint8_t out[16]) const {
  SpinGuard g(lock);
  // Copying under the lock keeps a reader from getting half of an old key and half of a new one;
  // out needs room for all 16 bytes.
  memcpy(out, data_key, sizeof(data_key));
}
void SystemInfo::set_data_key(const uint8_t key[16]) {
  SpinGuard g(lock);
  memcpy(data_key, key, sizeof(data_key));
}
void SystemInfo::get_data_key2(uint8_t out[16]) const {
  SpinGuard g(lock);
  memcpy(out, data_key2, sizeof(data_key2));
}
void SystemInfo::set_data_key2(const uint8_t key[16]) {
  SpinGuard g(lock);
  memcpy(data_key2, key, sizeof(data_key2));
}

}  // namespace vantorel
