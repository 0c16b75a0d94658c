#include "client/backup/dirindex.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <exception>
#include <new>
#include <vector>

#include "client/backup/dirnode.h"
#include "client/backup/filenode.h"
#include "client/catalogue/taskstore.h"
#include "lib/common/logger.h"
#include "lib/common/strconv.h"
#include "lib/common/urlcode.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {
namespace {

using taskstore::FileRecord;

// Another version or kind, or an unknown body line, is nothing a reader can
// use: it is answered with kCrtNoMemory, the code readers have always had for
// an index they could not take.

// ---------------------------------------------------------------- writer

void append_line(std::string& out, const char* key, const std::string& value) {
  out += key;
  out += value;
  out += "\r\n";
}

// One line per record; a record of an unknown type gives none.
std::string build_body(const std::vector<FileRecord>& recs, int count) {
  std::string body;
  for (int i = 0; i < count; ++i) {
    const FileRecord& rec = recs[static_cast<size_t>(i)];
    const char* kind = rec.filetype == 1 ? "DIR" : rec.filetype == 0 ? "FILE" : nullptr;
    if (kind == nullptr) {
      LOG_FATAL("!!!!!!!!!!!!! unsupported file type: %d", rec.filetype);
      continue;
    }
    body += uint64_to_string(rec.filehash);
    body += ' ';
    body += uint64_to_string(rec.backuptime);
    body += ' ';
    body += kind;
    body += ' ';
    body += uint64_to_string(rec.filesize);
    body += "\r\n";
  }
  return body;
}

std::string build_header(const DirNode& dir, size_t body_length) {
  std::string head = "ZRV 1.1 DIR\r\n";
  append_line(head, "NAME=", url_encode(dir.name));
  append_line(head, "MODE=", uint64_to_string(dir.mode));
  append_line(head, "BACKUPTIME=", int64_to_string(static_cast<int64_t>(dir.backuptime)));
  append_line(head, "ATIME=", uint64_to_string(dir.atime));
  append_line(head, "MTIME=", uint64_to_string(dir.mtime));
  append_line(head, "CTIME=", uint64_to_string(dir.ctime));
  append_line(head, "HASH=", uint64_to_string(dir.filehash));
  append_line(head, "BODYLEN=", uint64_to_string(body_length));
  head += "\r\n";
  return head;
}

TextBuffer& write_index(DirNode& dir, TextBuffer& out) {
  // The walk met finished_count + children entries; the catalogue version
  // holds at most that many rows.
  const uint64_t met = static_cast<uint64_t>(dir.finished_count) + dir.children.size();
  const int requested = met > INT_MAX ? INT_MAX : static_cast<int>(met);
  int count = requested;
  std::vector<FileRecord> recs(static_cast<size_t>(count));
  taskstore::TaskStore* store = taskstore::current_task_store.load(std::memory_order_acquire);
  const int rc = store == nullptr
                     ? taskstore::kStoreClosed
                     : store->get_dirfile(dir.filehash, recs.data(), &count, 0, dir.backuptime);
  if (rc != 0) {
    LOG_ERROR("get_dirfile([%llu]%s, %d, time=%d", static_cast<unsigned long long>(dir.filehash),
              dir.get_full_path().c_str(), requested, static_cast<int>(dir.backuptime));
    return text_buffer_append(out, "");
  }
  // A directory entry is named by the version of its own index object: the
  // version of its newest list (an unchanged directory keeps an older one,
  // which stays on the nodes as long as a version names it); an entry
  // without a list (an empty directory) has one of its row's version.
  for (int i = 0; i < count; ++i) {
    FileRecord& rec = recs[static_cast<size_t>(i)];
    uint32_t listed = 0;
    if (rec.filetype != 1) continue;
    if (store->get_dir_backuptime(rec.filehash, rec.backuptime, &listed) != 0) {
      LOG_ERROR("list version of %llu in %s not read", static_cast<unsigned long long>(rec.filehash),
                dir.get_full_path().c_str());
      return text_buffer_append(out, "");
    }
    if (listed != 0) rec.backuptime = listed;
  }
  const std::string body = build_body(recs, count);
  text_buffer_append(out, build_header(dir, body.size()).c_str());
  return text_buffer_append(out, body.c_str());
}

// ---------------------------------------------------------------- reader
//
// Every position is checked against the end of the text (or of the current
// line) before it is read: the text comes from a data node and its lengths
// (BODYLEN among them) are never used to move through it.

// The position of the CR LF that ends the line at pos, or the text's end.
size_t line_end(const std::string& text, size_t pos) {
  const size_t e = text.find("\r\n", pos);
  return e == std::string::npos ? text.size() : e;
}

size_t after_line(const std::string& text, size_t end) { return end < text.size() ? end + 2 : end; }

// Whether [pos, end) begins with word.
bool begins(const std::string& text, size_t pos, size_t end, const char* word) {
  const size_t n = std::strlen(word);
  return pos <= end && end - pos >= n && text.compare(pos, n, word) == 0;
}

// A decimal number read from [pos, end) by the common parser's rules;
// *next is the position after it (end when pos is at or past end).
uint64_t read_number(const std::string& text, size_t pos, size_t end, size_t* next) {
  if (pos >= end) {
    *next = end;
    return 0;
  }
  const std::string field(text, pos, end - pos);
  char* stop = nullptr;
  const uint64_t value = dec_to_uint64_end(field.c_str(), &stop);
  *next = pos + static_cast<size_t>(stop - field.c_str());
  return value;
}

// The value of a "KEY=value" line: from pos + skip to the line's end.
std::string line_value(const std::string& text, size_t pos, size_t skip, size_t end) {
  const size_t from = end - pos >= skip ? pos + skip : end;
  return std::string(text, from, end - from);
}

uint64_t number_value(const std::string& text, size_t pos, size_t skip, size_t end) {
  size_t next = 0;
  return read_number(text, pos + (end - pos >= skip ? skip : end - pos), end, &next);
}

// One header line at pos (not the empty line); unknown keys are skipped.
void read_header_line(DirNode& dir, const std::string& text, size_t pos, size_t end) {
  if (begins(text, pos, end, "NAME")) {
    dir.set_name(url_decode(line_value(text, pos, 5, end)));
  } else if (begins(text, pos, end, "MODE")) {
    dir.mode = static_cast<uint16_t>(dec_to_int(line_value(text, pos, 5, end).c_str()));
  } else if (begins(text, pos, end, "BACKUPTIME")) {
    dir.backuptime = number_value(text, pos, 11, end);
  } else if (begins(text, pos, end, "ATIME")) {
    dir.atime = number_value(text, pos, 6, end);
  } else if (begins(text, pos, end, "MTIME")) {
    dir.mtime = number_value(text, pos, 6, end);
  } else if (begins(text, pos, end, "CTIME")) {
    dir.ctime = number_value(text, pos, 6, end);
  }
  // HASH is the path hash the parent's line already gave; BODYLEN is not
  // needed to find the body's end.
}

// Adds child unless its hash is already a child (then it is dropped: a second
// entry with one hash could never be found or finished). On an allocation
// failure inside add_entry the child is freed unless the map kept it.
void adopt(DirNode& dir, std::unique_ptr<FSEntry> child) {
  if (dir.children.count(child->filehash) != 0) {
    LOG_WARN("dir index of %s lists %llu twice; later line ignored", dir.get_full_path().c_str(),
             static_cast<unsigned long long>(child->filehash));
    return;
  }
  FSEntry* raw = child.release();
  try {
    dir.add_entry(raw);
  } catch (...) {
    const auto it = dir.children.find(raw->filehash);
    if (it == dir.children.end() || it->second != raw) delete raw;
    throw;
  }
}

// One body line [pos, end): "hash version DIR" or "hash version FILE size".
int read_body_line(DirNode& dir, const std::string& text, size_t pos, size_t end) {
  size_t next = 0;
  const uint64_t hash = read_number(text, pos, end, &next);
  const uint64_t version = read_number(text, next + 1, end, &next);
  const size_t kind = next + 1;
  std::unique_ptr<FSEntry> child;
  if (begins(text, kind, end, "DIR")) {
    // Named by its own index object once that is read.
    child.reset(new DirNode(dir.get_full_path()));
  } else if (begins(text, kind, end, "FILE")) {
    child.reset(new FileNode(dir.get_full_path(), "__invalid__", std::string()));
    child->set_size(read_number(text, kind + 5, end, &next));
  } else {
    LOG_WARN("dir index of %s: unknown entry kind", dir.get_full_path().c_str());
    return plat::err::kCrtNoMemory;
  }
  child->filehash = hash;
  child->backuptime = version;
  adopt(dir, std::move(child));
  return 0;
}

int read_index(DirNode& dir, const std::string& text) {
  const size_t n = text.size();
  size_t pos = 0;
  if (begins(text, 0, n, "ZRV")) {
    pos = 4;
    if (!begins(text, pos, n, "1.1")) {
      LOG_WARN("dir index of %s: version not readable", dir.get_full_path().c_str());
      return plat::err::kCrtNoMemory;
    }
    pos += 4;
    if (!begins(text, pos, n, "DIR")) {
      LOG_WARN("dir index of %s: not a directory index", dir.get_full_path().c_str());
      return plat::err::kCrtNoMemory;
    }
    pos = pos + 5 < n ? pos + 5 : n;
  } else {
    LOG_WARN("ZRV HEADER NOT FOUND!!!");
  }

  while (pos < n) {
    if (begins(text, pos, n, "\r\n")) {
      pos += 2;
      break;
    }
    const size_t end = line_end(text, pos);
    read_header_line(dir, text, pos, end);
    pos = after_line(text, end);
  }
  while (pos < n) {
    const size_t end = line_end(text, pos);
    const int r = read_body_line(dir, text, pos, end);
    if (r != 0) return r;
    pos = after_line(text, end);
  }
  dir.enum_state = DirNode::kEnumEnded;
  return 0;
}

}  // namespace

TextBuffer& dir_index_write(DirNode& dir, TextBuffer& out) {
  try {
    return write_index(dir, out);
  } catch (const std::bad_alloc&) {
    // As for the text buffer itself: the callers cannot go on without the text.
    LOG_FATAL("out of memory writing the dir index of %llu", static_cast<unsigned long long>(dir.filehash));
    abort();
  }
}

int dir_index_read(DirNode& dir, const std::string& text) {
  try {
    return read_index(dir, text);
  } catch (const std::exception&) {
    // Allocation failures (bad_alloc, or a length the library refuses).
    return plat::err::kCrtNoMemory;
  }
}

}  // namespace vantorel
