/*
 * Remembers the parent's process id at construction; a different one later means the parent ended.
 */
#include "tests/peers/common/parentwatch.h"

#include <unistd.h>

namespace peers {

ParentWatch::ParentWatch() : parent_(getppid()) {}

bool ParentWatch::gone() const { return getppid() != parent_; }

}  // namespace peers
