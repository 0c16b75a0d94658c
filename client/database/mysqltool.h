// What every MySQL dump and restore does the same way: finding the server's
// command-line tools, handing them the credentials, running them and reading
// their error output back, and turning database names into file names.
//
// The tools run from argument vectors (plat::run_program), never through a
// shell, so a database name or a path is never read as command syntax. The
// credentials go into a 0600 option file with no name on disk (an
// anonymous file of the service's, which a process killed outright takes
// along), named by --defaults-file: a password never appears on a
// command line, in a log line or in a file that outlives the service. The
// tools' error text goes to a private 0700 directory removed after the run.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/database/dbpcontext.h"
#include "client/database/mysqlclient.h"
#include "lib/common/fsutil.h"
#include "lib/platform/plat_spawn.h"

namespace vantorel {

enum class MysqlTool { kDump, kClient, kBinlog };

// "mysqldump", "mysql" or "mysqlbinlog": the name in the system's texts.
const char* mysql_tool_text(MysqlTool tool);

// The character set of every connection, dump, restore and binary-log
// conversion: the whole of UTF-8, four-byte characters (emoji, CJK
// extensions) included. "utf8" is the three-byte form and turns those into
// '?' without an error.
constexpr char kMysqlCharset[] = "utf8mb4";

// Asks the server for its basedir ("show variables like 'basedir'") and
// finds the tool in <basedir>bin/, else in <mysql_base_dir>bin/, else in
// PATH's absolute directories in order, under its MySQL name or its MariaDB
// one. The tools run with the service's rights (root), so a candidate is
// taken only when plat::root_controlled says no other user can change it or
// a directory above it; any other is skipped with a WARN and the search goes
// on. On a failed question the result carries the client's error number and
// text; a tool found nowhere leaves *path empty (running it then fails as a
// program that cannot start).
DbResult find_mysql_tool(MysqlClient& client, MysqlTool tool, std::string* path);
// The same search without asking a server: <mysql_base_dir>bin/, then PATH.
std::string find_local_mysql_tool(MysqlTool tool);
// A dump tool in dir ("<base>/bin/", ending in '/') that find_mysql_tool
// would run: empty when there is none or only ones it skips.
std::string trusted_dump_tool_in(const std::string& dir);

// An option file with the connection settings for one tool run, and the
// private directory of its runs' error text; both go away with the object,
// and the option file with the process in any case.
class MysqlOptionFile {
 public:
  MysqlOptionFile() = default;
  ~MysqlOptionFile();
  MysqlOptionFile(const MysqlOptionFile&) = delete;
  MysqlOptionFile& operator=(const MysqlOptionFile&) = delete;

  // 0, 22 for a value holding a line break or NUL (an option file cannot
  // carry it), or the code of the failed write. An empty host or
  // "localhost" with a port means TCP to that port. A TCP target is
  // checked as MysqlClient::connect checks it and named by the address
  // checked: kWsaAccess (refusal() says why) for a holder not trusted as
  // a database server. The tools' plugin directory is one of this object's
  // that holds only the methods that never send the password in clear.
  int32_t create(const std::string& user, const std::string& password, const std::string& host, uint16_t port);
  // Why the last create refused the server; empty otherwise.
  const std::string& refusal() const { return refusal_; }
  // "--defaults-file=<path>", the first argument of the tool (the only
  // option file it reads); the
  // path is the process's own name for the anonymous file (/proc/<pid>/fd/<n>),
  // so the tool must be started by this process while the object lives.
  std::string argument() const { return "--defaults-file=" + path_; }
  const std::string& path() const { return path_; }
  // The error file of one tool run of this object's run: "<dir>/tool.err",
  // or "<dir>/tool<n>.err" for n > 0 (one per worker of a run). It lies in
  // the private directory, so two runs at once (the database thread's and
  // the scheduler's) never read each other's text, and it goes away with
  // the directory. Empty before a successful create.
  std::string error_path(int n = 0) const;
  // The standard output file of a tool run of this object's run whose
  // output is read back: "<dir>/tool.out". Empty before a successful create.
  std::string output_path() const;

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;  // the option file's own descriptor: it lives while this does
  std::string refusal_;
};

// Right before a tool starts: when argv names a live option file made for
// a TCP target, that target's listener is checked again as create checked
// it (the port may have changed hands since). 0, or kWsaAccess with *why
// naming the holder (check_db_server's codes otherwise).
int32_t check_tool_target(const std::vector<std::string>& argv, std::string* why);

// The option-file line "key=value" with the value quoted as the tools read it.
std::string mysql_option_line(const std::string& key, const std::string& value);

// Runs a tool: 0 with *status its exit status when it ran, else the code
// of why it could not start (text in *reason). Its standard output, when
// not redirected to a file, is logged at DEBUG line by line. env: variables
// set for the tool only ("NAME=value", plat::run_program_env).
int32_t run_mysql_tool(const std::vector<std::string>& argv, const plat::SpawnRedirects& redirects, int* status,
                       std::string* reason, const std::vector<std::string>& env = {});

// The command line shown in logs: the arguments joined, each quoted when it
// holds a blank or a quote. Carries no secret (none is ever an argument).
std::string mysql_display_command(const std::vector<std::string>& argv);

// The tool's error text from its error file: at most 1023 bytes of UTF-8
// (never cut inside a character), without the tools' opening warning about
// a password on the command line; empty when there is none.
std::string read_mysql_error_file(const std::string& path);


// The file name of a database's dump: the name with '%', '/', '\', control
// characters and a leading '.' written as %XX, so that no name can leave
// the dump directory or hide as a dot file; decode_dump_name reverses it
// (false for a text no encoding gives).
std::string encode_dump_name(const std::string& db_name);
bool decode_dump_name(const std::string& file_name, std::string* db_name);

// 0 when dir may be used as a dump directory: absolute, not the root, no
// '.' or '..' component. Else 22.
int32_t check_dump_dir(const std::string& dir);
// Opens (or makes) the dump directory dir for the dump files root writes
// and reads there, by descriptor from then on: 22 for a directory
// check_dump_dir refuses, 5 for one another account made or can write
// (open_root_work_dir), 1921 for a link on the way.
int32_t open_checked_dump_dir(const std::string& dir, FileHandle* out);
// Deletes the regular files directly in the open directory dirfd (nothing
// below, no directory, no link target): 0 or the first failure's code.
int32_t empty_open_dump_dir(FileHandle dirfd);
// empty_open_dump_dir for the existing directory dir: 22 for a directory
// check_dump_dir refuses, 5 for one another account owns or can write.
int32_t empty_dump_dir(const std::string& dir);
// Makes name anew in the open dump directory dirfd for a tool's output:
// whatever had the name (an older dump, a FIFO, a link) is removed first
// and never opened. 0 or the code.
int32_t create_dump_file(FileHandle dirfd, const std::string& name, FileHandle* out);

}  // namespace vantorel
