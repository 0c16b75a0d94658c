// In-place readers of an HTTP request held in a receive buffer: the request
// target (path and query parameters), form bodies and cookies. Nothing is
// copied, decoded or allocated beyond the parameter list: the helpers write
// NUL marks into the buffer and hand out pointers into it, so the buffer
// must stay alive and unchanged while they are used. Paths and parameter
// keys are found by their x33 hash, the keys of the route tables.
#pragma once
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

struct HttpParam {
  int32_t key_hash = 0;        // x33 hash of the key
  const char* value = nullptr; // inside the buffer, NUL-terminated, not URL-decoded
  int32_t value_len = 0;
};

// Buckets of the parameter index: keys are the sender's choice, so their x33
// hashes go through the process's keyed hash before they pick a bucket.
struct HttpKeyHash {
  size_t operator()(int32_t key_hash) const;
};

struct HttpTarget {
  const char* path = nullptr;  // without the leading '/', NUL-terminated
  int32_t path_hash = 0;
  std::vector<HttpParam> params;                    // in order of appearance
  std::unordered_multimap<int32_t, size_t, HttpKeyHash> index;  // key_hash -> position in params

  // The first parameter with this key hash, or null.
  const HttpParam* find(int32_t key_hash) const;
};

// The route and parameter key: str_hash33 over len bytes, as the signed word
// the route table and the parameter maps keep.
int32_t http_hash33(const char* text, uint32_t len);

// Parses the request target in place. target points at the target inside
// the request line; the byte at target[length] (the blank after it) is
// overwritten. 0, or 134 for an absolute target without a path.
int http_parse_target(HttpTarget& t, char* target, uint32_t length);

// Parses len bytes of key=value pairs joined by '&' (a query or a
// form-urlencoded body) in place and appends them to t.params. Writes end
// marks into the two bytes after the text, which must belong to the buffer.
int http_parse_query(HttpTarget& t, char* query, uint32_t len);

// The value of name in a Cookie header value ("a=1; b=2"); 0 or 2.
int http_find_cookie(const char* list, uint32_t len, const char* name, uint32_t name_len, const char** value,
                     uint32_t* value_len);
