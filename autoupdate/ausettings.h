// AuSettings: what the update service reads at start-up, before any worker
// thread runs; afterwards the threads only read it. The update service never
// writes a configuration file. SharedVersions: the two version texts that the
// watchdog and the version check share while they run.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "autoupdate/installfailure.h"

namespace vantorel {

// The update web host built into the update service: the default of the
// update host and of SrvHost.
constexpr const char* kBuiltinUpdateHost = "update.zervabackup.net";
constexpr uint16_t kDefaultLocalCtrlPort = 40000;
// The default product name, UTF-8 here (the Windows build kept it in GBK).
constexpr const char* kDefaultProductName = "泽瓦达";

enum class ServiceBackend { automatic, process, systemd };

struct AuSettings {
  std::string install_dir;  // ends with '/'
  uint16_t local_ctrl_port = kDefaultLocalCtrlPort;
  std::string srv_host = kBuiltinUpdateHost;
  // Host resolved for the version check and sent as its Host header.
  std::string update_host = kBuiltinUpdateHost;
  std::string channel_id;
  std::string product_name = kDefaultProductName;
  ServiceBackend backend = ServiceBackend::automatic;
  // The clocks of the update service ([Autoupdate] WatchdogSeconds,
  // CheckSeconds, RetrySeconds): the watchdog's check interval, the version
  // check's interval, and the wait after a failed install before that
  // release is tried again (doubled per further failure, at most a day).
  // Shorter values serve tests and drills.
  uint32_t watchdog_seconds = 30;
  uint32_t version_check_seconds = 3600;
  uint32_t install_retry_seconds = kInstallRetrySeconds;

  std::string ini_path() const { return install_dir + "profiles/zerva.ini"; }
  std::string log_cfg_path() const { return install_dir + "profiles/aulog.cfg"; }
  std::string lang_path() const { return install_dir + "resource/lang"; }
  // The state directory of the process service backend.
  std::string service_state_dir() const { return install_dir + "services"; }
};

// Reads "profiles/zerva.ini" of the installation directory (a missing file
// leaves every value at its default). Returns the INI reader's result.
int load_au_config(AuSettings& s);
// Reads the product name from "resource/lang". 0 when the file was read.
int load_au_lang(AuSettings& s);

// `local_ctrl_port` from its text: leading white space, an optional minus,
// decimal digits; missing, 0 or out of range give 40000.
uint16_t parse_ctrl_port(const std::string& text);
// A clock setting: decimal seconds from 1 to a day; anything else gives
// fallback.
uint32_t parse_seconds(const std::string& text, uint32_t fallback);

// The running version learnt by the watchdog and the staged version learnt by
// the watchdog or the version check, each at most 32 bytes.
class SharedVersions {
 public:
  std::string running() const;
  std::string staged() const;
  void set_running(const std::string& v);
  void set_staged(const std::string& v);

 private:
  mutable std::mutex lock_;
  std::string running_;
  std::string staged_;
};

constexpr size_t kVersionTextMax = 32;

}  // namespace vantorel
