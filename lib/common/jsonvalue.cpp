/*
 * Gives tree nodes their ownership, lookups and integer view. An object keeps its members in a
 * vector and a hash index from name to position: adding fills both, and finding goes through the
 * index. A lookup that misses returns one shared null value, so chained lookups need no check
 * between steps. The type decides how p is read and freed, so the two must change together.
 */
#include "lib/common/jsonvalue.h"

#include "lib/common/keyedhash.h"

#include <cstring>
#include <limits>

const JsonValue json_null_value;

JsonValue::~JsonValue() { json_value_destroy(*this); }

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  // Without this test, moving a value onto itself would free the contents it is about to take.
  if (this != &other) {
    json_value_destroy(*this);
    p = other.p;
    type = other.type;
    len = other.len;
    other.release();
  }
  return *this;
}

const JsonValue& JsonValue::operator[](const char* name) const {
  const JsonObject* obj = object();
  const JsonValue* found = obj && name ? obj->find(name) : nullptr;
  return found ? *found : json_null_value;
}

const JsonValue& JsonValue::at(size_t index) const {
  const JsonArray* arr = array();
  return arr && index < arr->size() ? (*arr)[index] : json_null_value;
}

size_t JsonValue::size() const {
  if (const JsonObject* obj = object()) return obj->members.size();
  if (const JsonArray* arr = array()) return arr->size();
  return 0;
}

size_t JsonNameHash::operator()(const char* name) const { return keyed_hash(name, std::strlen(name)); }

bool JsonNameEqual::operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }

void JsonObject::add(const char* name, JsonValue&& value) {
  members.emplace_back(name, std::move(value));
  // The index stores a position, not an address, because members moves its elements when it grows.
  first.emplace(name, members.size() - 1);  // keeps an earlier member of the same name
}

const JsonValue* JsonObject::find(const char* name) const {
  auto it = first.find(name);
  return it == first.end() ? nullptr : &members[it->second].second;
}

void json_value_init(JsonValue& value, int32_t type) {
  // Frees what the value held, so it must already be constructed: its type is read here.
  json_value_destroy(value);
  value.type = type;
  if (type == JSON_OBJECT) value.p = new JsonObject;
  if (type == JSON_ARRAY) value.p = new JsonArray;
}

// Nesting is bounded by the reader's depth limit, so the recursion through
// the members' destructors is too.
void json_value_destroy(JsonValue& value) {
  if (value.type == JSON_OBJECT) delete static_cast<JsonObject*>(value.p);
  if (value.type == JSON_ARRAY) delete static_cast<JsonArray*>(value.p);
  // Leaves type null, so the destructor that runs later does not free the contents again.
  value.release();
}

int64_t json_value_to_int64(const JsonValue& value) {
  if (value.type == JSON_BOOL) return value.p && *static_cast<const char*>(value.p) == 't' ? 1 : 0;
  if (value.type != JSON_NUMBER && value.type != JSON_STRING) return 0;
  const char* c = static_cast<const char*>(value.p);
  const char* end = c + value.len;
  while (c < end && (*c == ' ' || (*c >= '\t' && *c <= '\r'))) ++c;
  bool negative = false;
  if (c < end && (*c == '-' || *c == '+')) negative = *c++ == '-';
  // Accumulate towards the sign so that INT64_MIN is reachable.
  int64_t v = 0;
  for (; c < end && *c >= '0' && *c <= '9'; ++c) {
    const int d = *c - '0';
    if (negative) {
      // Tests before multiplying, as signed overflow is undefined. With v at -922337203685477580,
      // digit 8 passes and gives exactly INT64_MIN; digit 9 makes the bound -922337203685477579,
      // so the result saturates.
      if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::numeric_limits<int64_t>::min();
      v = v * 10 - d;
    } else {
      if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::numeric_limits<int64_t>::max();
      v = v * 10 + d;
    }
  }
  return v;
}
