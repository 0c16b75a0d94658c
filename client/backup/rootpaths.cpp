#include "client/backup/rootpaths.h"

namespace vantorel {

std::string root_compare_form(const std::string& path) {
  std::string out;
  const bool absolute = !path.empty() && path[0] == '/';
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") {
      if (!out.empty() || absolute) out += '/';
      out += part;
    }
    pos = slash + 1;
  }
  if (out.empty() && absolute) out = "/";
  return out;
}

namespace {

// Whether inner equals outer or lies below it (both in compare form).
bool within(const std::string& inner, const std::string& outer) {
  if (inner.size() < outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
  if (inner.size() == outer.size()) return true;
  return outer == "/" || inner[outer.size()] == '/';
}

}  // namespace

std::vector<std::string> normalise_backup_roots(const std::vector<std::string>& roots) {
  std::vector<std::string> forms;
  forms.reserve(roots.size());
  for (const std::string& r : roots) forms.push_back(root_compare_form(r));
  std::vector<std::string> kept;
  for (size_t i = 0; i < roots.size(); ++i) {
    // A relative "." names the working directory itself: its form is empty
    // but the root is not.
    if (roots[i].empty()) continue;
    bool drop = false;
    for (size_t j = 0; j < roots.size() && !drop; ++j) {
      if (j == i || roots[j].empty()) continue;
      // Below another root, or equal to an earlier one.
      if (forms[i] == forms[j]) {
        drop = j < i;
      } else {
        drop = within(forms[i], forms[j]) || (forms[j].empty() && forms[i][0] != '/');
      }
    }
    if (!drop) kept.push_back(roots[i]);
  }
  return kept;
}

}  // namespace vantorel
