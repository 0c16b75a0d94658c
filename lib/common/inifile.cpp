/*
 * Turns INI text into a map of sections, each a map of keys to values, and writes that map back as
 * a new file. Loading reads the whole text, cuts it at line feeds and feeds each line to the line
 * parser, which carries the current section from one line to the next. Loading adds to what the
 * object already holds, and flushing needs the path that a load stored.
 */
#include "lib/common/inifile.h"

#include <cstdio>
#include <cstring>

#include "lib/platform/plat_atomicfile.h"
#include "lib/platform/plat_textfile.h"

namespace {

const std::string kEmpty;

inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void trim_end(std::string& s) {
  size_t e = s.size();
  while (e > 0 && is_blank(s[e - 1])) --e;
  s.resize(e);
}

void trim_start(std::string& s) {
  size_t b = 0;
  while (b < s.size() && is_blank(s[b])) ++b;
  s.erase(0, b);
}

// The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
bool breaks_a_line(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

}  // namespace

int IniFile::ini_load(const char* path) {
  path_ = path;
  // The whole file is read at once, so a line of any length stays one line.
  std::string text;
  int rc = plat::read_small_text_file(path, &text);
  if (rc == plat::kNotPlainText) {
    printf("support utf8 and ascii file\n");
    fflush(stdout);
  }
  if (rc != 0) return rc;
  if (text.empty()) return 22;
  return ini_parse(text.data(), text.size());
}

int IniFile::ini_parse(const char* text, size_t n) {
  // Keys before any header land here. std::map never moves its nodes, so this pointer stays valid
  // while later headers add sections.
  KeyMap* current = &sections_[""];
  std::string section;
  size_t pos = 0;
  unsigned number = 0;
  while (pos < n) {
    const char* nl = static_cast<const char*>(memchr(text + pos, '\n', n - pos));
    size_t end = nl ? static_cast<size_t>(nl - text) : n;
    std::string line(text + pos, end - pos);
    parse_line(line, ++number, section, current);
    // Steps over the line feed. With "a=1\nb=2" (7 bytes) pos goes 0, 4, 8; the last line has no
    // line feed, so end is 7 and the loop stops.
    pos = end + 1;
  }
  return 0;
}

// A line's value may be a key or a password, and standard output is the
// journal under a service manager: messages name the section, the key and
// the line number, never the value.
void IniFile::parse_line(std::string& line, unsigned number, std::string& section, KeyMap*& current) {
  trim_start(line);
  trim_end(line);
  if (line.empty() || line[0] == '#' || line[0] == ';') return;
  if (line[0] == '[') {
    size_t close = line.find(']', 1);
    if (close == std::string::npos) {
      printf("expect ']', ignore invalid line:%u in [%s]", number, section.c_str());
      fflush(stdout);
      // Only the first broken header is kept, while section and current stay as they were for the
      // keys that follow.
      if (!broken_) broken_section_ = line.substr(1);
      broken_ = true;
      return;
    }
    section = line.substr(1, close - 1);
    // A header that appears again continues the section already stored.
    current = &sections_[section];
    return;
  }
  // The first '=' divides the line, so "k = a=b" gives key "k" and value "a=b". The outer blanks
  // went with the line; only those around '=' are left to trim.
  size_t eq = line.find('=');
  if (eq == std::string::npos) {
    printf("expect '=', ignore invalid line:%u in [%s]", number, section.c_str());
    fflush(stdout);
    return;
  }
  std::string key = line.substr(0, eq);
  std::string value = line.substr(eq + 1);
  trim_end(key);
  trim_start(value);
  // emplace leaves an existing entry alone, so the first value in the file wins, whereas ini_set
  // overwrites.
  if (!current->emplace(key, std::move(value)).second) {
    printf("ignore duplicate key:[%s] %s, line %u", section.c_str(), key.c_str(), number);
    fflush(stdout);
  }
}

IniFile::KeyMap& IniFile::ini_section(const char* name) { return sections_[name]; }

const std::string& IniFile::ini_get(const char* section, const char* key) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return kEmpty;
  auto k = s->second.find(key);
  return k == s->second.end() ? kEmpty : k->second;
}

int IniFile::ini_set(const std::string& section, const std::string& key, const std::string& value) {
  if (breaks_a_line(section) || breaks_a_line(key) || breaks_a_line(value)) return 22;
  sections_[section][key] = value;
  return 0;
}

int IniFile::ini_flush() {
  std::string out;
  auto append_keys = [&out](const KeyMap& keys) {
    for (const auto& kv : keys) {
      out += kv.first;
      out += '=';
      out += kv.second;
      out += '\n';
    }
  };
  // Keys without a header must come first, since after any "[name]" line they would be read back
  // into that section.
  append_keys(sections_[""]);
  for (const auto& s : sections_) {
    if (s.first.empty()) continue;
    out += '[';
    out += s.first;
    out += "]\n";
    append_keys(s.second);
  }

  plat::AtomicFile file;
  int rc = file.begin(path_);
  if (rc != 0) {
    printf("flush to file open %s fail%d[%s]\n", path_.c_str(), rc, file.error_text().c_str());
    fflush(stdout);
    return rc;
  }
  rc = file.write(out.data(), out.size());
  // Commit only after a complete write, so a failed write is never put in place of the old file.
  if (rc == 0) rc = file.commit();
  return rc;
}
