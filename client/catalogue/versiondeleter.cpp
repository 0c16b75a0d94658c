/*
 * Logs how many version ranges it was given, keeps them all and returns 0; the owner thread is
 * only stored.
 */
#include "client/catalogue/versiondeleter.h"

#include "lib/common/logger.h"

namespace vantorel {

VersionDeleter::VersionDeleter(asyncpp::BaseThread* owner) : owner_(owner) {}

VersionDeleter::~VersionDeleter() = default;

int VersionDeleter::delete_versions(const std::vector<VersionDeleteRange>& ranges) {
  (void)owner_;
  LOG_WARN("version deletion is not available yet: %zu range(s) kept", ranges.size());
  return 0;
}

}  // namespace vantorel
