/*
 * Splits request targets, queries, form bodies and cookie lists by scanning the caller's buffer
 * and keeping pointers into it. Parsing a target resets the HttpTarget and passes what follows '?'
 * to the query parser, which only appends, so a form body must be parsed after the target. Lookups
 * go from key hash through the index to a position in params.
 */
#include "lib/common/httprequest.h"

#include "lib/common/hashes.h"
#include "lib/common/keyedhash.h"

#include <cstring>
#include <strings.h>

size_t HttpKeyHash::operator()(int32_t key_hash) const { return keyed_hash(&key_hash, sizeof key_hash); }

const HttpParam* HttpTarget::find(int32_t key_hash) const {
  const HttpParam* first = nullptr;
  auto range = index.equal_range(key_hash);
  // The index gives equal keys in no promised order; params is filled in order of appearance, so
  // the lowest address is the earliest. The pointer holds until params next changes.
  for (auto it = range.first; it != range.second; ++it) {
    const HttpParam* p = &params[it->second];
    if (first == nullptr || p < first) first = p;
  }
  return first;
}

int32_t http_hash33(const char* text, uint32_t len) { return static_cast<int32_t>(str_hash33_n(text, len)); }

int http_parse_target(HttpTarget& t, char* target, uint32_t length) {
  t.params.clear();
  t.index.clear();
  char* path = target + 1;
  if (length >= 7 && strncasecmp(target, "http://", 7) == 0) {
    char* slash = nullptr;
    for (uint32_t i = 7; i < length && target[i] != '\0'; ++i) {
      if (target[i] == '/') {
        slash = target + i;
        break;
      }
    }
    if (slash == nullptr) return 134;
    path = slash + 1;
  }
  if (length == 0) path = target;
  // The blank after the target becomes the end mark of the path.
  target[length] = '?';
  // The '?' just stored stops this scan when there is no query. For "/a?b=1" (length 6) mark stops
  // at offset 2, leaving path "a" and the 3 query bytes "b=1".
  char* mark = path;
  while (*mark != '?') ++mark;
  *mark = '\0';
  t.path = path;
  t.path_hash = http_hash33(path, static_cast<uint32_t>(mark - path));
  char* end = target + length;
  if (mark < end) return http_parse_query(t, mark + 1, static_cast<uint32_t>(end - (mark + 1)));
  return 0;
}

int http_parse_query(HttpTarget& t, char* query, uint32_t len) {
  if (len == 0) return 0;
  // The '&' closes the last pair, so the inner scans need no length test.
  query[len] = '&';
  query[len + 1] = '\0';
  char* p = query;
  while (*p != '\0') {
    char* q = p;
    while (*q != '=' && *q != '&') ++q;
    if (*q == '=') {
      *q = '\0';
      char* value = q + 1;
      char* amp = value;
      while (*amp != '&') ++amp;
      *amp = '\0';
      HttpParam param;
      param.key_hash = http_hash33(p, static_cast<uint32_t>(q - p));
      param.value = value;
      param.value_len = static_cast<int32_t>(amp - value);
      // Must precede push_back: size() is still the new parameter's position.
      t.index.emplace(param.key_hash, t.params.size());
      t.params.push_back(param);
      p = amp + 1;
    } else {
      p = q + 1;  // a part without '=' is skipped
    }
    if (p > query + len) break;
  }
  query[len] = '\0';
  return 0;
}

int http_find_cookie(const char* list, uint32_t len, const char* name, uint32_t name_len, const char** value,
                     uint32_t* value_len) {
  uint32_t pos = 0;
  while (pos < len) {
    // Requiring '=' right after the name keeps "id" from matching "idx=1".
    if (len - pos > name_len && list[pos + name_len] == '=' && memcmp(list + pos, name, name_len) == 0) {
      uint32_t start = pos + name_len + 1;
      uint32_t end = start;
      while (end < len && list[end] != ';') ++end;
      *value = list + start;
      *value_len = end - start;
      return 0;
    }
    uint32_t next = pos + 3;
    while (next < len && list[next] != ';') ++next;
    if (next >= len) break;
    ++next;
    while (next < len && (list[next] == ' ' || list[next] == '\t')) ++next;
    pos = next;
  }
  return 2;
}
