/*
 * Works out which databases, tables, views and sequences a dump creates and which the server has,
 * and lists what only the server has. A dump goes chunk by chunk from read_dump_objects_at to the
 * reader's feed, which cuts it into lines for take_line to match against the known statement
 * heads. read_server_objects fills a map of the same shape from information_schema, so
 * objects_not_in_dump can compare the two by database and then by name. The reader carries the
 * current database and the body flag from line to line, so the text must come in order and finish
 * must follow the last piece.
 */
#include "client/database/mysqldumpobjects.h"

#include <cstring>

#include "client/database/mysqlclient.h"
#include "client/database/mysqlinfo.h"
#include "client/database/mysqltool.h"
#include "lib/platform/plat_fs.h"

namespace vantorel {
namespace {

// A line of a dump is looked at only as far as its statement's head: the
// rows of a table come as lines of any length.
constexpr size_t kLineHeadMax = 64 * 1024;
constexpr size_t kReadChunk = 256 * 1024;

// What take_line does with the name it read: note a database, make it the current one, or note an
// object in the current one.
enum class Kind { kDatabase, kUse, kTable };

// The statement heads the dump tool writes, up to the name's opening quote.
// A view comes first as a stand-in (a table in older tools, a view in
// newer ones) inside a versioned comment, so that views on views load.
const struct {
  // Compared byte for byte with the start of a line. Each head ends with the opening backquote, so
  // its length is also where the name begins.
  const char* head;
  Kind kind;
  // Read only for Kind::kTable forms; in the database and USE rows it is a filler.
  MysqlObjectKind object;
} kForms[] = {
    {"CREATE DATABASE /*!32312 IF NOT EXISTS*/ `", Kind::kDatabase, MysqlObjectKind::kTable},
    {"CREATE DATABASE `", Kind::kDatabase, MysqlObjectKind::kTable},
    {"USE `", Kind::kUse, MysqlObjectKind::kTable},
    {"CREATE TABLE `", Kind::kTable, MysqlObjectKind::kTable},
    {"CREATE TABLE IF NOT EXISTS `", Kind::kTable, MysqlObjectKind::kTable},
    {"/*!50001 CREATE TABLE `", Kind::kTable, MysqlObjectKind::kView},
    {"/*!50001 CREATE VIEW `", Kind::kTable, MysqlObjectKind::kView},
    {"CREATE SEQUENCE `", Kind::kTable, MysqlObjectKind::kSequence},
};

const char* kind_text(MysqlObjectKind kind) {
  switch (kind) {
    case MysqlObjectKind::kView: return "view";
    case MysqlObjectKind::kSequence: return "sequence";
    case MysqlObjectKind::kTable: break;
  }
  return "table";
}

MysqlObjectKind server_kind(const std::string& table_type) {
  if (table_type == "VIEW") return MysqlObjectKind::kView;
  if (table_type == "SEQUENCE") return MysqlObjectKind::kSequence;
  return MysqlObjectKind::kTable;  // BASE TABLE, SYSTEM VERSIONED
}

// The backquoted name that begins at from: false when the text ends before
// its closing quote.
bool read_quoted(const std::string& text, size_t from, std::string* name) {
  name->clear();
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] != '`') {
      name->push_back(text[i]);
      continue;
    }
    // A doubled backquote stands for one in the name, a lone one ends it: the text a``b` gives the
    // name a`b.
    if (i + 1 < text.size() && text[i + 1] == '`') {
      name->push_back('`');
      ++i;
      continue;
    }
    return true;
  }
  return false;
}

// A system schema the dump tool leaves out of a dump of every database.
bool tool_skips(const std::string& db) {
  // The mysql database is not among them: read_server_objects lists it but passes over its tables.
  return db == "information_schema" || db == "performance_schema" || db == "sys";
}

}  // namespace

std::string quoted_mysql_name(const std::string& name) {
  std::string out = "`";
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  return out + "`";
}

bool MysqlDumpObjectReader::take_line(const std::string& line) {
  if (in_body_) {
    // Only this exact line ends a body, so a CREATE TABLE inside a routine is never matched
    // against the heads.
    if (line == "DELIMITER ;") in_body_ = false;
    return false;
  }
  if (line.rfind("DELIMITER ", 0) == 0) {
    // DELIMITER ;; opens a body; a DELIMITER ; met outside one leaves the flag false.
    in_body_ = line != "DELIMITER ;";
    return false;
  }
  for (const auto& form : kForms) {
    const size_t n = strlen(form.head);
    if (line.compare(0, n, form.head) != 0) continue;
    std::string name;
    // Without a closing quote the name may go on after a line break, so feed is asked to join the
    // next line. Once the line is at kLineHeadMax nothing more could be added to it, so it is
    // given up instead.
    if (!read_quoted(line, n, &name)) return line.size() < kLineHeadMax;
    switch (form.kind) {
      // The bare lookup makes an empty entry, so a database without tables still counts as held;
      // one already there keeps its tables.
      case Kind::kDatabase: objects_[name]; break;
      case Kind::kUse: current_db_ = name; break;
      case Kind::kTable: objects_[current_db_][name] = form.object; break;
    }
    return false;
  }
  return false;
}

