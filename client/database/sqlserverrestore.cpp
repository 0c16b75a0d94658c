/*
 * Restores databases one after another over a single session. The requested time becomes a text in
 * the form of the server's dates; for each name the backup file's header is read, the last set up
 * to that text is chosen, and the restore statements run between taking the database offline and
 * online. A database that fails does not stop the ones after it: its outcome goes into results, in
 * the order of the names.
 */
#include "client/database/sqlserverrestore.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "client/database/sqlserverbackup.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_time.h"

namespace vantorel {
namespace {

// 9999-12-31 23:59:59 UTC: the last moment a server date can hold.
constexpr uint64_t kLastServerDate = 253402300799ULL;

// The position alone decides, not the backup type. Position 1 needs one statement. For position 3
// the first statement restores set 1, the default without FILE, and NORECOVERY keeps the database
// open for further sets; the second applies set 3 and recovers. Sets between are not applied.
DbResult restore_sets(SqlServerSession& session, const std::string& name, const std::string& file,
                      const BackupSetChoice& choice) {
  std::string head = "RESTORE DATABASE " + sql_bracket_name(name) + " FROM DISK=" + sql_nstring(file);
  SqlStatus s;
  if (choice.position == 1) {
    s = session.execute(head + " WITH REPLACE");
  } else {
    s = session.execute(head + " WITH NORECOVERY");
    if (s.ok()) s = session.execute(head + " WITH RECOVERY,FILE=" + std::to_string(choice.position));
  }
  return s.ok() ? DbResult{} : DbResult{s.code, s.text};
}

DbResult restore_one(SqlServerSession& session, const std::string& name, const std::string& file,
                     const BackupSetChoice& choice) {
  LOG_DEBUG("start restore %s, backuptype:%d, position:%d, backupsize:%llu", name.c_str(), choice.backup_type,
            choice.position, static_cast<unsigned long long>(choice.backup_size));
  // ROLLBACK IMMEDIATE ends open transactions and connections that would block the restore. A
  // failure here or in SET ONLINE is only logged; the caller gets the result of the restore
  // itself.
  SqlStatus s = session.execute("ALTER DATABASE " + sql_bracket_name(name) + " SET OFFLINE WITH ROLLBACK IMMEDIATE");
  if (!s.ok()) {
    LOG_WARN("database %s offline fail:%x[%s]", name.c_str(), static_cast<unsigned>(s.code), s.text.c_str());
  }
  DbResult r = restore_sets(session, name, file, choice);
  s = session.execute("ALTER DATABASE " + sql_bracket_name(name) + " SET ONLINE");
  if (!s.ok()) {
    LOG_WARN("database %s online fail:%x[%s]", name.c_str(), static_cast<unsigned>(s.code), s.text.c_str());
  }
  return r;
}

}  // namespace

RestorePoint restore_point_of(uint64_t unix_sec) {
  RestorePoint p;
  // Past this bound the year needs five digits and would break the text comparison, so the point
  // stays invalid and admits every set. 0 is no such marker: it becomes a valid point in 1970 (or
  // late 1969, by time zone).
  if (unix_sec > kLastServerDate) return p;
  plat::LocalTime t{};
  plat::local_time(static_cast<int64_t>(unix_sec), &t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.000", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  p.text = buf;
  p.valid = true;
  return p;
}

int32_t getsqlserverrestoreinfo(SqlServerSession& session, const std::string& file, const RestorePoint& point,
                                BackupSetChoice* choice, std::string* message, SqlStatus* failure) {
  SqlRows rows;
  SqlStatus s = session.query("RESTORE HEADERONLY FROM DISK=" + sql_nstring(file), &rows);
  if (!s.ok()) {
    *failure = s;
    return 1;
  }
  size_t counted = 0;
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    // Both texts have fixed-width fields, so string order is time order. The point ends in .000,
    // so a set finished at 07:08:09.500 is too late for 07:08:09. The loop stops at the first
    // later set; until then each set overwrites the previous choice.
    if (point.valid && rows.get(i, "BackupFinishDate") > point.text) break;
    ++counted;
    choice->backup_type = std::atoi(rows.get(i, "BackupType").c_str());
    choice->position = std::atoi(rows.get(i, "Position").c_str());
    choice->backup_size = std::strtoull(rows.get(i, "BackupSize").c_str(), nullptr, 10);
  }
  if (counted == 0) {
    *message = "restore set empty";
    return -1;
  }
  return 0;
}

DbResult restoresqlserverdatabases(const std::string& server, const std::string& user, const std::string& password,
                                   const std::string& dir, const std::vector<std::string>& names,
                                   uint64_t restore_time, std::vector<DbResult>* results) {
  std::unique_ptr<SqlServerSession> session = make_sqlserver_session();
  return restoresqlserverdatabases(*session, server, user, password, dir, names, restore_time, results);
}

DbResult restoresqlserverdatabases(SqlServerSession& session, const std::string& server, const std::string& user,
                                   const std::string& password, const std::string& dir,
                                   const std::vector<std::string>& names, uint64_t restore_time,
                                   std::vector<DbResult>* results) {
  SqlStatus s = session.create();
  if (!s.ok()) return DbResult{s.code, std::string()};
  LOG_DEBUG("ConnectionTimeout:%ds, CommandTimeout:%ds", session.connection_timeout(), session.command_timeout());
  // Set before any statement runs, so that the restores get the long limit instead of the
  // session's default.
  session.set_command_timeout(kSqlServerLongCommandTimeout);
  s = session.open(server, user, password);
  if (!s.ok()) {
    session.close();
    return DbResult{s.code, s.text};
  }
  RestorePoint point = restore_point_of(restore_time);
  DbResult overall;
  for (const std::string& name : names) {
    std::string file = sqlserver_backup_file(dir, name);
    BackupSetChoice choice;
    SqlStatus failure;
    int32_t rc = getsqlserverrestoreinfo(session, file, point, &choice, &overall.message, &failure);
    if (rc > 0) {
      // The header was not read: the database is left as it is.
      overall.code = 0;
      results->push_back(DbResult{failure.code, failure.text});
      LOG_WARN("getsqlserverrestoreinfo of %s fail:%x[%s]", name.c_str(), static_cast<unsigned>(failure.code),
               failure.text.c_str());
      continue;
    }
    overall.code = rc;
    if (rc < 0) {
      results->push_back(DbResult{rc, "restore set empty"});
      continue;
    }
    // A failed restore shows only in its results entry; overall.code keeps the 0 from reading the
    // header.
    results->push_back(restore_one(session, name, file, choice));
  }
  session.close();
  return overall;
}

}  // namespace vantorel
