/*
 * Builds Set-Cookie values and issues and verifies the signed sessionid. At login the flow is
 * session_holder, then SessionSigner::issue, then make_cookie; on a later request the holder is
 * worked out again and passed to check with the limit from session_max_age. Nothing is stored per
 * session: check recomputes the signature, so the same signer object must serve both calls.
 * Failures come back as an empty string or false.
 */
#include "client/console/localctrlsession.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstring>

#include "lib/common/logger.h"
#include "lib/platform/plat_sysinfo.h"

namespace vantorel {

namespace {

// Both ages are in seconds: 1000 hours for a local console, 30 minutes for a remote one.
constexpr int32_t kLocalMaxAge = 3600000;
constexpr int32_t kRemoteMaxAge = 1800;
constexpr size_t kCookieValueCap = 512;

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(int64_t z, int* y, unsigned* m, unsigned* d) {
  // Shifts day 0 to 1 March of year 0, so that a leap day ends its year. For 1970-01-01: z =
  // 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, giving day 1, month 1, year 369 + 1600 +
  // 1.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2 ? 1 : 0));
}

}  // namespace

std::string http_date(int64_t unix_sec) {
  static const char* const kDays[7] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounds down for times before 1970, keeping secs in 0 to 86399: -1 gives day -1 and 23:59:59.
  int64_t days = unix_sec >= 0 ? unix_sec / 86400 : (unix_sec - 86399) / 86400;
  int64_t secs = unix_sec - days * 86400;
  int y = 0;
  unsigned m = 1, d = 1;
  civil_from_days(days, &y, &m, &d);
  int64_t wd = days % 7;
  if (wd < 0) wd += 7;
  char text[64];
  snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd], d, kMonths[m - 1], y,
           static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return text;
}

int32_t cookie_max_age(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" ? kLocalMaxAge : kRemoteMaxAge;
}

int64_t session_max_age(const std::string& peer) {
  return peer.compare(0, 4, "127.") == 0 ? kLocalMaxAge : kRemoteMaxAge;
}

std::string session_holder(const std::string& peer, bool on_this_machine, bool owner_known, uint32_t owner_uid) {
  if (!on_this_machine) return peer;
  if (!owner_known) return std::string();
  return peer + " uid " + std::to_string(owner_uid);
}

bool cookie_value_ok(const std::string& value) {
  if (value.size() > kCookieValueCap) return false;
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0' || c == ';' || c == ',' || c == ' ' || c == '\t') return false;
    // The cast lets bytes from 0x80 up, such as UTF-8 text, pass where char is signed.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string make_cookie(const char* name, const std::string& value, const std::string& host, int64_t now,
                        bool http_only) {
  // The host is checked as well because it is written into the domain attribute.
  if (!cookie_value_ok(value) || !cookie_value_ok(host)) return std::string();
  const int32_t max_age = cookie_max_age(host);
  std::string text = std::string(name) + "=" + value + "; domain=" + (host == "localhost" ? std::string() : host) +
                     "; max-age=" + std::to_string(max_age) + "; path=/; expires=" + http_date(now + max_age) +
                     "; SameSite=Strict";
  if (http_only) text += "; HttpOnly";
  return text;
}

std::string make_cookie_u64(const char* name, uint64_t value, const std::string& host, int64_t now) {
  // The value is printed as signed, so 2^63 and above come out negative.
  return make_cookie(name, std::to_string(static_cast<int64_t>(value)), host, now);
}

SessionSigner::SessionSigner() {
  int rc = plat::random_bytes(secret_, sizeof secret_);
  // Without the kernel's random source no session can be trusted: a secret
  // nobody knows, not even this process, makes every check fail.
  if (rc != 0) {
    LOG_ERROR("session secret not drawn:%d, no session will be accepted", rc);
    memset(secret_, 0, sizeof secret_);
    // issue and check test this flag before they use secret_.
    disabled_ = true;
  }
}

std::string SessionSigner::mac_hex(const std::string& holder, uint64_t user_id, int64_t issued) const {
  // The newlines keep the fields apart: user 1 at time 23 and user 12 at time 3 would otherwise
  // sign the same digits.
  std::string msg = holder + '\n' + std::to_string(user_id) + '\n' + std::to_string(issued);
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), secret_, static_cast<int>(sizeof secret_), reinterpret_cast<const uint8_t*>(msg.data()),
           msg.size(), mac, &mac_len) == nullptr) {
    return std::string();
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < mac_len; ++i) {
    hex += kHex[mac[i] >> 4];
    hex += kHex[mac[i] & 15];
  }
  return hex;
}

std::string SessionSigner::issue(const std::string& holder, uint64_t user_id, int64_t now) const {
  if (disabled_ || holder.empty()) return std::string();
  std::string mac = mac_hex(holder, user_id, now);
  return mac.empty() ? std::string() : std::to_string(now) + "." + mac;
}

bool SessionSigner::check(const std::string& value, const std::string& holder, uint64_t user_id, int64_t now,
                          int64_t max_age) const {
  if (disabled_ || holder.empty()) return false;
  size_t dot = value.find('.');
  // At most 18 digits are read, so issued stays below 10^18 and cannot overflow int64_t.
  if (dot == std::string::npos || dot == 0 || dot > 18) return false;
  int64_t issued = 0;
  for (size_t i = 0; i < dot; ++i) {
    if (value[i] < '0' || value[i] > '9') return false;
    issued = issued * 10 + (value[i] - '0');
  }
  // The limit is inclusive: issued at 1000 with max_age 1800, a session passes at 2800 and fails
  // at 2801.
  if (issued > now || now - issued > max_age) return false;
  std::string want = mac_hex(holder, user_id, issued);
  // Equal lengths are required before the compare, which reads want.size() bytes from both sides
  // and takes the same time wherever they differ.
  if (want.empty() || value.size() - dot - 1 != want.size()) return false;
  return CRYPTO_memcmp(want.data(), value.data() + dot + 1, want.size()) == 0;
}

}  // namespace vantorel
