// JsonWriter: JSON text built by appending pieces to one growable block; the
// local control interface writes every reply with it and the login manager
// the replies it hands back. Keys and object/array openings insert their
// comma themselves; values do not (inside an array the caller appends ',').
// Strings are escaped so that the output is pure ASCII and always valid JSON:
// non-ASCII UTF-8 becomes lower-case \u escapes and every control character
// is escaped. One writer per thread; the holder owns it.
#pragma once
#include <cstdint>
#include <string_view>

struct JsonWriter {
  // mode: the encoding of texts handed to json_write_string: 0 or 1 UTF-8,
  // 3 GBK (code page 936), 4 Big5 (code page 950); any other value is read
  // as UTF-8. Keys are always UTF-8.
  explicit JsonWriter(uint32_t initial_capacity = 256, uint32_t mode = 1);
  ~JsonWriter();
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  std::string_view text() const { return std::string_view(data ? data : "", length); }

  char* data = nullptr;   // C heap; text is data[0 .. length), not NUL-terminated
  uint32_t capacity = 0;  // bytes allocated
  uint32_t length = 0;    // bytes written
  uint32_t mode = 1;
};

// Appends n bytes. When they do not fit, the block grows to 4 x (length + n).
// A block that cannot grow ends the process after a FATAL line.
void json_append(JsonWriter* w, const char* bytes, uint32_t n);
void json_append_char(JsonWriter* w, char c);

// ',' unless the text is empty or ends with ':', '[' or '{'; then '{' or '['.
void json_begin_object(JsonWriter* w);
void json_begin_array(JsonWriter* w);
void json_end_object(JsonWriter* w);
// ',' unless the text is empty or ends with '{'; then "name":
void json_write_key(JsonWriter* w, const char* name, uint32_t len);
void json_write_string(JsonWriter* w, const char* text, uint32_t len);
void json_write_int(JsonWriter* w, int32_t value);
void json_write_int64_quoted(JsonWriter* w, int64_t value);
void json_write_uint64_quoted(JsonWriter* w, uint64_t value);
void json_write_bool(JsonWriter* w, bool value);
void json_write_key_string(JsonWriter* w, const char* name, const char* text, uint32_t len);
void json_write_key_int(JsonWriter* w, const char* name, int32_t value);
void json_write_key_uint(JsonWriter* w, const char* name, uint32_t value);

// Escapes UTF-8 text for the inside of a JSON string; out needs room for
// kJsonEscapeMaxGrowth bytes per input byte. Returns the bytes written.
// NUL is dropped, code points above 0xFFFF become a surrogate pair, and
// every byte that is not part of a well-formed sequence (a stray
// continuation byte, an overlong form, a value above 10FFFF, a sequence cut
// short) becomes \ufffd: the text never reads as another. A surrogate in
// three bytes (as the reader writes each half of a pair) stays its escape.
constexpr uint32_t kJsonEscapeMaxGrowth = 6;
uint32_t json_escape_utf8(char* out, const char* text, uint32_t len);
// Escapes UTF-16 units for the inside of a JSON string; out needs room for
// kJsonEscapeMaxGrowth bytes per unit. Returns the bytes written. Every unit
// from 0x80 is a \u escape (surrogates one by one, so a character above
// 0xFFFF becomes a pair); below that the rules of json_escape_utf8 hold.
uint32_t json_escape_utf16(char* out, const char16_t* units, uint32_t count);
// True when the text is well-formed UTF-8 (as json_escape_utf8 reads it), so
// that its escaped form names these bytes and no others.
bool json_utf8_well_formed(const char* text, uint32_t len);
// Decodes one well-formed sequence at *cursor (before end) and moves past
// it; anything else gives 0xFFFD and moves past its first byte only.
uint32_t json_utf8_next_codepoint(const uint8_t** cursor, const uint8_t* end);
