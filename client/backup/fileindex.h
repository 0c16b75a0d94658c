// The file index object: the stored text that describes one backed-up file
// version (its name, size, mode, times and path hash, then one line per
// chunk with the chunk's id, offset, sizes, flags and storage place). Data
// nodes keep these texts; the catalogue rebuild and restores read them back.
// The writer produces version 1.3 exact to the byte; the reader also takes
// the versions 1.0 to 1.2 that earlier builds stored, and trusts nothing in
// the text.
//
// FileNode::serialize and FileNode::parse_from_string are the callers; both
// run on the thread that owns the file entry.
#pragma once
#include <cstdint>
#include <string>

#include "lib/common/textbuffer.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

class FileNode;

// Longest placement text a chunk line may carry (the block row's limit).
constexpr size_t kFileIndexMaxPlacement = 240;

// Appends file's index object to out and returns out.
TextBuffer& file_index_write(FileNode& file, TextBuffer& out);

// Reads an index object into file: the header's fields, and one chunk per
// body line appended to file.chunks (chunks already there stay). 0 when the
// whole text was read; kCrtNoMemory when memory ran out; kInvalidData when the
// text is not a whole, well-formed index of a known version (no magic, a
// field missing or out of range, an id that is not 40 hex digits, a body
// whose length or chunk count does not fit the header). On any failure the
// entry is left exactly as it was.
int file_index_read(FileNode& file, const std::string& text);

}  // namespace vantorel
