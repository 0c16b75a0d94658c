// SystemInfo: the backup service's one settings and identity object, the
// global `system_info`. Start-up calls init and then LoadConfig once, before
// any worker thread runs; afterwards every thread reads it.
//
// What may change while threads run is guarded: the texts and keys that the
// local control commands, the login answers and the scheduler replace
// (session token, registration name, login password, mailbox, speed word and
// window, other device, data path, data keys) are private and read through
// copy-out getters under the object's lock, as are the data-node table and
// the run snapshot. Single numbers that change at run time are atomics.
// Everything else is written only by init and LoadConfig.
//
// Paths end with '/'.
// It lives in client/core, the vocabulary below every subsystem, so any
// thread's code may include it without depending on the service.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "client/core/tasklegacyrecord.h"
#include "lib/common/spinlock.h"
#include "lib/platform/plat_sysinfo.h"

namespace vantorel {

struct NodeAddr {
  std::string label;
  std::string host;
  uint16_t port = 0;
};

// The speed-control window: inside it the upload limit is window_speed.
struct SpeedCtrlWindow {
  std::string weekday_mask = "1111111";  // index 0 = Sunday, '1' = on
  uint32_t window_start = kNoWindow;     // seconds since local midnight
  uint32_t window_end = kNoWindow;
  uint32_t window_speed = 1024;          // KB/s

  static constexpr uint32_t kNoWindow = 0xFFFFFFFF;
};

constexpr uint32_t kMaxUploadSpeed = 3145728;  // KB/s

// The longest values the console may store, so that the configuration file
// always stays far below what start-up reads.
constexpr size_t kMailBoxCap = 254;         // an e-mail address (also the account's)
constexpr size_t kPasswordCap = 128;        // the account's password
constexpr size_t kSpeedCtrlWordCap = 64;    // "mask|HHMM|HHMM|speed|"
constexpr size_t kDataPathCap = 1024;       // the local storage directory
constexpr size_t kTaskSettingTextCap = 256; // a task's version-keeping text

// Endpoints a configuration file without [LoginSrv], [CtrlSrv] or [LogSrv]
// host gets: the services of an installation are reached on this machine.
constexpr const char* kDefaultLoginSrvHost = "127.0.0.1";
constexpr const char* kDefaultCtrlSrvHost = "127.0.0.1";
constexpr const char* kDefaultLogSrvHost = "127.0.0.1";

// 0 and anything above kMaxUploadSpeed mean "no limit" and give the maximum.
uint32_t limit_upload_speed(uint32_t kbps);

// Reads "mask|HHMM|HHMM|speed[|...]" into out (fields after the fourth are
// ignored; a trailing '|' adds no empty field). Returns false, leaving out
// unchanged, when the word has fewer than four fields.
bool parse_speed_ctrl_word(const std::string& word, SpeedCtrlWindow& out);

// Whether a day and time lie in the window.
bool in_window_at(const SpeedCtrlWindow& w, int weekday, uint32_t sec_of_day);

// The adapter whose address makes the device identifier: adapters are taken
// by interface index without the loopback; the first Ethernet or 802.11 one
// wins, else the last. Returns its position in `adapters`, or -1 for none.
int select_id_adapter(const std::vector<plat::NetAdapter>& adapters);

// The device identifier made of an adapter's hex text (or a random one): the
// text, its x33 hash over signed bytes in signed decimal, and the Unix time.
std::string compose_device_id(const std::string& text, uint32_t unix_time);

// 16 random printable characters (0x21-0x7E), no terminating NUL: session
// keys of the local control interface.
void gen_random_key(uint8_t out[16]);

class SystemInfo {
 public:
  SystemInfo() = default;
  SystemInfo(const SystemInfo&) = delete;
  SystemInfo& operator=(const SystemInfo&) = delete;

  // Machine facts, directories and the defaults that precede the file.
  // Makes install_dir the working directory. Returns 0.
  int init();
  // The same with facts given by the caller.
  int init_from(const plat::SysFacts& facts);

  // Reads the configuration file, supplies every default, holds every number
  // to its range (a WARN line names each key that was out of it) and writes
  // the file back (atomically, mode 0600). A missing or empty file gives the
  // defaults. A file that exists but cannot be read, or whose EncryptionKey
  // is not 32 hexadecimal digits, is never rewritten: a FATAL line names the
  // file and the reason, and the non-zero result means the start must end.
  // A section line without its ']', a DeviceID that is no single name, and
  // a missing key where the stored login was enciphered with one end the
  // start the same way. A failed write-back is logged and still returns 0.
  int LoadConfig(const char* ini_path);
  // No data key, yet a stored login that does not decipher without one.
  bool login_outlived_key() const;

  // One setting of the configuration file. A number is read as signed
  // decimal text (saturating; a missing or malformed value reads as 0): one
  // below min takes the default (silently when it read as 0), one above max
  // becomes max. write_default puts the default into the file when it was
  // taken. A text setting's handler gets the value as read, may set the text
  // the file is to hold, and returns 0 or the code that ends the start.
  struct ConfigSetting {
    const char* section;
    const char* key;
    int64_t def;
    int64_t min;
    int64_t max;
    bool write_default;
    int64_t (*default_of)(const SystemInfo&);  // when set, replaces def
    void (*store)(SystemInfo&, int64_t);        // numbers
    int (*text)(SystemInfo&, const std::string& value, std::string* file_value);  // texts
    const char* form;  // what a text the handler refuses must look like, for the FATAL line
  };
  // Every setting, in the order LoadConfig reads them (later ones may use
  // earlier ones: the mailbox the registration name, the speed word the key).
  static const std::vector<ConfigSetting>& config_settings();

