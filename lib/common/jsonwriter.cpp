#include "lib/common/jsonwriter.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "lib/common/logger.h"
#include "lib/platform/plat_codepage.h"

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// Makes room for n more bytes with the growth rule of every append.
void reserve(JsonWriter* w, uint64_t n) {
  const uint64_t need = uint64_t{w->length} + n;
  if (need <= w->capacity) return;
  if (need > UINT32_MAX) {
    LOG_FATAL("json text over 4 GiB: %llu bytes", static_cast<unsigned long long>(need));
    std::abort();
  }
  const uint64_t grown = need * 4 > UINT32_MAX ? UINT32_MAX : need * 4;
  char* block = static_cast<char*>(std::realloc(w->data, grown));
  if (!block) {
    LOG_FATAL("out of memory growing json text to %llu bytes", static_cast<unsigned long long>(grown));
    std::abort();
  }
  w->data = block;
  w->capacity = static_cast<uint32_t>(grown);
}

char escape_letter(uint8_t c) {
  switch (c) {
    case 0x08: return 'b';
    case 0x09: return 't';
    case 0x0A: return 'n';
    case 0x0C: return 'f';
    case 0x0D: return 'r';
    case '"': case '/': case '\\': return static_cast<char>(c);
    default: return 0;
  }
}

char* put_u_escape(char* out, uint32_t cp) {
  static const char digits[] = "0123456789abcdef";
  *out++ = '\\';
  *out++ = 'u';
  for (int shift = 12; shift >= 0; shift -= 4) *out++ = digits[(cp >> shift) & 0xF];
  return out;
}

// One ASCII unit or byte: NUL dropped, the escape table, other control
// characters as \u escapes, the rest as it is.
char* put_ascii(char* out, uint8_t b) {
  if (b == 0) return out;
  if (const char letter = escape_letter(b)) {
    *out++ = '\\';
    *out++ = letter;
  } else if (b < 0x20) {
    out = put_u_escape(out, b);
  } else {
    *out++ = static_cast<char>(b);
  }
  return out;
}

// ',' unless the text is empty or its last byte is one of the openers given.
void comma_unless_after(JsonWriter* w, const char* openers) {
  if (w->length == 0) return;
  if (!std::strchr(openers, w->data[w->length - 1])) json_append_char(w, ',');
}

template <typename T>
void append_decimal(JsonWriter* w, T value, bool quoted) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  const uint32_t n = static_cast<uint32_t>(res.ptr - buf);
  reserve(w, n + 2);
  if (quoted) w->data[w->length++] = '"';
  std::memcpy(w->data + w->length, buf, n);
  w->length += n;
  if (quoted) w->data[w->length++] = '"';
}

}  // namespace

JsonWriter::JsonWriter(uint32_t initial_capacity, uint32_t mode_) : mode(mode_) {
  if (initial_capacity == 0) return;
  data = static_cast<char*>(std::malloc(initial_capacity));
  if (!data) {
    LOG_FATAL("out of memory for a json text of %u bytes", initial_capacity);
    std::abort();
  }
  capacity = initial_capacity;
}

JsonWriter::~JsonWriter() { std::free(data); }

void json_append(JsonWriter* w, const char* bytes, uint32_t n) {
  if (n == 0) return;
  reserve(w, n);
  std::memcpy(w->data + w->length, bytes, n);
  w->length += n;
}

void json_append_char(JsonWriter* w, char c) { json_append(w, &c, 1); }

void json_begin_object(JsonWriter* w) {
  comma_unless_after(w, ":[{");
  json_append_char(w, '{');
}

void json_begin_array(JsonWriter* w) {
  comma_unless_after(w, ":[{");
  json_append_char(w, '[');
}

void json_end_object(JsonWriter* w) { json_append_char(w, '}'); }

namespace {

// UTF-8 escaped straight into the block, no scratch copy.
void append_utf8_text(JsonWriter* w, const char* text, uint32_t len) {
  reserve(w, uint64_t{len} * kJsonEscapeMaxGrowth);
  w->length += json_escape_utf8(w->data + w->length, text, len);
}

uint32_t code_page_of(uint32_t mode) {
  switch (mode) {
    case 3: return plat::kCodePageGbk;
    case 4: return plat::kCodePageBig5;
    default: return 0;
  }
}

// Text in a code page: decoded piece by piece into UTF-16 units on the
// stack, each piece escaped straight into the block. Returns false when the
// code page yields nothing (no converter in this C library).
bool append_code_page_text(JsonWriter* w, const char* text, uint32_t len, uint32_t code_page) {
  plat::CodePageDecoder decoder(code_page);
  if (!decoder.usable()) return false;
  char16_t units[256];
  const char* cursor = text;
  const char* const end = text + len;
  bool any = false;
  while (cursor < end) {
    const uint32_t n = decoder.decode(&cursor, end, units, 256);
    if (n == 0) break;
    reserve(w, uint64_t{n} * kJsonEscapeMaxGrowth);
    w->length += json_escape_utf16(w->data + w->length, units, n);
    any = true;
  }
  return any;
}

// One reservation covers the worst case of either path (a code page gives
// at most one unit per byte).
void json_write_quoted(JsonWriter* w, const char* text, uint32_t len, uint32_t code_page) {
  if (!text) len = 0;
  reserve(w, uint64_t{len} * kJsonEscapeMaxGrowth + 2);
  w->data[w->length++] = '"';
  // Without a converter the text still leaves as valid, pure-ASCII JSON:
  // its bytes are escaped as if they were UTF-8.
  if (len == 0 || code_page == 0 || !append_code_page_text(w, text, len, code_page)) append_utf8_text(w, text, len);
  json_append_char(w, '"');
}

}  // namespace

