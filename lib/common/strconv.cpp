/*
 * Converts numbers to and from decimal and hexadecimal text, and also searches, splits and formats
 * dates. The decimal parsers are instances of one unsigned reader whose template type sets the
 * width at which sums wrap; the signed forms negate in that unsigned type and cast last. Decimal
 * output likewise has one writer, which the string-returning functions call with a local buffer.
 * Characters are classified by ASCII comparisons or a table, so the locale plays no part in
 * parsing.
 */
#include "lib/common/strconv.h"

#include <cstdio>


namespace {

// The cast keeps bytes from 0x80 up from becoming negative indices where char is signed. NUL maps
// to 0xFF, which ends the digit loops at the end of a string.
inline uint8_t digit(char c) { return kDigitValue[static_cast<unsigned char>(c)]; }

inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Needs no length: the terminating NUL is not a blank and stops it.
inline const char* skip_blanks(const char* p) {
  while (is_blank(*p)) ++p;
  return p;
}

inline bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Changes A to Z only, so the bytes of multi-byte UTF-8 characters compare exactly.
inline char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The one unsigned reader behind every parser; T is the width that wraps.
template <typename T>
T read_unsigned(const char* text, char** end) {
  const char* p = skip_blanks(text);
  if (*p == '+') ++p;
  T value = 0;
  // Any value from 10 up ends the number, letters included: "12ab" gives 12 with end at "a".
  // Overflow drops the high bits, so "4294967301" read as uint32_t gives 5.
  for (uint8_t d; (d = digit(*p)) < 10; ++p) value = static_cast<T>(value * 10u + d);
  // Without digits, end lies after the blanks and a '+', not back at the start of text as strtoul
  // would leave it.
  if (end) *end = const_cast<char*>(p);
  return value;
}

// dec_to_int64 and dec_to_int: a '-' counts only when a digit follows it.
template <typename S, typename U>
S read_signed(const char* text) {
  const char* p = skip_blanks(text);
  if (*p != '-') return static_cast<S>(read_unsigned<U>(p, nullptr));
  if (digit(p[1]) >= 10) return 0;
  U u = read_unsigned<U>(p + 1, nullptr);
  // Negating in U stays defined for the smallest value: "-2147483648" gives u = 2147483648, 0 - u
  // has the same bits, and the cast reads them as the minimum.
  return static_cast<S>(static_cast<U>(0u - u));
}

// Digits come out lowest first and are copied in reverse: 120 is collected as '0', '2', '1'. The
// do-while makes 0 print as "0" instead of nothing. The 20 digits of the largest uint64_t fit in
// tmp.
template <typename U>
int write_decimal(U value, char* out) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + value % 10);
    value = static_cast<U>(value / 10);
  } while (value != 0);
  for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  out[n] = '\0';
  return n;
}

}  // namespace

// Indexed by the whole byte, so no character falls outside. The extern declaration in the header
// is what makes this const table and the next one visible to other units.
const uint8_t kDigitValue[256] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
    0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
    0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};
const char kHexDigits[17] = "0123456789ABCDEF";

std::string int64_to_string(int64_t value) {
  char buf[24];
  if (value >= 0) {
    uint64_to_dec(static_cast<uint64_t>(value), buf);
    return buf;
  }
  buf[0] = '-';
  // Subtracting as uint64_t gives the magnitude even of the minimum, whose negation int64_t cannot
  // hold. The longest result is '-', 19 digits and the NUL, 21 of the 24 bytes.
  uint64_to_dec(0u - static_cast<uint64_t>(value), buf + 1);
  return buf;
}

std::string uint64_to_string(uint64_t value) {
  char buf[24];
  uint64_to_dec(value, buf);
  return buf;
}

// Tries each start in turn, so the cost can reach the product of both lengths. The result points
// into text and lives only as long as it does.
const char* stristr(const char* text, const char* pattern) {
  if (*text == '\0') return nullptr;
  for (const char* t = text; *t != '\0' || *pattern == '\0'; ++t) {
    const char* a = t;
    const char* b = pattern;
    while (*b != '\0' && *a != '\0' && fold(*a) == fold(*b)) {
      ++a;
      ++b;
    }
    // The pattern's end is tested first: "xAB" searched for "ab" runs out of both at once, and
    // that is a match.
    if (*b == '\0') return t;
    if (*a == '\0') return nullptr;  // the rest of the text is shorter than the pattern
  }
  return nullptr;
}

