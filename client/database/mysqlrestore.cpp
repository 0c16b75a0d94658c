#include "client/database/mysqlrestore.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>

#include "client/database/binlogfile.h"
#include "client/database/binlogqueue.h"
#include "client/database/mysqlbackup.h"
#include "client/database/mysqldumpobjects.h"
#include "client/database/mysqlevents.h"
#include "client/database/mysqlinfo.h"
#include "client/database/mysqltool.h"
#include "client/core/replayguard.h"
#include "client/core/systeminfo.h"
#include "lib/common/fsutil.h"
#include "lib/common/logger.h"
#include "lib/common/strconv.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_fs.h"
#include "lib/platform/plat_thread.h"

namespace vantorel {
namespace {

constexpr int32_t kMaxWorkers = 64;

constexpr const char* kStoppedBeforeText = kMysqlStoppedBeforeText;

// mysqlbinlog reads --stop-datetime in its own time zone: given UTC, and
// the text written in UTC, the moment is exact even in the hour that a
// change back from daylight-saving time repeats.
const std::vector<std::string> kBinlogToolEnv{"TZ=UTC"};

bool is_regular_file_at(FileHandle dirfd, const std::string& name) {
  FileHandle opened = kInvalidFileHandle;
  plat::FileStat st;
  const bool regular = plat::file_open_read_at(dirfd, name.c_str(), &opened, &st) == 0;
  ScopedFile closed(opened);
  return regular;
}

struct ToolOutcome {
  int32_t code = 0;  // 0, the exit status, -1 when the tool could not start, or
                     // kWsaAccess when its server's port is held by an account not trusted
  std::string text;
};

// A failed tool's code: the server's error number when its text gives one
// ("ERROR 1062 (23000) at line 9: ..."), else kInvalidData. The exit status
// says only that it failed (1 for any error), and as a code it would read
// as a lack of rights on the service's side.
int32_t tool_failure_code(const std::string& text) {
  for (const std::string& l : split_fields(text, '\n')) {
    if (l.rfind("ERROR ", 0) != 0) continue;
    int32_t n = 0;
    size_t i = 6;
    for (; i < l.size() && i < 12 && l[i] >= '0' && l[i] <= '9'; ++i) n = n * 10 + (l[i] - '0');
    if (i > 6 && n > 0) return n;
  }
  return plat::err::kInvalidData;
}

// Runs one tool and judges it as every restore step does.
ToolOutcome run_restore_tool(const std::vector<std::string>& argv, const plat::SpawnRedirects& redirects,
                             const char* tool_text, const std::string& file,
                             const std::vector<std::string>& env = {}) {
  ToolOutcome out;
  int status = -1;
  std::string reason;
  int32_t rc = run_mysql_tool(argv, redirects, &status, &reason, env);
  if (rc == plat::err::kWsaAccess) {
    // The server's port changed hands since the restore began.
    LOG_WARN("%s not started: %s [%d]", tool_text, reason.c_str(), rc);
    return ToolOutcome{rc, reason};
  }
  if (rc != 0) {
    out.code = -1;
    out.text = std::string("invoke ") + tool_text + " fail: " + reason;
    LOG_WARN("%s [%d], file:%s", out.text.c_str(), rc, file.c_str());
    return out;
  }
  if (status != 0) {
    out.text = read_mysql_error_file(redirects.stderr_path);
    out.code = tool_failure_code(out.text);
    LOG_WARN("failed to exec %s, ret:%d", mysql_display_command(argv).c_str(), status);
    if (out.text.empty()) out.text = "execute mysql fail";
  }
  return out;
}

// The binary-log tool ends with status 0 after an event it cannot read
// (a failed checksum, an unknown type) and leaves out the rest of the file;
// only its error lines tell. A last event cut short is no such damage: the
// copy of a file the server was writing, or a file a crash ended, stops
// there and the tool rolls the unfinished transaction back.
ToolOutcome judge_binlog_conversion(const std::string& error_file) {
  ToolOutcome out;
  const std::string text = read_mysql_error_file(error_file);
  for (const std::string& l : split_fields(text, '\n')) {
    if (l.rfind("ERROR:", 0) != 0) continue;
    if (l.find("'Event truncated'") != std::string::npos) {
      LOG_WARN("binary-log tool: %s (the file ends inside an event; its unfinished transaction is not applied)",
               l.c_str());
      continue;
    }
    out.code = plat::err::kInvalidData;
    out.text = l;
    return out;
  }
  return out;
}

// One session of the client tool for a whole restore: the dump, the
// accounts read anew, then every replayed file, each fed in turn into the
// same connection. The dump may rewrite the accounts (the password of the
// task's own account among them), so a new connection after it could be
// refused; this one was let in before and stays in, and the replay brings
// the accounts to the moment too. Temporary tables and session settings
// also carry from one file to the next as they did on the server. After
// each step the session prints a mark, so a session that ends tells which
// step it ended in. A stop of the restore (restoreguard) ends the tool by
// its pid whatever it waits for (a lock another session holds, its input).
class ApplySession {
 public:
  ApplySession() = default;
  ~ApplySession() { end(); }
  ApplySession(const ApplySession&) = delete;
  ApplySession& operator=(const ApplySession&) = delete;

