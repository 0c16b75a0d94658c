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
#include <vector>

#include "client/catalogue/indexrecords.h"

namespace vantorel::taskstore {

class TaskStore;

// 0 with *row, kFileNotFound when the version at backuptime does not hold
// path (no row, or the row is another path's), or the catalogue's code.
int held_path_row(TaskStore* store, const std::string& path, uint64_t backuptime, FileRecord* row);

// The roots of the version at backuptime that lie below dir, name by name,
// each held by the version (held_path_row): all the version holds of a
// directory above its roots. 0 with *below (empty when there are none or
// the version's roots cannot be told), or the catalogue's code.
int version_roots_below(TaskStore* store, const std::string& dir, uint64_t backuptime,
                        std::vector<std::string>* below);

// The roots of the version at backuptime, as the task named them: each
// name its virtual-root list holds (version_roots_below of "/"), or, for
// the directory that lists the version's file roots, those of the named
// paths that are files the version holds in it. A listed name that no
// named path matches is taken as it is. Sorted; empty when the version
// has no virtual-root list. 0, or the catalogue's code.
int version_root_paths(TaskStore* store, uint64_t backuptime, const std::vector<std::string>& named,
                       std::vector<std::string>* paths);

}  // namespace vantorel::taskstore
