/*
 * Asks a MySQL server for its databases, for its current binary-log file and position, and whether
 * its log numbering has fallen back. getmysqlbinlog puts its questions through ask_one_row, gets
 * the log's path without the number from learn_basename, and adds the number of the file the
 * server is writing. mysqlbinlogwentback builds on that answer and compares the number alone. When
 * the server does not tell its base name, the option file near the data directory is read instead.
 */
#include "client/database/mysqlinfo.h"

#include "client/database/mysqltool.h"
#include "lib/common/fsutil.h"
#include "lib/common/logger.h"
#include "lib/common/strconv.h"

namespace vantorel {

const char* const kBinlogAdvice =
    "<br/>请打开binlog后再次备份。<br/>可在mysql配置文件my.cnf中的[mysqld]节加入下面配置项来打开binlog："
    "<br/>log-bin=mysql_bin<br/>expire_logs_days=3<br/>";

namespace {

constexpr size_t kOptionFileMax = 1 << 20;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Only text is folded to lower case, so prefix must be given in lower case. A text that ends
// before the prefix does is no match.
bool iequals_prefix(const std::string& text, size_t at, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (at + i >= text.size()) return false;
    char a = text[at + i];
    char b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool read_small_file(const std::string& path, std::string* text) {
  FileHandle fd = open_file_w(path, FILE_MODE_READ, false);
  if (fd == kInvalidFileHandle) return false;
  ScopedFile hold(fd);
  char buf[65536];
  uint64_t offset = 0;
  for (;;) {
    int64_t got = file_read_at(fd, buf, sizeof buf, offset);
    if (got <= 0) break;
    text->append(buf, static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
    // Tested after the append, so the text can pass the limit by up to one buffer; what follows in
    // the file is left unread.
    if (text->size() > kOptionFileMax) break;
  }
  return true;
}

// The option file beside the data directory, else in its parent.
bool read_server_option_file(const std::string& datadir, std::string* text) {
  if (read_small_file(datadir + "my.cnf", text)) return true;
  // datadir ends in a slash, so the search starts before it: in /var/lib/mysql/ it finds the slash
  // at index 8, and the file tried is /var/lib/my.cnf.
  size_t last = datadir.find_last_of('/', datadir.size() >= 2 ? datadir.size() - 2 : 0);
  if (last == std::string::npos || datadir.size() < 2) return false;
  return read_small_file(datadir.substr(0, last + 1) + "my.cnf", text);
}

// The binary-log base name of the server client is connected to, asked
// anew on every call: a name kept from one server would name another
// server's files (two servers on one machine, a server rebuilt elsewhere).
DbResult learn_basename(MysqlClient& client, const std::string& datadir, std::string* name) {
  MysqlResult res;
  DbResult fail;
  // A failed question or an empty answer is not reported from here; the option file is tried next
  // and fail is dropped.
  if (ask_one_row(client, "select @@log_bin_basename", &res, &fail) && !res.get_field(0).empty()) {
    *name = res.get_field(0);
    return DbResult{};
  }
  std::string text;
  if (!read_server_option_file(datadir, &text)) return DbResult{-1, "无法获取my.ini"};
  *name = log_bin_from_option_text(text);
  if (name->empty()) return DbResult{-1, "无法获取binlog目录"};
  // A relative value is taken as lying in the data directory: mysql_bin with /var/lib/mysql/
  // becomes /var/lib/mysql/mysql_bin.
  if ((*name)[0] != '/') *name = datadir + *name;
  return DbResult{};
}

// The number after the last '.' of a binary-log file name; -1 when there is none.
int64_t binlog_number(const std::string& file) {
  size_t dot = file.rfind('.');
  // A name ending in its dot or with more than nine digits after it counts as having no number;
  // mysql-bin.000042 gives 42.
  if (dot == std::string::npos || dot + 1 >= file.size() || file.size() - dot - 1 > 9) return -1;
  if (file.find_first_not_of("0123456789", dot + 1) != std::string::npos) return -1;
  return static_cast<int64_t>(dec_to_uint64(file.c_str() + dot + 1));
}

}  // namespace

void log_mysql_connection(const char* function, const std::string& host, uint16_t port, const std::string& user,
                          const std::string& password) {
  // The number of stars is fixed, so the log does not show the password's length; an empty
  // password is logged as empty.
  LOG_TRACE("%s server:%s, port:%hu, username:%s, passwd:%s", function, host.c_str(), port, user.c_str(),
            password.empty() ? "" : "******");
}

bool ask_one_row(MysqlClient& client, const std::string& statement, MysqlResult* res, DbResult* fail) {
  // Two rows or more are a failure just as none is. On success the row is already fetched, so
  // callers read its fields at once.
  if (client.query_rows(statement, res) == 1 && res->fetch_row() == 0) return true;
  // A statement that ran but gave no row has no library error; it is
  // still no answer, and must never read as success.
  int32_t code = client.errno_();
  std::string text = client.error();
  fail->code = code != 0 ? code : -1;
  fail->message = code != 0 ? text : "no answer to \"" + statement + "\"";
  return false;
}

// Goes line by line, ignoring case and leading blanks, and trims the value at both ends: " Log-Bin
// = mysql_bin" with a carriage return after it gives "mysql_bin".
std::string log_bin_from_option_text(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // For a last line without a break this is one past the size, which ends the loop.
    pos = end + 1;
    size_t at = 0;
    while (at < line.size() && is_blank(line[at])) ++at;
    if (!iequals_prefix(line, at, "log-bin")) continue;
    at += 7;
    while (at < line.size() && is_blank(line[at])) ++at;
    // A bare log-bin line has nothing left here and gives an empty value; at never passes the
    // line's size, beyond which substr would throw.
    if (at < line.size()) ++at;  // the '='
    while (at < line.size() && is_blank(line[at])) ++at;
    std::string value = line.substr(at);
    while (!value.empty() && (value.back() == '\r' || is_blank(value.back()))) value.pop_back();
    return value;
  }
  return std::string();
}

DbResult getmysqldatabases(const std::string& host, uint16_t port, const std::string& user,
                           const std::string& password, std::vector<std::string>* names) {
  log_mysql_connection(__func__, host, port, user, password);
  MysqlClient client(user, password, "", host, "", port, kMysqlCharset, "");
  int32_t rc = client.connect();
  if (rc != 0) return DbResult{rc, client.error()};
  MysqlResult res;
  int32_t rows = client.query_rows("show databases", &res);
  if (rows < 1) return DbResult{client.errno_(), client.error()};
  for (int32_t i = 0; i < rows; ++i) {
    // Names added before a failed fetch stay in *names, so the list counts only when the code is
    // 0.
    if (res.fetch_row() != 0) return DbResult{client.errno_(), client.error()};
    std::string name = res.get_field(0);
    if (name != "information_schema" && name != "performance_schema") names->push_back(name);
  }
  return DbResult{};
}

DbResult getmysqlbinlog(const std::string& host, uint16_t port, const std::string& user,
                        const std::string& password, std::string* binlog_file, uint64_t* position) {
  log_mysql_connection(__func__, host, port, user, password);
  MysqlClient client(user, password, "", host, "", port, kMysqlCharset, "");
  int32_t rc = client.connect();
  if (rc != 0) return DbResult{rc, client.error()};
  MysqlResult res;
  DbResult fail;
  if (!ask_one_row(client, "show variables like 'log_bin'", &res, &fail)) {
    fail.message += kBinlogAdvice;
    return fail;
  }
  // SHOW VARIABLES answers with the variable's name and then its value, so the value is field 1.
  std::string log_bin = res.get_field(1);
  // The size test makes this a whole-word match in either case; the prefix test alone would also
  // take a longer value that begins with "off".
  if (log_bin.empty() || (log_bin.size() == 3 && iequals_prefix(log_bin, 0, "off"))) return DbResult{-1, kBinlogAdvice};
  if (!ask_one_row(client, "show variables like 'datadir'", &res, &fail)) return fail;
  std::string datadir = res.get_field(1);
  if (datadir.empty()) return DbResult{-1, "无法获取datadir"};
  // learn_basename and the option-file search append names straight to datadir and look for its
  // parent from before the last character, so the slash must be there.
  if (datadir.back() != '/') datadir += '/';
  std::string file;
  DbResult learnt = learn_basename(client, datadir, &file);
  if (learnt.code != 0) return learnt;
  if (!ask_one_row(client, "show master status", &res, &fail)) return fail;
  std::string current = res.get_field(0);
  size_t dot = current.rfind('.');
  // Only the suffix comes from the status, which gives a file name without a directory:
  // /var/lib/mysql/mysql_bin and mysql_bin.000007 make /var/lib/mysql/mysql_bin.000007.
  if (dot != std::string::npos) file += current.substr(dot);
  *binlog_file = file;
  *position = dec_to_uint64(res.get_field(1).c_str());
  if (file.empty()) return DbResult{-1, "无法获取binlog目录"};
  return DbResult{};
}

bool mysqlbinlogwentback(const std::string& host, uint16_t port, const std::string& user, const std::string& password,
                         int64_t stored) {
  if (stored < 0) return false;
  std::string file;
  uint64_t position = 0;
  DbResult r = getmysqlbinlog(host, port, user, password, &file, &position);
  if (r.code != 0) return false;
  int64_t now = binlog_number(file);
  // An equal number is no step back: with 12 stored, 12 gives false and 3 gives true. A file name
  // without a usable number comes as -1 and gives false too.
  if (now < 0 || now >= stored) return false;
  LOG_WARN("binary-log number went back from %lld to %lld (%s): the incremental chain ends, a full dump begins anew",
           static_cast<long long>(stored), static_cast<long long>(now), file.c_str());
  return true;
}

}  // namespace vantorel
