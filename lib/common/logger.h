// The one process-wide logger. Until log_load_config binds it to a file it
// writes every level to standard output. Every module logs through the
// LOG_* macros: a disabled level costs one comparison and the arguments are
// not evaluated; the printf-style format is checked by the compiler.
//
// Line format:
//   [WARN] [2026-12-14 05:22:30] [file.cpp:123: ns::Class::method 4711] text\n
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "lib/common/spinlock.h"

enum LogLevel : int {
  LOG_LEVEL_ALL = 0,
  LOG_LEVEL_TRACE = 2,
  LOG_LEVEL_DEBUG = 3,
  LOG_LEVEL_INFO = 4,
  LOG_LEVEL_WARN = 5,
  LOG_LEVEL_ERROR = 6,
  LOG_LEVEL_FATAL = 7,
  LOG_LEVEL_NONE = 8,
};

struct Logger {
  int fd = 1;                         // 1 = standard output; < 0 = a file that failed to open
  std::atomic<int> level{0};          // a line of level L is written when level <= L
  uint64_t written = 0;               // bytes in the current file
  uint64_t size_limit = 0;            // 0 = no rotation
  int file_num_limit = 0;             // files kept: the live one and file_num_limit - 1 numbered ones
  SpinLock lock;                      // serialises writes, rotation and configuration
  std::string path;
  int dir = -1;                       // the directory of the file, open: rotation renames in it
  std::string name;                   // the file's name in dir
  // Where the log goes when the configured file is refused (a name another
  // account left in a shared directory): the program's own place. Empty:
  // the lines are lost then.
  std::string fallback_path;
  // Lines the file did not take (a full disk) since it last took one: the
  // first is said on standard error, their number in the log (and there)
  // once it takes lines again.
  uint64_t lost = 0;
  bool cut = false;              // a failed write left part of a line in the file
  bool said_passed_over = false;  // rotation passed over another account's names
  bool said_growing = false;      // rotation could not move the live file and started it again
};

extern Logger logger;

// Writes a finished line (rotating the file first when it has reached its
// size limit); returns len, or -1 when the line was lost. With a size limit
// of 0 the file never rotates; with a file-number limit below 2 a rotation
// starts the live file again empty and keeps no numbered files. Numbered
// names another account holds are passed over (the service's own files
// take the next free numbers); where none is free the log goes on in
// fallback_path (or, with none, the live file starts again empty), said
// once on standard error.
long log_write(Logger& lg, const char* line, uint32_t len);

// Reads a log configuration file (keys file, level, filesizelimit,
// filenumlimit). Returns 0, 22 for an empty file or one that is neither
// ASCII nor UTF-8 with its byte-order mark, or the Windows code of a failed
// open or read (2 when missing; then nothing changes). A log file that
// "file" names is created with mode 0600; an existing one is continued only
// when it is a regular file of this account with no other name (a link
// there is never followed).
int log_load_config(Logger& lg, const char* path);

// Formats one line into a 4096-byte buffer and writes at most 4095 bytes; a
// longer line is cut and still ends with "\n". Does nothing when lg's level
// is above level. pretty_function is the compiler's __PRETTY_FUNCTION__; the
// line carries the qualified function name taken from it.
void log_line(Logger& lg, int level, const char* file, unsigned line, const char* pretty_function,
              const char* fmt, ...) __attribute__((format(printf, 6, 7)));

// Qualified function name ("ns::Class::method") out of a __PRETTY_FUNCTION__ text.
std::string log_function_name(const char* pretty_function);

// Level name (ALL, TRACE ... NONE, any case) -> level, or -1.
int log_level_from_name(const char* name);

#define ZLOG_AT(L, ...)                                                                   \
  do {                                                                                    \
    if (logger.level.load(std::memory_order_relaxed) <= (L))                              \
      log_line(logger, (L), __FILE__, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__);        \
  } while (0)

#define LOG_TRACE(...) ZLOG_AT(LOG_LEVEL_TRACE, __VA_ARGS__)
#define LOG_DEBUG(...) ZLOG_AT(LOG_LEVEL_DEBUG, __VA_ARGS__)
#define LOG_INFO(...) ZLOG_AT(LOG_LEVEL_INFO, __VA_ARGS__)
#define LOG_WARN(...) ZLOG_AT(LOG_LEVEL_WARN, __VA_ARGS__)
#define LOG_ERROR(...) ZLOG_AT(LOG_LEVEL_ERROR, __VA_ARGS__)
#define LOG_FATAL(...) ZLOG_AT(LOG_LEVEL_FATAL, __VA_ARGS__)
