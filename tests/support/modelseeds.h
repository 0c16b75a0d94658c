// model_seeds: the seeds a model check runs, from ZRV_MODEL_SEEDS ("1-20",
// "3,7,9-11"), or the check's own default when it is unset or empty.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

inline std::vector<uint64_t> model_seeds(std::vector<uint64_t> defaults) {
  const char* env = std::getenv("ZRV_MODEL_SEEDS");
  if (env == nullptr || *env == '\0') return defaults;
  std::vector<uint64_t> out;
  std::stringstream in(env);
  std::string part;
  while (std::getline(in, part, ',')) {
    const size_t dash = part.find('-');
    const uint64_t a = std::strtoull(part.c_str(), nullptr, 10);
    const uint64_t b = dash == std::string::npos ? a : std::strtoull(part.c_str() + dash + 1, nullptr, 10);
    for (uint64_t s = a; s <= b; ++s) out.push_back(s);
  }
  return out;
}

}  // namespace testsupport
