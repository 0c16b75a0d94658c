/*
 * Builds each text in a fixed stack buffer and returns it as a string; times are shown in local
 * time.
 */
#include "client/maintenance/roundtext.h"

#include <cstdio>

#include "client/catalogue/indexrecords.h"
#include "lib/common/strconv.h"
#include "lib/platform/plat_time.h"

namespace vantorel {

std::string round_ctime(uint64_t unix_sec) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  plat::LocalTime t{};
  plat::local_time(static_cast<int64_t>(unix_sec), &t);
  char text[64];
  // Months count from 1: 1 gives (1 + 11) % 12 = 0, "Jan", and 12 gives 11, "Dec".
  std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", kDays[t.weekday % 7], kMonths[(t.month + 11) % 12],
                t.day, t.hour, t.minute, t.second, t.year);
  return text;
}

std::string round_hex(const uint8_t* blockhash) {
  // Two digits a byte and the closing NUL: 41 characters for 20 bytes.
  char text[2 * taskstore::kBlockHashLen + 1];
  bin_to_hex(blockhash, taskstore::kBlockHashLen, text);
  return text;
}

}  // namespace vantorel
