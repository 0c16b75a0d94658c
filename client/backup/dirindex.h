// The directory index object: the stored text that describes one version of
// a directory (its name, mode, times and path hash, then one line per entry
// of that version with the entry's path hash, version time, kind and size).
// Data nodes keep these texts and the catalogue rebuild reads them back, so
// the writer is exact to the byte and the reader trusts nothing in the text.
//
// DirNode::serialize and DirNode::parse_from_string are the callers; both run
// on the thread that owns the directory entry.
#pragma once
#include <string>

#include "lib/common/textbuffer.h"

namespace vantorel {

class DirNode;

// Appends dir's index object to out and returns out. The body lists what the
// catalogue in current_task_store holds for dir's version at dir.backuptime;
// when that read fails (or no store is chosen yet) the text stays empty.
TextBuffer& dir_index_write(DirNode& dir, TextBuffer& out);

// Reads an index object into dir: name, mode and times from the header, and
// one child per body line added with DirNode::add_entry. 0 when the text was
// read (dir.enum_state is then kEnumEnded); kCrtNoMemory when memory ran out, a body
// line has an unknown kind, or the text names another version or kind. The
// children read before a failure stay added.
int dir_index_read(DirNode& dir, const std::string& text);

}  // namespace vantorel
