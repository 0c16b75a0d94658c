/*
 * Carries path bytes through JSON as hexadecimal and back. On the way out, write_name_bytes checks
 * the full path and adds hex keys when it is not plain UTF-8. On the way in, append_hex_path_list
 * splits a list, decodes each part and joins the raw bytes again. The decoders return 0 or
 * kLcParamError.
 */
#include "client/console/localctrlhexname.h"

#include <cstdint>
#include <utility>

#include "client/console/localctrlcmd.h"
#include "lib/common/jsonwriter.h"
#include "lib/common/strconv.h"

namespace vantorel {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

}  // namespace

bool name_is_plain_utf8(const std::string& name) {
  const auto* c = reinterpret_cast<const uint8_t*>(name.data());
  const uint8_t* const end = c + name.size();
  while (c < end) {
    const uint8_t* at = c;
    // The start is kept in at, so c - at is the length consumed: a spelt-out U+FFFD took the bytes
    // EF BF BD, a lone FF did not.
    const uint32_t cp = json_utf8_next_codepoint(&c, end);
    if (cp == 0) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    // U+FFFD spelt out in the name is itself; a replaced byte is not.
    if (cp == kReplacement && !(c - at == 3 && at[0] == 0xEF && at[1] == 0xBF && at[2] == 0xBD)) return false;
  }
  return true;
}

std::string hex_of_name(const std::string& name) {
  std::string out(name.size() * 2 + 1, '\0');
  out.resize(bin_to_hex(name.data(), name.size(), &out[0]));
  return out;
}

int32_t decode_hex_path(const std::string& hex, std::string* path) {
  path->clear();
  if (hex.size() % 2 != 0 || hex.size() > kHexPathMax * 2) return kLcParamError;
  path->reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit_value(hex[i]);
    const int low = hex_digit_value(hex[i + 1]);
    // A NUL byte would end the path short of what the request named.
    if (high < 0 || low < 0 || (high == 0 && low == 0)) {
      path->clear();
      return kLcParamError;
    }
    // "2F61" gives 2 << 4 | 15 = 0x2F, then 0x61: the path /a.
    path->push_back(static_cast<char>(high << 4 | low));
  }
  return 0;
}

int32_t decode_hex_path_list(const std::string& text, std::vector<std::string>* paths) {
  if (text.size() > kHexPathListMax) return kLcParamError;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t bar = text.find('|', pos);
    if (bar == std::string::npos) bar = text.size();
    std::string path;
    if (decode_hex_path(text.substr(pos, bar - pos), &path) != 0) return kLcParamError;
    // The task's paths travel joined by '|': one inside a path would split it.
    if (path.find('|') != std::string::npos) return kLcParamError;
    paths->push_back(std::move(path));
    // For "2F61|2F62" pos goes from 0 to 5, then to 10, past the end. A bar that ends the text
    // adds no empty path.
    pos = bar + 1;
  }
  return 0;
}

int32_t append_hex_path_list(const std::string& text, std::string* joined) {
  std::vector<std::string> paths;
  // Decoding into a local list first leaves joined untouched when any part is refused.
  if (decode_hex_path_list(text, &paths) != 0) return kLcParamError;
  for (const std::string& p : paths) {
    if (!joined->empty()) joined->push_back('|');
    joined->append(p);
  }
  return 0;
}

void write_hex_key(JsonWriter* w, const char* key, const std::string& bytes) {
  const std::string hex = hex_of_name(bytes);
  json_write_key_string(w, key, hex.data(), static_cast<uint32_t>(hex.size()));
}

void write_name_bytes(JsonWriter* w, const std::string& name, const std::string& full) {
  // The whole path decides, so a plain name below a directory with other bytes gets both keys too.
  if (name_is_plain_utf8(full)) return;
  write_hex_key(w, "nameHex", name);
  write_hex_key(w, "pathHex", full);
}

}  // namespace vantorel
