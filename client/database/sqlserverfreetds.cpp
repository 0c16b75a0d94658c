/*
 * Implements the SQL Server session on FreeTDS's db-lib. A server name is first rewritten and
 * checked, then the log-on is made and the connection checked again before any statement is sent.
 * Errors reach db-lib's process-wide handlers instead of return values, so each session call marks
 * itself as running on its thread, clears the stored error, and afterwards turns what the handlers
 * stored into its status. The order is create, open, then query or execute; open may be repeated
 * and drops the earlier connection.
 */
#include "client/database/sqlserverfreetds.h"

#include <sybfront.h>
#include <sybdb.h>
#include <syberror.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "client/database/dbserverguard.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_peeruser.h"

namespace vantorel {
namespace {

// The handlers find their session through this pointer and not through the DBPROCESS, because
// errors during dbopen arrive before the session has one.
thread_local FreetdsSession* t_running = nullptr;

// Rows kept of one result set; the engines read database lists and backup
// headers, far below this, and a server cannot make the service hoard more.
constexpr size_t kMaxRows = 100000;

constexpr uint16_t kSqlServerDefaultPort = 1433;

// Makes the session the one the handlers report to while one of its calls
// runs on this thread.
class RunningScope {
 public:
  // The previous value is put back at the end, so a scope opened inside another leaves the outer
  // session in place.
  explicit RunningScope(FreetdsSession* s) : previous_(t_running) { t_running = s; }
  ~RunningScope() { t_running = previous_; }
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;

 private:
  FreetdsSession* previous_;
};

int on_library_error(DBPROCESS*, int severity, int dberr, int oserr, char* dberrstr, char* oserrstr) {
  if (severity <= EXINFO) {
    LOG_DEBUG("freetds info %d: %s", dberr, dberrstr != nullptr ? dberrstr : "");
  } else if (t_running != nullptr) {
    t_running->note_library_error(dberr, oserr, dberrstr, oserrstr);
  }
  // Never INT_EXIT: db-lib would end the process.
  return INT_CANCEL;
}

int on_server_message(DBPROCESS*, DBINT msgno, int, int severity, char* msgtext, char*, char*, int) {
  if (t_running != nullptr) t_running->note_server_message(msgno, severity, msgtext);
  return 0;
}

RETCODE init_library() {
  static std::once_flag once;
  static RETCODE rc = FAIL;
  // db-lib is started once per process and the handlers are installed with it. The outcome is
  // kept: if dbinit fails, later calls return the same failure without another attempt.
  std::call_once(once, [] {
    rc = dbinit();
    if (rc == SUCCEED) {
      dberrhandle(on_library_error);
      dbmsghandle(on_server_message);
    }
  });
  return rc;
}

bool is_date_type(int type) {
  return type == SYBDATETIME || type == SYBDATETIME4 || type == SYBDATETIMN || type == SYBMSDATE ||
         type == SYBMSTIME || type == SYBMSDATETIME2 || type == SYBMSDATETIMEOFFSET;
}

bool is_char_type(int type) { return type == SYBCHAR || type == SYBVARCHAR || type == SYBTEXT; }

std::string value_text(DBPROCESS* proc, int col) {
  BYTE* data = dbdata(proc, col);
  DBINT len = dbdatlen(proc, col);
  // NULL and empty values both become an empty string, so a caller cannot tell them apart.
  if (data == nullptr || len <= 0) return std::string();
  int type = dbcoltype(proc, col);
  if (is_char_type(type)) return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  if (is_date_type(type)) {
    DBDATEREC2 rec{};
    if (dbanydatecrack(proc, &rec, type, data) == SUCCEED) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", static_cast<int>(rec.dateyear),
                    static_cast<int>(rec.datemonth) + 1, static_cast<int>(rec.datedmonth),
                    static_cast<int>(rec.datehour), static_cast<int>(rec.dateminute),
                    static_cast<int>(rec.datesecond), static_cast<int>(rec.datensecond / 1000000));
      return buf;
    }
  }
  // Two characters for each byte cover a hexadecimal rendering, and the extra 64 leave room for
  // short numbers: a 4-byte integer gets 72 bytes.
  std::vector<BYTE> buf(static_cast<size_t>(len) * 2 + 64);
  DBINT n = dbconvert(proc, type, data, len, SYBCHAR, buf.data(), static_cast<DBINT>(buf.size()));
  if (n < 0) return std::string();
  size_t used = static_cast<size_t>(n) < buf.size() ? static_cast<size_t>(n) : buf.size();
  std::string text(reinterpret_cast<const char*>(buf.data()), used);
  // Fixed-width conversions pad with blanks.
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void read_columns(DBPROCESS* proc, SqlRows* rows) {
  int n = dbnumcols(proc);
  for (int c = 1; c <= n; ++c) {
    const char* name = dbcolname(proc, c);
    // A column without a name still gets an entry, so that column positions stay in step with the
    // values of read_row.
    rows->columns.emplace_back(name != nullptr ? name : "");
  }
}

void read_row(DBPROCESS* proc, SqlRows* rows) {
  int n = dbnumcols(proc);
  std::vector<std::string> row;
  row.reserve(static_cast<size_t>(n));
  for (int c = 1; c <= n; ++c) row.push_back(value_text(proc, c));
  rows->rows.push_back(std::move(row));
}

}  // namespace

