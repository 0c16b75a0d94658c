#include "lib/common/logger.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/common/processclock.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_fs.h"
#include "lib/platform/plat_peeruser.h"
#include "lib/platform/plat_textfile.h"
#include "lib/platform/plat_thread.h"
#include "lib/platform/plat_time.h"

// Built before every other static object, which may log while it is constructed.
Logger logger __attribute__((init_priority(101)));

namespace {

constexpr size_t kLineBuffer = 4096;
constexpr uint64_t kMaxSizeLimit = 0xC0000000ULL;

const char* level_tag(int level) {
  switch (level) {
    case LOG_LEVEL_TRACE: return "[TRACE]";
    case LOG_LEVEL_DEBUG: return "[DEBUG]";
    case LOG_LEVEL_INFO: return "[INFO]";
    case LOG_LEVEL_WARN: return "[WARN]";
    case LOG_LEVEL_ERROR: return "[ERROR]";
    case LOG_LEVEL_FATAL: return "[FATAL]";
    default: return "[ALL]";
  }
}

// Each thread keeps its own copy of the time stamp text, remade at most once
// per second of now_sec, so no thread ever reads a text another is rewriting.
struct TimeText {
  int64_t sec = -1;
  char text[32] = {0};
};

// Returns the calling thread's time stamp text for the current now_sec.
const char* log_format_time() {
  static thread_local TimeText cache;
  int64_t sec = now_sec.load(std::memory_order_relaxed);
  if (sec != cache.sec) {
    plat::LocalTime lt;
    plat::local_time(sec, &lt);
    snprintf(cache.text, sizeof cache.text, "[%04u-%02u-%02u %02u:%02u:%02u]", static_cast<unsigned>(lt.year),
             static_cast<unsigned>(lt.month), static_cast<unsigned>(lt.day), static_cast<unsigned>(lt.hour),
             static_cast<unsigned>(lt.minute), static_cast<unsigned>(lt.second));
    cache.sec = sec;
  }
  return cache.text;
}

const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

std::string numbered(const std::string& name, int64_t k) { return name + "." + std::to_string(k); }

void open_log_file(Logger& lg, std::string value);
int open_log_at(Logger& lg, const std::string& value);
size_t format_line(char* buf, int level, const char* file, unsigned line, const char* pretty_function,
                   const char* fmt, va_list ap) __attribute__((format(printf, 6, 0)));

const char* shown_name(const Logger& lg) {
  return lg.fd == 1 ? "standard output" : lg.fd == 2 ? "standard error" : lg.path.c_str();
}

long write_counted(Logger& lg, const char* line, size_t len);

// The logger's own WARN line about itself into buf (kLineBuffer bytes).
size_t format_note(char* buf, unsigned line, const char* pretty_function, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
size_t format_note(char* buf, unsigned line, const char* pretty_function, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const size_t n = format_line(buf, LOG_LEVEL_WARN, __FILE__, line, pretty_function, fmt, ap);
  va_end(ap);
  return n;
}

// Written under the logger's lock, so it never rotates.
#define LOGGER_NOTE(lg, ...)                                                \
  do {                                                                      \
    if ((lg).level.load(std::memory_order_relaxed) <= LOG_LEVEL_WARN) {     \
      char note_buf[kLineBuffer];                                           \
      const size_t note_len = format_note(note_buf, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__); \
      if (note_len > 0) write_counted((lg), note_buf, note_len);            \
    }                                                                       \
  } while (0)

// Once the file takes lines again after a failed write, the log says how
// many were lost, on a line of its own (a line cut by the failure is ended
// first). False while the file still takes nothing.
bool say_lost(Logger& lg) {
  char buf[kLineBuffer + 1];
  size_t n = 0;
  if (lg.cut) buf[n++] = '\n';
  char text[64];
  snprintf(text, sizeof text, "%llu log lines lost", static_cast<unsigned long long>(lg.lost));
  n += format_note(buf + n, __LINE__, __PRETTY_FUNCTION__, "%s", text);
  size_t written = 0;
  const int rc = plat::file_write_all(lg.fd, buf, n, &written);
  if (lg.fd > 2) lg.written += written;
  if (rc != 0) {
    if (written > 0) lg.cut = true;
    return false;
  }
  fprintf(stderr, "log %s written again: %s\n", shown_name(lg), text);
  fflush(stderr);
  lg.lost = 0;
  lg.cut = false;
  return true;
}

// One whole line per write, so lines from different threads never mix. A
// line the file does not take is counted, never dropped in silence.
long write_counted(Logger& lg, const char* line, size_t len) {
  if (lg.lost > 0 && !say_lost(lg)) {
    ++lg.lost;
    return -1;
  }
  size_t written = 0;
  const int rc = plat::file_write_all(lg.fd, line, len, &written);
  if (lg.fd > 2) lg.written += written;
  if (rc == 0) return static_cast<long>(len);
  if (written > 0) lg.cut = true;
  if (lg.lost++ == 0) {
    fprintf(stderr, "log %s cannot be written (%d): log lines are lost until it can\n", shown_name(lg), rc);
    fflush(stderr);
  }
  return -1;
}

// Whether name in the log's directory is a file of this account's own with
// no other name, or no file at all. Another account may leave names in a
// shared directory; rotation never renames, replaces or removes them.
bool own_or_absent(const Logger& lg, const std::string& name, bool* absent) {
  plat::FileStat st;
  *absent = false;
  if (plat::file_stat_at(lg.dir, name.c_str(), &st) != 0) {
    *absent = plat::last_error() == 2;
    return *absent;
  }
  return st.is_regular && st.links == 1 && st.uid == plat::current_user_id();
}

// Another account's names passed over before rotation gives up looking for
// free ones: each costs a look-up under the logger's lock.
constexpr int64_t kMaxPassedOver = 64;

// The numbered names the log keeps: the first `want` of name.1, name.2 ...
// that are its own or free, another account's passed over. *top is the
// highest of them (0: none within reach), *first_passed the first name
// passed over (0: none).
int64_t own_numbers(const Logger& lg, int64_t want, int64_t* top, int64_t* first_passed) {
  int64_t found = 0, passed = 0;
  *top = 0;
  *first_passed = 0;
  for (int64_t k = 1; found < want; ++k) {
    bool absent = false;
    if (own_or_absent(lg, numbered(lg.name, k), &absent)) {
      ++found;
      *top = k;
    } else {
      if (*first_passed == 0) *first_passed = k;
      if (++passed > kMaxPassedOver) break;
    }
  }
  return found;
}

// Shifts the own numbered files up by one own number (the highest dropped)
// and moves the live file to the lowest. 0, or the code of the failed move
// of the live file (183 when no own number is free).
int shift_own_files(Logger& lg, int64_t top) {
  if (top == 0) return 183;
  bool absent = false;
  const std::string oldest = numbered(lg.name, top);
  if (own_or_absent(lg, oldest, &absent) && !absent) plat::remove_file_at(lg.dir, oldest.c_str());
  int64_t dest = top;
  for (int64_t k = top - 1; k >= 1; --k) {
    const std::string from = numbered(lg.name, k);
    if (!own_or_absent(lg, from, &absent)) continue;
    // Never over a name that appeared meanwhile: the move fails, and so, in
    // the end, does the live file's, which then grows on.
    if (!absent) plat::rename_at(lg.dir, from.c_str(), lg.dir, numbered(lg.name, dest).c_str(), true);
    dest = k;
  }
  return plat::rename_at(lg.dir, lg.name.c_str(), lg.dir, numbered(lg.name, dest).c_str(), true);
}

// The live file cannot move to a numbered name (another account holds every
// one within reach): grown on, it would take as much of a shared disk as
// that account lets it. The log goes on in the fallback, said once on
// standard error; with no fallback to go to, the live file starts again
// empty.
void leave_unrotatable(Logger& lg, int rc) {
  const std::string from = lg.path;
  const std::string fallback = lg.fallback_path;
  if (!fallback.empty() && fallback != from) {
    if (open_log_at(lg, fallback) == 0) {
      fprintf(stderr, "log file %s cannot be rotated (%d), names of another account in the way: the log goes to %s\n",
              from.c_str(), rc, fallback.c_str());
      fflush(stderr);
      return;
    }
    // The live name is still the log's own (rotation looked): back to it.
    if (open_log_at(lg, from) != 0) {
      fprintf(stderr, "log file %s cannot be rotated (%d) nor opened again: no log is written\n", from.c_str(), rc);
      fflush(stderr);
      return;
    }
  }
  plat::file_truncate_fd(lg.fd);
  lg.written = 0;
  lg.cut = false;
  if (!lg.said_growing) {
    lg.said_growing = true;
    fprintf(stderr, "log file %s cannot be rotated (%d), names of another account in the way: it starts again empty\n",
            from.c_str(), rc);
    fflush(stderr);
  }
}

// Rotation: the oldest kept file is dropped, the numbered files move up, the
// live file becomes the lowest number and a new empty one is opened. With N
// below 2 only the live file is kept, so it simply starts again empty. Every
// step names the files in the directory that was opened when the file was
// configured: a link put in place of the directory's path later leads
// nowhere else. Only the logger's own files move, and the live file only
// while its name is still the file written. A name another account holds
// costs no line: it is passed over, and where no own name is free the log
// leaves the live file (leave_unrotatable).
void rotate(Logger& lg) {
  int n = lg.file_num_limit;
  plat::FileStat live;
  const bool have_live = plat::file_stat_fd(lg.fd, &live) == 0;
  if (lg.dir < 0) {
    plat::file_close(lg.fd);
    lg.fd = -1;
    return;
  }
  const char* name = lg.name.c_str();
  plat::FileStat named;
  const bool still_ours = have_live && plat::file_stat_at(lg.dir, name, &named) == 0 &&
                          named.device == live.device && named.inode == live.inode;
  int64_t first_passed = 0;
  if (still_ours && n < 2) {
    // Configured to keep no numbered file.
    plat::file_truncate_fd(lg.fd);
    lg.written = 0;
    return;
  }
  if (still_ours) {
    int64_t top = 0;
    own_numbers(lg, n - 1, &top, &first_passed);
    const int rc = shift_own_files(lg, top);
    if (rc != 0) {
      leave_unrotatable(lg, rc);
      return;
    }
  }
  plat::file_close(lg.fd);
  lg.fd = -1;
  uint64_t size = 0;
  int fd = -1;
  if (plat::append_open_private_at(lg.dir, name, &fd, &size) != 0) {
    // The name was taken from under the log: the log goes on in its fallback.
    open_log_file(lg, lg.path);
    return;
  }
  lg.fd = fd;
  lg.written = 0;
  lg.cut = false;
  if (first_passed != 0 && !lg.said_passed_over) {
    lg.said_passed_over = true;
    LOGGER_NOTE(lg, "log rotation passes over %s and any other name another account holds", numbered(lg.path, first_passed).c_str());
  }
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool ascii_equal_nocase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    if (a[i] == '\0') return true;
  }
  return true;
}

// Key comparison over the key's own length, without regard to case, so a
// leading part of a keyword selects it.
bool key_is(const std::string& key, const char* keyword) {
  return !key.empty() && key.size() <= strlen(keyword) && ascii_equal_nocase(key.c_str(), keyword, key.size());
}

// An existing file of this account is continued (its size counts towards
// the limit); a missing one is created. Any other file, another account's
// or a link among them, is never written: the log goes to the fallback
// path instead, said once on standard error.
int open_log_at(Logger& lg, const std::string& value) {
  if (lg.fd > 2) plat::file_close(lg.fd);
  lg.fd = -1;
  if (lg.dir >= 0) plat::file_close(lg.dir);
  lg.dir = -1;
  lg.path = value;
  size_t slash = value.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : value.substr(0, slash);
  lg.name = slash == std::string::npos ? value : value.substr(slash + 1);
  lg.written = 0;
  lg.cut = false;
  int rc = lg.name.empty() ? 22 : plat::dir_open_path(dir.c_str(), &lg.dir);
  int fd = -1;
  uint64_t size = 0;
  if (rc == 0) rc = plat::append_open_private_at(lg.dir, lg.name.c_str(), &fd, &size);
  if (rc != 0) return rc;
  lg.fd = fd;
  lg.written = size;
  return 0;
}

// value is a copy: rotation passes the logger's own path, which the
// fallback's open replaces.
void open_log_file(Logger& lg, std::string value) {
  const int rc = open_log_at(lg, value);
  if (rc == 0) return;
  const std::string fallback = lg.fallback_path;
  if (!fallback.empty() && fallback != value && open_log_at(lg, fallback) == 0) {
    fprintf(stderr, "log file %s refused (%d): the log goes to %s\n", value.c_str(), rc, fallback.c_str());
  } else {
    fprintf(stderr, "log file %s cannot be opened (%d): no log is written\n", value.c_str(), rc);
  }
  fflush(stderr);
}

// "ret int ns::C::f(args)" -> the span "ns::C::f". The parameter list is the
// first '(' outside template brackets that is neither "(anonymous namespace)"
// nor part of an operator's name; the return type ends at the last blank
// outside template brackets before it.
void function_span(const char* pretty, size_t* begin, size_t* len) {
  static const char kAnon[] = "(anonymous namespace)";
  size_t b = 0;
  size_t i = 0;
  int depth = 0;
  for (; pretty[i] != '\0'; ++i) {
    char c = pretty[i];
    if (c == '(' && strncmp(pretty + i, kAnon, sizeof kAnon - 1) == 0) {
      i += sizeof kAnon - 2;
    } else if ((i == 0 || pretty[i - 1] == ':' || pretty[i - 1] == ' ') && strncmp(pretty + i, "operator", 8) == 0 &&
               !isalnum(static_cast<unsigned char>(pretty[i + 8])) && pretty[i + 8] != '_') {
      // Skip the operator's own symbol ("operator()", "operator<<", "operator new").
      size_t j = i + 8;
      if (pretty[j] == '(' && pretty[j + 1] == ')') j += 2;
      while (pretty[j] != '\0' && pretty[j] != '(') ++j;
      i = j;
      break;
    } else if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (c == '(' && depth == 0) {
      break;
    } else if (c == ' ' && depth == 0) {
      b = i + 1;
    }
  }
  *begin = b;
  *len = i - b;
}

bool parse_size_limit(const std::string& value, uint64_t* out) {
  if (value.empty() || !isdigit(static_cast<unsigned char>(value[0]))) return false;
  size_t i = 0;
  uint64_t n = 0;
  bool overflow = false;
  while (i < value.size() && isdigit(static_cast<unsigned char>(value[i]))) {
    n = n * 10 + static_cast<uint64_t>(value[i] - '0');
    if (n > 0xFFFFFFFFULL) overflow = true;
    ++i;
  }
  std::string suffix = trim(value.substr(i));
  uint64_t mul = 1;
  if (suffix == "K" || suffix == "k") mul = 1024ULL;
  else if (suffix == "M" || suffix == "m") mul = 1024ULL * 1024ULL;
  else if (suffix == "G" || suffix == "g") mul = 1024ULL * 1024ULL * 1024ULL;
  else if (!suffix.empty()) return false;
  uint64_t product = n * mul;
  if (overflow || product > 0xFFFFFFFFULL || product > kMaxSizeLimit) {
    printf("max limit 3GB\n");
    fflush(stdout);
    product = kMaxSizeLimit;
  }
  *out = product;
  return true;
}

bool apply_config_line(Logger& lg, const std::string& key, const std::string& value) {
  if (key_is(key, "file")) {
    open_log_file(lg, value);
    return true;
  }
  if (key_is(key, "level")) {
    int level = log_level_from_name(value.c_str());
    if (level < 0) return false;
    lg.level.store(level, std::memory_order_relaxed);
    return true;
  }
  if (key_is(key, "filesizelimit")) return parse_size_limit(value, &lg.size_limit);
  if (key_is(key, "filenumlimit")) {
    if (value.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long n = strtol(value.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || n > 0x7FFFFFFFL || n < -0x7FFFFFFFL) return false;
    lg.file_num_limit = static_cast<int>(n);
    return true;
  }
  return false;
}

}  // namespace

int log_level_from_name(const char* name) {
  static const struct {
    const char* name;
    int level;
  } kLevels[] = {{"ALL", 0},   {"TRACE", 2}, {"DEBUG", 3}, {"INFO", 4},
                 {"WARN", 5},  {"ERROR", 6}, {"FATAL", 7}, {"NONE", 8}};
  for (const auto& l : kLevels) {
    if (ascii_equal_nocase(name, l.name, strlen(l.name) + 1)) return l.level;
  }
  return -1;
}

std::string log_function_name(const char* pretty) {
  size_t begin = 0, len = 0;
  function_span(pretty, &begin, &len);
  return std::string(pretty + begin, len);
}

long log_write(Logger& lg, const char* line, uint32_t len) {
  SpinGuard guard(lg.lock);
  if (lg.fd > 2 && lg.size_limit != 0 && lg.written >= lg.size_limit) rotate(lg);
  if (lg.fd < 0) return -1;
  return write_counted(lg, line, len);
}

namespace {

// Values come from disks, peers and requests: a control byte in one (a name
// holding a newline) would end the line and let the rest pass for a line of
// its own. Newlines a format itself ends with are dropped; every other
// control byte is written as \n, \r, \t or \xHH (a backslash stays as it is:
// Windows paths are logged as they are). Returns the bytes written to out
// (at most cap).
size_t escape_body(const char* in, size_t len, char* out, size_t cap) {
  while (len > 0 && (in[len - 1] == '\n' || in[len - 1] == '\r')) --len;
  static const char kHex[] = "0123456789abcdef";
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    char esc[4];
    size_t k = 0;
    if (c == '\n') {
      esc[k++] = '\\';
      esc[k++] = 'n';
    } else if (c == '\r') {
      esc[k++] = '\\';
      esc[k++] = 'r';
    } else if (c == '\t') {
      esc[k++] = '\\';
      esc[k++] = 't';
    } else if (c < 0x20 || c == 0x7F) {
      esc[k++] = '\\';
      esc[k++] = 'x';
      esc[k++] = kHex[c >> 4];
      esc[k++] = kHex[c & 15];
    } else {
      esc[k++] = static_cast<char>(c);
    }
    if (n + k > cap) break;
    for (size_t j = 0; j < k; ++j) out[n++] = esc[j];
  }
  return n;
}

}  // namespace

