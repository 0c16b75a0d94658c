// What an in-place restore of a whole server will build, against what the
// server holds: the databases and tables (views and sequences included) a
// full dump creates, read from the dump's own statements, and the ones the
// server has now. The dump drops and re-creates what it holds; anything
// else would keep its current rows beside the restored ones, and a replay
// that creates it again would stop half-way. The point-in-time restore
// asks here before it touches the server.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "client/database/dbpcontext.h"
#include "lib/common/fsutil.h"

namespace vantorel {

// What a name in a database is. The dump drops a table or a sequence of
// the name before it makes its object, but a view only where it makes a
// view: its CREATE TABLE would stop on a view of the name.
enum class MysqlObjectKind { kTable, kView, kSequence };

// Database name -> its table names, each with its kind.
using MysqlObjects = std::map<std::string, std::map<std::string, MysqlObjectKind>>;

// Feeds text (any pieces, in order) through the reader of a dump's
// statements; objects() holds what was read so far. Routine, trigger and
// event bodies (between DELIMITER lines) are never read as statements: a
// procedure that creates a table does not make the dump hold it.
class MysqlDumpObjectReader {
 public:
  void feed(const char* data, size_t len);
  // Ends the text: a last line without a line break is read too.
  void finish();
  const MysqlObjects& objects() const { return objects_; }

 private:
  // True when the line's name goes on past the line break.
  bool take_line(const std::string& line);

  MysqlObjects objects_;
  std::string line_;
  std::string current_db_;
  bool in_body_ = false;
};

// The objects of the dump name in the open directory dirfd: 0, or the code
// of the failed open or read.
int32_t read_dump_objects_at(FileHandle dirfd, const std::string& name, MysqlObjects* objects);

// The server's databases and tables, without the schemas the dump tool
// never writes (information_schema, performance_schema, sys) and without
// the tables of the mysql database (the server's own, some never dumped).
DbResult read_server_objects(const std::string& host, uint16_t port, const std::string& user,
                             const std::string& password, MysqlObjects* objects);

// What the server holds that the dump does not, as texts for an answer:
// "database `d`" or "table `d`.`t`", databases before their tables are
// never listed twice (a database the dump lacks stands for its tables);
// a view whose name the dump holds as a table or sequence is listed as
// "view `d`.`t` (a table in the dump)".
std::vector<std::string> objects_not_in_dump(const MysqlObjects& server, const MysqlObjects& dump);

// A name as the server writes an identifier: in backquotes, a backquote in it
// doubled.
std::string quoted_mysql_name(const std::string& name);

}  // namespace vantorel