  // Starts the tool (command without input), its output and errors in
  // the files given. Must be ended on the thread that started it.
  ToolOutcome start(const std::vector<std::string>& command, const std::string& output_file,
                    const std::string& error_file, restoreguard::Token token) {
    token_ = token;
    output_file_ = output_file;
    error_file_ = error_file;
    std::vector<std::string> argv = command;
    // A line per mark, written as soon as it is reached; after the option
    // file, which the tool takes only as its first argument.
    argv.insert(argv.begin() + std::min<size_t>(2, argv.size()), {"--skip-column-names", "--unbuffered"});
    std::string why;
    const int32_t refused = check_tool_target(argv, &why);
    if (refused != 0) {
      LOG_WARN("mysql not started: %s [%d]", why.c_str(), refused);
      return ToolOutcome{refused, why};
    }
    plat::SpawnRedirects redirects;
    redirects.stdout_path = output_file;
    redirects.stderr_path = error_file;
    const int rc = plat::start_program_fed(argv, redirects, &pid_, &input_);
    if (rc != 0) {
      const std::string text = "invoke mysql fail: " + plat::error_text(rc);
      LOG_WARN("%s [%d]", text.c_str(), rc);
      return ToolOutcome{-1, text};
    }
    // Stopped already: the tool must not read a statement.
    if (!restoreguard::client_started(token_, pid_)) plat::stop_program(pid_);
    // The session's number on the server, for a stop that must end a
    // statement the server still runs (or waits to run) after the tool.
    const std::string ask = std::string("SELECT CONCAT('") + kSessionLine + "', CONNECTION_ID());\n";
    put(ask.data(), ask.size());
    return ToolOutcome{};
  }

  // The server's number of the session (0: not known), once it printed it.
  uint64_t server_session() const {
    const std::string out = read_mysql_error_file(output_file_);
    const size_t at = out.find(kSessionLine);
    uint64_t id = 0;
    for (size_t i = at == std::string::npos ? out.size() : at + sizeof kSessionLine - 1;
         i < out.size() && out[i] >= '0' && out[i] <= '9' && id < (1ull << 59); ++i) {
      id = id * 10 + static_cast<uint64_t>(out[i] - '0');
    }
    return id;
  }

  // Feeds the regular file name in dir, then after (statements of this
  // step) and the step's mark. 0, or the code of a file that could not be
  // read, or 109 once the tool ended (see end()).
  int32_t feed(FileHandle dir, const std::string& name, const std::string& after, std::string* why) {
    FileHandle opened = kInvalidFileHandle;
    plat::FileStat fst;
    int32_t rc = plat::file_open_read_at(dir, name.c_str(), &opened, &fst);
    ScopedFile input(opened);
    if (rc != 0) {
      *why = plat::error_text(rc);
      return rc;
    }
    std::string chunk(kChunk, '\0');
    uint64_t offset = 0;
    for (;;) {
      size_t got = 0;
      rc = plat::file_pread(input.get(), &chunk[0], chunk.size(), offset, &got);
      if (rc != 0) {
        *why = "cannot read it: " + plat::error_text(rc);
        return rc;
      }
      if (got == 0) break;
      // A cut whose kill missed the tool still feeds it nothing more.
      if (restoreguard::was_cut(token_)) {
        stop();
        return plat::err::kBrokenPipe;
      }
      rc = put(chunk.data(), got);
      if (rc != 0) return rc;
      offset += got;
    }
    // A file cut inside a statement would swallow the mark, and the end
    // finds it missing.
    const std::string tail = "\nDELIMITER ;\n" + after + "SELECT '" + mark(++fed_) + "';\n";
    return put(tail.data(), tail.size());
  }

  // Ends the tool where it is; end() then says how far it came.
  void stop() {
    if (pid_ > 0) plat::stop_program(pid_);
  }

  // Stops the tool without letting it read the rest of its input.
  void abort() {
    plat::stop_program(pid_);
    end();
  }

  // Ends the input and waits for the tool: (0, "") when it applied every
  // step fed; else its status and error text, *failed_step the number
  // (0 on) of the step it ended in.
  ToolOutcome end(int32_t* failed_step = nullptr) {
    ToolOutcome out;
    if (pid_ < 0) return out;
    plat::close_fd(input_);
    input_ = -1;
    // The pid is dropped from the guard while the ended client still holds
    // it, so a cut never ends a process that got the number afterwards.
    plat::await_program_end(pid_);
    restoreguard::client_waited(token_);
    int status = -1;
    const int rc = plat::wait_program(pid_, &status);
    pid_ = -1;
    const int32_t done = marks_seen();
    if (failed_step != nullptr) *failed_step = done;
    if (rc == 0 && status == 0 && done == fed_) return out;
    out.text = read_mysql_error_file(error_file_);
    out.code = rc != 0 ? rc : tool_failure_code(out.text);
    if (out.text.empty()) {
      out.text = status != 0 ? "execute mysql fail" : "the file ends inside a statement";
    }
    LOG_WARN("mysql session ended in step %d of %d, ret:%d", done + 1, fed_, status);
    return out;
  }

 private:
  static constexpr size_t kChunk = 256 * 1024;
  static constexpr char kSessionLine[] = "zerva restore session ";

  static std::string mark(int32_t n) { return "zerva restore step " + std::to_string(n) + " applied"; }

  int32_t put(const char* data, size_t len) {
    return plat::feed_program(input_, data, len) == 0 ? 0 : plat::err::kBrokenPipe;
  }

  // The last mark the tool printed.
  int32_t marks_seen() const {
    FileHandle fd = kInvalidFileHandle;
    if (plat::file_open(output_file_.c_str(), plat::kOpenRead, &fd) != 0) return 0;
    ScopedFile opened(fd);
    int32_t seen = 0;
    std::string next = mark(1);
    std::string line;
    std::string chunk(kChunk, '\0');
    uint64_t offset = 0;
    size_t got = 0;
    while (plat::file_pread(opened.get(), &chunk[0], chunk.size(), offset, &got) == 0 && got > 0) {
      offset += got;
      for (size_t i = 0; i < got; ++i) {
        if (chunk[i] != '\n') {
          if (line.size() <= next.size()) line.push_back(chunk[i]);
          continue;
        }
        if (line == next) next = mark(++seen + 1);
        line.clear();
      }
    }
    return seen;
  }

