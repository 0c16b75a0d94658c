// Text in a Windows multi-byte code page (936 simplified Chinese GBK, 950
// traditional Chinese Big5) decoded to UTF-16 units, through the C
// library's converters. The JSON writer uses it for writers whose strings
// arrive in such a code page. One decoder per call site and thread.
#pragma once
#include <cstdint>

namespace plat {

constexpr uint32_t kCodePageGbk = 936;
constexpr uint32_t kCodePageBig5 = 950;

class CodePageDecoder {
 public:
  explicit CodePageDecoder(uint32_t code_page);
  ~CodePageDecoder();
  CodePageDecoder(const CodePageDecoder&) = delete;
  CodePageDecoder& operator=(const CodePageDecoder&) = delete;

  // False when the code page is unknown or the C library has no converter
  // for it; decode then gives nothing.
  bool usable() const;

  // Decodes from *text up to end into at most max units of out (max >= 2),
  // moves *text past the bytes used and returns the units written; 0 only
  // at the end or when unusable. A byte that starts no character of the
  // code page, or a character cut off by end, gives U+FFFD and is skipped.
  uint32_t decode(const char** text, const char* end, char16_t* out, uint32_t max);

 private:
  void* cd_;  // the converter; (void*)-1 when none
};

}  // namespace plat
