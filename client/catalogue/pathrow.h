// The row a version holds for a path asked for by name (a restore of a
// chosen path, a listing of a chosen directory). Rows are keyed by the
// path's 64-bit hash, which two paths can share: the newest row under the
// hash is the path's only where the version's list of the path's directory
// names the hash and the row names the path's last name, and that
// directory is held the same way, up to a root, as a directory: its newest
// row, and every row since that list, a directory's. A task's root has
// no directory in the version; its row names its whole path, which no name
// below a root can. Called on the thread that holds the task's view
// (taskrows.h), so the rows read are that task's.
#pragma once
#include <cstdint>
#include <string>

#include "client/catalogue/indexrecords.h"

namespace vantorel::taskstore {

class TaskStore;

// 0 with *row, kFileNotFound when the version at backuptime does not hold
// path (no row, or the row is another path's), or the catalogue's code.
int held_path_row(TaskStore* store, const std::string& path, uint64_t backuptime, FileRecord* row);

}  // namespace vantorel::taskstore