  int pid_ = -1;
  int input_ = -1;
  int32_t fed_ = 0;
  restoreguard::Token token_ = 0;
  std::string output_file_;
  std::string error_file_;
};

// Everything the point-in-time restore shares with its workers. Written
// before the workers start except the fields under lock.
struct BinlogRestoreState {
  std::vector<std::string> mysql_command;   // without the input file
  std::vector<std::string> binlog_command;  // up to the stop time
  // The checked directories, held open for the whole replay: every file is
  // read, made and removed through them, so a directory above them that
  // another account renames never puts its files in their place. The paths
  // only name them in the log and in answers.
  FileHandle dump_dir = kInvalidFileHandle;
  FileHandle binlog_dir = kInvalidFileHandle;
  std::string dump_shown;                   // "<dir>/"
  std::string binlog_shown;                 // "<binlog dir>/"
  std::string binlog_prefix;                // "<name>.", in binlog_dir
  const MysqlOptionFile* options = nullptr;  // its directory holds the workers' error files
  int32_t last_index = 0;
  int32_t index_digits = 0;
  // The full dump's own file, read from the position it gives (-1: none
  // given); its conversion starts at start_position.
  int32_t dump_index = -1;
  uint64_t start_position = 0;
  std::string full_dump;  // the dump's name in dump_dir, the first thing applied
  ApplySession* session = nullptr;  // applies every step; fed by one worker at a time
  restoreguard::Token token = 0;    // the restore's, in the guard
  std::vector<std::string> steps;   // the names fed to it, in order (under applying)