namespace {

// Formats one line into buf (kLineBuffer bytes); its length with the line
// end, or 0 when nothing could be formatted.
size_t format_line(char* buf, int level, const char* file, unsigned line, const char* pretty_function,
                   const char* fmt, va_list ap) {
  size_t fbegin = 0, flen = 0;
  function_span(pretty_function, &fbegin, &flen);
  int head = snprintf(buf, kLineBuffer, "%s %s [%s:%u: %.*s %u] ", level_tag(level), log_format_time(),
                      base_name(file), line, static_cast<int>(flen), pretty_function + fbegin,
                      plat::current_thread_id());
  if (head <= 0) return 0;
  size_t n = static_cast<size_t>(head) < kLineBuffer - 1 ? static_cast<size_t>(head) : kLineBuffer - 2;
  char text[kLineBuffer];
  int body = vsnprintf(text, sizeof text, fmt, ap);
  if (body > 0) {
    const size_t len = static_cast<size_t>(body) < sizeof text ? static_cast<size_t>(body) : sizeof text - 1;
    n += escape_body(text, len, buf + n, kLineBuffer - 2 - n);
  }
  // A line too long for the buffer is cut, never dropped, and always ends the line.
  buf[n++] = '\n';
  return n;
}

}  // namespace

void log_line(Logger& lg, int level, const char* file, unsigned line, const char* pretty_function,
              const char* fmt, ...) {
  // The macros test the level already; this keeps a direct call just as cheap.
  if (lg.level.load(std::memory_order_relaxed) > level) return;
  char buf[kLineBuffer];
  va_list ap;
  va_start(ap, fmt);
  const size_t n = format_line(buf, level, file, line, pretty_function, fmt, ap);
  va_end(ap);
  if (n > 0) log_write(lg, buf, static_cast<uint32_t>(n));
}

int log_load_config(Logger& lg, const char* path) {
  std::string text;
  int rc = plat::read_small_text_file(path, &text);
  if (rc == plat::kNotPlainText) {
    printf("support utf8 and ascii file\n");
    fflush(stdout);
    return 22;
  }
  if (rc != 0) return rc;  // ENOENT stays 2
  if (text.empty()) return 22;
  SpinGuard guard(lg.lock);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string l = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (l.empty() || l[0] == ';' || l[0] == '#') continue;
    size_t eq = l.find('=');
    if (eq == std::string::npos || !apply_config_line(lg, trim(l.substr(0, eq)), trim(l.substr(eq + 1)))) {
      printf("error line:%s\n", l.c_str());
      fflush(stdout);
    }
  }
  return 0;
}
