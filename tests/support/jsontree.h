// Writes a parsed JSON tree back with the writer's pieces (numbers as their
// text), so reader and writer can be checked against each other. Header-only:
// the unit tests and the fuzz targets both use it.
#pragma once
#include <cstdint>
#include <cstring>

#include "lib/common/jsonreader.h"
#include "lib/common/jsonwriter.h"

namespace testsupport {

inline void write_json_tree(JsonWriter* w, const JsonValue& v) {
  switch (v.type) {
    case JSON_OBJECT:
      json_begin_object(w);
      for (const auto& m : v.object()->members) {
        json_write_key(w, m.first, static_cast<uint32_t>(std::strlen(m.first)));
        write_json_tree(w, m.second);
      }
      json_end_object(w);
      break;
    case JSON_ARRAY:
      json_begin_array(w);
      for (size_t i = 0; i < v.size(); ++i) {
        const JsonValue& e = v.at(i);
        // Containers put their comma themselves.
        if (i > 0 && e.type != JSON_OBJECT && e.type != JSON_ARRAY) json_append_char(w, ',');
        write_json_tree(w, e);
      }
      json_append_char(w, ']');
      break;
    case JSON_STRING: json_write_string(w, v.text(), v.len); break;
    case JSON_NUMBER: json_append(w, v.text(), v.len); break;
    case JSON_BOOL: json_write_bool(w, v.text()[0] == 't'); break;
    default: json_append(w, "null", 4); break;
  }
}

}  // namespace testsupport
