// VersionDeleter: removes old versions of tasks from the catalogue and the
// data only they use. The scheduler builds one on its own thread, calls
// delete_versions once and destroys it.
#pragma once
#include <cstdint>
#include <vector>

namespace asyncpp {
class BaseThread;
}

namespace vantorel {

// The versions of a task whose schedule time lies in [begin, end].
struct VersionDeleteRange {
  uint64_t end = 0;
  uint64_t begin = 0;
  uint64_t taskid = 0;
};

class VersionDeleter {
 public:
  explicit VersionDeleter(asyncpp::BaseThread* owner);
  ~VersionDeleter();
  VersionDeleter(const VersionDeleter&) = delete;
  VersionDeleter& operator=(const VersionDeleter&) = delete;

  // The whole run; 0 when it ended (also when there was nothing to do).
  int delete_versions(const std::vector<VersionDeleteRange>& ranges);

 private:
  asyncpp::BaseThread* owner_;
};

}  // namespace vantorel
