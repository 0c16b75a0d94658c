// The boundary checks of database requests: every field of a database task
// or console request that will reach a database tool, a statement or a
// path is checked here before anything is sent to the database thread or
// created on disk. A value that fails is a parameter error (100): nothing
// runs.
//
// The rules are deliberately narrower than the engines could quote: a host
// is a plain name or address, and texts carry no control byte and no quote.
#pragma once
#include <cstdint>
#include <string>

#include "client/database/dbpcontext.h"

namespace vantorel {

// The console's parameter error.
constexpr int32_t kDbParamError = 100;

// A host name or address: 1 to 253 of A-Z a-z 0-9 . _ : [ ] -.
bool db_host_valid(const std::string& host);
// A user, password, instance, database name or path: no byte below 0x20,
// no DEL, no quote of any kind (' " `).
bool db_text_valid(const std::string& text);
// A backup path under which files may be created or removed: absolute, not
// "/", no "." or ".." component, and a valid text.
bool db_backup_path_valid(const std::string& path);

// 0 when every filled field of the request passes (an empty host means the
// local server, an empty path none), else kDbParamError with the name of
// the first failing field in *field (never its value).
int32_t check_db_request_fields(const DbPContext& ctx, std::string* field);

}  // namespace vantorel
