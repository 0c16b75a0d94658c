/*
 * Limits values that come from the control node before they are logged, used as an interval or
 * restored to. The log helpers and the clamp change a value until it fits, while the path check
 * refuses it and gives a reason. Destination and targets share one text check (UTF-8, control
 * characters, '..' components), and the installation directory check comes last, on a destination
 * that has passed the others. Nothing is kept between calls.
 */
#include "client/service/ctrlsessioncheck.h"

#include "client/core/systeminfo.h"
#include "lib/common/restoretarget.h"

namespace vantorel {

namespace {

// Both separators count: paths from a peer may use '\', which becomes '/'.
bool has_dotdot_component(const std::string& path) {
  size_t start = 0;
  // A component must be exactly two dots to match, so "a/../b" is caught while "a..b" and "..."
  // pass.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (end - start == 2 && path.compare(start, 2, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

bool has_control_char(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool is_utf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // i is below n here, so the subtraction cannot wrap; a sequence cut short by the end of the
    // text fails before its missing bytes are read.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // The lead byte alone does not rule these out: e0 80 80 spends three bytes on the value 0, and
    // ed a0 80 gives the surrogate U+D800.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

// A name a restore may create: printable UTF-8 without a '..' component.
bool safe_path_text(const std::string& text) {
  return is_utf8(text) && !has_control_char(text) && !has_dotdot_component(text);
}

}  // namespace

std::string mask_token(const std::string& token) {
  std::string shown;
  for (size_t i = 0; i < token.size() && i < 4; ++i) {
    const unsigned char c = static_cast<unsigned char>(token[i]);
    shown.push_back(c > 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  }
  return shown + "...(" + std::to_string(token.size()) + ")";
}

std::string peer_text(const std::string& text) {
  constexpr size_t kMaxShown = 512;
  std::string out = text.substr(0, kMaxShown);
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

uint32_t clamp_keepalive_expiry(int32_t expiry, bool* clamped) {
  *clamped = expiry < kMinKeepAliveExpiry || expiry > kMaxKeepAliveExpiry;
  if (expiry < kMinKeepAliveExpiry) return kMinKeepAliveExpiry;
  if (expiry > kMaxKeepAliveExpiry) return kMaxKeepAliveExpiry;
  // Only 1..3600 gets this far, so the cast keeps the value; 0 has already become 1, and 7200 has
  // become 3600.
  return static_cast<uint32_t>(expiry);
}

bool remote_restore_paths_ok(const std::string& destdir, const std::vector<std::string>& targets,
                             std::string* why) {
  if (destdir.empty() || (destdir[0] != '/' && destdir[0] != '\\')) {
    *why = "the destination is not an absolute path";
    return false;
  }
  // Any run of separators, such as "//", counts as the root.
  if (destdir.find_first_not_of("/\\") == std::string::npos) {
    *why = "the destination is the root directory";
    return false;
  }
  if (!safe_path_text(destdir)) {
    *why = "the destination holds a control character, bytes that are not UTF-8 or a '..' component";
    return false;
  }
  // An empty list passes; the destination is then all there is to check.
  for (const std::string& t : targets) {
    if (t.empty() || !safe_path_text(t)) {
      *why = "a target is empty or holds a control character, bytes that are not UTF-8 or a '..' component";
      return false;
    }
  }
  // The same check as the console's: not in the installation directory,
  // no link on the way that the restore would refuse.
  return restore_destination_allowed(destdir, system_info.install_dir, why);
}

}  // namespace vantorel
