// The target directory of a restore into a chosen place: the destination the
// user named, then the task's host and the task's name as one directory each
// (dest/host/taskname). The host and the task name come from the catalogue
// and the destination from a request, so none of them may lead the restore
// outside the destination. Used by the scheduler when a restore starts.
#pragma once
#include <string>

namespace vantorel {

// A host or task name usable as one directory: no '/', '\' or NUL, and not
// "." or "..". An empty one adds no directory.
bool is_safe_prefix_component(const std::string& name);

// A destination usable as a restore target: absolute, no NUL and no ".."
// component ('\' counts as a separator).
bool is_safe_restore_destination(const std::string& dest);

// Builds the prefix: empty for an empty destination (restore into the
// original places); otherwise dest (with '\' as '/') + "/" + host + "/" +
// taskname, a separator added only where one is missing. Returns 0, or 22
// (prefix untouched) when the destination or a component is refused.
int make_restore_prefix(const std::string& dest, const std::string& host, const std::string& taskname,
                        std::string* prefix);

}  // namespace vantorel
