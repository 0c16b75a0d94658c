#include "client/database/mysqltool.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "client/database/dbprocessor.h"
#include "client/database/dbserverguard.h"
#include "client/database/mysqlinfo.h"
#include "lib/common/logger.h"
#include "lib/common/restoretarget.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_fs.h"

namespace vantorel {
namespace {

constexpr size_t kErrorTextMax = 1023;

std::vector<std::string> tool_names(MysqlTool tool) {
  switch (tool) {
    case MysqlTool::kDump: return {"mysqldump", "mariadb-dump"};
    case MysqlTool::kClient: return {"mysql", "mariadb"};
    case MysqlTool::kBinlog: return {"mysqlbinlog", "mariadb-binlog"};
  }
  return {};
}

bool has_dot_component(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

// A directory named by a server is used only when it reads as a plain
// absolute path; it then ends in '/'.
std::string usable_dir(std::string dir) {
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
  if (dir.empty() || dir[0] != '/' || has_dot_component(dir)) return std::string();
  if (dir.back() != '/') dir += '/';
  return dir;
}

// PATH's absolute directories, each ending in '/'. A relative entry names
// a directory that depends on where the service happens to stand: never.
std::vector<std::string> path_dirs() {
  std::vector<std::string> dirs;
  const char* env = ::getenv("PATH");
  std::string all = env != nullptr ? env : "";
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string dir = all.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') {
      if (dir.back() != '/') dir += '/';
      dirs.push_back(dir);
    }
    start = end + 1;
  }
  return dirs;
}

// The first executable of the tool's names in dir that only root can
// change; one that another user could is skipped with a WARN.
std::string trusted_in_dir(const std::string& dir, const std::vector<std::string>& names) {
  std::string path;
  for (const std::string& name : names) {
    if (plat::find_program({dir}, name, &path) != 0) continue;
    std::string why;
    int rc = plat::root_controlled(path, &why);
    if (rc == 0) return path;
    LOG_WARN("%s skipped: another user than root can change it (%s) [%d]", path.c_str(), why.c_str(), rc);
  }
  return std::string();
}

// dirs: each ending in '/', or empty for PATH's directories.
std::string find_in(const std::vector<std::string>& dirs, MysqlTool tool) {
  for (const std::string& dir : dirs) {
    std::vector<std::string> each = dir.empty() ? path_dirs() : std::vector<std::string>{dir};
    for (const std::string& d : each) {
      std::string found = trusted_in_dir(d, tool_names(tool));
      if (!found.empty()) return found;
    }
  }
  return std::string();
}

std::string temp_root() {
  const char* tmp = ::getenv("TMPDIR");
  std::string root = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  if (root.back() != '/') root += '/';
  return root;
}

constexpr uint16_t kMysqlDefaultPort = 3306;

// Where the client plugins of the installed tools lie (Debian's MariaDB
// client, then MySQL's and other distributions' places).
const char* const kPluginDirs[] = {"/usr/lib/x86_64-linux-gnu/libmariadb3/plugin/", "/usr/lib/mysql/plugin/",
                                   "/usr/lib64/mariadb/plugin/", "/usr/lib64/mysql/plugin/"};
// The methods besides the built-in one (mysql_native_password) that never
// hand the password to the server (caching_sha2_password does, in clear or
// under the server's own key, when the server asks for its full
// authentication).
const char* const kAllowedPlugins[] = {"client_ed25519.so"};

// Links each allowed plugin from the first place that has one only root can
// change into dir.
void link_allowed_plugins(const std::string& dir) {
  for (const char* name : kAllowedPlugins) {
    for (const char* from : kPluginDirs) {
      const std::string path = std::string(from) + name;
      std::string why;
      if (plat::root_controlled(path, &why) != 0) continue;
      const int rc = plat::make_symlink(path.c_str(), (dir + "/" + name).c_str());
      if (rc != 0) LOG_WARN("cannot offer %s to the MySQL tools: %d", path.c_str(), rc);
      break;
    }
  }
}

// The TCP target each live option file was checked for, by its argument:
// every tool start checks it again, since a restore runs its tools with
// one file for as long as it lasts and the port may change hands between.
struct ToolTarget {
  std::string addr;
  uint16_t port = 0;
};
std::mutex targets_mutex;
std::map<std::string, ToolTarget>& tool_targets() {
  static std::map<std::string, ToolTarget> targets;
  return targets;
}

bool holds_line_break(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// Cuts text to at most max bytes without splitting a UTF-8 character.
void cut_utf8(std::string* text, size_t max) {
  if (text->size() <= max) return;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>((*text)[n]) & 0xC0) == 0x80) --n;
  text->resize(n);
}

}  // namespace

const char* mysql_tool_text(MysqlTool tool) {
  switch (tool) {
    case MysqlTool::kDump: return "mysqldump";
    case MysqlTool::kClient: return "mysql";
    case MysqlTool::kBinlog: return "mysqlbinlog";
  }
  return "mysql";
}

