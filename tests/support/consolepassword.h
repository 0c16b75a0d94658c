// The password parameter as the console page sends it (offset 0): base64
// with "00" put in after the third character.
#pragma once
#include <string>
#include <vector>

#include "lib/common/base64.h"

namespace testsupport {

inline std::string scrambled_password(const std::string& password) {
  std::vector<char> out(4 * ((password.size() + 2) / 3) + 1);
  int n = base64_encode(password.data(), password.size(), out.data());
  std::string b(out.data(), static_cast<size_t>(n));
  return b.substr(0, 3) + "00" + b.substr(3);
}

}  // namespace testsupport
