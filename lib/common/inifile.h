// IniFile: a small INI file in memory. Load it, look values up by section and
// key, change them, and write the whole file back. Used for the service's
// configuration file, which the settings object and the local control thread
// each load, change and flush through their own IniFile; an object belongs to
// one thread at a time and is kept only for one read or one change.
//
// Names, keys and values are byte strings compared exactly. Keys before the
// first section header belong to the unnamed section "". Comments, blank
// lines and the order of the file are not kept across a flush.
#pragma once
#include <map>
#include <string>

class IniFile {
 public:
  using KeyMap = std::map<std::string, std::string>;

  // Reads the file at path (ASCII, or UTF-8 with its byte-order mark); the
  // path is kept for ini_flush even when loading fails. Malformed lines are
  // reported on standard output, by section and line number only, and
  // skipped. Returns 0; 22 for an empty file; 2 when the file is missing;
  // plat::kNotPlainText for a first byte of 0x80 or above without the
  // byte-order mark; or the Windows code of a failed open or read
  // (plat::kIsDirectory for a directory). A caller that would rewrite the
  // file must not do so after any result but 0, 2 and 22: the file holds
  // something that was not read.
  int ini_load(const char* path);

  // The key map of a section, created empty when missing.
  KeyMap& ini_section(const char* name);

  // The value, or a shared empty string when the section or key is missing.
  const std::string& ini_get(const char* section, const char* key) const;

  // Sets a value in memory, creating the section and key when missing.
  // A section, key or value holding CR, LF or NUL would change the file's
  // structure when flushed, so it is refused with 22 and nothing changes.
  int ini_set(const std::string& section, const std::string& key, const std::string& value);

  // Writes the whole file: the unnamed section's keys first, then every named
  // section, "key=value" lines only. The file is replaced in one step (mode
  // 0600), so a crash leaves the old or the new file whole. 0 or a Windows code.
  int ini_flush();

  // The first section line that lost its closing ']' (what follows the '['),
  // or nullptr. The keys below such a line land in the section before it, so
  // a caller that trusts where a key sits must not take the file as read.
  const std::string* broken_section() const { return broken_ ? &broken_section_ : nullptr; }

  const std::string& path() const { return path_; }
  const std::map<std::string, KeyMap>& sections() const { return sections_; }

 private:
  int ini_parse(const char* text, size_t n);
  void parse_line(std::string& line, unsigned number, std::string& section, KeyMap*& current);

  std::map<std::string, KeyMap> sections_;
  std::string path_;
  std::string broken_section_;
  bool broken_ = false;
};