int64_t dec_to_int64(const char* text) { return read_signed<int64_t, uint64_t>(text); }
uint64_t dec_to_uint64(const char* text) { return read_unsigned<uint64_t>(text, nullptr); }
// Digits wrap in the unsigned type and the cast then gives the sign, so "4294967295" gives -1.
int32_t dec_to_int(const char* text) { return read_signed<int32_t, uint32_t>(text); }
uint32_t dec_to_uint(const char* text) { return read_unsigned<uint32_t>(text, nullptr); }
uint64_t dec_to_uint64_end(const char* text, char** end) { return read_unsigned<uint64_t>(text, end); }
uint32_t dec_to_uint_end(const char* text, char** end) { return read_unsigned<uint32_t>(text, end); }

int32_t dec_to_int_end(const char* text, char** end) {
  const char* p = skip_blanks(text);
  if (*p != '-') return static_cast<int32_t>(read_unsigned<uint32_t>(p, end));
  // The unsigned reader skips blanks and takes a '+', so without this test "- 5" and "-+5" would
  // be read as -5.
  if (!is_ascii_alnum(p[1])) {
    if (end) *end = const_cast<char*>(p + 1);
    return 0;
  }
  // A letter stops the unsigned reader at once: the result is 0, end at the letter.
  uint32_t u = read_unsigned<uint32_t>(p + 1, end);
  return static_cast<int32_t>(0u - u);
}

int uint64_to_dec(uint64_t value, char* out) { return write_decimal<uint64_t>(value, out); }
int uint_to_dec(uint32_t value, char* out) { return write_decimal<uint32_t>(value, out); }

// data and out must not overlap, since two characters are written for each byte read. The byte
// 0xAF becomes "AF".
size_t bin_to_hex(const void* data, size_t n, char* out) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHexDigits[p[i] >> 4];
    out[2 * i + 1] = kHexDigits[p[i] & 0x0F];
  }
  out[2 * n] = '\0';
  return 2 * n;
}

// Letters past F give -1 here, whereas digit() gives them 16 to 35, so this is the one that can
// tell whether a character is hexadecimal.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

size_t hex_to_bin(const char* text, size_t n, void* out) {
  unsigned char* o = static_cast<unsigned char*>(out);
  size_t bytes = n / 2;
  // "4F" gives 4 << 4 | 15 = 79. Byte i is written after characters 2i and 2i + 1 are read, so out
  // may be the start of text itself.
  for (size_t i = 0; i < bytes; ++i)
    o[i] = static_cast<unsigned char>((digit(text[2 * i]) << 4) | digit(text[2 * i + 1]));
  return bytes;
}

std::vector<std::string> split_fields(const std::string& text, char separator) {
  std::vector<std::string> fields;
  size_t pos = 0;
  // The strict comparison drops a final empty field: "a,,b," gives "a", "" and "b", since pos
  // equals the size after the last comma.
  while (pos < text.size()) {
    size_t end = text.find(separator, pos);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return fields;
}

std::string utc_datetime_text(int64_t unix_sec) {
  // Days since 1970-01-01 to the civil date (proleptic Gregorian calendar).
  int64_t days = unix_sec / 86400;
  int64_t secs = unix_sec % 86400;
  // Division truncates towards zero, so times before 1970 leave a negative remainder: -1 becomes
  // day -1 and second 86399, which is 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last and shifts no
  // other month.
  const int64_t z = days + 719468;
  // An era is 400 years or 146097 days; the subtraction makes the division round down for negative
  // z.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days so far, so that dividing by 365 gives the year of the era, 0 to 399.
  // For 1970-01-01, doe is 135080, yoe 369 and doy 306.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March span 153 days; mp is 0 for March and 11 for February. doy 306 gives mp
  // 10, hence January, day 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year: 369 + 4 * 400 + 1 = 1970.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(year),
           static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(secs / 3600),
           static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return text;
}
