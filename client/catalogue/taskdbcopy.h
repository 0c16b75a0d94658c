// Another device's task-database copy on this machine: where it may go,
// and the checks that a deciphered copy passes before the scheduler opens
// the primary store on it. The copy comes from the network, so nothing of
// it is trusted: the device id that names its directory is held to a plain
// name, and the bytes are checked as a database before they replace
// anything. Free functions without state; the scheduler thread calls them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/platform/plat_errcodes.h"

namespace vantorel {

// Result of place_taskdb_copy for bytes that are no sound task database
// (the key did not fit, or the copy is damaged). The scheduler compares
// with this name.
constexpr int kTaskDbCopyUnfit = plat::err::kInvalidData;

// Whether id may name a directory beside the data directory: 1 to 64 of
// [A-Za-z0-9_-], none of the installation's own directory names and not
// the own device id.
bool other_device_id_ok(const std::string& id, const std::string& own_id);

// The copy's directory: the parent of data_dir (backslashes read as
// slashes) followed by id and "/".
std::string other_device_dir_of(const std::string& data_dir, const std::string& id);

// Whether the bytes begin with SQLite's 16-byte file header.
bool has_sqlite_header(const uint8_t* bytes, size_t len);

// Writes the deciphered copy as dir + "t" (dir created 0700), in one step:
// a temporary file beside it is written and flushed, opened with SQLite's
// defensive settings, must pass quick_check, hold the task tables and no
// trigger or view, and (with drop_restores) loses the other device's
// restore rows; only then does it replace "t", and a journal left by an
// earlier copy goes with it. Returns 0, kInvalidData when the bytes fail
// a check, or the system code of a file step (nothing replaced then).
int place_taskdb_copy(const std::string& dir, const uint8_t* bytes, size_t len, bool drop_restores = true);

}  // namespace vantorel
