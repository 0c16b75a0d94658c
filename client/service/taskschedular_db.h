// Pieces of the scheduler's database runs that need no scheduler: the dump
// directory of a task, the checks on its backup path and host, the first
// failing database of an answer, and the reading of a MySQL binary-log file
// name and range.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/database/dbpcontext.h"

namespace vantorel::dbruns {

// An absolute path that is more than the root directory.
bool usable_backup_path(const std::string& path);
// usable_backup_path; logged with the task when not.
bool check_backup_path(const std::string& path, uint64_t taskid);

// backuppath + "/" (when missing) + task id.
std::string dump_dir(const std::string& backuppath, uint64_t taskid);
// Makes the dump directory dir (and its missing parents), never through a
// link another account placed; one that is there already is reused only
// when it is root's, as the dumps written there are root's to read: 0 or
// the code.
int open_dump_dir(const std::string& dir);
// Removes the directory name in the dump directory dir (what a run left
// there) through the checked descriptor of dir: a directory above it
// swapped for a link meanwhile never turns the removal elsewhere.
void remove_dump_subdir(const std::string& dir, const char* name);

// The first failing database's code and text into *code and *text, logged;
// they stay as they are when every database succeeded.
void take_first_failure(const std::vector<DbResult>& results, int32_t* code, std::string* text);

// localhost, 127.x.x.x, ::1 or empty (the client's default, a local socket).
bool is_loopback_host(const std::string& host);

// A binary-log file path "<prefix>.<digits>", its base being the prefix
// after the last '/' (backslashes count as '/').
struct BinlogName {
  std::string prefix;
  std::string base;
  int32_t end = 0;
  int32_t width = 0;
};
// 0, or kCrtBadArgument for a path without a numbered extension.
int split_binlog_path(const std::string& path, BinlogName* out);

// The first file number of a real-time run from the number the previous
// version stored (-1 after a full dump: the current file only). A number
// beyond the current one takes the current one only; at most 1000 files.
int32_t binlog_range_start(int64_t stored, int32_t end);

// True when a real-time run may go on with the chain of versions that
// reached file number stored (mark_text: that file's identity as the chain
// copied it): the number did not go back, that file and every one after it
// up to now are there, and the file is still the one copied (a chain with
// no mark is never taken for whole). *why says what broke it otherwise.
bool binlog_chain_goes_on(int64_t stored, const std::string& mark_text, const BinlogName& now, std::string* why);

// number with leading zeros to width characters.
std::string binlog_digits(int32_t number, int32_t width);

}  // namespace vantorel::dbruns
