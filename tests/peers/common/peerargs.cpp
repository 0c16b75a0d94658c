/*
 * Parses the shared listening options one name and value at a time; a caller tries its own options
 * when it gets kNotMine.
 */
#include "tests/peers/common/peerargs.h"

#include <cstdlib>

namespace peers {

bool port_arg(const char* text, uint16_t* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // Rejects empty text, trailing characters as in "80x", and values out of range; strtol clamps an
  // overflowing number, which the range check then refuses.
  if (*text == 0 || *end != 0 || v < 0 || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

ArgResult listen_option(const std::string& name, const char* value, NodeListenOptions* opt) {
  if (name == "--port") return port_arg(value, &opt->port) ? ArgResult::kTaken : ArgResult::kBad;
  if (name == "--control-port") return port_arg(value, &opt->control_port) ? ArgResult::kTaken : ArgResult::kBad;
  if (name == "--port-file") {
    opt->port_file = value;
    return ArgResult::kTaken;
  }
  if (name == "--record") {
    opt->record_file = value;
    return ArgResult::kTaken;
  }
  return ArgResult::kNotMine;
}

}  // namespace peers
