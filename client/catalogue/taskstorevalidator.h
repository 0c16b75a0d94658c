// TaskStoreValidator: checks the catalogue against itself (check_local_index)
// and against the local block store (check_local_data).
#pragma once
#include <cstdint>

namespace vantorel {
namespace taskstore {
class TaskStore;
}

class TaskStoreValidator {
 public:
  explicit TaskStoreValidator(taskstore::TaskStore* store) : store_(store) {}

  // 0 when the local block store is not in use or nothing was found
  // missing in this run; otherwise the running count of missing blocks.
  int check_local_data();
  int check_local_index();

 private:
  taskstore::TaskStore* store_;
};

}  // namespace vantorel
