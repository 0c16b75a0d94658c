// Decimal and hexadecimal conversions and a case-insensitive search: free
// functions without state, used by every subsystem to read numbers out of
// configuration values, URLs, protocol texts and catalogue keys. Any thread
// may call them. They never fail: text that is not a number gives 0, sums wrap
// around in the result's width, and output buffers are sized by the caller as
// each function says (nothing is checked).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Value of a digit byte: '0'-'9' -> 0-9, 'A'-'Z' and 'a'-'z' -> 10-35,
// every other byte -> 0xFF. Every parser and decoder reads digits through it.
extern const uint8_t kDigitValue[256];
// Upper-case hexadecimal digits, used by every hexadecimal output.
extern const char kHexDigits[17];

std::string int64_to_string(int64_t value);
std::string uint64_to_string(uint64_t value);

// First position of text where pattern occurs, ignoring ASCII case, or null.
// An empty text gives null; an empty pattern matches at the start of any
// other text.
const char* stristr(const char* text, const char* pattern);

// Decimal parsers: leading white space, one optional '+', then digits up to
// the first non-digit. The signed forms take a '-' followed directly by a
// digit ("- 5" gives 0). The _end forms store the position after the number.
int64_t dec_to_int64(const char* text);
uint64_t dec_to_uint64(const char* text);
int32_t dec_to_int(const char* text);
uint32_t dec_to_uint(const char* text);
uint64_t dec_to_uint64_end(const char* text, char** end);
uint32_t dec_to_uint_end(const char* text, char** end);
// As dec_to_int, except that a '-' followed by a letter also counts as a sign
// ("-x" gives 0 with end at "x"); after any other byte the result is 0 and end
// points just after the '-'.
int32_t dec_to_int_end(const char* text, char** end);

// Decimal text without leading zeros; out holds at least 21 (11) bytes and
// is NUL-terminated. Returns the number of digits.
int uint64_to_dec(uint64_t value, char* out);
int uint_to_dec(uint32_t value, char* out);

// Two upper-case digits a byte, high half first; out holds 2n + 1 bytes and is
// NUL-terminated. Returns 2n.
size_t bin_to_hex(const void* data, size_t n, char* out);
// The value of one hexadecimal digit (either case), -1 for any other character.
int hex_digit_value(char c);
// Reads n characters in pairs (an odd last one is ignored) into n / 2 bytes of
// out, without a NUL. Characters are not checked: a non-hex character
// contributes its digit value. Returns the number of bytes written.
size_t hex_to_bin(const char* text, size_t n, void* out);

// The fields of text between the separators: a final separator gives no empty
// last field, two in a row give an empty one, an empty text gives none.
std::vector<std::string> split_fields(const std::string& text, char separator);

// Unix seconds as "YYYY-MM-DD hh:mm:ss" in UTC (proleptic Gregorian calendar),
// whatever the process's time zone.
std::string utc_datetime_text(int64_t unix_sec);
