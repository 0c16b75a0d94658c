#include "client/core/replayguard.h"

namespace vantorel {

std::atomic<uint64_t> replaying_task{0};

}  // namespace vantorel
