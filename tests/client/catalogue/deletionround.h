// What the tests of a version deletion round print: file bytes and block
// ids in a form a failure can show.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "client/catalogue/taskstore.h"

namespace testsupport {

// Size and hash of bytes: a failure names files, not megabytes.
inline std::string digest(const std::string& bytes) {
  return std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>()(bytes));
}

// A block id in upper-case hex, the form chunk deletions name it in.
inline std::string block_hex(const uint8_t* id) {
  char hex[2 * vantorel::taskstore::kBlockHashLen + 1];
  for (size_t i = 0; i < vantorel::taskstore::kBlockHashLen; ++i) std::snprintf(hex + 2 * i, 3, "%02X", id[i]);
  return hex;
}

}  // namespace testsupport
