/*
 * Feeds the caller's bytes to iconv and turns what it rejects into replacement characters. The
 * constructor opens the converter or leaves cd_ at kNoConverter, which usable tests before decode
 * or the destructor touches it. A long text takes repeated decode calls, each resuming where *text
 * was left.
 */
#include "lib/platform/plat_codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstddef>

namespace plat {
namespace {

const char* converter_name(uint32_t code_page) {
  switch (code_page) {
    case kCodePageGbk: return "CP936";
    case kCodePageBig5: return "CP950";
    default: return nullptr;
  }
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
const char kUtf16Native[] = "UTF-16BE";
#else
// Naming the byte order makes the output match char16_t in memory and keeps iconv from writing a
// byte order mark.
const char kUtf16Native[] = "UTF-16LE";
#endif

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);
constexpr char16_t kReplacement = 0xFFFD;

}  // namespace

CodePageDecoder::CodePageDecoder(uint32_t code_page) : cd_(kNoConverter) {
  const char* name = converter_name(code_page);
  if (name) cd_ = iconv_open(kUtf16Native, name);
}

CodePageDecoder::~CodePageDecoder() {
  if (usable()) iconv_close(static_cast<iconv_t>(cd_));
}

bool CodePageDecoder::usable() const { return cd_ != kNoConverter; }

uint32_t CodePageDecoder::decode(const char** text, const char* end, char16_t* out, uint32_t max) {
  if (!usable()) return 0;
  uint32_t made = 0;
  while (*text < end && made < max) {
    char* in = const_cast<char*>(*text);
    size_t in_left = static_cast<size_t>(end - *text);
    char* to = reinterpret_cast<char*>(out + made);
    size_t to_left = size_t{max - made} * sizeof(char16_t);
    const size_t r = iconv(static_cast<iconv_t>(cd_), &in, &in_left, &to, &to_left);
    const int error = errno;
    // iconv may convert a good prefix before it stops. For GBK 'A' followed by a lone 0x81, made
    // becomes 1 here, U+FFFD makes it 2, and *text reaches end.
    made = static_cast<uint32_t>((to - reinterpret_cast<char*>(out)) / sizeof(char16_t));
    *text = in;
    if (r != static_cast<size_t>(-1) || error == E2BIG) break;
    // EILSEQ or EINVAL: an invalid or cut-off sequence. Forget the
    // converter's partial state and go on after the byte.
    iconv(static_cast<iconv_t>(cd_), nullptr, nullptr, nullptr, nullptr);
    // No room for the replacement: *text still points at the bad byte, so the next call meets it
    // again.
    if (made == max) break;
    out[made++] = kReplacement;
    ++*text;
  }
  return made;
}

}  // namespace plat
