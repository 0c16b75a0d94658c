#include "client/database/mysqlbackup.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "client/database/mysqlinfo.h"
#include "client/database/mysqltool.h"
#include "lib/common/fsutil.h"
#include "lib/common/logger.h"
#include "lib/common/strconv.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_fs.h"

namespace vantorel {

std::string with_slash(std::string dir) {
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

namespace {

// Where the server's position stands in a dump: among the first lines,
// before any table.
constexpr size_t kDumpHeadMax = 64 * 1024;

std::mutex full_dump_hook_lock;
std::function<void()> full_dump_hook;

// Everything a dump needs before its first run: a usable directory, a
// connection, the tool, an emptied directory and the option file.
struct DumpSetup {
  std::string dir;
  ScopedFile dirfd;  // every dump file is made and read relative to it
  std::string tool;
  MysqlOptionFile options;
};

DbResult prepare_dump(const std::string& host, uint16_t port, const std::string& user, const std::string& password,
                      const std::string& dir, DumpSetup* setup) {
  if (check_dump_dir(dir) != 0) return DbResult{plat::err::kCrtBadArgument, "invalid dump directory: " + dir};
  setup->dir = with_slash(dir);
  {
    MysqlClient client(user, password, "", host, "", port, kMysqlCharset, "");
    int32_t rc = client.connect();
    if (rc != 0) return DbResult{rc, client.error()};
    DbResult found = find_mysql_tool(client, MysqlTool::kDump, &setup->tool);
    if (found.code != 0) return found;
  }
  FileHandle opened = kInvalidFileHandle;
  int32_t rc = open_checked_dump_dir(setup->dir, &opened);
  if (rc != 0) return DbResult{rc, "dump directory refused: " + setup->dir};
  setup->dirfd.reset(opened);
  rc = empty_open_dump_dir(setup->dirfd.get());
  if (rc != 0) LOG_WARN("empty dump directory %s fail:%d", setup->dir.c_str(), rc);
  LOG_DEBUG("mysqldump:%s", setup->tool.c_str());
  rc = setup->options.create(user, password, host, port);
  if (rc != 0) {
    const std::string& why = setup->options.refusal();
    return DbResult{rc, why.empty() ? std::string("cannot write the option file of mysqldump") : why};
  }
  return DbResult{};
}

struct DumpRun {
  int32_t started = 0;  // 0, or why the tool could not start
  int status = -1;
  std::string error_text;
};

// The tool writes into a file we made in the dump directory: it is handed
// the descriptor, never a name it would resolve itself.
DumpRun run_dump(const std::vector<std::string>& argv, FileHandle dirfd, const std::string& out_name,
                 const std::string& error_path) {
  DumpRun run;
  FileHandle out = kInvalidFileHandle;
  run.started = create_dump_file(dirfd, out_name, &out);
  if (run.started != 0) {
    run.error_text = "cannot make the dump file " + out_name + ": " + plat::error_text(run.started);
    LOG_WARN("%s [%d]", run.error_text.c_str(), run.started);
    return run;
  }
  ScopedFile out_file(out);
  plat::SpawnRedirects redirects;
  redirects.stdout_fd = out_file.get();
  redirects.stderr_path = error_path;
  std::string reason;
  run.started = run_mysql_tool(argv, redirects, &run.status, &reason);
  if (run.started != 0) {
    run.error_text = "invoke mysqldump fail: " + reason;
    LOG_WARN("%s [%d]", run.error_text.c_str(), run.started);
    return run;
  }
  if (run.status != 0) {
    run.error_text = read_mysql_error_file(redirects.stderr_path);
    LOG_WARN("failed to exec %s, ret:%d, msg:%s", mysql_display_command(argv).c_str(), run.status,
             run.error_text.c_str());
  }
  return run;
}

// The dump tool cannot dump the events of a database whose name holds a
// quote: it then ends as for a database that is unknown. Dumped again
// without events, such a database is kept (the others are gone indeed).
bool unknown_database(const DumpRun& run) {
  return run.status != 0 && run.error_text.find("Unknown database") != std::string::npos;
}

std::vector<std::string> without_events(std::vector<std::string> argv) {
  argv.erase(std::remove(argv.begin(), argv.end(), std::string("-E")), argv.end());
  return argv;
}

// One database: its entry, and whether a dump file was made.
DbResult dump_one(std::vector<std::string>* base, FileHandle dirfd, const std::string& name,
                  const std::string& error_path, bool* dumped) {
  *dumped = false;
  const std::string out_name = encode_dump_name(name) + ".sql";
  for (;;) {
    std::vector<std::string> argv = *base;
    argv.insert(argv.end(), {"-B", "--", name});
    LOG_DEBUG("mysqldump %s", name.c_str());
    DumpRun run = run_dump(argv, dirfd, out_name, error_path);
    if (run.started != 0) {
      // A port that changed hands since the backup began: refused as at its start.
      return DbResult{run.started == plat::err::kWsaAccess ? run.started : -1, run.error_text};
    }
    std::string note;
    if (unknown_database(run)) {
      const DumpRun plain = run_dump(without_events(argv), dirfd, out_name, error_path);
      if (plain.started == 0 && plain.status == 0) {
        note = "the scheduled events of database " + name + " were not saved: " + run.error_text;
        LOG_WARN("%s", note.c_str());
        run = plain;
      }
    }
    if (run.status == 0) {
      *dumped = true;
      return DbResult{0, note};
    }
    bool gtid = run.error_text.find("GTID") != std::string::npos;
    bool retried = false;
    for (const std::string& a : *base) retried = retried || a.find("set-gtid-purged") != std::string::npos;
    if (gtid && !retried) {
      base->push_back("--set-gtid-purged=OFF");
      continue;
    }
    if (!gtid && run.error_text.find("Unknown database") != std::string::npos) {
      plat::remove_file_at(dirfd, out_name.c_str());
      return DbResult{0, run.error_text};
    }
    return DbResult{run.status, run.error_text.empty() ? "execute mysqldump fail" : run.error_text};
  }
}

// The dump file that holds one database's events before they join the full dump.
constexpr char kEventsDumpName[] = "mysqlevents.tmp";

// The server's scheduled events as a text that changes with any of them
// (made, dropped, altered, ended): false with *fail when it cannot be read.
bool events_state(const std::string& host, uint16_t port, const std::string& user, const std::string& password,
                  std::string* state, std::vector<std::string>* schemas, DbResult* fail) {
  MysqlClient client(user, password, "", host, "", port, kMysqlCharset, "");
  int32_t rc = client.connect();
  MysqlResult res;
  if (rc != 0 || client.query_rows("SELECT EVENT_SCHEMA, EVENT_NAME, CREATED, LAST_ALTERED, STATUS FROM "
                                   "information_schema.EVENTS ORDER BY EVENT_SCHEMA, EVENT_NAME",
                                   &res) < 0) {
    *fail = DbResult{client.errno_() != 0 ? client.errno_() : -1, "cannot list the scheduled events: " + client.error()};
    return false;
  }
  state->clear();
  schemas->clear();
  while (res.fetch_row() == 0) {
    const std::string schema = res.get_field(0);
    if (schemas->empty() || schemas->back() != schema) schemas->push_back(schema);
    for (int32_t i = 0; i < 5; ++i) {
      const std::string f = res.get_field(i);
      *state += std::to_string(f.size()) + ":" + f;
    }
  }
  return true;
}

int32_t append_file(FileHandle dirfd, const std::string& from, FileHandle to) {
  FileHandle fd = kInvalidFileHandle;
  plat::FileStat st;
  int32_t rc = plat::file_open_read_at(dirfd, from.c_str(), &fd, &st);
  if (rc != 0) return rc;
  ScopedFile opened(fd);
  std::string chunk(64 * 1024, '\0');
  uint64_t offset = 0;
  for (;;) {
    size_t got = 0;
    rc = plat::file_pread(opened.get(), &chunk[0], chunk.size(), offset, &got);
    if (rc != 0 || got == 0) return rc;
    size_t written = 0;
    rc = plat::file_write_all(to, chunk.data(), got, &written);
    if (rc != 0) return rc;
    offset += got;
  }
}

// Appends to the full dump the events of each of schemas, one tool run per
// database; a database whose events the tool cannot dump is named in
// *left_out. The result is the first failure of any other kind.
DbResult append_events(const DumpSetup& setup, const std::vector<std::string>& schemas,
                       std::vector<std::string>* left_out) {
  FileHandle out = kInvalidFileHandle;
  uint64_t size = 0;
  int32_t rc = plat::append_open_private_at(setup.dirfd.get(), kFullDumpName, &out, &size);
  if (rc != 0) return DbResult{rc, std::string("cannot add the scheduled events to ") + kFullDumpName};
  ScopedFile full(out);
  for (const std::string& db : schemas) {
    const std::vector<std::string> argv{setup.tool,         setup.options.argument(),
                                        std::string("--default-character-set=") + kMysqlCharset,
                                        "--no-create-info", "--no-data", "--no-create-db", "--skip-triggers",
                                        "--skip-comments",  "-E",        "-B",             "--", db};
    const DumpRun run = run_dump(argv, setup.dirfd.get(), kEventsDumpName, setup.options.error_path());
    if (run.started != 0) return DbResult{-1, run.error_text};
    if (unknown_database(run)) {
      left_out->push_back(db);
      continue;
    }
    if (run.status != 0) return DbResult{run.status, run.error_text.empty() ? "execute mysqldump fail" : run.error_text};
    rc = append_file(setup.dirfd.get(), kEventsDumpName, full.get());
    if (rc != 0) return DbResult{rc, std::string("cannot add the scheduled events to ") + kFullDumpName};
  }
  plat::remove_file_at(setup.dirfd.get(), kEventsDumpName);
  return DbResult{};
}

// The full dump without events, then the events database by database: the
// tool's dump of every database with events fails as a whole when one
// database's events cannot be dumped. Events that change meanwhile would
// not match the dump's moment: the whole is made once more, then given up.
// *note names what was left out.
DumpRun dump_events_apart(const std::vector<std::string>& argv, const DumpSetup& setup, const std::string& host,
                          uint16_t port, const std::string& user, const std::string& password, std::string* note) {
  DumpRun run;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string before;
    std::string after;
    std::vector<std::string> schemas;
    std::vector<std::string> unchanged;
    DbResult fail;
    if (!events_state(host, port, user, password, &before, &schemas, &fail)) {
      run.status = fail.code;
      run.error_text = fail.message;
      return run;
    }
    run = run_dump(without_events(argv), setup.dirfd.get(), kFullDumpName, setup.options.error_path());
    if (run.started != 0 || run.status != 0) return run;
    std::vector<std::string> left_out;
    fail = append_events(setup, schemas, &left_out);
    if (fail.code == 0 && !events_state(host, port, user, password, &after, &unchanged, &fail)) after = before + "?";
    if (fail.code != 0) {
      run.status = fail.code;
      run.error_text = fail.message;
      return run;
    }
    if (after != before) {
      run.status = plat::err::kInvalidData;
      run.error_text = "the scheduled events changed while they were dumped";
      LOG_WARN("%s", run.error_text.c_str());
      continue;
    }
    note->clear();
    for (const std::string& db : left_out) {
      *note += (note->empty() ? "the scheduled events of database " : ", ") + db;
    }
    if (!note->empty()) *note += " are not in the full dump: the dump tool cannot dump them";
    return run;
  }
  return run;
}

}  // namespace

DbResult backupmysqldatabases(const std::string& host, uint16_t port, const std::string& user,
                              const std::string& password, const std::string& dir,
                              const std::vector<std::string>& names, std::vector<DbResult>* results) {
  log_mysql_connection(__func__, host, port, user, password);
  DumpSetup setup;
  DbResult ready = prepare_dump(host, port, user, password, dir, &setup);
  if (ready.code != 0) return ready;
  std::vector<std::string> base{setup.tool, setup.options.argument(),
                                std::string("--default-character-set=") + kMysqlCharset, "-R", "-E"};
  int dumped_count = 0;
  DbResult first_failure;
  for (const std::string& name : names) {
    bool dumped = false;
    DbResult entry = dump_one(&base, setup.dirfd.get(), name, setup.options.error_path(), &dumped);
    if (dumped) ++dumped_count;
    if (!dumped && first_failure.code == 0) {
      first_failure = entry.code != 0 ? entry : DbResult{plat::err::kFileNotFound, entry.message};
    }
    results->push_back(entry);
  }
  if (dumped_count > 0) return DbResult{};
  if (names.empty()) return DbResult{plat::err::kCrtBadArgument, "no database to back up"};
  return first_failure;
}

DbResult backupmysqlbinlog(const std::string& host, uint16_t port, const std::string& user,
                           const std::string& password, const std::string& dir, std::string* binlog_file,
                           uint64_t* position) {
  log_mysql_connection(__func__, host, port, user, password);
  DumpSetup setup;
  DbResult ready = prepare_dump(host, port, user, password, dir, &setup);
  if (ready.code != 0) return ready;
  std::vector<std::string> argv{setup.tool,
                                setup.options.argument(),
                                "--all-databases",
                                std::string("--default-character-set=") + kMysqlCharset,
                                "-R",
                                "-E",
                                "-K",
                                // No --delete-master-logs: the logs it would purge may be the chain of
                                // another real-time task of this server (or a replica's); the server's
                                // own expiry keeps their number down.
                                "--flush-logs",
                                "--master-data=2"};
  const std::string out_path = setup.dir + kFullDumpName;
  DumpRun run = run_dump(argv, setup.dirfd.get(), kFullDumpName, setup.options.error_path());
  std::string note;
  if (unknown_database(run)) {
    LOG_WARN("the full dump with scheduled events failed (%s): the events are dumped database by database",
             run.error_text.c_str());
    run = dump_events_apart(argv, setup, host, port, user, password, &note);
    if (!note.empty()) LOG_WARN("%s", note.c_str());
  }
  if (run.started != 0) return DbResult{-1, run.error_text};
  if (run.status != 0) return DbResult{run.status, run.error_text.empty() ? "execute mysqldump fail" : run.error_text};
  {
    std::lock_guard<std::mutex> hold(full_dump_hook_lock);
    if (full_dump_hook) full_dump_hook();
  }
  std::string file;
  uint64_t pos = 0;
  if (!read_dump_binlog_position_at(setup.dirfd.get(), kFullDumpName, &file, &pos)) {
    return DbResult{-1, "the dump " + out_path + " names no binary-log position"};
  }
  LOG_INFO("full dump %s starts the binary logs at %s:%llu", out_path.c_str(), file.c_str(),
           static_cast<unsigned long long>(pos));
  if (binlog_file != nullptr) *binlog_file = file;
  if (position != nullptr) *position = pos;
  return DbResult{0, note};
}

bool parse_dump_binlog_position(const std::string& text, std::string* file, uint64_t* position) {
  // MySQL 8 with --source-data writes the second form.
  static const struct {
    const char* file;
    const char* pos;
  } kForms[] = {{"CHANGE MASTER TO MASTER_LOG_FILE='", "', MASTER_LOG_POS="},
                {"CHANGE REPLICATION SOURCE TO SOURCE_LOG_FILE='", "', SOURCE_LOG_POS="}};
  for (const std::string& l : split_fields(text, '\n')) {
    // The comment of --master-data=2 ("-- CHANGE ..."), or the statement of --master-data=1.
    const size_t start = l.rfind("-- ", 0) == 0 ? 3 : 0;
    for (const auto& form : kForms) {
      const std::string head = form.file;
      const std::string sep_text = form.pos;
      if (l.compare(start, head.size(), head) != 0) continue;
      const size_t at = start + head.size();
      const size_t sep = l.find(sep_text, at);
      if (sep == std::string::npos || sep == at) return false;
      const size_t digits = sep + sep_text.size();
      const size_t stop = l.find_first_not_of("0123456789", digits);
      if (stop == digits || stop == std::string::npos || l[stop] != ';' || stop - digits > 19) return false;
      *file = l.substr(at, sep - at);
      *position = dec_to_uint64(l.substr(digits, stop - digits).c_str());
      return file->find('/') == std::string::npos;
    }
  }
  return false;
}

namespace {

bool read_open_dump_position(plat::FileHandle fd, std::string* file, uint64_t* position) {
  std::string head(kDumpHeadMax, '\0');
  size_t got = 0;
  const int rc = plat::file_pread(fd, &head[0], head.size(), 0, &got);
  if (rc != 0) return false;
  head.resize(got);
  // Only whole lines: the last one may be cut.
  if (got == kDumpHeadMax) head.resize(head.rfind('\n') == std::string::npos ? 0 : head.rfind('\n'));
  return parse_dump_binlog_position(head, file, position);
}

}  // namespace

bool read_dump_binlog_position(const std::string& path, std::string* file, uint64_t* position) {
  plat::FileHandle fd = plat::kNoFile;
  plat::FileStat st;
  if (plat::file_open_read_checked(path.c_str(), &fd, &st) != 0) return false;
  ScopedFile opened(fd);
  return read_open_dump_position(opened.get(), file, position);
}

bool read_dump_binlog_position_at(FileHandle dirfd, const std::string& name, std::string* file, uint64_t* position) {
  plat::FileHandle fd = plat::kNoFile;
  plat::FileStat st;
  if (plat::file_open_read_at(dirfd, name.c_str(), &fd, &st) != 0) return false;
  ScopedFile opened(fd);
  return read_open_dump_position(opened.get(), file, position);
}

void set_full_dump_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> hold(full_dump_hook_lock);
  full_dump_hook = std::move(hook);
}

}  // namespace vantorel
