// The JSON reader on arbitrary bytes (exact-size buffer, so any read past the
// input is caught), and the writer: whatever the reader accepted, and any
// bytes as a string, must come out as text that the reader reads back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/common/jsonreader.h"
#include "lib/common/jsonwriter.h"
#include "tests/support/jsontree.h"

namespace {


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
      testsupport::write_json_tree(&w, root);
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
