#include "lib/common/logger.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/common/processclock.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_thread.h"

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

const char* log_time_text() {
  static thread_local TimeText cache;
  int64_t sec = now_sec.load(std::memory_order_relaxed);
  if (sec != cache.sec) {
    time_t t = static_cast<time_t>(sec);
    struct tm tmv;
    localtime_r(&t, &tmv);
    snprintf(cache.text, sizeof cache.text, "[%04u-%02u-%02u %02u:%02u:%02u]",
             static_cast<unsigned>(tmv.tm_year + 1900), static_cast<unsigned>(tmv.tm_mon + 1),
             static_cast<unsigned>(tmv.tm_mday), static_cast<unsigned>(tmv.tm_hour),
             static_cast<unsigned>(tmv.tm_min), static_cast<unsigned>(tmv.tm_sec));
    cache.sec = sec;
  }
  return cache.text;
}

const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void write_all(int fd, const char* p, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    len -= static_cast<size_t>(n);
  }
}

std::string numbered(const std::string& path, int k) { return path + "." + std::to_string(k); }

// Rotation: path.(N-1) is dropped, path.k moves to path.(k+1), path becomes
// path.1 and a new empty path is opened. With N below 2 only the live file is
// kept, so it simply starts again empty.
void rotate(Logger& lg) {
  int n = lg.file_num_limit;
  close(lg.fd);
  if (n >= 2) {
    unlink(numbered(lg.path, n - 1).c_str());
    for (int k = n - 2; k >= 1; --k) rename(numbered(lg.path, k).c_str(), numbered(lg.path, k + 1).c_str());
    rename(lg.path.c_str(), numbered(lg.path, 1).c_str());
  } else {
    unlink(lg.path.c_str());
  }
  lg.fd = open(lg.path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  lg.written = 0;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Key comparison over the key's own length, without regard to case, so a
// leading part of a keyword selects it.
bool key_is(const std::string& key, const char* keyword) {
  return !key.empty() && key.size() <= strlen(keyword) && strncasecmp(key.c_str(), keyword, key.size()) == 0;
}

void open_log_file(Logger& lg, const std::string& value) {
  lg.path = value;
  if (lg.fd > 2) close(lg.fd);
  lg.fd = open(value.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (lg.fd >= 0) {
    struct stat st;
    lg.written = fstat(lg.fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  } else if (errno == ENOENT) {
    lg.fd = open(value.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    lg.written = 0;
  }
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
    long n = strtol(value.c_str(), &end, 10);
    if (*end != '\0') return false;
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
    if (strcasecmp(name, l.name) == 0) return l.level;
  }
  return -1;
}

std::string log_function_name(const char* pretty) {
  // "int ns::C::f(int)" -> "ns::C::f": cut the parameter list, then the
  // return type (the last blank outside template brackets).
  const char* paren = strchr(pretty, '(');
  size_t end = paren ? static_cast<size_t>(paren - pretty) : strlen(pretty);
  size_t begin = 0;
  int depth = 0;
  for (size_t i = 0; i < end; ++i) {
    if (pretty[i] == '<') ++depth;
    else if (pretty[i] == '>') --depth;
    else if (pretty[i] == ' ' && depth == 0) begin = i + 1;
  }
  return std::string(pretty + begin, end - begin);
}

long log_write(Logger& lg, const char* line, uint32_t len) {
  SpinGuard guard(lg.lock);
  if (lg.fd < 3) {
    if (lg.fd < 0) return -1;
    write_all(lg.fd, line, len);
    return static_cast<long>(len);
  }
  if (lg.size_limit != 0 && lg.written >= lg.size_limit) rotate(lg);
  if (lg.fd < 0) return -1;
  lg.written += len;
  write_all(lg.fd, line, len);
  return static_cast<long>(len);
}

void log_line(Logger& lg, int level, const char* file, unsigned line, const char* pretty_function,
              const char* fmt, ...) {
  char buf[kLineBuffer];
  std::string func = log_function_name(pretty_function);
  int head = snprintf(buf, sizeof buf, "%s %s [%s:%u: %s %u] ", level_tag(level), log_time_text(),
                      base_name(file), line, func.c_str(), plat::current_thread_id());
  if (head <= 0) return;
  size_t n = static_cast<size_t>(head) < kLineBuffer - 1 ? static_cast<size_t>(head) : kLineBuffer - 2;
  va_list ap;
  va_start(ap, fmt);
  int body = vsnprintf(buf + n, kLineBuffer - 1 - n, fmt, ap);
  va_end(ap);
  if (body > 0) n += static_cast<size_t>(body) < kLineBuffer - 1 - n ? static_cast<size_t>(body) : kLineBuffer - 2 - n;
  // A line too long for the buffer is cut, never dropped, and always ends the line.
  buf[n++] = '\n';
  log_write(lg, buf, static_cast<uint32_t>(n));
}

int log_load_config(Logger& lg, const char* path) {
  FILE* f = fopen(path, "re");
  if (!f) return plat::map_errno(errno);
  char buf[1024];
  if (!fgets(buf, sizeof buf, f)) {
    fclose(f);
    return 22;
  }
  std::string first = buf;
  if (static_cast<unsigned char>(first[0]) >= 0x80) {
    if (first.compare(0, 3, "\xEF\xBB\xBF") != 0) {
      printf("support utf8 and ascii file\n");
      fflush(stdout);
      fclose(f);
      return 22;
    }
    first.erase(0, 3);
  }
  SpinGuard guard(lg.lock);
  std::string cur = first;
  for (;;) {
    // A physical line may arrive in several 1023-byte reads.
    if ((cur.empty() || cur.back() != '\n') && fgets(buf, sizeof buf, f)) {
      cur += buf;
      continue;
    }
    std::string l = trim(cur);
    if (!l.empty() && l[0] != ';' && l[0] != '#') {
      size_t eq = l.find('=');
      if (eq == std::string::npos || !apply_config_line(lg, trim(l.substr(0, eq)), trim(l.substr(eq + 1)))) {
        printf("error line:%s\n", l.c_str());
        fflush(stdout);
      }
    }
    if (!fgets(buf, sizeof buf, f)) break;
    cur = buf;
  }
  fclose(f);
  return 0;
}
