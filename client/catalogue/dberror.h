// The calling thread's last catalogue error: the SQLite code and the start of
// its message. TaskStore writes it on every error it handles; the chunk
// synchroniser logs it and the local control commands copy it into replies.
#pragma once
#include <cstdint>

namespace vantorel::taskstore {

constexpr int kDbErrorTextLen = 64;

struct DbError {
  int32_t code;
  // At most kDbErrorTextLen characters, always NUL-terminated.
  char text[kDbErrorTextLen + 1];
};

// Defined here with a constant initialiser, so every module reaches the
// thread-local record directly instead of through an initialisation wrapper.
inline thread_local DbError last_db_error = {};

// True for the results that mean a damaged catalogue file: corrupt (11) and
// not a database (26), plain or extended.
inline bool is_corrupt_result(int code) {
  const int primary = code & 0xFF;
  return code > 0 && (primary == 11 || primary == 26);
}

// Records code and message (cut to kDbErrorTextLen characters) for this thread.
void set_last_db_error(int code, const char* text);

}  // namespace vantorel::taskstore
