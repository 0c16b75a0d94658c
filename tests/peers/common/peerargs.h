// Command-line pieces the node programs share.
#pragma once
#include <cstdint>
#include <string>

#include "tests/peers/common/peernode.h"

namespace peers {

// A port number 0..65535 in decimal.
bool port_arg(const char* text, uint16_t* out);

enum class ArgResult { kTaken, kNotMine, kBad };
// Takes --port, --control-port, --port-file and --record with the value
// that follows.
ArgResult listen_option(const std::string& name, const char* value, NodeListenOptions* opt);

}  // namespace peers