std::string freetds_server_name(const std::string& server) {
  std::string name = server;
  if (name == "." || name.compare(0, 2, ".\\") == 0 || name.compare(0, 2, ".,") == 0) {
    name.replace(0, 1, "127.0.0.1");
  }
  size_t comma = name.rfind(',');
  if (comma != std::string::npos) name[comma] = ':';
  return name;
}

int32_t freetds_checked_target(const std::string& server, std::string* target, std::string* why) {
  const std::string name = freetds_server_name(server);
  const size_t colon = name.rfind(':');
  const size_t slash = name.find('\\');
  // npos is the largest size_t, so min picks whichever separator is present. "db1,1444" gives host
  // "db1" and tail ":1444"; for a plain "db1" the extra bound by name.size() in the next line
  // keeps substr from throwing.
  const std::string host = name.substr(0, std::min(colon, slash));
  const std::string tail = name.substr(std::min(std::min(colon, slash), name.size()));
  uint16_t port = kSqlServerDefaultPort;
  if (colon != std::string::npos) {
    const std::string digits = name.substr(colon + 1);
    const bool number =
        !digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos;
    const long value = number ? std::stol(digits) : 0;
    if (value <= 0 || value > 65535) {
      *why = "no port number: " + server;
      return plat::err::kCrtBadArgument;
    }
    port = static_cast<uint16_t>(value);
  }
  std::string addr;
  int32_t rc = resolve_db_host(host, &addr, why);
  if (rc != 0) return rc;
  bool local = false;
  if (slash != std::string::npos && plat::address_on_this_machine(addr, &local) == 0 && local) {
    // The port of a named instance comes from whoever answers the browser
    // port, after which the log-on follows at once: on this machine the
    // port is named instead, so that its holder is known beforehand.
    *why = "a SQL Server on this machine is named by its port (" + host + ",port), not by an instance name";
    return plat::err::kCrtBadArgument;
  }
  std::string checked;
  rc = check_db_server(DbServerKind::kSqlServer, addr, port, &checked, why);
  if (rc != 0) return rc;
  // The port checked is the one connected to, whatever db-lib's own
  // configuration names as its default.
  *target = checked + (tail.empty() ? ":" + std::to_string(port) : tail);
  return 0;
}

namespace {
std::atomic<SqlServerSessionFactory> session_factory{nullptr};
}  // namespace

std::unique_ptr<SqlServerSession> make_sqlserver_session() {
  // Acquire pairs with the release in the setter, so a thread that sees the factory also sees what
  // was set up before it was installed. A null factory selects FreeTDS.
  const SqlServerSessionFactory factory = session_factory.load(std::memory_order_acquire);
  return factory != nullptr ? factory() : std::make_unique<FreetdsSession>();
}

void set_sqlserver_session_factory(SqlServerSessionFactory factory) {
  session_factory.store(factory, std::memory_order_release);
}

FreetdsSession::~FreetdsSession() {
  // The connection is closed before the login record it was opened with is freed.
  close();
  if (login_ != nullptr) dbloginfree(login_);
}

void FreetdsSession::note_library_error(int dberr, int oserr, const char* text, const char* os_text) {
  // The first error is kept. After a server error db-lib often adds a general one that only points
  // to the server's messages, and it would otherwise replace the useful text.
  if (error_.code != 0) return;
  error_.code = dberr == SYBETIME ? kSqlETimeout : kSqlEFail;
  error_.text = text != nullptr ? text : "SQL Server connection error";
  if (oserr != DBNOERR && oserr != 0 && os_text != nullptr && os_text[0] != '\0') {
    error_.text += " (";
    error_.text += os_text;
    error_.text += ")";
  }
}

void FreetdsSession::note_server_message(int msgno, int severity, const char* text) {
  // Severities up to 10 are informational in SQL Server and must not make a statement fail.
  if (severity <= 10) {
    LOG_DEBUG("sql server message %d: %s", msgno, text != nullptr ? text : "");
    return;
  }
  if (error_.code != 0) return;
  // 18456: login failed for the user.
  error_.code = msgno == 18456 ? kSqlEAuthFailed : kSqlEErrorsInCommand;
  error_.text = text != nullptr ? text : "";
}

// Hands over the stored error, or the fallback when no handler reported one, and clears it so that
// it cannot be charged to a later call.
SqlStatus FreetdsSession::failure(int32_t fallback_code, const char* fallback_text) {
  SqlStatus s = error_;
  if (s.code == 0) s = SqlStatus{fallback_code, fallback_text};
  error_ = SqlStatus{};
  return s;
}

