#include "client/service/restoreprefix.h"

namespace vantorel {

namespace {

constexpr int kBadArgument = 22;

void append_component(std::string& path, const std::string& name) {
  if (name.empty()) return;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
}

}  // namespace

bool is_safe_prefix_component(const std::string& name) {
  if (name == "." || name == "..") return false;
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool is_safe_restore_destination(const std::string& dest) {
  if (dest.empty() || (dest.front() != '/' && dest.front() != '\\')) return false;
  if (dest.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= dest.size()) {
    size_t end = dest.find_first_of("/\\", start);
    if (end == std::string::npos) end = dest.size();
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
  if (!is_safe_restore_destination(dest) || !is_safe_prefix_component(host) ||
      !is_safe_prefix_component(taskname)) {
    return kBadArgument;
  }
  std::string path = dest;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  append_component(path, host);
  append_component(path, taskname);
  *prefix = path;
  return 0;
}

}  // namespace vantorel
