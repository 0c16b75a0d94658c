// What the backup learns from a MySQL binary-log file itself, without the
// server: which file it is (so that a chain of versions never joins a copy
// of one file with another file of the same number after the server
// started its numbering again), and whether a replay from a position can
// work (the position is where an event begins; no name in the events would
// break the text the binary-log tool writes). Plain file reads; any thread
// may call these.
#pragma once
#include <cstdint>
#include <string>

#include "lib/platform/plat_fs.h"

namespace vantorel {

// The identity of a binary-log file as far as it was copied: its size then,
// the time of its first event (the file's creation) and a hash of its first
// bytes (at most kBinlogMarkBytes). The first event's flags are left out of
// the hash: the server clears its "in use" flag in place when it closes the
// file. A file is the one marked when it is at least that long and its
// first bytes hash the same: a file that shrank or begins otherwise (a
// reset, a rebuilt server) is another file.
struct BinlogMark {
  uint64_t size = 0;
  uint32_t first_time = 0;
  uint64_t head_hash = 0;
};

constexpr uint64_t kBinlogMarkBytes = 64 * 1024;

// 0 with *mark of the file at path as it is now; 13 for a file that is no
// binary log (no magic, no whole first event), else the code of the read.
int32_t read_binlog_mark(const std::string& path, BinlogMark* mark);
// The same for the regular file name in the open directory dirfd (no link
// followed).
int32_t read_binlog_mark_at(plat::FileHandle dirfd, const std::string& name, BinlogMark* mark);
// 0 when the file at path is the one marked (see BinlogMark); 13 when it is
// another file; 2 when it is gone; else the code of the read. *why: a text
// for the log on every non-zero result.
int32_t check_binlog_mark(const std::string& path, const BinlogMark& mark, std::string* why);

// The stored form, "size:first_time:head_hash" in decimal, and back (false
// for any other text).
std::string binlog_mark_text(const BinlogMark& mark);
bool parse_binlog_mark(const std::string& text, BinlogMark* mark);

// Walks the events of the binary-log file at path. 0 when a replay from
// start (0: the file's first event) can work: start is where an event
// begins, and no event from start on names a database or table with a line
// break (the tool writes those names into comment lines, and the part after
// the break would be read as a statement). Else 22 (not an event boundary,
// or such a name), 13 (the file is damaged before start or is no binary
// log), or the code of a failed read; *why says which, naming the file.
int32_t check_binlog_replay(const std::string& path, uint64_t start, std::string* why);
// The same for the regular file name in the open directory dirfd (no link
// followed); shown names it in *why.
int32_t check_binlog_replay_at(plat::FileHandle dirfd, const std::string& name, const std::string& shown, uint64_t start,
                               std::string* why);

}  // namespace vantorel