// line_ outlives the call, so a statement split between two chunks is put together again before it
// is matched.
void MysqlDumpObjectReader::feed(const char* data, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const char c = data[i];
    if (c != '\n') {
      // Bytes past the limit are dropped, but the scan still runs to the line break, so the tail
      // of a long row is not taken for a new statement.
      if (line_.size() < kLineHeadMax) line_.push_back(c);
      continue;
    }
    // A name with a line break in it goes on on the next line.
    if (take_line(line_)) {
      line_.push_back('\n');
      continue;
    }
    line_.clear();
  }
}

void MysqlDumpObjectReader::finish() {
  // The answer is ignored because no further line can come: a name still open here is not
  // recorded.
  if (!line_.empty()) take_line(line_);
  line_.clear();
}

// *objects is assigned only after the whole file was read, so a failed open or read leaves the
// caller's map as it was.
int32_t read_dump_objects_at(FileHandle dirfd, const std::string& name, MysqlObjects* objects) {
  FileHandle fd = kInvalidFileHandle;
  plat::FileStat st;
  int32_t rc = plat::file_open_read_at(dirfd, name.c_str(), &fd, &st);
  if (rc != 0) return rc;
  ScopedFile opened(fd);
  MysqlDumpObjectReader reader;
  std::string chunk(kReadChunk, '\0');
  uint64_t offset = 0;
  for (;;) {
    size_t got = 0;
    rc = plat::file_pread(opened.get(), &chunk[0], chunk.size(), offset, &got);
    if (rc != 0) return rc;
    if (got == 0) break;
    reader.feed(chunk.data(), got);
    offset += got;
  }
  reader.finish();
  *objects = reader.objects();
  return 0;
}

DbResult read_server_objects(const std::string& host, uint16_t port, const std::string& user,
                             const std::string& password, MysqlObjects* objects) {
  MysqlClient client(user, password, "", host, "", port, kMysqlCharset, "");
  int32_t rc = client.connect();
  if (rc != 0) return DbResult{rc, client.error()};
  MysqlResult res;
  // Databases are asked for on their own because one without tables has no row in TABLES and would
  // otherwise be missed.
  if (client.query_rows("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA", &res) < 0) {
    // The -1 stands in when the client has no error number, since a code of 0 would read as
    // success.
    return DbResult{client.errno_() != 0 ? client.errno_() : -1, "cannot list the server's databases: " + client.error()};
  }
  while (res.fetch_row() == 0) {
    const std::string db = res.get_field(0);
    if (!tool_skips(db)) (*objects)[db];
  }
  if (client.query_rows("SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES "
                        "WHERE TABLE_TYPE <> 'TEMPORARY'",
                        &res) < 0) {
    return DbResult{client.errno_() != 0 ? client.errno_() : -1, "cannot list the server's tables: " + client.error()};
  }
  while (res.fetch_row() == 0) {
    const std::string db = res.get_field(0);
    if (tool_skips(db) || db == "mysql") continue;
    (*objects)[db][res.get_field(1)] = server_kind(res.get_field(2));
  }
  return DbResult{};
}

// Walks the server's map only, so what the dump alone holds is not reported.
std::vector<std::string> objects_not_in_dump(const MysqlObjects& server, const MysqlObjects& dump) {
  std::vector<std::string> extra;
  for (const auto& [db, tables] : server) {
    const auto held = dump.find(db);
    if (held == dump.end()) {
      extra.push_back("database " + quoted_mysql_name(db));
      continue;
    }
    for (const auto& [t, kind] : tables) {
      const auto dumped = held->second.find(t);
      const std::string name = quoted_mysql_name(db) + "." + quoted_mysql_name(t);
      if (dumped == held->second.end()) {
        extra.push_back(std::string(kind_text(kind)) + " " + name);
      } else if (kind == MysqlObjectKind::kView && dumped->second != kind) {
        // The reverse, a server table that the dump holds as a view, is not listed.
        extra.push_back(std::string(kind_text(kind)) + " " + name + " (a " + kind_text(dumped->second) + " in the dump)");
      }
    }
  }
  return extra;
}

}  // namespace vantorel
