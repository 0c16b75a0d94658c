/*
 * Both checks return 0 without looking into the store.
 */
#include "client/catalogue/taskstorevalidator.h"

namespace vantorel {

int TaskStoreValidator::check_local_data() {
  (void)store_;
  return 0;
}

int TaskStoreValidator::check_local_index() { return 0; }

}  // namespace vantorel
