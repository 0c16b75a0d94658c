// Oracle backups and restores of the local instance with Oracle's own
// tools: RMAN writes the backup pieces into the task's backup directory,
// SQL*Plus reports the current system change number (SCN), kept in the
// file "scn" beside them so that a restore recovers to that point. Both
// connect with operating-system authentication ("target /", "/ as
// sysdba"): no host, user or password of a request is used.
//
// The tools run from argument vectors; their scripts go to their standard
// input from a private file. They are taken from oracle_bin_dir, else from
// the Oracle home of the first rman on PATH; an rman that does not sit in
// an Oracle home (Debian ships an unrelated program of that name) is
// refused.
#pragma once
#include <cstdint>
#include <string>

#include "client/database/dbpcontext.h"

namespace vantorel {

enum class RmanOp { kBackup, kRestore };

// Backup (mode 0: empty dir, level 0 then level 1; other modes: level 1)
// or restore (until the SCN in dir's "scn") of the local instance.
DbResult oraclerman(RmanOp op, const std::string& dir, uint8_t mode);

// The RMAN script of a run: positive (its length) with *script written, or
// -1. A backup script first empties dir (mode 0) and saves the SCN.
int32_t putrmancmd(std::string* script, bool restore, uint8_t mode, const std::string& dir);

// Asks SQL*Plus for the current SCN and stores its line in dir + "scn".
// 0 or -1.
int32_t save_scn(const std::string& dir);

// The Oracle bin directory to take the tools from, ending in '/': the
// discovered one, else the real directory of the first rman on PATH when
// its parent is an Oracle home (it holds "rdbms/"). Empty with *reason set
// otherwise.
std::string oracle_tool_dir(std::string* reason);

// What follows the "RMAN-00571:" banner in an RMAN log: the three lines
// after the two that close the banner, line ends kept; empty when the log
// has no banner.
std::string rman_error_text(const std::string& log);

// The SCN line of SQL*Plus output: the second line after the one that
// begins with "CURRENT_SCN" (any case), its line end kept; empty when none.
std::string scn_line_of(const std::string& output);

}  // namespace vantorel
