// The JSON reader on arbitrary bytes (exact-size buffer, so any read past the
// input is caught), and the writer: whatever the reader accepted, and any
// bytes as a string, must come out as text that the reader reads back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/common/jsonreader.h"
#include "lib/common/jsonwriter.h"

namespace {

void write_tree(JsonWriter* w, const JsonValue& v) {
  switch (v.type) {
    case JSON_OBJECT:
      json_begin_object(w);
      for (const auto& m : v.object()->members) {
        json_write_key(w, m.first, static_cast<uint32_t>(std::strlen(m.first)));
        write_tree(w, m.second);
      }
      json_end_object(w);
      break;
    case JSON_ARRAY:
      json_begin_array(w);
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0 && v.at(i).type != JSON_OBJECT && v.at(i).type != JSON_ARRAY) json_append_char(w, ',');
        write_tree(w, v.at(i));
      }
      json_append_char(w, ']');
      break;
    case JSON_STRING: json_write_string(w, v.text(), v.len); break;
    case JSON_NUMBER: json_append(w, v.text(), v.len); break;
    case JSON_BOOL: json_write_bool(w, v.text()[0] == 't'); break;
    default: json_append(w, "null", 4); break;
  }
}

bool parses(const JsonWriter& w) {
  std::unique_ptr<char[]> copy(new char[w.length]);
  std::memcpy(copy.get(), w.data, w.length);
  char* cursor = copy.get();
  JsonValue root;
  return json_parse(&root, &cursor, static_cast<int32_t>(w.length)) && cursor == copy.get() + w.length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> buf(new char[size]);
  std::memcpy(buf.get(), data, size);
  char* cursor = buf.get();
  {
    JsonValue root;
    if (json_parse(&root, &cursor, static_cast<int32_t>(size))) {
      JsonWriter w;
      write_tree(&w, root);
      if (!parses(w)) std::abort();
    }
  }
  JsonWriter s;
  json_begin_array(&s);
  json_write_string(&s, reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
  json_append_char(&s, ']');
  if (!parses(s)) std::abort();
  return 0;
}