DbResult find_mysql_tool(MysqlClient& client, MysqlTool tool, std::string* path) {
  MysqlResult res;
  DbResult fail;
  if (!ask_one_row(client, "show variables like 'basedir'", &res, &fail)) return fail;
  std::string basedir = usable_dir(res.get_field(1));
  res.free();
  std::vector<std::string> dirs;
  if (!basedir.empty()) dirs.push_back(basedir + "bin/");
  if (!mysql_base_dir.empty()) dirs.push_back(mysql_base_dir + "bin/");
  dirs.push_back(std::string());  // PATH
  *path = find_in(dirs, tool);
  return DbResult{};
}

std::string find_local_mysql_tool(MysqlTool tool) {
  std::vector<std::string> dirs;
  if (!mysql_base_dir.empty()) dirs.push_back(mysql_base_dir + "bin/");
  dirs.push_back(std::string());
  return find_in(dirs, tool);
}

std::string trusted_dump_tool_in(const std::string& dir) {
  if (dir.empty()) return std::string();
  return trusted_in_dir(dir, tool_names(MysqlTool::kDump));
}

std::string mysql_option_line(const std::string& key, const std::string& value) {
  std::string line = key + "=\"";
  for (char c : value) {
    if (c == '\\' || c == '"') line += '\\';
    line += c;
  }
  return line + "\"\n";
}

MysqlOptionFile::~MysqlOptionFile() {
  if (!path_.empty()) {
    std::lock_guard<std::mutex> lock(targets_mutex);
    tool_targets().erase(argument());
  }
  plat::close_fd(fd_);
  if (!dir_.empty()) plat::remove_tree(dir_.c_str());
}

int32_t MysqlOptionFile::create(const std::string& user, const std::string& password, const std::string& host,
                                uint16_t port) {
  refusal_.clear();
  if (holds_line_break(user) || holds_line_break(password) || holds_line_break(host)) {
    return plat::err::kCrtBadArgument;
  }
  // The tools read this file alone (--defaults-file): no other option file
  // of the machine's or an account's can name another server, port or
  // method. What they took from the system's files before is here.
  std::string text = "[client]\n" + mysql_option_line("user", user);
  if (!password.empty()) text += mysql_option_line("password", password);
  text += std::string("default-character-set=") + kMysqlCharset + "\n";
  const bool local_name = host.empty() || host == "localhost";
  const uint16_t tcp_port = port != 0 ? port : kMysqlDefaultPort;
  ToolTarget target;
  if (port != 0 || !local_name) {
    // The tool goes to the address checked here, not to what a name
    // resolves to when it runs.
    const int32_t refused =
        check_db_server(DbServerKind::kMysql, local_name ? "localhost" : host, tcp_port, &target.addr, &refusal_);
    if (refused != 0) return refused;
    target.port = tcp_port;
    text += mysql_option_line("host", target.addr) + "protocol=TCP\n";
  }
  text += "port=" + std::to_string(tcp_port) + "\n";
  int rc = plat::make_private_dir(temp_root() + "zervadb.", &dir_);
  if (rc != 0) {
    dir_.clear();
    return rc;
  }
  // The tools have no list of allowed methods: they load a method's plugin
  // from their plugin directory when a server asks for it. Theirs here
  // holds only the methods that never send the password in clear.
  const std::string plugins = dir_ + "/plugins";
  rc = plat::make_dir(plugins.c_str(), 0700);
  if (rc != 0) return rc;
  link_allowed_plugins(plugins);
  text += mysql_option_line("plugin-dir", plugins);
  // The password is in no file on disk: a service killed outright runs no
  // destructor, and a file of it would outlive it in clear.
  rc = plat::make_process_file(text, &fd_, &path_);
  if (rc != 0) {
    path_.clear();
    return rc;
  }
  if (target.port != 0) {
    std::lock_guard<std::mutex> lock(targets_mutex);
    tool_targets()[argument()] = target;
  }
  return 0;
}

int32_t check_tool_target(const std::vector<std::string>& argv, std::string* why) {
  for (const std::string& arg : argv) {
    ToolTarget target;
    {
      std::lock_guard<std::mutex> lock(targets_mutex);
      const auto found = tool_targets().find(arg);
      if (found == tool_targets().end()) continue;
      target = found->second;
    }
    std::string addr;
    return check_db_server(DbServerKind::kMysql, target.addr, target.port, &addr, why);
  }
  return 0;
}

std::string MysqlOptionFile::error_path(int n) const {
  if (dir_.empty()) return std::string();
  return dir_ + "/tool" + (n > 0 ? std::to_string(n) : std::string()) + ".err";
}

std::string MysqlOptionFile::output_path() const {
  if (dir_.empty()) return std::string();
  return dir_ + "/tool.out";
}

