// The boundary checks of database requests: every field of a database task
// or console request that will reach a database tool, a statement or a
// path is checked before anything is sent to the database thread or
// created on disk. A value that fails is a parameter error (100): nothing
// runs.
//
// A host is a plain name or address; texts carry no control byte. Quotes
// and backquotes pass: the engines quote every value they hand on (option
// files, identifiers, string literals), so a password or a database name
// may hold them.
#pragma once
#include <cstdint>
#include <string>

namespace vantorel {

// The console's parameter error.
constexpr int32_t kDbParamError = 100;

// A host name or address: 1 to 253 of A-Z a-z 0-9 . _ : [ ] -.
bool db_host_valid(const std::string& host);
// A user, password, instance, database name or path: no byte below 0x20
// and no DEL.
bool db_text_valid(const std::string& text);
// A backup path under which files may be created or removed: absolute, not
// "/", no "." or ".." component, and a valid text.
bool db_backup_path_valid(const std::string& path);

}  // namespace vantorel
