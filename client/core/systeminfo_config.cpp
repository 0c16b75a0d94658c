// SystemInfo's configuration file and the values it keeps enciphered.
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "client/core/systeminfo.h"
#include "lib/common/ciphertable.h"
#include "lib/common/fsutil.h"
#include "lib/common/inifile.h"
#include "lib/common/logger.h"
#include "lib/common/strconv.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_fs.h"
#include "lib/platform/plat_textfile.h"

namespace vantorel {

namespace {

std::string hex_decode(const std::string& hex) {
  std::string out(hex.size() / 2, '\0');
  size_t n = hex_to_bin(hex.data(), hex.size(), &out[0]);
  out.resize(n);
  return out;
}

std::string hex_encode(const uint8_t* data, size_t n) {
  std::string out(2 * n + 1, '\0');
  out.resize(bin_to_hex(data, n, &out[0]));
  return out;
}

constexpr int64_t kI32Min = INT32_MIN;
constexpr int64_t kI32Max = INT32_MAX;
constexpr int64_t kMaxThreads = 64;
constexpr int64_t kMaxStorages = 7;  // a chunk's flags keep the storage number in 3 bits
// The interval is kept in 32-bit seconds.
constexpr int64_t kMaxIntervalDays = INT32_MAX / 86400;

// Leading blanks, an optional sign, then digits up to the first non-digit;
// saturates instead of wrapping, so a huge value is clamped, not turned into
// a small or negative one.
int64_t read_number(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t v = 0;
  const uint64_t cap = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    v = v > (cap - digit) / 10 ? cap : v * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(v);
  return v == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
}

bool is_hex_bytes(const std::string& text) {
  if (text.size() % 2 != 0) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_hex_key(const std::string& text) { return text.size() == 32 && is_hex_bytes(text); }

bool is_device_name(const std::string& text) {
  if (text.empty() || text[0] == '.') return false;
  for (char c : text) {
    if (c <= 0x20 || c >= 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

// A section name from a damaged file: only its printable ASCII is logged.
std::string printable_name(const std::string& text) {
  std::string out;
  for (char c : text) out += (c > 0x20 && c < 0x7F) ? c : '?';
  return out.substr(0, 64);
}

std::string read_failure_text(int rc) {
  switch (rc) {
    case plat::kNotPlainText: return "not ASCII, nor UTF-8 with a byte-order mark";
    case plat::kIsDirectory: return "a directory";
    case plat::err::kInvalidFunction: return "not a regular file";
    case plat::err::kFileTooLarge: return "larger than a configuration file can be";
    default: break;
  }
  std::string text = plat::error_text(rc);
  return text.empty() ? std::string("read error") : text;
}

// Result of holding one number to its setting's range.
struct Held {
  int64_t value;
  bool defaulted;
};

Held hold_to_range(const SystemInfo& si, const SystemInfo::ConfigSetting& s, int64_t v) {
  int64_t def = s.default_of ? s.default_of(si) : s.def;
  if (v < s.min) {
    if (v != 0) {
      LOG_WARN("[LoadConfig]: [%s] %s=%lld is below %lld, the default %lld is used", s.section, s.key,
               static_cast<long long>(v), static_cast<long long>(s.min), static_cast<long long>(def));
    }
    return {def, true};
  }
  if (v > s.max) {
    LOG_WARN("[LoadConfig]: [%s] %s=%lld is above %lld, %lld is used", s.section, s.key, static_cast<long long>(v),
             static_cast<long long>(s.max), static_cast<long long>(s.max));
    return {s.max, false};
  }
  return {v, false};
}

// Whether an earlier start made the task database in data_dir: only then
// can a device id be lost. A look-up that fails for another reason than a
// missing name counts as made: a new identity is never taken on a guess.
bool catalogue_made_before(const std::string& data_dir) {
  // Any file of the catalogue with rows in it: the task database may be the
  // one that was lost with the configuration.
  for (const char* name : {"t", "m", "f0", "df0", "fb0", "fb1", "b0", "b1", "t.bak"}) {
    plat::FileStat st;
    const int rc = plat::file_stat((data_dir + name).c_str(), &st);
    if (rc == plat::err::kFileNotFound || rc == plat::err::kPathNotFound) continue;
    if (rc != 0 || st.size > 0) return true;
  }
  return false;
}

}  // namespace

const std::vector<SystemInfo::ConfigSetting>& SystemInfo::config_settings() {
  using S = SystemInfo;
  // Builders of the two kinds of row, so the table below reads as a table.
  auto number = [](const char* section, const char* key, int64_t def, int64_t min, int64_t max, bool write_default,
                   void (*store)(S&, int64_t), int64_t (*default_of)(const S&) = nullptr) {
    return ConfigSetting{section, key, def, min, max, write_default, default_of, store, nullptr, nullptr};
  };
  auto text = [](const char* section, const char* key, int (*handler)(S&, const std::string&, std::string*),
                 const char* form = "") {
    return ConfigSetting{section, key, 0, 0, 0, false, nullptr, nullptr, handler, form};
  };

  static const std::vector<ConfigSetting> table = {
      text("General", "ChannelID", [](S& s, const std::string& v, std::string*) {
        s.channel_id = v;
        return 0;
      }),
      number("General", "UserID", 0, INT64_MIN, INT64_MAX, false,
             [](S& s, int64_t v) { s.user_id.store(static_cast<uint64_t>(v), std::memory_order_relaxed); }),
      // A cut or mistyped account would log in as nobody at every start, and
      // every run would wait for a session that never comes: the start ends.
      text("General", "RegisterID", [](S& s, const std::string& v, std::string*) {
        if (!is_hex_bytes(v)) return plat::err::kCrtBadArgument;
        s.set_register_id(hex_decode(v));
        return 0;
      }, "hexadecimal digits in pairs or empty"),
      text("General", "Password", [](S& s, const std::string& v, std::string*) {
        s.set_session_token(hex_decode(v));
        return 0;
      }),
      text("General", "PrivateKey", [](S& s, const std::string& v, std::string*) {
        SpinGuard g(s.lock);
        s.private_key = v;
        return 0;
      }),
      // The id names the device's catalogue copy on the nodes and a directory
      // at a rebuild: one that cannot be one name ends the start.
      text("General", "DeviceID", [](S& s, const std::string& v, std::string* file_value) {
        if (!v.empty() && !is_device_name(v)) return plat::err::kCrtBadArgument;
        s.device_id = v;
        if (v.empty()) {
          s.make_device_id();
          *file_value = s.device_id;
        }
        return 0;
      }, "one name of printable characters without '/', '\\' or a leading '.'"),
      text("Database", "DumpDir", [](S& s, const std::string& v, std::string* file_value) {
        s.dump_dir = v;
        if (v.empty()) {
          s.dump_dir = get_largest_fixed_drive();
          if (s.dump_dir.empty() || s.dump_dir.back() != '/') s.dump_dir += '/';
          s.dump_dir += "DBCache/";
          *file_value = s.dump_dir;
        }
        return 0;
      }),
      // Local accounts besides root, the service's own and the usual ones
      // (mysql, mssql) that may hold a database server's port and so be
      // sent its password: names separated by commas.
      text("Database", "ServerAccounts", [](S& s, const std::string& v, std::string*) {
        s.db_server_accounts = v;
        return 0;
      }),
      // A key of any other length would encipher every backup with a partly
      // zero key that no later start could reproduce: the start ends instead.
      text("General", "EncryptionKey", [](S& s, const std::string& v, std::string*) {
        uint8_t key[16] = {};
        if (!v.empty()) {
          if (!is_hex_key(v)) return plat::err::kCrtBadArgument;
          hex_to_bin(v.data(), v.size(), key);
        }
        s.set_data_key(key);
        memset(key, 0, sizeof key);
        return 0;
      }, "32 hexadecimal digits or empty"),
      number("Settings", "EmailNotifyEnable", 0, INT64_MIN, INT64_MAX, false,
             [](S& s, int64_t v) { s.email_notify.store(v != 0 ? 1 : 0, std::memory_order_relaxed); }),
      text("Settings", "NotifyMailBox", [](S& s, const std::string& v, std::string*) {
        std::string mailbox = v;
        if (mailbox.empty()) {
          s.email_notify.store(1, std::memory_order_relaxed);
          mailbox = s.get_register_id();
        }
        s.set_notify_mailbox(mailbox);
        return 0;
      }),
      number("Settings", "DownloadSpeed", 0, kI32Min, kI32Max, false,
             [](S& s, int64_t v) { s.download_speed.store(static_cast<int32_t>(v), std::memory_order_relaxed); }),
      // 0 and anything above the maximum mean "no limit".
      number("Settings", "UploadSpeed", kMaxUploadSpeed, 1, kMaxUploadSpeed, false,
             [](S& s, int64_t v) { s.upload_speed.store(static_cast<uint32_t>(v), std::memory_order_relaxed); }),
      text("Settings", "SpeedCtrlWord", [](S& s, const std::string& v, std::string*) {
        std::string word = s.decrypt_config_value(v);
        SpeedCtrlWindow window_read;
        if (!word.empty() && !parse_speed_ctrl_word(word, window_read)) {
          LOG_WARN("[WARN]: wrong format of ctrlspeed word.");
          word.clear();
        }
        s.set_speed_ctrl(word, window_read);
        return 0;
      }),
      number(
          "Settings", "ChunkProcessorThreadNum", 1, 1, kMaxThreads, true,
          [](S& s, int64_t v) { s.chunk_thread_num = static_cast<int32_t>(v); },
          [](const S& s) -> int64_t {
            int64_t half = s.cpu_count / 2;
            return half < 1 ? 1 : (half > kMaxThreads ? kMaxThreads : half);
          }),
      number("Settings", "CompressMethodType", 0, kI32Min, kI32Max, false,
             [](S& s, int64_t v) { s.compress_method = static_cast<int32_t>(v); }),
      number("Settings", "NetThreadNum", 1, 1, kMaxThreads, false,
             [](S& s, int64_t v) { s.net_thread_num = static_cast<int32_t>(v); }),
      number("Settings", "DirReadCache", 30, 1, 100000, false,
             [](S& s, int64_t v) { s.dir_read_cache = static_cast<int32_t>(v); }),
      number("Settings", "ValidateOnVersionDelete", 0, 1, kI32Max, true,
             [](S& s, int64_t v) { s.validate_on_delete = v > 0 ? 1 : 0; }),
      number("Settings", "MaxIncrBackupCnt", 20, 1, 100000, true,
             [](S& s, int64_t v) { s.max_incr_backup_cnt = static_cast<int32_t>(v); }),
      number("Settings", "FullBackupIntervalByDay", 15, 1, kMaxIntervalDays, true,
             [](S& s, int64_t v) { s.full_backup_interval = static_cast<int32_t>(v * 86400); }),
      number("General", "WorkMode", 0, kI32Min, kI32Max, false,
             [](S& s, int64_t v) {
               s.work_mode.store(static_cast<int32_t>(v), std::memory_order_relaxed);
               s.driver_type.store(v != 0 ? 1 : 0, std::memory_order_relaxed);
             }),
      number("LocalStorage", "DriverType", 0, kI32Min, kI32Max, false,
             [](S& s, int64_t v) { s.storage_driver_type = static_cast<int32_t>(v); }),
      text("LocalStorage", "DataPath", [](S& s, const std::string& v, std::string*) {
        s.set_data_path(v);
        return 0;
      }),
      // The file gets the loopback address; the member stays empty until the
      // next load.
      text("GrantIP", "WhiteList", [](S& s, const std::string& v, std::string* file_value) {
        s.white_list = v;
        if (v.empty()) *file_value = "127.0.0.1";
        return 0;
      }),
      text("LoginSrv", "host", [](S& s, const std::string& v, std::string* file_value) {
        s.login_srv_host = v.empty() ? std::string(kDefaultLoginSrvHost) : v;
        if (v.empty()) *file_value = s.login_srv_host;
        return 0;
      }),
      number("LoginSrv", "port", 40000, 1, 65535, true,
             [](S& s, int64_t v) { s.local_port = static_cast<uint16_t>(v); }),
      text("CtrlSrv", "host", [](S& s, const std::string& v, std::string* file_value) {
        s.ctrl_srv_host = v.empty() ? std::string(kDefaultCtrlSrvHost) : v;
        if (v.empty()) *file_value = s.ctrl_srv_host;
        return 0;
      }),
      number("CtrlSrv", "port", 1286, 1, 65535, true,
             [](S& s, int64_t v) { s.ctrl_srv_port = static_cast<uint16_t>(v); }),
      // Lets an administrator refuse restores that the control node pushes.
      // Only an empty value means the default (on, written to the file); any
      // other text that does not read as a non-zero number turns it off.
      text("CtrlSrv", "AllowRemoteRestore", [](S& s, const std::string& v, std::string* file_value) {
        s.allow_remote_restore = v.empty() || read_number(v) != 0 ? 1 : 0;
        if (v.empty()) *file_value = "1";
        return 0;
      }),
      text("LogSrv", "host", [](S& s, const std::string& v, std::string* file_value) {
        s.log_srv_host = v.empty() ? std::string(kDefaultLogSrvHost) : v;
        if (v.empty()) *file_value = s.log_srv_host;
        return 0;
      }),
      number("Cloud5", "EnableCloud5", 0, INT64_MIN, INT64_MAX, false,
             [](S& s, int64_t v) { s.enable_cloud5 = v != 0 ? 1 : 0; }),
      number("Cloud5", "StorageNumber", 3, 1, kMaxStorages, false,
             [](S& s, int64_t v) {
               s.storage_number = static_cast<int32_t>(v);
               s.cloud5_usage = std::vector<std::atomic<uint64_t>>(s.enable_cloud5 ? static_cast<size_t>(v) + 1 : 0);
             }),
  };
  return table;
}

int SystemInfo::LoadConfig(const char* path) {
  IniFile ini;
  int rc = ini.ini_load(path);
  // Only a missing or empty file may be replaced by the defaults: anything
  // else may hold the data key of every earlier backup.
  if (rc != 0 && rc != plat::err::kFileNotFound && rc != plat::err::kCrtBadArgument) {
    LOG_FATAL("[LoadConfig]: cannot read %s: %s (code %d); the file is left as it is", path,
              read_failure_text(rc).c_str(), rc);
    return rc;
  }
  // A first start has no file yet (or an empty one): the defaults below are
  // written, which is no news worth more than a debug line.
  if (rc != 0) LOG_DEBUG("[LoadConfig]: Reading cfg, code - [%d]", rc);
  // The keys below a broken section line sit in the section before it: read
  // as they are, the device would start again without its id and its key.
  if (const std::string* broken = ini.broken_section(); broken != nullptr) {
    LOG_FATAL("[LoadConfig]: %s: the section line [%s has no closing ']'; the file is left as it is", path,
              printable_name(*broken).c_str());
    return plat::err::kCrtBadArgument;
  }
  // Every start writes the device id to the file: a file with neither the
  // id nor a data key beside a catalogue was emptied or replaced, and a new
  // id and key would leave every earlier version behind blocks no later key
  // deciphers.
  if (ini.ini_get("General", "DeviceID").empty() && ini.ini_get("General", "EncryptionKey").empty() &&
      catalogue_made_before(data_dir)) {
    LOG_FATAL("[LoadConfig]: %s has no [General] DeviceID nor EncryptionKey, but the catalogue in %s was made by an "
              "earlier start; the file is left as it is", path, data_dir.c_str());
    return plat::err::kCrtBadArgument;
  }

  sched_interval.store(3, std::memory_order_relaxed);
  for (const ConfigSetting& s : config_settings()) {
    const std::string& value = ini.ini_get(s.section, s.key);
    std::string file_value;
    if (s.text) {
      rc = s.text(*this, value, &file_value);
      if (rc != 0) {
        // The value may be a key: only its name is logged.
        LOG_FATAL("[LoadConfig]: %s: [%s] %s must be %s; the file is left as it is", path, s.section, s.key, s.form);
        return rc;
      }
    } else {
      Held held = hold_to_range(*this, s, read_number(value));
      s.store(*this, held.value);
      if (held.defaulted && s.write_default) file_value = int64_to_string(held.value);
    }
    if (!file_value.empty()) ini.ini_set(s.section, s.key, file_value);
  }

  if (login_outlived_key()) {
    LOG_FATAL("[LoadConfig]: %s: [General] EncryptionKey is missing, but the stored login was enciphered with a key; "
              "the file is left as it is", path);
    return plat::err::kCrtBadArgument;
  }

  rc = ini.ini_flush();
  if (rc != 0) LOG_ERROR("[LoadConfig]: write %s error: %d", path, rc);
  return 0;
}

// The stored login is enciphered with the data key once there is one (with
// none before): a login that no longer deciphers without a key shows that
// the key's line was lost, and a new key would be taken for every backup.
bool SystemInfo::login_outlived_key() const {
  uint8_t key[16];
  get_data_key(key);
  bool keyed = false;
  for (uint8_t b : key) keyed = keyed || b != 0;
  memset(key, 0, sizeof key);
  const std::string login = get_private_key();
  return !keyed && !login.empty() && decrypt_config_value(login).empty();
}

std::string SystemInfo::encrypt_config_value(const std::string& text) const {
  uint8_t key[16];
  get_data_key(key);
  std::vector<uint8_t> out(text.size() + 16);
  uint32_t out_len = static_cast<uint32_t>(out.size());
  int rc = cipher_table.encrypt(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                                out.data(), &out_len, key, 128);
  memset(key, 0, sizeof(key));
  if (rc != 0) return std::string();
  return hex_encode(out.data(), out_len);
}

std::string SystemInfo::decrypt_config_value(const std::string& hex) const {
  if (hex.empty()) return std::string();
  std::vector<uint8_t> in(hex.size() / 2 + 1);
  uint32_t in_len = static_cast<uint32_t>(hex_to_bin(hex.data(), hex.size(), in.data()));
  std::vector<uint8_t> out(in_len + 16);
  uint32_t out_len = static_cast<uint32_t>(out.size());
  uint8_t key[16];
  get_data_key(key);
  int rc = cipher_table.decrypt(in.data(), in_len, out.data(), &out_len, key, 128);
  memset(key, 0, sizeof(key));
  // A value that does not decipher (not whole blocks, bad padding) gives
  // nothing rather than whatever the buffer held.
  if (rc != 0 || out_len > out.size()) return std::string();
  return std::string(reinterpret_cast<const char*>(out.data()), out_len);
}

void SystemInfo::set_private_key(const std::string& password) {
  std::string enciphered = encrypt_config_value(password);
  SpinGuard g(lock);
  private_key = enciphered;
}

void SystemInfo::set_private_key_hex(const std::string& hex) {
  SpinGuard g(lock);
  private_key = hex;
}

std::string SystemInfo::get_passwd() const {
  std::string enciphered = get_private_key();
  if (enciphered.empty()) {
    LOG_WARN("[WARN]: No success login info found.");
    return std::string();
  }
  return decrypt_config_value(enciphered);
}

}  // namespace vantorel
