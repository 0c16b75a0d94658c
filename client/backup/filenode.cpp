#include "client/backup/filenode.h"

#include "lib/common/fsutil.h"
#include "lib/common/logger.h"

namespace vantorel {

FileNode::FileNode(const std::string& parent_path, const std::string& entry_name,
                   const std::string& real_path)
    : FSEntry(kFile, entry_name, real_path) {
  std::string path = parent_path.empty() ? entry_name : parent_path + "/" + entry_name;
  if (!redirect_path.empty()) {
    LOG_INFO("redirect %s -> %s", path.c_str(), redirect_path.c_str());
    path = redirect_path;
  }
  FileAttr attr;
  if (get_file_attributes(real_path_of(path), &attr)) {
    atime = attr.atime;
    mtime = attr.mtime;
    ctime = attr.ctime;
    set_size(attr.size);
  }
}

FileNode::~FileNode() = default;

// The index format's writer and reader live with the file index object;
// until then a file has no index text.
TextBuffer& FileNode::serialize(TextBuffer& out) { return FSEntry::serialize(out); }

int FileNode::parse_from_string(const std::string& text) { return FSEntry::parse_from_string(text); }

}  // namespace vantorel