  int make_device_id();
  // Upper-case hex of the chosen adapter's address into out (at least 17
  // bytes, NUL-terminated); returns its length, 0 when there is none.
  int get_local_mac_addr(char* out);

  // Configuration values enciphered with data_key, as upper-case hex.
  std::string encrypt_config_value(const std::string& text) const;
  std::string decrypt_config_value(const std::string& hex) const;

  void trim_white_list();
  bool in_speed_ctrl_window() const;
  int get_os_type() const;

  void clear_nodeaddrs();
  // False (and the table unchanged) when label is there already: the first
  // host named under a label is kept.
  bool add_nodeaddr(const std::string& label, const std::string& host, uint16_t port);
  std::vector<NodeAddr> get_nodeaddrs() const;

  // The version row of the run in progress, as the scheduler last wrote it.
  void set_task_status_snapshot(const taskstore::TaskLegacyRecord& rec);
  taskstore::TaskLegacyRecord get_current_run() const;

  // Account session values.
  std::string get_session_token() const;
  void set_session_token(const std::string& v);
  std::string get_register_id() const;
  void set_register_id(const std::string& v);
  std::string get_private_key() const;
  void set_private_key(const std::string& password);
  // The stored form as it is (the configuration file's PrivateKey).
  void set_private_key_hex(const std::string& hex);
  // The deciphered login password; empty (with a WARN line) when none.
  std::string get_passwd() const;
  std::string get_target_ip() const;
  void set_target_ip(const std::string& v);
  std::string get_notify_mailbox() const;
  void set_notify_mailbox(const std::string& v);

  // The deciphered speed word and its window, replaced together.
  std::string get_speed_ctrl_word() const;
  SpeedCtrlWindow get_speed_window() const;
  void set_speed_ctrl(const std::string& word, const SpeedCtrlWindow& w);

  std::string get_other_device_id() const;
  void set_other_device_id(const std::string& v);
  std::string get_data_path() const;
  void set_data_path(const std::string& v);
  void get_data_key(uint8_t out[16]) const;
  void set_data_key(const uint8_t key[16]);
  // Write data_key2 before setting bit 1 of key_flags (release), so that a
  // reader that sees the bit (acquire) reads the new key.
  void get_data_key2(uint8_t out[16]) const;
  void set_data_key2(const uint8_t key[16]);

  // Written by init only.
  std::string computer_name;
  std::string os_text;
  std::string install_dir;
  std::string data_dir;
  std::string archive_dir;
  std::string log_cfg_path;
  std::string ini_path;
  int32_t bitness = 0;
  int32_t cpu_count = 0;

  // Written by LoadConfig only.
  std::string device_id;
  std::string log_srv_host;
  std::string login_srv_host;
  uint16_t local_port = 0;
  std::string channel_id;
  int32_t chunk_thread_num = 0;
  int32_t net_thread_num = 0;
  int32_t compress_method = 0;
  int32_t dir_read_cache = 0;
  uint8_t validate_on_delete = 0;
  int32_t storage_driver_type = 0;
  std::string dump_dir;
  std::string db_server_accounts;  // [Database] ServerAccounts (dbserverguard.h)
  int32_t max_incr_backup_cnt = 0;
  int32_t full_backup_interval = 0;
  std::string white_list;
  std::string ctrl_srv_host;
  uint16_t ctrl_srv_port = 0;
  uint8_t allow_remote_restore = 1;  // [CtrlSrv] AllowRemoteRestore: the control node may push restores
  uint8_t enable_cloud5 = 0;
  int32_t storage_number = 0;

  // Changed at run time by single writers, read anywhere.
  std::atomic<uint64_t> user_id{0};
  std::atomic<uint32_t> upload_speed{0};    // KB/s
  std::atomic<int32_t> download_speed{0};   // KB/s
  std::atomic<uint8_t> email_notify{0};
  std::atomic<int32_t> work_mode{0};        // 1 = local block store and cloud
  std::atomic<uint8_t> driver_type{0};      // the local block store is in use
  std::atomic<int32_t> sched_interval{0};   // seconds
  std::atomic<uint32_t> key_flags{0};       // bit 1: decipher chunks with data_key2
  // Bytes stored on each storage by striping; index 0 unused.
  std::vector<std::atomic<uint64_t>> cloud5_usage;

 private:
  mutable SpinLock lock;  // guards the members below
  std::string session_token;
  std::string register_id;
  std::string private_key;  // the login password enciphered with data_key, as hex
  std::string target_ip;
  std::string notify_mailbox;
  std::string speed_ctrl_word;
  SpeedCtrlWindow window;
  std::string other_device_id;
  std::string data_path;
  uint8_t data_key[16] = {};
  uint8_t data_key2[16] = {};
  std::vector<NodeAddr> nodeaddrs;  // sorted by label, each label once
  taskstore::TaskLegacyRecord current_run;  // flag bit 3: archive-mode run
};

extern SystemInfo system_info;

}  // namespace vantorel
