/*
 * Overwrites the calling thread's error record in place, without allocating.
 */
#include "client/catalogue/dberror.h"

#include <cstring>

namespace vantorel::taskstore {

void set_last_db_error(int code, const char* text) {
  last_db_error.code = code;
  size_t n = 0;
  if (text != nullptr) {
    while (n < static_cast<size_t>(kDbErrorTextLen) && text[n] != '\0') ++n;
    std::memcpy(last_db_error.text, text, n);
  }
  // n is at most 64, the array's last index; null text leaves 0.
  last_db_error.text[n] = '\0';
}

}  // namespace vantorel::taskstore
