// The target directory of a restore into a chosen place: the destination the
// user named, then the task's host and the task's name as one directory each
// (dest/host/taskname). The host and the task name come from the catalogue
// and the destination from a request, so none of them may lead the restore
// outside the destination. Used by the scheduler when a restore starts.
#pragma once
#include <cstddef>
#include <string>

namespace vantorel {

// A host or task name usable as one directory: no '/', '\' or NUL, and not
// "." or "..". An empty one adds no directory.
bool is_safe_prefix_component(const std::string& name);

// A destination usable as a restore target: absolute, no NUL and no ".."
// component ('\' counts as a separator).
bool is_safe_restore_destination(const std::string& dest);

// The longest host or task name used as it is for one directory.
constexpr size_t kMaxPrefixComponentBytes = 255;
// How much of a name that cannot be used as it is stays in its mapped form.
constexpr size_t kMappedNameBytes = 100;

// The directory a host or task name becomes: the name itself when it is
// usable (is_safe_prefix_component and at most kMaxPrefixComponentBytes); else its first kMappedNameBytes bytes with
// '/', '\' and control characters as '_' (only dots become "_"), then '~'
// and the hash of the whole name in hex, so distinct names stay apart.
std::string prefix_component(const std::string& name);

// Builds the prefix: empty for an empty destination (restore into the
// original places); otherwise dest (with '\' as '/') + "/" + host + "/" +
// taskname (each as prefix_component makes it), a separator added only where
// one is missing. Returns 0, or kCrtBadArgument (prefix untouched) when the
// destination is refused.
int make_restore_prefix(const std::string& dest, const std::string& host, const std::string& taskname,
                        std::string* prefix);

}  // namespace vantorel
