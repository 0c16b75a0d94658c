// The backup service's version, as printed, logged and reported to peers.
#pragma once

namespace vantorel {

constexpr const char* kVersionText = "2.2.01.0033";
constexpr int kVersionNumber = 22010033;

}  // namespace vantorel
