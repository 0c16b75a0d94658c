// SystemInfo's configuration file and the values it keeps enciphered.
#include <cstring>
#include <vector>

#include "client/service/systeminfo.h"
#include "lib/common/ciphertable.h"
#include "lib/common/fsutil.h"
#include "lib/common/inifile.h"
#include "lib/common/logger.h"
#include "lib/common/strconv.h"

namespace vantorel {

namespace {

// The buffer is sized for two digits a byte, then cut to the count that hex_to_bin reports, so the
// result holds only bytes that were really decoded.
std::string hex_decode(const std::string& hex) {
  std::string out(hex.size() / 2, '\0');
  size_t n = hex_to_bin(hex.data(), hex.size(), &out[0]);
  out.resize(n);
  return out;
}

// One byte more than the digits is reserved for the conversion; the resize to the returned length
// keeps it out of the result.
std::string hex_encode(const uint8_t* data, size_t n) {
  std::string out(2 * n + 1, '\0');
  out.resize(bin_to_hex(data, n, &out[0]));
  return out;
}

// Days x 86400 in the 32-bit arithmetic the setting has always used.
int32_t days_to_seconds(int32_t days) {
  // Multiplying as unsigned makes an overflow wrap instead of being undefined. 15 days give
  // 1296000; 24856 days give 2147558400, which no longer fits and turns negative, and LoadConfig
  // then takes its default.
  return static_cast<int32_t>(static_cast<uint32_t>(days) * 86400u);
}

}  // namespace

// Fills the members from the file and puts defaults where a value is missing or out of range. Many
// of those defaults are also set in the IniFile and reach the disk with the one flush at the end.
// A failed load is only logged, and the defaults then apply; the returned code is that of the
// flush. The order matters in two places: the register id is set before the mailbox falls back to
// it, and the data key before the speed word is deciphered.
int SystemInfo::LoadConfig(const char* path) {
  IniFile ini;
  int rc = ini.ini_load(path);
  if (rc != 0) LOG_INFO("[LoadConfig]: Reading cfg, code - [%d]", rc);
  auto get = [&ini](const char* section, const char* key) { return ini.ini_get(section, key).c_str(); };

  channel_id = get("General", "ChannelID");
  user_id.store(static_cast<uint64_t>(dec_to_int64(get("General", "UserID"))), std::memory_order_relaxed);
  set_register_id(hex_decode(get("General", "RegisterID")));
  set_session_token(hex_decode(get("General", "Password")));
  {
    // The lock covers this one assignment, the same field that set_private_key replaces under it.
    // The value stays enciphered in memory as it is in the file; get_passwd deciphers it on
    // demand.
    SpinGuard g(lock);
    private_key = get("General", "PrivateKey");
  }

  device_id = get("General", "DeviceID");
  // A newly made id is set in the file too, so that the next start finds the same one instead of
  // making another.
  if (device_id.empty()) {
    make_device_id();
    ini.ini_set("General", "DeviceID", device_id);
  }

  dump_dir = get("Database", "DumpDir");
  if (dump_dir.empty()) {
    dump_dir = get_largest_fixed_drive();
    // The slash is added only when the drive path lacks one: "/data" and "/data/" both give
    // "/data/DBCache/". An empty answer gives "/DBCache/".
    if (dump_dir.empty() || dump_dir.back() != '/') dump_dir += '/';
    dump_dir += "DBCache/";
    ini.ini_set("Database", "DumpDir", dump_dir);
  }

  // 32 hex digits; a longer text keeps its first 32, a shorter one leaves
  // the rest of the key zero.
  {
    // Starts as all zeros because hex_to_bin may fill only part of it; the length passed is capped
    // at 32 digits so that it cannot write past the 16 bytes.
    uint8_t key[16] = {};
    const std::string& hex = ini.ini_get("General", "EncryptionKey");
    hex_to_bin(hex.data(), hex.size() < 32 ? hex.size() : 32, key);
    set_data_key(key);
  }

  email_notify.store(dec_to_int(get("Settings", "EmailNotifyEnable")) != 0 ? 1 : 0, std::memory_order_relaxed);
  std::string mailbox = get("Settings", "NotifyMailBox");
  if (mailbox.empty()) {
    // Without a mailbox the notice is switched on even if EmailNotifyEnable is 0, and the register
    // id stands in as the address. This has to follow the store above, which it overrides.
    email_notify.store(1, std::memory_order_relaxed);
    mailbox = get_register_id();
  }
  set_notify_mailbox(mailbox);

  download_speed.store(dec_to_int(get("Settings", "DownloadSpeed")), std::memory_order_relaxed);
  upload_speed.store(limit_upload_speed(dec_to_uint(get("Settings", "UploadSpeed"))), std::memory_order_relaxed);

  // The word is stored enciphered, so the data key must be set by now. A value that does not
  // decipher comes back empty and counts as no word, without the format warning.
  std::string word = decrypt_config_value(get("Settings", "SpeedCtrlWord"));
  SpeedCtrlWindow window_read;
  if (!word.empty() && !parse_speed_ctrl_word(word, window_read)) {
    LOG_WARN("[WARN]: wrong format of ctrlspeed word.");
    word.clear();
  }
  set_speed_ctrl(word, window_read);

  // A thread count below 1 cannot make a group; it takes the default as 0 does.
  chunk_thread_num = dec_to_int(get("Settings", "ChunkProcessorThreadNum"));
  if (chunk_thread_num < 1) {
    // Half the processors, but at least one: 8 give 4, while 1 would give 0 and so takes 1. The
    // result is written back, so a later change of processor count does not alter it.
    chunk_thread_num = cpu_count / 2 < 1 ? 1 : cpu_count / 2;
    ini.ini_set("Settings", "ChunkProcessorThreadNum", int64_to_string(chunk_thread_num));
  }
  compress_method = dec_to_int(get("Settings", "CompressMethodType"));
  net_thread_num = dec_to_int(get("Settings", "NetThreadNum"));
  // This correction and the one for DirReadCache stay in memory; the file keeps what it had.
  if (net_thread_num < 1) net_thread_num = 1;
  dir_read_cache = dec_to_int(get("Settings", "DirReadCache"));
  if (dir_read_cache == 0) dir_read_cache = 30;

  int32_t validate = dec_to_int(get("Settings", "ValidateOnVersionDelete"));
  // Only a positive number switches the check on; 0 and negative numbers switch it off and are
  // written back as "0".
  validate_on_delete = validate > 0 ? 1 : 0;
  if (validate < 1) ini.ini_set("Settings", "ValidateOnVersionDelete", "0");

  max_incr_backup_cnt = dec_to_int(get("Settings", "MaxIncrBackupCnt"));
  if (max_incr_backup_cnt < 1) {
    max_incr_backup_cnt = 20;
    ini.ini_set("Settings", "MaxIncrBackupCnt", "20");
  }

  // Not read from the file: each load starts again at 3, the lower bound that sched_period
  // enforces.
  sched_interval.store(3, std::memory_order_relaxed);

  full_backup_interval = days_to_seconds(dec_to_int(get("Settings", "FullBackupIntervalByDay")));
  // Tested after the conversion to seconds, so it also catches a day count whose product wrapped
  // to a negative number.
  if (full_backup_interval <= 0) {
    full_backup_interval = 15 * 86400;
    ini.ini_set("Settings", "FullBackupIntervalByDay", "15");
  }

  work_mode.store(dec_to_int(get("General", "WorkMode")), std::memory_order_relaxed);
  // Derived from the work mode just stored: 0 stays 0, and anything else becomes 1.
  driver_type.store(work_mode.load(std::memory_order_relaxed) != 0 ? 1 : 0, std::memory_order_relaxed);
  storage_driver_type = dec_to_int(get("LocalStorage", "DriverType"));
  set_data_path(get("LocalStorage", "DataPath"));

  white_list = get("GrantIP", "WhiteList");
  if (white_list.empty()) ini.ini_set("GrantIP", "WhiteList", "127.0.0.1");

  login_srv_host = get("LoginSrv", "host");
  if (login_srv_host.empty()) {
    login_srv_host = kDefaultLoginSrvHost;
    ini.ini_set("LoginSrv", "host", login_srv_host);
  }
  // The cast keeps the low 16 bits, so 65536 becomes 0 and takes the default port like a plain 0.
  // The control server's port below is treated the same way.
  local_port = static_cast<uint16_t>(dec_to_int(get("LoginSrv", "port")));
  if (local_port == 0) {
    local_port = 40000;
    ini.ini_set("LoginSrv", "port", "40000");
  }
  ctrl_srv_host = get("CtrlSrv", "host");
  if (ctrl_srv_host.empty()) {
    ctrl_srv_host = kDefaultCtrlSrvHost;
    ini.ini_set("CtrlSrv", "host", ctrl_srv_host);
  }
  ctrl_srv_port = static_cast<uint16_t>(dec_to_int(get("CtrlSrv", "port")));
  if (ctrl_srv_port == 0) {
    ctrl_srv_port = 1286;
    ini.ini_set("CtrlSrv", "port", "1286");
  }
  log_srv_host = get("LogSrv", "host");
  if (log_srv_host.empty()) {
    log_srv_host = kDefaultLogSrvHost;
    ini.ini_set("LogSrv", "host", log_srv_host);
  }

  enable_cloud5 = dec_to_int(get("Cloud5", "EnableCloud5")) != 0 ? 1 : 0;
  // A negative count would size the usage table from a wrapped number.
  storage_number = dec_to_int(get("Cloud5", "StorageNumber"));
  if (storage_number < 1) storage_number = 3;
  // One slot more than the storage count, so 3 storages give 4 slots, and none when the feature is
  // off. Atomics can be neither copied nor moved, so a vector of the right size is built and put
  // in place whole.
  cloud5_usage = std::vector<std::atomic<uint64_t>>(enable_cloud5 ? static_cast<size_t>(storage_number) + 1 : 0);

  rc = ini.ini_flush();
  if (rc != 0) LOG_ERROR("[LoadConfig]: write %s error: %d", path, rc);
  return rc;
}

// Enciphers under the data key and returns hex text fit for the file. The padding always adds at
// least one byte, so 5 characters become one block, or 32 digits, and 16 characters become two. A
// failure returns an empty string.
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

// The reverse of encrypt_config_value. The input buffer has one byte to spare, so it is never
// empty, even for a single digit, and the cipher receives only the count of bytes really decoded.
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

// The enciphering is done before the lock is taken, so the spin lock is held only for the
// assignment.
void SystemInfo::set_private_key(const std::string& password) {
  std::string enciphered = encrypt_config_value(password);
  SpinGuard g(lock);
  private_key = enciphered;
}

// Works on its own copy of the enciphered text. An empty result means either that nothing is
// stored, which is logged, or that the stored value did not decipher.
std::string SystemInfo::get_passwd() const {
  std::string enciphered = get_private_key();
  if (enciphered.empty()) {
    LOG_WARN("[WARN]: No success login info found.");
    return std::string();
  }
  return decrypt_config_value(enciphered);
}

}  // namespace vantorel
