// Swapping a catalogue directory D for another one, so that a kill at any
// moment leaves the next start on the newer complete catalogue.
//
// Two swaps use it. A version-deletion round builds the reserved directory
// R (D + "_zerva_reserved___") while D stays untouched and swaps it in; D's
// old contents go to the deleted directory X (D + "_zerva_deleted___") until
// the next round. A catalogue rebuild builds its directory (named by the
// device id) and swaps it in; D's old contents go to D + "_obsolete_<time>".
//
// The protocol (swap_in_catalogue): the incoming directory is complete and
// on the disk first. Then the swap record S (D + "_zerva_swap___", a file
// beside D naming the incoming and the outgoing directory) is written,
// synced and renamed into place, and the parent synced; then D moves to the
// outgoing name, the incoming directory moves to D (each a rename that
// never replaces, the parent synced after it), and S is removed.
//
// Recovery (recover_catalogue_swap, the first thing TaskStore::open does)
// follows S alone: with S, the incoming directory is the newer complete
// catalogue and the swap is carried through to its end; without S nothing
// is moved. An old copy (X, an obsolete directory, an R without S) is never
// made live: such a copy may list chunks the nodes were already told to
// delete, and new backups would deduplicate against them. A record that
// cannot be followed (D and the incoming directory both gone) leaves D
// missing, which start-up answers with a rebuild, never a guess.
//
// Fault points: the environment variable ZERVA_SWAP_FAULT, read once (at the
// first swap of the process), names one step of the protocol; the process
// kills itself (SIGKILL) right after that step. The steps, in order:
// "old-removed" (the round removed X), "recorded" (S on the disk),
// "live-moved" (D moved aside), "incoming-moved" (the new catalogue is D),
// "done" (S removed). Tests use it to kill a round or a rebuild in each
// window; set_swap_fault_for_test sets the same from inside a test process.
//
// Used by the version deleter and the rebuilder (the swaps) and
// TaskStore::open (the recovery).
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
// S, the swap record beside D.
std::string swap_record_of(const std::string& live_dir);

// Writes the marker into R (synced, R synced): 0 or a Windows code.
int mark_reserved_complete(const std::string& reserved_dir);
bool reserved_complete(const std::string& reserved_dir);

// How many descriptors of this process name a file below dir (read from
// /proc/self/fd); *first gets the path of one of them. Linux renames a
// directory with open files without a word, so the swap checks this first.
int open_files_below(const std::string& dir, std::string* first);

// The protocol above: incoming (complete, synced, a sibling of D) becomes D,
// D (when there is one) becomes outgoing (a sibling name that must not
// exist). A failure before D moved leaves everything as it was; a failed
// move of the incoming directory puts D back. ends_rebuild: the incoming
// directory is a rebuilt catalogue, and D's rebuild mark (rebuildmark.h) is
// removed with the swap, by it or by the recovery that carries it through.
// Returns 0 or a Windows code.
int swap_in_catalogue(const std::string& live_dir, const std::string& incoming, const std::string& outgoing,
                      bool ends_rebuild = false);

// The round's swap: X removed, then swap_in_catalogue(D, R, X).
int swap_catalogue_dirs(const std::string& live_dir);

// Start-up recovery of an interrupted swap, from the swap record. D counts
// as missing when it is absent or an empty directory. Returns 0 when
// nothing was to do or the swap was carried through, else the code of the
// move that failed or kInvalidData for a record that cannot be followed (D is then
// left missing).
int recover_catalogue_swap(const std::string& live_dir);

// The fault point of one step (see above): kills the process when it is the
// step named. Cheap when none is named.
void swap_fault_point(const char* step);
// Names the fault step for this process instead of the environment (empty: none).
void set_swap_fault_for_test(const std::string& step);

}  // namespace vantorel::taskstore
