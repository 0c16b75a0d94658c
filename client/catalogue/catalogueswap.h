// The directories of a version-deletion round beside the live catalogue
// directory D: the reserved directory R (D + "_zerva_reserved___"), built and
// made durable while D stays untouched, and the deleted directory X
// (D + "_zerva_deleted___"), where D's old contents stay until the next
// round. The swap moves D to X and R to D, each with a rename that never
// replaces; opening a catalogue first recovers a swap that a kill cut short.
//
// Used by the version deleter (the swap) and TaskStore::open (the recovery).
#pragma once
#include <string>

namespace vantorel::taskstore {

// The name of the file that marks R complete; written last, after every
// file of R and R itself are on the disk.
extern const char* const kReservedReadyName;

// D without its trailing '/' (the text as given, '\' turned into '/').
std::string catalogue_base(const std::string& live_dir);
// R with a trailing '/'.
std::string reserved_dir_of(const std::string& live_dir);
// X without a trailing '/'.
std::string deleted_dir_of(const std::string& live_dir);

// Writes the marker into R (synced, R synced): 0 or a Windows code.
int mark_reserved_complete(const std::string& reserved_dir);
bool reserved_complete(const std::string& reserved_dir);

// How many descriptors of this process name a file below dir (read from
// /proc/self/fd); *first gets the path of one of them. Linux renames a
// directory with open files without a word, so the swap checks this first.
int open_files_below(const std::string& dir, std::string* first);

// X removed, D moved to X, R moved to D, the parent synced after each move.
// A failure before D moved leaves everything as it was; a failed move of R
// puts X back. Returns 0 or a Windows code.
int swap_catalogue_dirs(const std::string& live_dir);

// Start-up recovery of an interrupted swap. D counts as missing when it is
// absent or an empty directory; then a complete R becomes D, else an X
// becomes D. Returns 0 when nothing was to do or the recovery worked.
int recover_catalogue_swap(const std::string& live_dir);

}  // namespace vantorel::taskstore
