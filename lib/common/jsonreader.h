// A small destructive JSON reader for the documents the service receives
// (the account web interface's replies, the cloud storage configuration).
// It unescapes strings and member names in place inside the caller's buffer
// and builds a JsonValue tree that points into it, so the buffer must stay
// alive and untouched while the tree is used.
//
// Beyond strict JSON it takes what those peers send: strings and names in
// apostrophes, a trailing comma before ']' or '}', \xHH escapes, and escapes
// it does not know kept as written; \uHHHH escapes become UTF-8, \u0000 and
// \x00 nothing. It never reads past length bytes and refuses
// documents nested deeper than kJsonMaxDepth. Any thread may parse its own
// buffer.
#pragma once
#include <cstdint>

#include "lib/common/jsonvalue.h"

// Containers nested deeper than this make the parse fail.
constexpr int kJsonMaxDepth = 512;
// Longer texts are refused without being read.
constexpr int32_t kJsonMaxLength = 0x40000000;

// Reads one object or array from *cursor (length bytes; leading white space
// allowed, nothing after the closing bracket is examined). True when a whole
// object or array was read; *cursor then points just after it, otherwise at
// the failure point. On failure root keeps the members and elements read
// before the error, so treat the tree as unusable; its destructor frees it.
bool json_parse(JsonValue* root, char** cursor, int32_t length);
