// The backup-path check: can this machine list and write the directory that
// database dump files will go to. Called for the console's path check (on
// the database thread) and by the scheduler before a backup (on its own
// thread); it keeps no state.
#pragma once
#include <string>

#include "client/database/dbpcontext.h"

namespace vantorel {

// (0, "") when path is a directory this process can list and create a file
// in (a test file is created and deleted at once). A network path
// ("//server/share") cannot be connected from here: it answers 50 with a
// text saying to mount it first and give its local path. Otherwise the
// system code with its text; 7 "path too long" over 260 UTF-16 units; 1113
// for text that is not UTF-8; 22 for a path with a ".." component. user
// only names the account in the log line.
DbResult mountremotepath(const std::string& path, const std::string& user);

// UTF-16 units of a UTF-8 text, -1 when it is not valid UTF-8.
int utf16_length(const std::string& text);

}  // namespace vantorel
