/*
 * Tests hosts, texts and backup paths character by character and changes none of them.
 */
#include "client/database/dbrequestcheck.h"

#include "client/database/mysqltool.h"

namespace vantorel {
namespace {

bool host_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '[' || c == ']' || c == '-';
}

}  // namespace

bool db_host_valid(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    if (!host_char(c)) return false;
  }
  return true;
}

bool db_text_valid(const std::string& text) {
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the test below as
    // control bytes.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

bool db_backup_path_valid(const std::string& path) {
  std::string p = path;
  for (char& c : p) {
    // Backslashes count as separators, so that a ".." between them is seen as a component too.
    if (c == '\\') c = '/';
  }
  return db_text_valid(path) && check_dump_dir(p) == 0;
}

}  // namespace vantorel
