// FileNode: the backup-tree entry of one file. Made by a directory's read
// (or by a walk from a stored path), it takes the file's times and size from
// the file system when it is built. The directory processor owns it; the
// file processor and the chunk processors borrow it while it is handed on.
#pragma once
#include <string>

#include "client/backup/fsentry.h"

namespace vantorel {

class FileNode : public FSEntry {
 public:
  // The file name below the logical parent_path; a non-empty real_path is
  // where the file really lies (a redirected root) and is read instead.
  FileNode(const std::string& parent_path, const std::string& name, const std::string& real_path);
  ~FileNode() override;

  // The file index object (writer and reader of the index format).
  TextBuffer& serialize(TextBuffer& out) override;
  int parse_from_string(const std::string& text) override;
};

}  // namespace vantorel