  std::mutex lock;
  std::condition_variable changed;
  // A failed application: nothing more is applied or converted.
  int32_t error = 0;
  std::string error_text;
  // The lowest file whose conversion failed: the files before it are still
  // applied, none from it on.
  int32_t stop_index = INT32_MAX;
  ToolOutcome stop_error;
  int32_t next_index = 0;   // next file to convert
  int32_t queued_upto = 0;  // highest number queued so far
  bool applying = false;    // one worker at a time applies
  BinlogQueue queue;
};

// The point-in-time restore shares one state with its workers; two at once
// would mix their files.
std::mutex restore_binlog_lock;

void set_error(BinlogRestoreState& st, const ToolOutcome& out) {
  if (st.error != 0) return;
  st.error = out.code;
  st.error_text = out.text;
}

void set_stop(BinlogRestoreState& st, int32_t n, const ToolOutcome& out) {
  if (n >= st.stop_index) return;
  st.stop_index = n;
  st.stop_error = out;
}

// Which step failed and what the server then holds, before the tool's text:
// a restore that stops part-way says how far it came.
std::string applied_step_text(const BinlogRestoreState& st, const std::string& name) {
  if (name == st.full_dump) {
    return "applying the full dump " + st.dump_shown + name + " failed (the server may hold part of it): ";
  }
  std::string file = st.binlog_shown + name;
  if (file.size() > 4 && file.compare(file.size() - 4, 4, ".sql") == 0) file.resize(file.size() - 4);
  return "replaying binary-log file " + file + " failed (the full dump and the files before it are applied): ";
}

bool more_to_convert(const BinlogRestoreState& st) {
  return st.next_index <= st.last_index && st.next_index < st.stop_index;
}

std::string binlog_file_name(const BinlogRestoreState& st, int32_t n) {
  std::string num = std::to_string(n);
  if (static_cast<int32_t>(num.size()) < st.index_digits) num.insert(0, st.index_digits - num.size(), '0');
  return st.binlog_prefix + num;
}

// The chain ends before the first file made earlier than its first file
// (the full dump's own): after the server numbered its files anew (a
// reset), the copies of the old numbering's higher numbers stay beside the
// new chain, made before the reset and so before the dump, and their events
// must never be replayed on top of it. A file merely older than the one
// before it is the chain's still: the clock stepped back between them.
void leave_out_older_numbering(const BinlogRestoreState& st, std::vector<int32_t>* numbers) {
  bool started = false;
  uint32_t chain_start = 0;
  for (size_t i = 0; i < numbers->size(); ++i) {
    BinlogMark mark;
    const std::string file = binlog_file_name(st, (*numbers)[i]);
    if (read_binlog_mark_at(st.binlog_dir, file, &mark) != 0) continue;  // the replay check says what is wrong with it
    if (!started) {
      started = true;
      chain_start = mark.first_time;
      continue;
    }
    if (mark.first_time < chain_start) {
      LOG_WARN("binary-log file %s and those after it were made before the chain's first file (an older "
               "numbering): left out", (st.binlog_shown + file).c_str());
      numbers->resize(i);
      return;
    }
  }
}

// Feeds one database's dump (file_name in dirfd) to a session of its own;
// after the mysql database the server reads its accounts anew from the
// tables the dump rewrote, in the same session: it would still let in an
// account the dump removed.
// *server_session: the session's number on the server (0: not known).
ToolOutcome apply_database_dump(const std::vector<std::string>& mysql_command, const MysqlOptionFile& options,
                                FileHandle dirfd, const std::string& name, const std::string& file_name,
                                restoreguard::Token token, uint64_t* server_session) {
  ApplySession session;
  ToolOutcome out = session.start(mysql_command, options.output_path(), options.error_path(), token);
  if (out.code != 0) return out;
  std::string why;
  const int32_t rc = session.feed(dirfd, file_name, name == "mysql" ? "FLUSH PRIVILEGES;\n" : "", &why);
  if (rc == 0 || rc == plat::err::kBrokenPipe) {
    out = session.end();
  } else {
    // A statement cut short would run at the end of the input.
    session.abort();
    out = ToolOutcome{rc, "cannot read the dump of database " + name + ": " + why};
  }
  *server_session = session.server_session();
  return out;
}

// What the server holds after a stop ended the session in step (0 on) of
// those fed; a session that had applied them all is a restore complete.
ToolOutcome cut_outcome(const BinlogRestoreState& st, int32_t step) {
  if (step >= static_cast<int32_t>(st.steps.size())) return ToolOutcome{};
  const std::string& name = st.steps[static_cast<size_t>(step)];
  if (name == st.full_dump) {
    return ToolOutcome{plat::err::kRunStopped, "the restore was stopped while the full dump " + st.dump_shown + name +
                                                   " was applied: the server may hold a part of the dump"};
  }
  std::string file = st.binlog_shown + name;
  if (file.size() > 4 && file.compare(file.size() - 4, 4, ".sql") == 0) file.resize(file.size() - 4);
  return ToolOutcome{plat::err::kRunStopped,
                     "the restore was stopped while binary-log file " + file +
                         " was replayed: the server holds the full dump and the files before it, and may hold a "
                         "part of this one"};
}

// What the session's end says about the step it ended in.
ToolOutcome ended_session(BinlogRestoreState& st) {
  int32_t step = 0;
  ToolOutcome out = st.session->end(&step);
  if (out.code == 0) return out;
  if (restoreguard::was_cut(st.token)) return cut_outcome(st, step);
  if (step < static_cast<int32_t>(st.steps.size())) {
    out.text = applied_step_text(st, st.steps[static_cast<size_t>(step)]) + out.text;
  }
  return out;
}

// Applies the oldest queued file; called with the lock held and the queue
// not empty, returns with it held.
void apply_next(BinlogRestoreState& st, std::unique_lock<std::mutex>& held) {
  st.applying = true;
  std::string name = st.queue.pop();
  st.changed.notify_all();  // room in the queue
  held.unlock();
  const bool dump = name == st.full_dump;
  const FileHandle dir = dump ? st.dump_dir : st.binlog_dir;
  st.steps.push_back(name);
  // After the dump the server reads the accounts anew from the tables it
  // rewrote: it would still let in an account the dump removed, and an
  // account statement replayed after it (CREATE USER of an account made
  // after the dump) would fail against the old ones.
  std::string why;
  int32_t rc = plat::err::kBrokenPipe;
  if (restoreguard::was_cut(st.token)) {
    // Its kill may have missed the tool: it ends here, fed nothing more.
    st.session->stop();
  } else {
    rc = st.session->feed(dir, name, dump ? "FLUSH PRIVILEGES;\n" : "", &why);
  }
  plat::remove_file_at(dir, name.c_str());
  ToolOutcome out;
  if (rc == plat::err::kBrokenPipe) {
    out = ended_session(st);
  } else if (rc != 0) {
    // The session may hold a statement cut short: an end of its input
    // would have the tool run it, so the tool is stopped instead.
    st.session->abort();
    out = ToolOutcome{rc, applied_step_text(st, name) + "cannot read " + (dump ? st.dump_shown : st.binlog_shown) +
                              name + ": " + why};
  }
  held.lock();
  st.applying = false;
  if (out.code != 0) set_error(st, out);
  st.changed.notify_all();
}

// Converts binary-log file n (file in binlog_dir) into the new file sql
// beside it. The tool reads the file we opened, as its standard input, by
// that descriptor's own name (no other account can point it elsewhere),
// and writes into the descriptor of a file we made.
ToolOutcome convert_file(const BinlogRestoreState& st, int32_t n, const std::string& file, const std::string& sql,
                         const std::string& error_file) {
  const std::string shown = st.binlog_shown + file;
  FileHandle opened = kInvalidFileHandle;
  plat::FileStat fst;
  int32_t rc = plat::file_open_read_at(st.binlog_dir, file.c_str(), &opened, &fst);
  ScopedFile input(opened);
  if (rc != 0) return ToolOutcome{rc, "cannot open " + shown + ": " + plat::error_text(rc)};
  FileHandle made = kInvalidFileHandle;
  rc = create_dump_file(st.binlog_dir, sql, &made);
  ScopedFile output(made);
  if (rc != 0) return ToolOutcome{rc, "cannot make " + st.binlog_shown + sql + ": " + plat::error_text(rc)};
  std::vector<std::string> argv = st.binlog_command;
  // What comes before the dump's position is in the dump already.
  if (n == st.dump_index && st.start_position > 0) {
    argv.push_back("--start-position=" + std::to_string(st.start_position));
  }
  argv.insert(argv.end(), {"--", "/proc/self/fd/0"});
  plat::SpawnRedirects redirects;
  redirects.stdin_fd = input.get();
  redirects.stdout_fd = output.get();
  redirects.stderr_path = error_file;
  LOG_DEBUG("mysqlbinlog %s", shown.c_str());
  ToolOutcome out = run_restore_tool(argv, redirects, "mysqlbinlog", shown, kBinlogToolEnv);
  if (out.code == 0) out = judge_binlog_conversion(redirects.stderr_path);
  return out;
}

// Converts file n and queues its SQL after n - 1; false when it was not
// queued (its conversion failed, or the restore stopped before it).
bool convert_and_queue(BinlogRestoreState& st, std::unique_lock<std::mutex>& held, int32_t n,
                       const std::string& error_file) {
  const std::string file = binlog_file_name(st, n);
  held.unlock();
  const std::string sql = file + ".sql";
  ToolOutcome out = convert_file(st, n, file, sql, error_file);
  held.lock();
  if (out.code != 0) {
    out.text = "converting binary-log file " + st.binlog_shown + file +
               " failed (the full dump and the files before it are applied): " + out.text;
    set_stop(st, n, out);
    st.changed.notify_all();
    return false;
  }
  // Ascending order whatever the order conversions end in; a full queue
  // is made room in by applying, never by giving a file up.
  while (st.error == 0 && st.stop_index > n && (st.queued_upto != n - 1 || st.queue.full())) {
    if (st.queued_upto == n - 1 && !st.applying) {
      apply_next(st, held);
      continue;
    }
    st.changed.wait(held);
  }
  if (st.error != 0 || st.stop_index <= n) {
    plat::remove_file_at(st.binlog_dir, sql.c_str());
    return false;
  }
  st.queue.push(sql);
  st.queued_upto = n;
  st.changed.notify_all();
  return true;
}

// worker: 0 for the calling thread, 1 on for the others; each has an error file of its own.
void restore_worker(BinlogRestoreState& st, int worker) {
  const std::string error_file = st.options->error_path(worker);
  std::unique_lock<std::mutex> held(st.lock);
  while (st.error == 0) {
    if (!st.applying && !st.queue.empty()) {
      apply_next(st, held);
      continue;
    }
    if (!st.queue.full() && more_to_convert(st)) {
      int32_t n = st.next_index++;
      convert_and_queue(st, held, n, error_file);
      continue;
    }
    if (!more_to_convert(st) && st.queue.empty()) break;
    st.changed.wait(held);
  }
}

// Keeps the server's event scheduler off while a restore applies anything:
// an event that fired between the dump and the replay would add rows the
// replay adds again (a duplicate key stops it half-way), and one that the
// replay re-creates would run a second time. The connection that turned it
// off stays open to turn it back on, so accounts the restore rewrote never
// lock it out; a scheduler that was not on is left as it was.
class EventSchedulerHold {
 public:
  EventSchedulerHold(const std::string& host, uint16_t port, const std::string& user, const std::string& password)
      : client_(user, password, "", host, "", port, kMysqlCharset, "") {}
  EventSchedulerHold(const EventSchedulerHold&) = delete;
  EventSchedulerHold& operator=(const EventSchedulerHold&) = delete;
  ~EventSchedulerHold() { release(); }