SqlStatus FreetdsSession::create() {
  if (login_ != nullptr) return SqlStatus{};
  RunningScope scope(this);
  error_ = SqlStatus{};
  if (init_library() != SUCCEED) return failure(kSqlEOutOfMemory, "the SQL Server client library cannot start");
  login_ = dblogin();
  if (login_ == nullptr) return failure(kSqlEOutOfMemory, "out of memory");
  DBSETLAPP(login_, "zervasrv");
  DBSETLCHARSET(login_, "UTF-8");
  // With this protocol version the newer date and time types arrive as themselves, which is why
  // is_date_type lists them.
  DBSETLVERSION(login_, DBVERSION_74);
  return SqlStatus{};
}

SqlStatus FreetdsSession::open(const std::string& server, const std::string& user, const std::string& password) {
  if (login_ == nullptr) return SqlStatus{kSqlEFail, "the session was not created"};
  close();
  RunningScope scope(this);
  error_ = SqlStatus{};
  std::string target;
  std::string why;
  // The target is checked before the user and password are put into the login record, so a refused
  // server is never contacted with them.
  const int32_t refused = freetds_checked_target(server, &target, &why);
  if (refused != 0) return SqlStatus{refused == plat::err::kWsaAccess ? kSqlEAccessDenied : kSqlEFail, why};
  DBSETLUSER(login_, user.c_str());
  DBSETLPWD(login_, password.c_str());
  // db-lib holds this time-out for the library and not in the login record, so it is set directly
  // before dbopen.
  dbsetlogintime(login_timeout_);
  proc_ = dbopen(login_, target.c_str());
  // The password is not needed after the log-on; keep no copy of it.
  DBSETLPWD(login_, "");
  if (proc_ == nullptr) return failure(kSqlEFail, "cannot connect to the SQL Server");
  // db-lib connects and logs on in one call: a listener that changed
  // hands since the check above gets no statement.
  if (check_db_connection(DbServerKind::kSqlServer, DBIORDESC(proc_), &why) != 0) {
    dbclose(proc_);
    proc_ = nullptr;
    return SqlStatus{kSqlEAccessDenied, why};
  }
  // Errors noted during a log-on that succeeded in the end are dropped.
  error_ = SqlStatus{};
  return SqlStatus{};
}

bool FreetdsSession::is_open() const { return proc_ != nullptr; }

void FreetdsSession::close() {
  if (proc_ == nullptr) return;
  RunningScope scope(this);
  dbclose(proc_);
  proc_ = nullptr;
}

SqlStatus FreetdsSession::query(const std::string& sql, SqlRows* rows) {
  rows->columns.clear();
  // Cleared up front, so a reused SqlRows holds no old data. After a failure it may still hold the
  // rows read until then, so the status has to be looked at first.
  rows->rows.clear();
  return run(sql, rows);
}

SqlStatus FreetdsSession::execute(const std::string& sql) { return run(sql, nullptr); }

SqlStatus FreetdsSession::run(const std::string& sql, SqlRows* rows) {
  if (proc_ == nullptr || DBDEAD(proc_)) return SqlStatus{kSqlEFail, "the connection to the SQL Server is closed"};
  RunningScope scope(this);
  error_ = SqlStatus{};
  dbsettime(command_timeout_);
  if (dbcmd(proc_, sql.c_str()) == FAIL) return failure(kSqlEOutOfMemory, "cannot buffer the statement");
  bool failed = dbsqlexec(proc_) == FAIL;
  bool want = rows != nullptr;
  // All result sets are read to the end, even when no rows are wanted: errors can arrive late in a
  // batch, and db-lib takes no new command while results are pending.
  while (!failed) {
    RETCODE rc = dbresults(proc_);
    if (rc == NO_MORE_RESULTS) break;
    if (rc == FAIL) {
      failed = true;
      break;
    }
    // Only the first result set that has columns is kept. Sets without columns do not use up want,
    // and later ones are read and discarded, as are rows beyond kMaxRows.
    bool take = want && dbnumcols(proc_) > 0;
    if (take) read_columns(proc_, rows);
    STATUS row;
    while ((row = dbnextrow(proc_)) != NO_MORE_ROWS) {
      if (row == FAIL) {
        failed = true;
        break;
      }
      if (take && rows->rows.size() < kMaxRows) read_row(proc_, rows);
    }
    if (take) want = false;
  }
  // Cancelling discards what is still pending, so a live connection can take the next statement.
  if (failed && !DBDEAD(proc_)) dbcancel(proc_);
  // The stored error is tested too, since a server error can be reported through the handler while
  // each db-lib call still succeeds.
  if (failed || error_.code != 0) return failure(kSqlEFail, "the statement failed");
  return SqlStatus{};
}

}  // namespace vantorel
