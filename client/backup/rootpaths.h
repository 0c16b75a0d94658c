// The roots of a file task: what a task stores and what a backup run walks.
// A root inside another root (or the same root twice) would have its files
// walked twice in one run under one path hash; it is dropped wherever roots
// are taken in, whatever their order.
#pragma once
#include <string>
#include <vector>

namespace vantorel {

// The form two roots are compared in: doubled '/' made one, "." names and a
// trailing '/' dropped ("/" stays "/"); ".." names stay, since only the file
// system knows where they lead. Every other byte ('\' included) is part of a
// name.
std::string root_compare_form(const std::string& path);

// The roots to keep, in their given order and text: empty ones dropped, and
// every root that equals or lies below another root (by whole names, in
// compare form) dropped, whichever comes first; of equal roots the first
// stays.
std::vector<std::string> normalise_backup_roots(const std::vector<std::string>& roots);

}  // namespace vantorel
