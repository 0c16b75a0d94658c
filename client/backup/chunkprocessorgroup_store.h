// Block rows written from outside the chunk processors, under the same row
// locks and stamps the chunk processors use, so that a run storing the
// same block sees the write as one of its own.
#pragma once
#include <cstdint>

namespace vantorel {

namespace taskstore {
class TaskStore;
}

// The chunk's row no longer counts it as stored on the data nodes: the next
// run that meets the chunk stores it again, and versions that list it keep
// their row (restore still asks the nodes for it). 0 also when there is no
// row or it names no copy on the nodes; else the code of the failed read or
// write.
int clear_cloud_copy_of_block(taskstore::TaskStore& store, const uint8_t* id);

}  // namespace vantorel
