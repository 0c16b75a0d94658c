// File names that are not UTF-8 on their way through the console. A Linux
// name is bytes; the console's JSON shows a byte that is no UTF-8 as U+FFFD,
// which names no file. Listings therefore add the exact bytes of such a name
// (or path) in hexadecimal, and the requests that take paths accept that
// form back: "pathHex" for a directory to list, "dirsHex" for the chosen
// paths of a file task, "restoreFilesHex" and "restorePathHex" for a
// restore. Decoded paths then go through the checks a plain path goes
// through. Pure functions, used on the local control thread.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

struct JsonWriter;

namespace vantorel {

// Bytes of one path in hexadecimal form (the system's path limit).
constexpr size_t kHexPathMax = 4096;
// Characters of a '|'-joined list of hexadecimal paths.
constexpr size_t kHexPathListMax = 256 * 1024;

// True when the bytes read back as themselves through the console's JSON and
// a browser: well-formed UTF-8 without surrogate halves (which a browser
// would turn into other bytes, or refuse to send).
bool name_is_plain_utf8(const std::string& name);
// Two upper-case digits a byte.
std::string hex_of_name(const std::string& name);
// 0 with the bytes of hex (digits in either case, an even number of them,
// at most kHexPathMax bytes, no NUL); 100 otherwise.
int32_t decode_hex_path(const std::string& hex, std::string* path);
// Appends the paths of a '|'-joined list of hexadecimal paths (an empty part
// gives an empty path); 0, or 100 when the list is longer than
// kHexPathListMax, a part fails decode_hex_path, or a path holds the '|'
// that separates the paths of a task.
int32_t decode_hex_path_list(const std::string& text, std::vector<std::string>* paths);
// Decodes a list as decode_hex_path_list does and appends its paths to
// joined, '|'-joined (a '|' goes between joined's text and the first path).
int32_t append_hex_path_list(const std::string& text, std::string* joined);
// Writes "key":"<hex of bytes>".
void write_hex_key(JsonWriter* w, const char* key, const std::string& bytes);
// For a listed name whose path is no UTF-8: "nameHex" (the name's bytes) and
// "pathHex" (the bytes of the path it names); nothing for a plain path.
void write_name_bytes(JsonWriter* w, const std::string& name, const std::string& full);

}  // namespace vantorel
