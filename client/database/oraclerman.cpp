/*
 * Turns one backup or restore request into RMAN runs. The entry point checks the directory,
 * locates the tools, has a script built and feeds it to RMAN from a scratch file; when RMAN exits
 * with a non-zero status, the reason is taken from its log. Two files in the backup directory link
 * the steps: "scn", written while a backup script is built and read while a restore script is
 * built, and "rman.out", written by RMAN and read after a failure. Building a backup script thus
 * already changes the directory, so it belongs directly before the run it is for.
 */
#include "client/database/oraclerman.h"

#include <cstdlib>
#include <vector>

#include "client/database/dbprocessor.h"
#include "client/database/mysqlbackup.h"
#include "client/database/mysqltool.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_fs.h"
#include "lib/platform/plat_spawn.h"
#include "lib/platform/plat_time.h"

namespace vantorel {
namespace {

constexpr size_t kToolOutputMax = 1 << 20;
constexpr size_t kRmanLogMax = 16u << 20;

// Only the line is folded to upper case, so prefix must be given in upper case. A line shorter
// than prefix does not match.
bool starts_with_nocase(const std::string& line, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (i >= line.size()) return false;
    char c = line[i] >= 'a' && line[i] <= 'z' ? static_cast<char>(line[i] - 'a' + 'A') : line[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

// The lines of text, each with its line end.
std::vector<std::string> lines_of(const std::string& text) {
  // Text that ends in a newline gives no empty last element: "a\nb\n" and "a\nb" both give two
  // lines. Callers that index by line offset rely on blank lines in between being kept.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string temp_root() {
  const char* tmp = ::getenv("TMPDIR");
  // A relative or empty TMPDIR is ignored, so the result is absolute and root.back() has a
  // character to look at.
  std::string root = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  if (root.back() != '/') root += '/';
  return root;
}

// A private directory for a tool's input, removed with what it holds.
class ToolScratch {
 public:
  ToolScratch() = default;
  ~ToolScratch() {
    if (!dir_.empty()) plat::remove_tree(dir_.c_str());
  }
  ToolScratch(const ToolScratch&) = delete;
  ToolScratch& operator=(const ToolScratch&) = delete;

  // The path of a new private file holding text, or "" on failure.
  std::string file(const std::string& name, const std::string& text) {
    // The directory is made on the first call and shared by later ones. dir_ is cleared on failure
    // so that the destructor has nothing to remove and a later call tries again.
    if (dir_.empty() && plat::make_private_dir(temp_root() + "zervaora.", &dir_) != 0) {
      dir_.clear();
      return std::string();
    }
    std::string path = dir_ + "/" + name;
    if (plat::write_private_file(path, text) != 0) return std::string();
    return path;
  }

 private:
  std::string dir_;
};

// name in the directory dir (ending in '/'), reached through its checked
// descriptor: no link, no FIFO and no directory of another account's.
int32_t read_file(const std::string& dir, const std::string& name, size_t max, std::string* text) {
  FileHandle opened = kInvalidFileHandle;
  int rc = open_checked_dump_dir(dir, &opened);
  if (rc != 0) return rc;
  ScopedFile dirfd(opened);
  plat::FileHandle fd = plat::kNoFile;
  plat::FileStat st;
  rc = plat::file_open_read_at(dirfd.get(), name.c_str(), &fd, &st);
  if (rc != 0) return rc;
  ScopedFile file(fd);
  text->clear();
  char buf[65536];
  uint64_t offset = 0;
  // The limit is tested before each read, so it bounds when reading stops and not the exact size:
  // with max 4096 a single read may still bring in up to 65536 bytes. A read error ends the loop
  // and is returned, with the bytes read so far left in text.
  while (text->size() < max) {
    size_t got = 0;
    rc = plat::file_pread(file.get(), buf, sizeof buf, offset, &got);
    if (rc != 0 || got == 0) break;
    text->append(buf, got);
    offset += got;
  }
  return rc;
}

int32_t write_file(const std::string& dir, const std::string& name, const std::string& text) {
  FileHandle opened = kInvalidFileHandle;
  int rc = open_checked_dump_dir(dir, &opened);
  if (rc != 0) return rc;
  ScopedFile dirfd(opened);
  plat::FileHandle fd = plat::kNoFile;
  rc = create_dump_file(dirfd.get(), name, &fd);
  if (rc != 0) return rc;
  ScopedFile file(fd);
  size_t written = 0;
  return plat::file_write_all(file.get(), text.data(), text.size(), &written);
}

// A directory that may stand inside an RMAN script between single quotes
// and be emptied: absolute, no '.' or '..' part, no quote, no control byte.
bool usable_backup_dir(const std::string& dir) {
  if (check_dump_dir(dir) != 0) return false;
  for (char c : dir) {
    // The cast keeps bytes above 0x7F, as in UTF-8 names, from being negative where char is signed
    // and so being taken for control bytes.
    if (c == '\'' || c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::vector<std::string> rman_argv(const std::string& bin, const std::string& dir) {
  // RMAN's log goes to the file that rman_failure opens later, so the two names must stay the
  // same. Both bin and dir are joined without a separator and have to end in '/'.
  return {bin + "rman", "target", "/", "log", dir + "rman.out"};
}

int32_t restore_script(std::string* script, const std::string& dir) {
  std::string text;
  if (read_file(dir, "scn", 4096, &text) != 0) {
    LOG_WARN("missing scn file");
    return -1;
  }
  // Takes the first blank-delimited word, since save_scn stores the SQL*Plus line with its padding
  // and line end. For "  1234567\r\n", b is 2 and e is 9, which gives "1234567".
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return -1;
  size_t e = text.find_first_of(" \t\r\n", b);
  std::string scn = text.substr(b, e == std::string::npos ? std::string::npos : e - b);
  // The file comes back from backup storage: only a number may reach the script.
  if (!all_digits(scn)) {
    LOG_WARN("scn file holds no number");
    return -1;
  }
  LOG_INFO("restore until scn:%s", scn.c_str());
  *script = "SHUTDOWN IMMEDIATE;\nrun {\nSTARTUP MOUNT;\nRESTORE DATABASE;\nRECOVER DATABASE UNTIL SCN " + scn +
            ";\nALTER DATABASE OPEN RESETLOGS;\n}\nexit\n";
  // The length doubles as the success value: the caller treats zero or less as failure.
  return static_cast<int32_t>(script->size());
}

int32_t backup_script(std::string* script, uint8_t mode, const std::string& dir) {
  uint32_t t = static_cast<uint32_t>(plat::wall_time_sec());
  if (mode == 0) {
    // Emptying has to precede save_scn, or the "scn" file just written would be deleted with the
    // rest. A failure here is only logged and the backup goes on.
    int32_t rc = empty_dump_dir(dir);
    if (rc != 0) LOG_WARN("empty backup directory %s fail:%d", dir.c_str(), rc);
  }
  // The SCN is read while the script is built, before RMAN gets it, so the saved number is from
  // before this backup's own work. Without it no script is returned, as a restore could not tell
  // where to stop.
  if (save_scn(dir) != 0) return -1;
  // One timestamp serves the tag and both piece names, which ties the pieces of a run together.
  // With mode 0, dir "/b/" and time 1700000000, the tag is D1700000000 and the names begin with
  // /b/O1700000000_ and /b/P1700000000_.
  std::string ts = std::to_string(t);
  std::string level = mode == 0 ? "0" : "1";
  std::string tag = mode == 0 ? "D" : "I";
  *script = "startup\nrun {\nCONFIGURE CONTROLFILE AUTOBACKUP ON;\nCONFIGURE BACKUP OPTIMIZATION ON;\n"
            "allocate channel c1 device type disk;\nsql 'alter system archive log current';\n"
            "BACKUP INCREMENTAL LEVEL=" + level + " SKIP INACCESSIBLE TAG '" + tag + ts + "' FORMAT '" + dir + "O" +
            ts + "_%d_%u_%s_%p' DATABASE PLUS ARCHIVELOG DELETE INPUT;\n"
            "BACKUP CURRENT controlfile FORMAT '" + dir + "P" + ts + "_%d_%u_%s_%p';\n"
            "CONFIGURE CONTROLFILE AUTOBACKUP OFF;\nsql 'alter system archive log current';\n"
            "release channel c1;\n}\nexit\n";
  return static_cast<int32_t>(script->size());
}

// Runs RMAN with script as its input: 0 with *status, or why it could not start.
int32_t run_rman(const std::vector<std::string>& argv, const std::string& script, int* status) {
  // The scratch directory lives until this function returns, so the script file is still there
  // while RMAN reads it.
  ToolScratch scratch;
  plat::SpawnRedirects redirects;
  redirects.stdin_path = scratch.file("rman.cmd", script);
  if (redirects.stdin_path.empty()) return plat::err::kAccessDenied;
  return plat::run_program(argv, redirects, plat::OutputSink(), status);
}

DbResult rman_failure(const std::string& dir, int status) {
  std::string log;
  // An unreadable log must not hide the failure itself, so RMAN's exit status is returned with a
  // general text instead.
  if (read_file(dir, "rman.out", kRmanLogMax, &log) != 0) return DbResult{status, "rman fail"};
  std::string text = rman_error_text(log);
  if (text.empty()) text = "rman unknown error";
  LOG_WARN("rman fail: %s, ret:%d", text.c_str(), status);
  return DbResult{status, text};
}

}  // namespace

std::string scn_line_of(const std::string& output) {
  std::vector<std::string> lines = lines_of(output);
  for (size_t i = 0; i < lines.size(); ++i) {
    // The line in between is the underline of the heading. For the lines "", "CURRENT_SCN",
    // "-----------", "1234567" the match is at i = 1 and lines[3] is returned; output cut off
    // before that line gives an empty string.
    if (starts_with_nocase(lines[i], "CURRENT_SCN")) return i + 2 < lines.size() ? lines[i + 2] : std::string();
  }
  return std::string();
}

std::string rman_error_text(const std::string& log) {
  std::vector<std::string> lines = lines_of(log);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!starts_with_nocase(lines[i], "RMAN-00571:")) continue;
    std::string text;
    for (size_t k = i + 3; k < i + 6 && k < lines.size(); ++k) text += lines[k];
    return text;
  }
  return std::string();
}

std::string oracle_tool_dir(std::string* reason) {
  if (!oracle_bin_dir.empty()) return oracle_bin_dir;
  std::string found;
  if (plat::find_program({std::string()}, "rman", &found) != 0) {
    *reason = "no rman in ORACLE_HOME or on PATH";
    return std::string();
  }
  std::string real;
  // The rman on PATH may be a link into the Oracle home. Following it makes the check for
  // "../rdbms" look beside the real program: /usr/bin/rman linked to /u01/home/bin/rman gives
  // /u01/home/bin/ and tests /u01/home/rdbms.
  if (plat::real_path(found.c_str(), &real) != 0) real = found;
  std::string bin = real.substr(0, real.rfind('/') + 1);
  plat::FileStat st;
  if (plat::file_stat((bin + "../rdbms").c_str(), &st) != 0 || !st.is_dir) {
    *reason = found + " is not Oracle's rman (no Oracle home around it)";
    return std::string();
  }
  return bin;
}

int32_t save_scn(const std::string& dir) {
  std::string reason;
  std::string bin = oracle_tool_dir(&reason);
  if (bin.empty()) {
    LOG_WARN("sqlplus not found: %s", reason.c_str());
    return -1;
  }
  ToolScratch scratch;
  plat::SpawnRedirects redirects;
  redirects.stdin_path = scratch.file("scn.sql", "select current_scn from v$database;\n");
  if (redirects.stdin_path.empty()) return -1;
  std::string output;
  auto keep = [&output](const char* data, size_t len) {
    // Output past the cap is dropped while the callback keeps accepting data. The wanted line
    // comes near the start, so the cut does not touch it.
    if (output.size() < kToolOutputMax) output.append(data, len);
  };
  int status = -1;
  int rc = plat::run_program({bin + "sqlplus", "-S", "/", "as", "sysdba"}, redirects, keep, &status);
  if (rc != 0) {
    LOG_WARN("execute sqlplus fail:%d", rc);
    return -1;
  }
  std::string line = scn_line_of(output);
  // Both tests are needed: the program may exit with zero without having printed a value, or print
  // something and then fail.
  if (status != 0 || line.empty()) return -1;
  LOG_INFO("save scn:%s", line.c_str());
  if (write_file(dir, "scn", line) != 0) return -1;
  return 0;
}

int32_t putrmancmd(std::string* script, bool restore, uint8_t mode, const std::string& dir) {
  return restore ? restore_script(script, dir) : backup_script(script, mode, dir);
}

DbResult oraclerman(RmanOp op, const std::string& dir_in, uint8_t mode) {
  bool restore = op == RmanOp::kRestore;
  LOG_TRACE("cmd:%s, backupdir:%s, backupmode:%d", restore ? "restore" : "backup", dir_in.c_str(),
            static_cast<int>(mode));
  // Checked before anything else, because the path is placed inside RMAN's quoted strings and mode
  // 0 deletes what the directory holds.
  if (!usable_backup_dir(dir_in)) return DbResult{plat::err::kCrtBadArgument, "invalid backup directory: " + dir_in};
  std::string dir = with_slash(dir_in);
  std::string reason;
  std::string bin = oracle_tool_dir(&reason);
  if (bin.empty()) {
    LOG_WARN("%s", reason.c_str());
    return DbResult{-1, "execute rman fail"};
  }
  std::vector<std::string> argv = rman_argv(bin, dir);
  std::string script;
  int32_t put = putrmancmd(&script, restore, mode, dir);
  if (put <= 0) {
    LOG_WARN("failed to exec1 %s", mysql_display_command(argv).c_str());
    return DbResult{put, "put cmd fail"};
  }
  int status = -1;
  if (run_rman(argv, script, &status) != 0) return DbResult{-1, "execute rman fail"};
  // A restore and a backup of any mode but 0 are complete after one run; only a full backup goes
  // on to the second.
  if (status == 0 && (restore || mode != 0)) return DbResult{};
  if (status == 0) {
    // A full run ends with a level-1 set on top of the level-0 one, and
    // "scn" then holds the point after both.
    put = putrmancmd(&script, false, 2, dir);
    if (put <= 0) {
      LOG_WARN("failed to exec2 %s", mysql_display_command(argv).c_str());
      return DbResult{};
    }
    if (run_rman(argv, script, &status) != 0) return DbResult{-1, "exec rman fail"};
    if (status == 0) return DbResult{};
  }
  // Reached when either run ended with a non-zero status; status then belongs to the latest run.
  return rman_failure(dir, status);
}

}  // namespace vantorel
