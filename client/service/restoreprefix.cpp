/*
 * Builds the directory a restore writes into from a destination, a host and a task name. A bad
 * destination is refused, whereas a bad host or task name is mapped to a usable one, so that its
 * task can still be restored. Destination "/r\x", host "h" and task "t" give "/r/x/h/t".
 */
#include "client/service/restoreprefix.h"

#include <cstdio>

#include "lib/common/hashes.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

namespace {

void append_component(std::string& path, const std::string& name) {
  if (name.empty()) return;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
}

}  // namespace

bool is_safe_prefix_component(const std::string& name) {
  if (name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; without it the string would end before it.
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string prefix_component(const std::string& name) {
  if (is_safe_prefix_component(name) && name.size() <= kMaxPrefixComponentBytes) return name;
  std::string safe;
  for (char c : name.substr(0, kMappedNameBytes)) {
    const auto u = static_cast<unsigned char>(c);
    safe.push_back(c == '/' || c == '\\' || u < 0x20 || u == 0x7f ? '_' : c);
  }
  // Not cut inside a character.
  if (name.size() > kMappedNameBytes) {
    while (!safe.empty() && (static_cast<unsigned char>(safe.back()) & 0xc0) == 0x80) safe.pop_back();
    // Continuation bytes went first, now their lead byte goes, so a character ending exactly at
    // the cut is dropped as well.
    if (!safe.empty() && static_cast<unsigned char>(safe.back()) >= 0xc0) safe.pop_back();
  }
  // An empty result counts as only dots too; ".." becomes "_" plus the hash tail.
  if (safe.find_first_not_of('.') == std::string::npos) safe = "_";
  // The whole name's hash keeps two names that map alike apart.
  char tail[24];
  std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash64(name.data(), name.size())));
  return safe + tail;
}

bool is_safe_restore_destination(const std::string& dest) {
  if (dest.empty() || (dest.front() != '/' && dest.front() != '\\')) return false;
  if (dest.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= dest.size()) {
    size_t end = dest.find_first_of("/\\", start);
    if (end == std::string::npos) end = dest.size();
    // start is at most dest.size() here, which compare accepts; one past that would throw.
    if (dest.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

int make_restore_prefix(const std::string& dest, const std::string& host, const std::string& taskname,
                        std::string* prefix) {
  if (dest.empty()) {
    prefix->clear();
    return 0;
  }
  // Checked before anything is written, so a refusal leaves *prefix as it was.
  if (!is_safe_restore_destination(dest)) return plat::err::kCrtBadArgument;
  std::string path = dest;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // Tasks named before names were checked still restore.
  append_component(path, host.empty() ? host : prefix_component(host));
  append_component(path, taskname.empty() ? taskname : prefix_component(taskname));
  *prefix = path;
  return 0;
}

}  // namespace vantorel