int32_t run_mysql_tool(const std::vector<std::string>& argv, const plat::SpawnRedirects& redirects, int* status,
                       std::string* reason, const std::vector<std::string>& env) {
  std::string pending;
  auto log_lines = [&pending](const char* data, size_t len) {
    pending.append(data, len);
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      LOG_DEBUG("%s", pending.substr(0, end).c_str());
      pending.erase(0, end + 1);
    }
    if (pending.size() > kErrorTextMax) {
      LOG_DEBUG("%s", pending.c_str());
      pending.clear();
    }
  };
  if (argv.empty() || argv[0].empty()) {
    *reason = "the tool was found neither under the server's basedir nor on PATH";
    return plat::err::kFileNotFound;
  }
  int rc = check_tool_target(argv, reason);
  if (rc != 0) return rc;
  rc = env.empty() ? plat::run_program(argv, redirects, log_lines, status)
                       : plat::run_program_env(argv, redirects, log_lines, env, status);
  if (!pending.empty()) LOG_DEBUG("%s", pending.c_str());
  if (rc != 0) *reason = plat::error_text(rc);
  return rc;
}

std::string mysql_display_command(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) {
    if (!line.empty()) line += ' ';
    if (a.find_first_of(" \t\"'") == std::string::npos && !a.empty()) {
      line += a;
      continue;
    }
    line += '"';
    for (char c : a) {
      if (c == '"' || c == '\\') line += '\\';
      line += c;
    }
    line += '"';
  }
  return line;
}

std::string read_mysql_error_file(const std::string& path) {
  plat::FileHandle fd = plat::kNoFile;
  if (plat::file_open(path.c_str(), plat::kOpenRead, &fd) != 0) return std::string();
  char buf[1024];
  size_t got = 0;
  plat::file_pread(fd, buf, sizeof buf, 0, &got);
  plat::file_close(fd);
  std::string text(buf, got);
  size_t warn = text.find("a password on the command line");
  if (warn != std::string::npos) {
    size_t eol = text.find('\n', warn);
    if (eol != std::string::npos) text.erase(0, eol + 1);
  }
  cut_utf8(&text, kErrorTextMax);
  return text;
}

std::string encode_dump_name(const std::string& db_name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < db_name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(db_name[i]);
    bool escape = c == '%' || c == '/' || c == '\\' || c < 0x20 || c == 0x7F || (i == 0 && c == '.');
    if (!escape) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool decode_dump_name(const std::string& file_name, std::string* db_name) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < file_name.size(); ++i) {
    if (file_name[i] != '%') {
      out += file_name[i];
      continue;
    }
    if (i + 2 >= file_name.size()) return false;
    int hi = hex(file_name[i + 1]);
    int lo = hex(file_name[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (encode_dump_name(out) != file_name) return false;
  *db_name = out;
  return true;
}

int32_t check_dump_dir(const std::string& dir) {
  std::string native = dir;
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  if (native.empty() || native[0] != '/' || native.find_first_not_of('/') == std::string::npos) {
    return plat::err::kCrtBadArgument;
  }
  return has_dot_component(native) ? plat::err::kCrtBadArgument : 0;
}

int32_t open_checked_dump_dir(const std::string& dir, FileHandle* out) {
  *out = kInvalidFileHandle;
  if (check_dump_dir(dir) != 0) return plat::err::kCrtBadArgument;
  std::string native = dir;
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  // Every dump file is reached through this descriptor: a directory above
  // it that another account renames meanwhile never turns the writes into
  // a directory of that account's.
  return open_root_work_dir(native, out, nullptr);
}

int32_t empty_open_dump_dir(FileHandle dirfd) {
  FileHandle listed = kInvalidFileHandle;
  int32_t rc = plat::dir_open_at(dirfd, ".", &listed);
  if (rc != 0) return rc;
  ScopedFile fd(listed);
  plat::DirStream* ds = nullptr;
  rc = plat::dir_stream_open_fd(fd.get(), &ds);
  if (rc != 0) return rc;
  std::string name;
  int type = 0;
  int32_t first_failure = 0;
  while ((rc = plat::dir_stream_next(ds, &name, &type)) == 0) {
    if (type != plat::kEntryFile) continue;
    int32_t r = plat::remove_file_at(fd.get(), name.c_str());
    if (r != 0 && first_failure == 0) first_failure = r;
  }
  plat::dir_stream_close(ds);
  if (rc != -1 && first_failure == 0) first_failure = rc;
  return first_failure;
}

int32_t empty_dump_dir(const std::string& dir) {
  if (check_dump_dir(dir) != 0) return plat::err::kCrtBadArgument;
  std::string native = dir;
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  // A missing directory has nothing to empty: it is not made for that.
  FileHandle opened = kInvalidFileHandle;
  int32_t rc = open_restore_dir(native, false, 0, &opened, nullptr, nullptr);
  if (rc != 0) return rc;
  ScopedFile fd(opened);
  rc = check_root_only_dir(fd.get());
  return rc != 0 ? rc : empty_open_dump_dir(fd.get());
}

int32_t create_dump_file(FileHandle dirfd, const std::string& name, FileHandle* out) {
  const int32_t gone = plat::remove_file_at(dirfd, name.c_str());
  if (gone != 0 && gone != plat::err::kFileNotFound) return gone;
  return plat::file_create_new_at(dirfd, name.c_str(), out);
}

}  // namespace vantorel
