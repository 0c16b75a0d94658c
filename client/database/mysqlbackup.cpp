#include "client/database/mysqlbackup.h"

#include "client/database/mysqlinfo.h"
#include "client/database/mysqltool.h"
#include "lib/common/fsutil.h"
#include "lib/common/logger.h"

namespace vantorel {

std::string with_slash(std::string dir) {
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

namespace {

// Everything a dump needs before its first run: a usable directory, a
// connection, the tool, an emptied directory and the option file.
struct DumpSetup {
  std::string dir;
  std::string tool;
  MysqlOptionFile options;
};

DbResult prepare_dump(const std::string& host, uint16_t port, const std::string& user, const std::string& password,
                      const std::string& dir, DumpSetup* setup) {
  if (check_dump_dir(dir) != 0) return DbResult{22, "invalid dump directory: " + dir};
  setup->dir = with_slash(dir);
  {
    MysqlClient client(user, password, "", host, "", port, "utf8", "");
    int32_t rc = client.connect();
    if (rc != 0) return DbResult{rc, client.error()};
    DbResult found = find_mysql_tool(client, MysqlTool::kDump, &setup->tool);
    if (found.code != 0) return found;
  }
  int32_t rc = empty_dump_dir(setup->dir);
  if (rc != 0) LOG_WARN("empty dump directory %s fail:%d", setup->dir.c_str(), rc);
  LOG_DEBUG("mysqldump:%s", setup->tool.c_str());
  rc = setup->options.create(user, password, host, port);
  if (rc != 0) return DbResult{rc, "cannot write the option file of mysqldump"};
  return DbResult{};
}

struct DumpRun {
  int32_t started = 0;  // 0, or why the tool could not start
  int status = -1;
  std::string error_text;
};

DumpRun run_dump(const std::vector<std::string>& argv, const std::string& out_path) {
  DumpRun run;
  plat::SpawnRedirects redirects;
  redirects.stdout_path = out_path;
  redirects.stderr_path = mysql_error_dir() + "mysql.err";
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

// One database: its entry, and whether a dump file was made.
DbResult dump_one(std::vector<std::string>* base, const std::string& dir, const std::string& name, bool* dumped) {
  *dumped = false;
  std::string out_path = dir + encode_dump_name(name) + ".sql";
  for (;;) {
    std::vector<std::string> argv = *base;
    argv.insert(argv.end(), {"-B", "--", name});
    LOG_DEBUG("mysqldump %s", name.c_str());
    DumpRun run = run_dump(argv, out_path);
    if (run.started != 0) return DbResult{-1, run.error_text};
    if (run.status == 0) {
      *dumped = true;
      return DbResult{};
    }
    bool gtid = run.error_text.find("GTID") != std::string::npos;
    bool retried = false;
    for (const std::string& a : *base) retried = retried || a.find("set-gtid-purged") != std::string::npos;
    if (gtid && !retried) {
      base->push_back("--set-gtid-purged=OFF");
      continue;
    }
    if (!gtid && run.error_text.find("Unknown database") != std::string::npos) {
      remove_path(out_path);
      return DbResult{0, run.error_text};
    }
    return DbResult{run.status, run.error_text.empty() ? "execute mysqldump fail" : run.error_text};
  }
}

}  // namespace

DbResult backupmysqldatabases(const std::string& host, uint16_t port, const std::string& user,
                              const std::string& password, const std::string& dir,
                              const std::vector<std::string>& names, std::vector<DbResult>* results) {
  log_mysql_connection(__func__, host, port, user, password);
  DumpSetup setup;
  DbResult ready = prepare_dump(host, port, user, password, dir, &setup);
  if (ready.code != 0) return ready;
  std::vector<std::string> base{setup.tool, setup.options.argument(), "--default-character-set=utf8", "-R"};
  int dumped_count = 0;
  DbResult first_failure;
  for (const std::string& name : names) {
    bool dumped = false;
    DbResult entry = dump_one(&base, setup.dir, name, &dumped);
    if (dumped) ++dumped_count;
    if (!dumped && first_failure.code == 0) {
      first_failure = entry.code != 0 ? entry : DbResult{2, entry.message};
    }
    results->push_back(entry);
  }
  if (dumped_count > 0) return DbResult{};
  if (names.empty()) return DbResult{22, "no database to back up"};
  return first_failure;
}

DbResult backupmysqlbinlog(const std::string& host, uint16_t port, const std::string& user,
                           const std::string& password, const std::string& dir) {
  log_mysql_connection(__func__, host, port, user, password);
  DumpSetup setup;
  DbResult ready = prepare_dump(host, port, user, password, dir, &setup);
  if (ready.code != 0) return ready;
  std::vector<std::string> argv{setup.tool,           setup.options.argument(), "--all-databases",
                                "--default-character-set=utf8", "-R", "-K", "--delete-master-logs",
                                "--master-data=2"};
  DumpRun run = run_dump(argv, setup.dir + kFullDumpName);
  if (run.started != 0) return DbResult{-1, run.error_text};
  if (run.status != 0) return DbResult{run.status, run.error_text.empty() ? "execute mysqldump fail" : run.error_text};
  return DbResult{};
}

}  // namespace vantorel