  // (0, "") with the scheduler off; else why it could not be (nothing was applied).
  DbResult hold() {
    int32_t rc = client_.connect();
    MysqlResult res;
    if (rc == 0 && client_.query_rows("SELECT @@GLOBAL.event_scheduler", &res) < 0) rc = failed_code();
    if (rc != 0) return refused("cannot ask the server for its event scheduler");
    if (res.fetch_row() != 0 || res.get_field(0) != "ON") return DbResult{};
    if (client_.query("SET GLOBAL event_scheduler = OFF") != 0) {
      return refused("cannot turn the event scheduler off (its events would run into the restore)");
    }
    held_ = true;
    LOG_INFO("event scheduler off for the restore");
    return DbResult{};
  }
  // Turns the scheduler back on when hold turned it off: (0, "") or why not.
  DbResult release() {
    if (!held_) return DbResult{};
    held_ = false;
    if (client_.query("SET GLOBAL event_scheduler = ON") == 0) {
      LOG_INFO("event scheduler on again after the restore");
      return DbResult{};
    }
    const std::string text = "the event scheduler could not be turned back on after the restore (SET GLOBAL "
                             "event_scheduler = ON is left to do): " + client_.error();
    LOG_ERROR("%s", text.c_str());
    return DbResult{failed_code(), text};
  }
  // Ends the server's session id of a restore that a stop cut short: a
  // statement its tool had sent would still run (once a lock it waits for
  // is let go, say). This connection was let in before any dump rewrote
  // the accounts.
  void end_session(uint64_t id) {
    if (id == 0) return;
    if (client_.query("KILL CONNECTION " + std::to_string(id)) == 0) {
      LOG_INFO("session %llu of the stopped restore ended on the server", static_cast<unsigned long long>(id));
    } else {
      LOG_INFO("session %llu of the stopped restore: %s", static_cast<unsigned long long>(id), client_.error().c_str());
    }
  }

 private:
  int32_t failed_code() const { return client_.errno_() != 0 ? client_.errno_() : -1; }
  DbResult refused(const std::string& what) const {
    const std::string text = what + ": " + client_.error() + "; nothing was restored";
    LOG_ERROR("restore refused: %s", text.c_str());
    return DbResult{failed_code(), text};
  }

