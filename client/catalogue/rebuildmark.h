// The lasting "rebuild pending" mark of a catalogue directory: a file beside
// it (data_zerva_rebuild___ for data/), set before the first attempt to
// rebuild the catalogue from the data nodes' copy and cleared only when a
// rebuild succeeded or the nodes answered that they hold no copy. While it
// is set every start asks for the rebuild again, and the task database is
// never uploaded as the nodes' copy: the catalogue in place may be an empty
// stand-in, and its copy would replace the only one that lists the versions.
//
// The "check pending" mark (data_zerva_check___ for data/) is set when a
// catalogue write failed (a full disk, an I/O error): the next start checks
// every file before it trusts them, and clears it when they are whole.
//
// Any thread may call these; each call works on the file system only.
#pragma once
#include <string>

#include "lib/platform/plat_errcodes.h"

namespace vantorel::taskstore {

// What is refused while the mark is set, with the text the console shows:
// task edits and backups. Versions made in the stand-in would vanish
// without a word when the rebuilt catalogue takes its place.
constexpr int kRebuildPending = plat::err::kNotReady;
constexpr const char* kRebuildPendingText = "catalogue rebuild pending";

std::string rebuild_mark_path(const std::string& data_dir);
// Both are durable when they return 0 (the file and its directory synced). A
// mark set in this process counts as set until it is cleared, even when its
// file could not be written.
int set_rebuild_mark(const std::string& data_dir);
int clear_rebuild_mark(const std::string& data_dir);
std::string check_mark_path(const std::string& data_dir);
int set_check_mark(const std::string& data_dir);
int clear_check_mark(const std::string& data_dir);
// A mark that cannot be looked up counts as set.
bool check_mark_set(const std::string& data_dir);
// 0 with *pending, or the code of a look-up that failed (then *pending is
// true: a mark that cannot be read is taken as set).
int rebuild_mark_pending(const std::string& data_dir, bool* pending);
// Whether the task-database copy of data_dir must not go to the nodes now
// (the mark is set or cannot be read); logs why when it is held.
bool taskdb_copy_held(const std::string& data_dir);

}  // namespace vantorel::taskstore
