/*
 * Checks a backup directory by using it: the path is validated as text, the directory is opened
 * and listed, and a small file is created in it and removed. The text checks come first, so a
 * malformed, overlong or network path is answered without touching the disk. The listing and the
 * probe use one open handle, so both concern the same directory even if the path is changed
 * meanwhile.
 */
#include "client/database/mountpath.h"

#include "client/database/mysqltool.h"
#include "lib/common/fsutil.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_fs.h"

namespace vantorel {
namespace {

constexpr int kMaxPathUnits = 260;
const char kTestFileName[] = "_zervatestfile_";

bool has_parent_component(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // The component must be exactly two dots: "/a/../b" is caught, while "/a..b" and "/a/..."
    // pass.
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

DbResult system_result(int code) { return DbResult{code, plat::error_text(code)}; }

}  // namespace

int utf16_length(const std::string& text) {
  int units = 0;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length; 0 marks a stray continuation byte or an invalid
    // lead.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > text.size()) return -1;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return -1;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, surrogates and values past U+10FFFF. The bytes C0 80, for example,
    // decode to 0, below the minimum of 0x80 for two bytes.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    // Characters from U+10000 up take a surrogate pair, so one four-byte sequence counts as 2
    // units.
    units += cp >= 0x10000 ? 2 : 1;
    i += static_cast<size_t>(len);
  }
  return units;
}

DbResult mountremotepath(const std::string& path, const std::string& user) {
  int units = utf16_length(path);
  if (units < 0) return DbResult{plat::err::kNoUnicodeTranslation, "path is not valid UTF-8"};
  if (units > kMaxPathUnits) return DbResult{plat::err::kCrtTooBig, "path too long"};
  std::string dir = path;
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
  if (dir.empty()) return system_result(plat::err::kPathNotFound);
  if (has_parent_component(dir)) return DbResult{plat::err::kCrtBadArgument, "path holds a \"..\" component"};
  // Exactly two leading slashes mark a network path. Backslashes are already converted, so
  // \\server\share is caught as well, while three slashes count as a local path.
  if (dir.size() > 2 && dir[0] == '/' && dir[1] == '/' && dir[2] != '/') {
    std::string text = "network path " + path +
                       " cannot be connected by this service: mount it on this machine and give its local path";
    LOG_WARN("net use %s@%s error:%d[%s]", user.c_str(), path.c_str(), plat::err::kNotSupported, text.c_str());
    return DbResult{plat::err::kNotSupported, text};
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  FileHandle opened = kInvalidFileHandle;
  int rc = plat::dir_open_path(dir.c_str(), &opened);
  ScopedFile dirfd(opened);
  plat::DirStream* ds = nullptr;
  if (rc == 0) rc = plat::dir_stream_open_fd(dirfd.get(), &ds);
  if (rc != 0) {
    LOG_DEBUG("open %s fail:%d", path.c_str(), rc);
    return system_result(rc);
  }
  plat::dir_stream_close(ds);
  // The probe is made new in the directory just opened: a link another
  // account left under its name is removed, never written through.
  FileHandle made = kInvalidFileHandle;
  rc = create_dump_file(dirfd.get(), kTestFileName, &made);
  ScopedFile probe(made);
  if (rc != 0) return system_result(rc);
  // The result is not checked: creating the file has already answered the question.
  plat::remove_file_at(dirfd.get(), kTestFileName);
  return DbResult{};
}

}  // namespace vantorel