  MysqlClient client_;
  bool held_ = false;
};

// A restore's result with the scheduler's return: a restore that worked
// still says when the scheduler stayed off.
DbResult with_scheduler_released(EventSchedulerHold& events, DbResult result) {
  DbResult released = events.release();
  if (released.code == 0) return result;
  if (result.code != 0) {
    result.message += "; " + released.message;
    return result;
  }
  released.message = "the restore is complete, but " + released.message;
  if (!result.message.empty()) released.message += "; " + result.message;
  return released;
}

// At most this many objects are named in a refusal; the rest are counted.
constexpr size_t kNamedObjectsMax = 20;

// The server's databases and tables that the dump does not hold are
// refused, not dropped: they are the user's work since the backup, and a
// restore that kept them would leave their rows beside the restored ones
// (or stop half-way when the replay creates them again). (0, "") when
// there are none.
DbResult refuse_objects_not_in_dump(const std::string& host, uint16_t port, const std::string& user,
                                    const std::string& password, const MysqlObjects& dump, const char* what,
                                    bool only_dumped_databases = false) {
  MysqlObjects server;
  DbResult asked = read_server_objects(host, port, user, password, &server);
  if (asked.code != 0) return DbResult{asked.code, asked.message + "; nothing was restored"};
  if (only_dumped_databases) {
    for (auto it = server.begin(); it != server.end();) it = dump.count(it->first) != 0 ? std::next(it) : server.erase(it);
  }
  const std::vector<std::string> extra = objects_not_in_dump(server, dump);
  if (extra.empty()) return DbResult{};
  std::string names;
  for (size_t i = 0; i < extra.size() && i < kNamedObjectsMax; ++i) names += (i == 0 ? "" : ", ") + extra[i];
  if (extra.size() > kNamedObjectsMax) names += " and " + std::to_string(extra.size() - kNamedObjectsMax) + " more";
  const std::string text = std::string("the server holds what ") + what + " does not hold: " + names +
                           "; the restore would keep them with their current rows, or stop on them: drop them first; nothing was "
                           "restored";
  LOG_ERROR("restore refused: %s", text.c_str());
  return DbResult{plat::err::kAlreadyExists, text};
}

std::vector<std::string> list_names(FileHandle dirfd) {
  std::vector<std::string> names;
  // A descriptor of its own for the listing: dirfd's position stays.
  FileHandle opened = kInvalidFileHandle;
  if (plat::dir_open_at(dirfd, ".", &opened) != 0) return names;
  ScopedFile listed(opened);
  plat::DirStream* ds = nullptr;
  if (plat::dir_stream_open_fd(listed.get(), &ds) != 0) return names;
  std::string name;
  int type = 0;
  while (plat::dir_stream_next(ds, &name, &type) == 0) {
    if (type == plat::kEntryFile) names.push_back(name);
  }
  plat::dir_stream_close(ds);
  return names;
}

bool starts_with_nocase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    char b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool offers_binary_mode(const std::string& mysql_tool) {
  bool offered = false;
  std::string text;
  int status = -1;
  std::string reason;
  plat::SpawnRedirects redirects;
  int32_t rc = plat::run_program({mysql_tool, "--no-defaults", "--help"}, redirects,
                                 [&text](const char* data, size_t len) { text.append(data, len); }, &status);
  if (rc != 0) {
    LOG_WARN("test binary-mode invoke mysql fail: %s [%d]", plat::error_text(rc).c_str(), rc);
    return false;
  }
  offered = text.find("binary-mode") != std::string::npos;
  if (offered) LOG_DEBUG("enable binary mode");
  return offered;
}

void run_workers(BinlogRestoreState& st) {
  int32_t extra = system_info.chunk_thread_num;
  if (extra < 0) extra = 0;
  if (extra > kMaxWorkers) extra = kMaxWorkers;
  std::vector<std::unique_ptr<plat::OsThread>> threads;
  for (int32_t i = 0; i < extra; ++i) {
    auto t = std::make_unique<plat::OsThread>();
    const int worker = i + 1;
    int rc = t->start([&st, worker] { restore_worker(st, worker); }, "binlog-replay");
    if (rc != 0) {
      LOG_WARN("restore worker start fail:%d", rc);
      break;
    }
    threads.push_back(std::move(t));
  }
  restore_worker(st, 0);
  for (auto& t : threads) t->join();
}

}  // namespace

std::vector<int32_t> binlog_numbers(const std::vector<std::string>& names, const std::string& name_prefix,
                                    int32_t* digits) {
  std::vector<int32_t> numbers;
  for (const std::string& name : names) {
    if (name.size() <= name_prefix.size() || !starts_with_nocase(name, name_prefix)) continue;
    std::string num = name.substr(name_prefix.size());
    if (num.size() > 9 || num.find_first_not_of("0123456789") != std::string::npos) continue;
    if (numbers.empty()) *digits = static_cast<int32_t>(num.size());
    numbers.push_back(std::stoi(num));
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

bool scan_binlog_numbers(const std::vector<std::string>& names, const std::string& name_prefix, int32_t* first,
                         int32_t* last, int32_t* digits) {
  std::vector<int32_t> numbers = binlog_numbers(names, name_prefix, digits);
  if (numbers.empty()) return false;
  *first = numbers.front();
  *last = numbers.back();
  return true;
}

std::string binlog_stop_text(int64_t stop_time) { return utc_datetime_text(stop_time); }

DbResult restoremysqldatabases(const std::string& host, uint16_t port, const std::string& user,
                               const std::string& password, const std::string& dir,
                               const std::vector<std::string>& names, std::vector<DbResult>* results) {
  log_mysql_connection(__func__, host, port, user, password);
  const restoreguard::Token token = restoreguard::current();
  if (check_dump_dir(dir) != 0) return DbResult{plat::err::kCrtBadArgument, "invalid restore directory: " + dir};
  std::string tool;
  {
    MysqlClient client(user, password, "", host, "", port, kMysqlCharset, "");
    int32_t rc = client.connect();
    if (rc != 0) return DbResult{rc, client.error()};
    DbResult found = find_mysql_tool(client, MysqlTool::kClient, &tool);
    if (found.code != 0) return found;
  }
  LOG_DEBUG("mysql:%s", tool.c_str());
  MysqlOptionFile options;
  int32_t rc = options.create(user, password, host, port);
  if (rc != 0) {
    const std::string& why = options.refusal();
    return DbResult{rc, why.empty() ? std::string("cannot write the option file of mysql") : why};
  }
  std::vector<std::string> argv{tool, options.argument(), std::string("--default-character-set=") + kMysqlCharset};
  // Without it the client drops the CR of a CR LF inside a quoted name, and
  // the dump of `a<CR><LF>b` is replayed into another database, `a<LF>b`.
  if (offers_binary_mode(tool)) argv.push_back("--binary-mode");
  const std::string base = with_slash(dir);
  // What the tool replays as the database's administrator comes only from
  // a directory no other account can have filled.
  FileHandle opened = kInvalidFileHandle;
  rc = open_checked_dump_dir(base, &opened);
  if (rc != 0) return DbResult{rc, "restore directory refused: " + dir};
  ScopedFile dirfd(opened);
  // The databases come back as their dumps hold them, or none does.
  MysqlObjects dumped;
  for (const std::string& name : names) {
    MysqlObjects one;
    if (read_dump_objects_at(dirfd.get(), encode_dump_name(name) + ".sql", &one) != 0) continue;
    dumped[name];
    for (auto& [db, tables] : one) dumped[db].insert(tables.begin(), tables.end());
  }
  const DbResult refused = refuse_objects_not_in_dump(host, port, user, password, dumped, "the dumps", true);
  if (refused.code != 0) return refused;
  EventsAround around(host, port, user, password);
  around.before();
  EventSchedulerHold events(host, port, user, password);
  const DbResult held = events.hold();
  if (held.code != 0) return held;
  // The mysql database comes last: its dump may rewrite the accounts, the
  // task's own password among them, and a client started after it would be
  // refused. Each database has a session of its own, so one that fails
  // leaves the others to come back.
  std::vector<std::string> order = names;
  std::stable_partition(order.begin(), order.end(), [](const std::string& n) { return n != "mysql"; });
  for (const std::string& name : order) {
    if (restoreguard::was_cut(token)) {
      results->push_back(DbResult{plat::err::kRunStopped, "database " + name + " was not restored: the restore was stopped"});
      continue;
    }
    const std::string file_name = encode_dump_name(name) + ".sql";
    FileHandle dump = kInvalidFileHandle;
    plat::FileStat st;
    rc = plat::file_open_read_at(dirfd.get(), file_name.c_str(), &dump, &st);
    ScopedFile dump_file(dump);
    if (rc != 0) {
      const bool missing = rc == plat::err::kFileNotFound || rc == plat::kNotRegularFile;
      results->push_back(missing ? DbResult{plat::err::kFileNotFound, "no dump of database " + name + " in this version"}
                                 : DbResult{rc, "cannot open the dump of database " + name + ": " + plat::error_text(rc)});
      continue;
    }
    LOG_DEBUG("mysql %s", name.c_str());
    uint64_t session = 0;
    ToolOutcome out = apply_database_dump(argv, options, dirfd.get(), name, file_name, token, &session);
    if (out.code != 0 && restoreguard::was_cut(token)) {
      events.end_session(session);
      out = ToolOutcome{plat::err::kRunStopped, "the restore was stopped while the dump of database " + name +
                                                    " was applied: the server may hold a part of it"};
    }
    results->push_back(DbResult{out.code, out.text});
  }
  return with_scheduler_released(events, DbResult{0, around.after()});
}

DbResult restoremysqlbinlog(const std::string& host, uint16_t port, const std::string& user,
                            const std::string& password, const std::string& dir, const std::string& binlog_base,
                            int64_t stop_time) {
  log_mysql_connection(__func__, host, port, user, password);
  std::string base = binlog_base;
  for (char& c : base) {
    if (c == '\\') c = '/';
  }
  size_t slash = base.rfind('/');
  if (check_dump_dir(dir) != 0 || check_dump_dir(base) != 0 || slash == std::string::npos ||
      slash + 1 == base.size()) {
    return DbResult{plat::err::kCrtBadArgument, "invalid restore directory: " + dir + ", " + binlog_base};
  }
  std::string mysql_tool;
  std::string binlog_tool;
  {
    MysqlClient client(user, password, "", host, "", port, kMysqlCharset, "");
    int32_t rc = client.connect();
    if (rc != 0) return DbResult{rc, client.error()};
    DbResult found = find_mysql_tool(client, MysqlTool::kClient, &mysql_tool);
    if (found.code == 0) found = find_mysql_tool(client, MysqlTool::kBinlog, &binlog_tool);
    if (found.code != 0) return found;
  }
  // Neither the dump nor the binary-log copies are replayed from a
  // directory another account made or can write; the directories checked
  // are the ones read.
  const std::string binlog_dir = base.substr(0, slash + 1);
  ScopedFile checked_dirs[2];
  const std::string* dirs[2] = {&dir, &binlog_dir};
  for (int i = 0; i < 2; ++i) {
    FileHandle opened = kInvalidFileHandle;
    const int32_t refused = open_checked_dump_dir(*dirs[i], &opened);
    checked_dirs[i].reset(opened);
    if (refused != 0) return DbResult{refused, "restore directory refused: " + *dirs[i]};
  }
  MysqlOptionFile options;
  int32_t rc = options.create(user, password, host, port);
  if (rc != 0) {
    const std::string& why = options.refusal();
    return DbResult{rc, why.empty() ? std::string("cannot write the option file of mysql") : why};
  }

  std::lock_guard<std::mutex> one_at_a_time(restore_binlog_lock);
  BinlogRestoreState st;
  st.token = restoreguard::current();
  // No --force: it would go on past a failing statement and still end with
  // status 0, so a restore that went wrong would read as done.
  st.mysql_command = {mysql_tool, options.argument(), std::string("--default-character-set=") + kMysqlCharset};
  if (offers_binary_mode(mysql_tool)) st.mysql_command.push_back("--binary-mode");
  // Row-based events must stay: the short form would drop them and a
  // ROW-format restore would replay nothing. No --force-read: it passes
  // over damage in a file (and never ends on a cut one), where the restore
  // must stop with the tool's error. The stop time is UTC text for a tool
  // that runs with TZ=UTC.
  // --verify-binlog-checksum: a changed byte in an event is found rather than replayed.
  st.binlog_command = {binlog_tool, std::string("--set-charset=") + kMysqlCharset, "--verify-binlog-checksum",
                       "--stop-datetime=" + binlog_stop_text(stop_time)};
  st.options = &options;
  st.dump_dir = checked_dirs[0].get();
  st.binlog_dir = checked_dirs[1].get();
  st.dump_shown = with_slash(dir);
  st.binlog_shown = binlog_dir;
  st.queue.clear();
  const std::string full_dump = st.dump_shown + kFullDumpName;
  st.full_dump = kFullDumpName;
  st.queue.push(st.full_dump);
  st.binlog_prefix = base.substr(slash + 1) + ".";
  const std::string& name_prefix = st.binlog_prefix;
  std::vector<int32_t> numbers = binlog_numbers(list_names(st.binlog_dir), name_prefix, &st.index_digits);
  // The chain begins with the dump's own file: files before it hold what
  // the dump already has.
  std::string dump_file;
  uint64_t dump_position = 0;
  if (read_dump_binlog_position_at(st.dump_dir, st.full_dump, &dump_file, &dump_position)) {
    std::vector<int32_t> dump_number;
    int32_t width = 0;
    dump_number = binlog_numbers({dump_file}, name_prefix, &width);
    if (dump_number.size() == 1) {
      st.dump_index = dump_number[0];
      st.start_position = dump_position;
      numbers.erase(numbers.begin(), std::lower_bound(numbers.begin(), numbers.end(), st.dump_index));
      if (!numbers.empty() && numbers.front() != st.dump_index) {
        return DbResult{plat::err::kFileNotFound, "binary-log file " + dump_file + " where the full dump begins is not in the version"};
      }
    } else {
      LOG_WARN("the full dump begins in %s, not a file of %s: every file is applied", dump_file.c_str(),
               st.binlog_prefix.c_str());
    }
  }
  leave_out_older_numbering(st, &numbers);
  // A missing number breaks the chain: refused before anything is applied.
  for (size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] != numbers[i - 1] + 1) {
      st.next_index = numbers[i - 1] + 1;
      return DbResult{plat::err::kFileNotFound, "binary-log file " + binlog_file_name(st, st.next_index) +
                             " is missing: the files " + std::to_string(numbers.front()) + " to " +
                             std::to_string(numbers.back()) + " do not follow each other"};
    }
  }
  if (!numbers.empty()) {
    st.next_index = numbers.front();
    st.queued_upto = numbers.front() - 1;
    st.last_index = numbers.back();
  } else {
    st.last_index = -1;
    st.next_index = 0;
  }
  // Everything the replay needs is checked before the server is touched:
  // a refusal later would leave it with the dump applied and the rest not.
  if (!is_regular_file_at(st.dump_dir, st.full_dump)) {
    return DbResult{plat::err::kFileNotFound, "the full dump " + full_dump + " is not in the version; nothing was restored"};
  }
  for (int32_t n : numbers) {
    std::string why;
    const uint64_t from = n == st.dump_index ? st.start_position : 0;
    const std::string file = binlog_file_name(st, n);
    const int32_t checked = check_binlog_replay_at(st.binlog_dir, file, st.binlog_shown + file, from, &why);
    if (checked != 0) {
      LOG_ERROR("restore refused: %s", why.c_str());
      return DbResult{checked, why};
    }
  }
  // The dump's own file begins when the dump held every table still (its
  // rotation runs under the dump's lock): a dump from the moment on holds
  // rows from after it, and no replay takes them out.
  if (st.dump_index >= 0 && !numbers.empty() && numbers.front() == st.dump_index) {
    BinlogMark mark;
    if (read_binlog_mark_at(st.binlog_dir, binlog_file_name(st, st.dump_index), &mark) == 0 &&
        static_cast<int64_t>(mark.first_time) >= stop_time) {
      const std::string text = "the full dump was made at " + binlog_stop_text(mark.first_time) +
                               " UTC, not before the moment asked for (" + binlog_stop_text(stop_time) +
                               " UTC); nothing was restored";
      LOG_ERROR("restore refused: %s", text.c_str());
      return DbResult{plat::err::kFileNotFound, text};
    }
  }
  MysqlObjects dumped;
  rc = read_dump_objects_at(st.dump_dir, st.full_dump, &dumped);
  if (rc != 0) {
    return DbResult{rc, "the full dump " + full_dump + " cannot be read: " + plat::error_text(rc) + "; nothing was restored"};
  }
  const DbResult refused = refuse_objects_not_in_dump(host, port, user, password, dumped, "the full dump");
  if (refused.code != 0) return refused;
  if (numbers.empty() && st.dump_index >= 0 && st.start_position > 0) {
    LOG_WARN("no binary-log file from %s on is in the version: only the full dump is applied", dump_file.c_str());
  }
  LOG_INFO("restore binlog %s files %d to %d (the dump's from position %llu), stop at %s UTC",
           (st.binlog_shown + st.binlog_prefix).c_str(), st.next_index, st.last_index, static_cast<unsigned long long>(st.start_position),
           binlog_stop_text(stop_time).c_str());
  if (restoreguard::was_cut(st.token)) return DbResult{plat::err::kRunStopped, kStoppedBeforeText};
  EventsAround around(host, port, user, password);
  around.before();
  EventSchedulerHold events(host, port, user, password);
  const DbResult held = events.hold();
  if (held.code != 0) return held;
  ApplySession session;
  const ToolOutcome started =
      session.start(st.mysql_command, options.output_path(), options.error_path(kMaxWorkers + 1), st.token);
  if (started.code != 0) {
    return with_scheduler_released(events, DbResult{started.code, started.text + "; nothing was restored"});
  }
  st.session = &session;
  run_workers(st);
  // Every step fed was applied only once the session ended well.
  if (st.error == 0) {
    const ToolOutcome ended = ended_session(st);
    if (ended.code != 0) set_error(st, ended);
  }
  // The tool a stop ended may have left a statement the server still runs.
  if (st.error == plat::err::kRunStopped) events.end_session(session.server_session());
  // An application that failed came before any file whose conversion
  // failed (those are never queued), so it is the first failure.
  if (st.error != 0) return with_scheduler_released(events, DbResult{st.error, st.error_text});
  if (st.stop_index != INT32_MAX) {
    return with_scheduler_released(events, DbResult{st.stop_error.code, st.stop_error.text});
  }
  return with_scheduler_released(events, DbResult{0, around.after()});
}

}  // namespace vantorel
