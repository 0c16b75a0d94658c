/*
 * Builds quoted T-SQL names, literals and backup paths for the session's callers, and looks up
 * query values by column name.
 */
#include "client/database/sqlserversession.h"

#include "client/database/mysqltool.h"

namespace vantorel {
namespace {

// Folds ASCII letters only, whatever the locale; bytes of UTF-8 sequences must match exactly.
bool same_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// Doubling keeps the closing quote from ending the text early: a]b becomes a]]b.
std::string doubled(const std::string& text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    out += c;
    if (c == quote) out += c;
  }
  return out;
}

}  // namespace

std::string SqlRows::get(size_t i, const std::string& name) const {
  if (i >= rows.size()) return std::string();
  for (size_t c = 0; c < columns.size(); ++c) {
    if (same_ignoring_case(columns[c], name)) return c < rows[i].size() ? rows[i][c] : std::string();
  }
  return std::string();
}

std::string sql_bracket_name(const std::string& name) { return "[" + doubled(name, ']') + "]"; }

std::string sql_nstring(const std::string& text) { return "N'" + doubled(text, '\'') + "'"; }

// Adds no separator, so dir must already end with one.
std::string sqlserver_backup_file(const std::string& dir, const std::string& name) {
  return dir + encode_dump_name(name) + ".bak";
}

}  // namespace vantorel
