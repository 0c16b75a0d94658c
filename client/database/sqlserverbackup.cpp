/*
 * Backs up a list of databases over one session and collects an outcome for each. Before a
 * differential backup it compares the full backup at the head of the target file with the newest
 * one in the server's history, and turns to full backups when they differ or cannot be read. The
 * session is created, given its long time-out, opened and closed here, so the helpers expect it to
 * be open. A failed backup does not stop the loop.
 */
#include "client/database/sqlserverbackup.h"

#include <cstdlib>

#include "lib/common/logger.h"

namespace vantorel {
namespace {

// The log sequence number of the last full backup in the file: the first
// full-database set of its header. "0" when there is none.
std::string file_backup_lsn(SqlServerSession& session, const std::string& file, SqlStatus* status) {
  SqlRows rows;
  *status = session.query("RESTORE HEADERONLY FROM DISK=" + sql_nstring(file), &rows);
  if (!status->ok()) return "0";
  // A file can hold several sets, for instance a full one followed by differentials, so the rows
  // are searched for type 1 instead of taking the first row unseen.
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    if (std::atoi(rows.get(i, "BackupType").c_str()) == 1) return rows.get(i, "DatabaseBackupLSN");
  }
  return "0";
}

// The LSN of the server's last full backup of the database; "1" when the
// history has none.
std::string server_backup_lsn(SqlServerSession& session, const std::string& name, SqlStatus* status) {
  SqlRows rows;
  *status = session.query(
      "select top 1 * from msdb.dbo.backupset a join msdb.dbo.backupmediafamily b on a.media_set_id = "
      "b.media_set_id where database_name=" +
          sql_nstring(name) + " and type='D' order by backup_set_id desc",
      &rows);
  // This default differs from the "0" of file_backup_lsn on purpose of the comparison: a file
  // without a full backup and a server without history give "0" and "1", which never match, so a
  // full backup is made.
  if (!status->ok() || rows.rows.empty()) return "1";
  return rows.get(0, "database_backup_lsn");
}

// Whether a differential backup may go on the file: its last full backup
// is the server's.
bool chain_matches(SqlServerSession& session, const std::string& name, const std::string& file) {
  SqlStatus s;
  std::string own = file_backup_lsn(session, file, &s);
  // The server's history is queried only if the file's header could be read. Failure of either
  // query counts as no match, which costs a full backup but never puts a differential on an
  // unknown base.
  if (s.ok()) {
    LOG_DEBUG("last backup lsn:%s", own.c_str());
    std::string sys = server_backup_lsn(session, name, &s);
    if (s.ok()) {
      LOG_DEBUG("last sqlserver lsn:%s", sys.c_str());
      // Both values are the same field of a full backup's record, one from the file and one from
      // the history, and are compared as text.
      if (own == sys) return true;
      LOG_WARN("lsn doesn't match, change to full backup. self:%s, sys:%s", own.c_str(), sys.c_str());
      return false;
    }
  }
  LOG_WARN("query lsn of %s fail:%x[%s]", name.c_str(), static_cast<unsigned>(s.code), s.text.c_str());
  LOG_WARN("lsn doesn't match, change to full backup. self:%s, sys:%s", own.c_str(), "1");
  return false;
}

DbResult backup_one(SqlServerSession& session, const std::string& name, const std::string& file, uint8_t mode) {
  std::string head = "BACKUP DATABASE " + sql_bracket_name(name) + " TO DISK=" + sql_nstring(file);
  SqlStatus s;
  if (mode == 0) {
    s = session.execute(head + " WITH INIT");
  } else if (mode == 1) {
    s = session.execute(head + " WITH DIFFERENTIAL");
    if (!s.ok()) {
      LOG_WARN("differential backup fail:%x[%s], try full backup", static_cast<unsigned>(s.code), s.text.c_str());
      // INIT overwrites the sets in the file. The second status replaces the first, so a
      // successful fallback is reported as success and the differential's error is only in the
      // log.
      s = session.execute(head + " WITH INIT");
    }
  } else {
    LOG_WARN("error backupmode:%d", static_cast<int>(mode));
  }
  return s.ok() ? DbResult{} : DbResult{s.code, s.text};
}

}  // namespace

DbResult backupsqlserverdatabases(const std::string& server, const std::string& user, const std::string& password,
                                  const std::string& dir, const std::vector<std::string>& names, uint8_t mode,
                                  std::vector<DbResult>* results) {
  std::unique_ptr<SqlServerSession> session = make_sqlserver_session();
  return backupsqlserverdatabases(*session, server, user, password, dir, names, mode, results);
}

DbResult backupsqlserverdatabases(SqlServerSession& session, const std::string& server, const std::string& user,
                                  const std::string& password, const std::string& dir,
                                  const std::vector<std::string>& names, uint8_t mode,
                                  std::vector<DbResult>* results) {
  SqlStatus s = session.create();
  if (!s.ok()) return DbResult{s.code, std::string()};
  LOG_DEBUG("ConnectionTimeout:%ds, CommandTimeout:%ds, backupmode:%d", session.connection_timeout(),
            session.command_timeout(), static_cast<int>(mode));
  // Set before any statement runs, so that the header and history queries get the long limit as
  // well as the backups.
  session.set_command_timeout(kSqlServerLongCommandTimeout);
  s = session.open(server, user, password);
  if (!s.ok()) {
    session.close();
    return DbResult{s.code, s.text};
  }
  for (const std::string& name : names) {
    std::string file = sqlserver_backup_file(dir, name);
    // Once one file is off the server's chain, the rest of the run is full.
    if (mode != 0 && !chain_matches(session, name, file)) mode = 0;
    // Entries are appended in the order of names and results is not cleared first. With mode 1 and
    // databases A, B, C where B does not match, A gets a differential and B and C full backups; C
    // is not even compared, since mode is 0 by then.
    results->push_back(backup_one(session, name, file, mode));
  }
  session.close();
  return DbResult{};
}

}  // namespace vantorel
