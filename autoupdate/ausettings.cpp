/*
 * Fills AuSettings from the INI and language files and keeps the two version texts that threads
 * exchange. A key that is absent or unusable leaves a usable value behind, so loading goes on
 * whatever ini_load returned and that code is only passed to the caller. The SharedVersions
 * methods each take the one mutex and copy under it.
 */
#include "autoupdate/ausettings.h"

#include <cstdlib>

#include "lib/common/inifile.h"

namespace vantorel {

uint16_t parse_ctrl_port(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  long value = 0;
  bool digits = false;
  // The loop ends once value passes 65535, so long input cannot overflow: "700000" stops at 70000
  // and gives the default. Text after the digits is ignored, so "8080x" gives 8080.
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && value <= 65535) {
    value = value * 10 + (text[i] - '0');
    digits = true;
    ++i;
  }
  if (!digits || negative || value == 0 || value > 65535) return kDefaultLocalCtrlPort;
  return static_cast<uint16_t>(value);
}

uint32_t parse_seconds(const std::string& text, uint32_t fallback) {
  // Five digits are enough for 86400 and keep value at 99999 or less, far from overflow.
  if (text.empty() || text.size() > 5) return fallback;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value >= 1 && value <= 86400 ? value : fallback;
}

int load_au_config(AuSettings& s) {
  IniFile ini;
  int rc = ini.ini_load(s.ini_path().c_str());
  s.local_ctrl_port = parse_ctrl_port(ini.ini_get("LoginSrv", "port"));
  const std::string& srv = ini.ini_get("Autoupdate", "SrvHost");
  if (!srv.empty()) s.srv_host = srv;
  const std::string& update = ini.ini_get("Autoupdate", "UpdateHost");
  if (!update.empty()) s.update_host = update;
  s.channel_id = ini.ini_get("General", "ChannelID");
  const std::string& backend = ini.ini_get("Autoupdate", "ServiceControl");
  // Any other text, also an empty one, leaves the backend unchanged.
  if (backend == "process") s.backend = ServiceBackend::process;
  else if (backend == "systemd") s.backend = ServiceBackend::systemd;
  s.watchdog_seconds = parse_seconds(ini.ini_get("Autoupdate", "WatchdogSeconds"), s.watchdog_seconds);
  s.version_check_seconds = parse_seconds(ini.ini_get("Autoupdate", "CheckSeconds"), s.version_check_seconds);
  s.install_retry_seconds = parse_seconds(ini.ini_get("Autoupdate", "RetrySeconds"), s.install_retry_seconds);
  return rc;
}

int load_au_lang(AuSettings& s) {
  IniFile lang;
  int rc = lang.ini_load(s.lang_path().c_str());
  const std::string& fn = lang.ini_get("", "fn");
  if (!fn.empty()) s.product_name = fn;
  return rc;
}

namespace {
std::string capped(const std::string& v) { return v.size() > kVersionTextMax ? v.substr(0, kVersionTextMax) : v; }
}  // namespace

// Returns a copy, so the caller holds no reference into text that another thread may replace.
std::string SharedVersions::running() const {
  std::lock_guard<std::mutex> hold(lock_);
  return running_;
}

std::string SharedVersions::staged() const {
  std::lock_guard<std::mutex> hold(lock_);
  return staged_;
}

void SharedVersions::set_running(const std::string& v) {
  std::lock_guard<std::mutex> hold(lock_);
  running_ = capped(v);
}

void SharedVersions::set_staged(const std::string& v) {
  std::lock_guard<std::mutex> hold(lock_);
  staged_ = capped(v);
}

}  // namespace vantorel
