/*
 * Turns an entry's name and parent links into its full path, and that path into its hash and error
 * text. Name and parent must be set before compute_hashes or set_error, which keep what the chain
 * gives at that moment. Constructor and destructor maintain the live counts.
 */
#include "client/backup/fsentry.h"

#include <vector>

#include "client/backup/dirnode.h"
#include "lib/common/hashes.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_errors.h"

namespace vantorel {

LiveEntryCount fsenum;
LiveEntryCount dnnum;
LiveEntryCount fnnum;

std::string real_path_base;

void LiveEntryCount::up() {
  const uint32_t now = current.fetch_add(1, std::memory_order_relaxed) + 1;
  uint32_t seen = maximum.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once another thread has stored a maximum at
  // least as high.
  while (now > seen && !maximum.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

namespace {

const char kLogicalPrefix[] = "ZRVRPH_";
constexpr size_t kLogicalPrefixLen = sizeof kLogicalPrefix - 1;

uint64_t hash_text(const std::string& text) { return hash64(text.data(), text.size()); }

}  // namespace

std::string real_path_of(const std::string& logical_path) {
  if (logical_path.compare(0, kLogicalPrefixLen, kLogicalPrefix) != 0) return logical_path;
  // Position 2 is still inside the prefix, which has no '/', so this finds the end of the first
  // component. With base /data, ZRVRPH_x/a/b becomes /data/a/b and ZRVRPH_x alone becomes /data.
  const size_t slash = logical_path.find('/', 2);
  std::string real = real_path_base;
  if (slash != std::string::npos) real.append(logical_path, slash, std::string::npos);
  LOG_TRACE("logical path: %s -> real path: %s", logical_path.c_str(), real.c_str());
  return real;
}

std::string format_system_error(int code) {
  if (code == 0) return std::string();
  const std::string message = plat::error_text(code);
  if (message.empty()) return std::string();
  // The stored and reported texts end the message with the system's line end.
  return "[ " + std::to_string(code) + " ] " + message + "\r\n";
}

int file_code_of_transfer_result(int code) {
  switch (code) {
    case plat::err::kCrtBrokenPipe: return plat::err::kWsaNotConnected;
    case plat::err::kCrtTimedOut: return plat::err::kWsaTimedOut;
    default: return code;
  }
}

int catalogue_error_code(int result) {
  // The low byte holds the plain code, so 269 (256 + 13) matches like 13. The sign test keeps
  // negatives unchanged: -243 has the low byte 13 too.
  return result > 0 && (result & 0xFF) == 13 ? plat::err::kDiskFull : result;
}

FSEntry::FSEntry(uint32_t entry_type, const std::string& entry_name, const std::string& real_path)
    : type(entry_type), name(entry_name), redirect_path(real_path) {
  fsenum.up();
  (type == kFile ? fnnum : dnnum).up();
}

FSEntry::FSEntry(const std::string& entry_name, const std::string& real_path)
    : FSEntry(kDir, entry_name, real_path) {}

FSEntry::~FSEntry() {
  fsenum.down();
  (type == kFile ? fnnum : dnnum).down();
}

TextBuffer& FSEntry::serialize(TextBuffer& out) { return text_buffer_append(out, ""); }

int FSEntry::parse_from_string(const std::string&) { return 0; }

std::string FSEntry::get_full_path() const {
  std::vector<const FSEntry*> chain;
  for (const FSEntry* e = this; e; e = e->parent) chain.push_back(e);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const std::string& n = (*it)->name;
    if (!path.empty() && path.back() != '/' && !n.empty() && n.front() != '/') path += '/';
    path += n;
  }
  return path;
}

void FSEntry::compute_hashes() {
  namehash = hash_text(name);
  filehash = hash_text(get_full_path());
}

void FSEntry::compute_path_hash(const std::string& prefix) {
  namehash = hash_text(name);
  std::string path = prefix;
  // Prefix "/" with name "a" hashes "//a", whereas compute_hashes takes "/a" for such an entry, so
  // the two are not interchangeable there.
  if (!prefix.empty()) path += '/';
  path += name;
  filehash = hash_text(path);
}

void FSEntry::set_error(int code) {
  errcode = code;
  // Code 0 still leaves the path in parentheses, not an empty text.
  errmsg = format_system_error(code) + "(" + get_full_path() + ")";
}

}  // namespace vantorel
