// The backup service's version, as printed, logged and reported to peers.
// It lives in client/core, the vocabulary below every subsystem, so any
// thread's code may include it without depending on the service.
#pragma once

namespace vantorel {

constexpr const char* kVersionText = "2.2.01.0033";
constexpr int kVersionNumber = 22010033;

}  // namespace vantorel
