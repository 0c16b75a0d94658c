#include "lib/common/jsonreader.h"

#include <utility>

namespace {

struct Cursor {
  char* cur;
  char* end;
};

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void skip_space(Cursor& in) {
  while (in.cur < in.end && is_space(*in.cur)) ++in.cur;
}

// Code point of a \u escape as written to the text: 0 nothing, else UTF-8
// (surrogates each on their own, so a pair becomes two three-byte
// sequences, which the writer turns back into the same pair). 0x80-0xFF are
// encoded too: peers escape every non-ASCII character, and a raw Latin-1
// byte would be no UTF-8 for the rest of the service.
char* put_code_point(char* out, unsigned cp) {
  if (cp == 0) return out;
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// At the four hex digits after "\u"; the closing quote must still fit after them.
int json_unescape_u(char** out, Cursor& in) {
  if (in.end - in.cur < 5) return -1;
  unsigned cp = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(in.cur[i]);
    if (h < 0) return -1;
    cp = cp << 4 | static_cast<unsigned>(h);
  }
  in.cur += 4;
  *out = put_code_point(*out, cp);
  return 0;
}

// After the opening quote. The output trails the input (no escape writes
// more bytes than it reads), so the text is unescaped in place.
int json_unescape_string(char** text, uint32_t* len, Cursor& in, char quote) {
  char* const start = in.cur;
  char* out = start;
  while (in.cur < in.end) {
    const char c = *in.cur;
    if (c == quote) {
      *out = '\0';
      ++in.cur;
      *text = start;
      *len = static_cast<uint32_t>(out - start);
      return 0;
    }
    if (c == '\0') {
      ++in.cur;
      continue;
    }
    if (c != '\\') {
      *out++ = c;
      ++in.cur;
      continue;
    }
    if (in.end - in.cur < 2) return -1;
    const char e = in.cur[1];
    in.cur += 2;
    switch (e) {
      case '"': case '/': case '\\': *out++ = e; break;
      case 'b': *out++ = '\b'; break;
      case 'f': *out++ = '\f'; break;
      case 'n': *out++ = '\n'; break;
      case 'r': *out++ = '\r'; break;
      case 't': *out++ = '\t'; break;
      case 'u':
        if (json_unescape_u(&out, in) != 0) return -1;
        break;
      case 'x': {
        const int hi = in.end - in.cur >= 2 ? hex_value(in.cur[0]) : -1;
        const int lo = hi >= 0 ? hex_value(in.cur[1]) : -1;
        if (lo < 0) return -1;
        if (hi || lo) *out++ = static_cast<char>(hi << 4 | lo);
        in.cur += 2;
        break;
      }
      default:
        *out++ = '\\';
        *out++ = e;
    }
  }
  return -1;
}

// The extent of a decimal number: sign, digits, fraction, exponent, as far
// as they are well formed (what a C-locale strtod would take of them).
int json_parse_number(JsonValue& v, Cursor& in) {
  char* p = in.cur;
  if (*p == '-') ++p;
  int digits = 0;
  for (; p < in.end && is_digit(*p); ++p) ++digits;
  if (p < in.end && *p == '.') {
    char* q = p + 1;
    int frac = 0;
    for (; q < in.end && is_digit(*q); ++q) ++frac;
    if (digits + frac > 0) p = q;
    digits += frac;
  }
  if (digits == 0) return -1;
  if (p < in.end && (*p == 'e' || *p == 'E')) {
    char* q = p + 1;
    if (q < in.end && (*q == '+' || *q == '-')) ++q;
    if (q < in.end && is_digit(*q)) {
      while (q < in.end && is_digit(*q)) ++q;
      p = q;
    }
  }
  v.type = JSON_NUMBER;
  v.p = in.cur;
  v.len = static_cast<uint32_t>(p - in.cur);
  in.cur = p;
  return 0;
}

bool starts_with(const Cursor& in, const char* word, long n) {
  if (in.end - in.cur < n) return false;
  for (long i = 0; i < n; ++i)
    if (in.cur[i] != word[i]) return false;
  return true;
}

int json_parse_bool(JsonValue& v, Cursor& in) {
  const long n = *in.cur == 't' ? 4 : 5;
  if (!starts_with(in, n == 4 ? "true" : "false", n)) return -1;
  v.type = JSON_BOOL;
  v.p = in.cur;
  v.len = static_cast<uint32_t>(n);
  in.cur += n;
  return 0;
}

int json_parse_object(JsonValue& obj, Cursor& in, int depth);
int json_parse_array(JsonValue& arr, Cursor& in, int depth);

// One value at in.cur (white space already skipped, in.cur < in.end).
// depth is that of the container holding the value.
int json_parse_value(JsonValue& v, Cursor& in, int depth) {
  const char c = *in.cur;
  switch (c) {
    case '"':
    case '\'': {
      ++in.cur;
      char* text = nullptr;
      uint32_t len = 0;
      if (json_unescape_string(&text, &len, in, c) != 0) return -1;
      v.type = JSON_STRING;
      v.p = text;
      v.len = len;
      return 0;
    }
    case '[':
    case '{':
      if (depth >= kJsonMaxDepth) return -1;
      ++in.cur;
      json_value_init(v, c == '[' ? JSON_ARRAY : JSON_OBJECT);
      return c == '[' ? json_parse_array(v, in, depth + 1) : json_parse_object(v, in, depth + 1);
    case 't':
    case 'f':
      return json_parse_bool(v, in);
    case 'n':
      if (!starts_with(in, "null", 4)) return -1;
      in.cur += 4;
      json_value_init(v, JSON_NULL);
      return 0;
    default:
      if (c == '-' || is_digit(c)) return json_parse_number(v, in);
      return -1;
  }
}

// After a value: ',' goes on, the closing bracket ends the container.
// Gives 1 to go on, 0 at the end, -1 on anything else.
int after_value(Cursor& in, char close) {
  skip_space(in);
  if (in.cur >= in.end) return -1;
  if (*in.cur == ',') {
    ++in.cur;
    return 1;
  }
  if (*in.cur == close) {
    ++in.cur;
    return 0;
  }
  return -1;
}

int json_parse_array(JsonValue& arr, Cursor& in, int depth) {
  JsonArray& elements = *static_cast<JsonArray*>(arr.p);
  for (;;) {
    skip_space(in);
    if (in.cur >= in.end) return -1;
    if (*in.cur == ']') {
      ++in.cur;
      return 0;
    }
    JsonValue element;
    if (json_parse_value(element, in, depth) != 0) return -1;
    elements.push_back(std::move(element));
    const int next = after_value(in, ']');
    if (next <= 0) return next;
  }
}

int json_parse_object(JsonValue& obj, Cursor& in, int depth) {
  JsonObject& members = *static_cast<JsonObject*>(obj.p);
  for (;;) {
    skip_space(in);
    if (in.cur >= in.end) return -1;
    if (*in.cur == '}') {
      ++in.cur;
      return 0;
    }
    const char quote = *in.cur;
    if (quote != '"' && quote != '\'') return -1;
    ++in.cur;
    char* name = nullptr;
    uint32_t name_len = 0;
    if (json_unescape_string(&name, &name_len, in, quote) != 0) return -1;
    skip_space(in);
    if (in.cur >= in.end || *in.cur != ':') return -1;
    ++in.cur;
    skip_space(in);
    if (in.cur >= in.end) return -1;
    JsonValue value;
    if (json_parse_value(value, in, depth) != 0) return -1;
    members.add(name, std::move(value));
    const int next = after_value(in, '}');
    if (next <= 0) return next;
  }
}

}  // namespace

bool json_parse(JsonValue* root, char** cursor, int32_t length) {
  if (!root || !cursor || !*cursor || length < 0 || length > kJsonMaxLength) return false;
  json_value_destroy(*root);
  Cursor in{*cursor, *cursor + length};
  skip_space(in);
  int rc = -1;
  if (in.cur < in.end && (*in.cur == '{' || *in.cur == '[')) rc = json_parse_value(*root, in, 0);
  *cursor = in.cur;
  return rc == 0;
}
