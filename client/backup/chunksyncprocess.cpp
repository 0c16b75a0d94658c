#include "client/backup/chunksyncprocess.h"

#include "lib/common/logger.h"

namespace vantorel {

std::atomic<uint8_t> chunk_sync_stop{0};

void chunk_sync_force_stop() {
  LOG_INFO("force stop sync");
  chunk_sync_stop.store(1);
}

}  // namespace vantorel