void json_write_key(JsonWriter* w, const char* name, uint32_t len) {
  comma_unless_after(w, "{");
  json_write_quoted(w, name, len, 0);
  json_append_char(w, ':');
}

void json_write_string(JsonWriter* w, const char* text, uint32_t len) { json_write_quoted(w, text, len, code_page_of(w->mode)); }

void json_write_int(JsonWriter* w, int32_t value) { append_decimal(w, value, false); }
void json_write_int64_quoted(JsonWriter* w, int64_t value) { append_decimal(w, value, true); }
void json_write_uint64_quoted(JsonWriter* w, uint64_t value) { append_decimal(w, value, true); }

void json_write_bool(JsonWriter* w, bool value) {
  if (value)
    json_append(w, "true", 4);
  else
    json_append(w, "false", 5);
}

void json_write_key_string(JsonWriter* w, const char* name, const char* text, uint32_t len) {
  json_write_key(w, name, static_cast<uint32_t>(std::strlen(name)));
  json_write_string(w, text, len);
}

void json_write_key_int(JsonWriter* w, const char* name, int32_t value) {
  json_write_key(w, name, static_cast<uint32_t>(std::strlen(name)));
  json_write_int(w, value);
}

void json_write_key_uint(JsonWriter* w, const char* name, uint32_t value) {
  json_write_key(w, name, static_cast<uint32_t>(std::strlen(name)));
  append_decimal(w, value, false);
}

uint32_t json_utf8_next_codepoint(const uint8_t** cursor, const uint8_t* end) {
  const uint8_t* p = *cursor;
  const uint8_t lead = *p;
  ++*cursor;  // a byte that starts no valid sequence is one replacement
  if (lead < 0x80) return lead;
  int follow;
  uint32_t cp;
  uint8_t low = 0x80;  // the second byte's range, narrowed so that only the shortest form
  uint8_t high = 0xBF; // of a value up to 10FFFF passes
  if (lead >= 0xC2 && lead <= 0xDF) {
    follow = 1, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    follow = 2, cp = lead & 0x0F;
    // ED A0..BF (a surrogate on its own) passes: the reader writes each half
    // of a \u pair that way, and the pair must come out as it went in.
    if (lead == 0xE0) low = 0xA0;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    follow = 3, cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return kReplacement;
  }
  if (end - p <= follow) return kReplacement;
  if (p[1] < low || p[1] > high) return kReplacement;
  for (int i = 1; i <= follow; ++i) {
    if ((p[i] & 0xC0) != 0x80) return kReplacement;
    cp = cp << 6 | (p[i] & 0x3F);
  }
  *cursor = p + 1 + follow;
  return cp;
}

bool json_utf8_well_formed(const char* text, uint32_t len) {
  const uint8_t* c = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* const end = c + len;
  while (c < end) {
    const uint8_t* at = c;
    const uint32_t cp = json_utf8_next_codepoint(&c, end);
    if (cp == kReplacement && !(c - at == 3 && at[0] == 0xEF && at[1] == 0xBF && at[2] == 0xBD)) return false;
  }
  return true;
}

uint32_t json_escape_utf8(char* out, const char* text, uint32_t len) {
  char* const start = out;
  const uint8_t* c = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* const end = c + len;
  while (c < end) {
    if (*c < 0x80) {
      out = put_ascii(out, *c++);
      continue;
    }
    const uint32_t cp = json_utf8_next_codepoint(&c, end);
    if (cp > 0xFFFF) {
      // A surrogate pair: 12 bytes for 4, within the growth bound.
      out = put_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
      out = put_u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out = put_u_escape(out, cp);
    }
  }
  return static_cast<uint32_t>(out - start);
}

uint32_t json_escape_utf16(char* out, const char16_t* units, uint32_t count) {
  char* const start = out;
  for (uint32_t i = 0; i < count; ++i) {
    const char16_t u = units[i];
    out = u < 0x80 ? put_ascii(out, static_cast<uint8_t>(u)) : put_u_escape(out, u);
  }
  return static_cast<uint32_t>(out - start);
}
