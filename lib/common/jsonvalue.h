// JsonValue: one node of the tree that the JSON reader (jsonreader.h) builds
// over a text buffer. Texts are not copied: strings, member names, numbers
// and booleans point into the buffer, which must outlive the tree. A value
// owns its object or array and, through it, every nested value; moving a
// value transfers that ownership and leaves the source null. Read-only use
// from several threads is safe; building is single-threaded.
#pragma once
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

enum JsonType : int32_t {
  JSON_NULL = 0,
  JSON_BOOL = 1,    // p: the text "true" or "false"
  JSON_NUMBER = 2,  // p: the first character of the number; len: its length (not NUL-terminated)
  JSON_OBJECT = 3,  // p: JsonObject
  JSON_ARRAY = 4,   // p: JsonArray
  JSON_STRING = 5,  // p: the unescaped, NUL-terminated text; len: its length
};

class JsonValue;
struct JsonObject;
using JsonArray = std::vector<JsonValue>;

class JsonValue {
 public:
  JsonValue() = default;
  ~JsonValue();
  JsonValue(JsonValue&& other) noexcept : p(other.p), type(other.type), len(other.len) { other.release(); }
  JsonValue& operator=(JsonValue&& other) noexcept;
  JsonValue(const JsonValue&) = delete;
  JsonValue& operator=(const JsonValue&) = delete;

  // Member of an object (the first of that name in text order) or element of
  // an array; the shared null value when there is none.
  const JsonValue& operator[](const char* name) const;
  const JsonValue& at(size_t index) const;
  // Members of an object or elements of an array; 0 for other types.
  size_t size() const;
  const JsonObject* object() const { return type == JSON_OBJECT ? static_cast<const JsonObject*>(p) : nullptr; }
  const JsonArray* array() const { return type == JSON_ARRAY ? static_cast<const JsonArray*>(p) : nullptr; }
  // The text of a string, number or boolean, else null. Only strings are
  // NUL-terminated; numbers and booleans run on into the document: use len.
  const char* text() const { return type == JSON_STRING || type == JSON_NUMBER || type == JSON_BOOL ? static_cast<const char*>(p) : nullptr; }

  void* p = nullptr;
  int32_t type = JSON_NULL;
  uint32_t len = 0;

 private:
  void release() {
    p = nullptr;
    type = JSON_NULL;
    len = 0;
  }
  friend void json_value_destroy(JsonValue& value);
};

// Member names come from peers: the table is keyed by the process's keyed
// hash (a fixed one lets names be chosen to share a bucket), names compared whole.
struct JsonNameHash {
  size_t operator()(const char* name) const;
};
struct JsonNameEqual {
  bool operator()(const char* a, const char* b) const;
};

// Members in text order; repeated names are all kept and a lookup finds the first.
struct JsonObject {
  std::vector<std::pair<const char*, JsonValue>> members;
  std::unordered_map<const char*, size_t, JsonNameHash, JsonNameEqual> first;  // name -> index in members

  void add(const char* name, JsonValue&& value);
  const JsonValue* find(const char* name) const;
};

// The value that lookups give when they find nothing: type null.
extern const JsonValue json_null_value;

// Makes value an empty value of the type (an empty map or vector for objects and arrays).
void json_value_init(JsonValue& value, int32_t type);
// Frees an object's or array's contents recursively and leaves the value null.
void json_value_destroy(JsonValue& value);
// Integer view: a boolean 1 or 0; a number or string its leading decimal
// integer (white space and sign allowed, stops at the first non-digit,
// saturates: "12.9" gives 12); any other type 0.
int64_t json_value_to_int64(const JsonValue& value);
