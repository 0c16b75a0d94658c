/*
 * Keeps a small text record of the last failed install in the installation directory and works out
 * from it how long that release must wait. Recording reads the old record first, so repeated
 * failures of one version raise its count, then replaces the file atomically. The wait doubles
 * with the count up to a limit. No state is held in memory between calls; the file carries it.
 */
#include "autoupdate/installfailure.h"

#include <cstdlib>
#include <map>
#include <sstream>

#include "lib/platform/plat_atomicfile.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_fs.h"

namespace vantorel {

namespace {

constexpr const char* kHead = "zerva-install-failure 1";
// A reason is one line of the log, not a copy of another program's output.
constexpr size_t kMaxReason = 512;
// The reason, the version and the numbers with room to spare.
constexpr uint64_t kMaxRecordBytes = 4096;

// The record holds one field per line, so a line break inside a version or reason would start a
// line that parsing could take for another key.
std::string one_line(const std::string& text) {
  std::string out = text.substr(0, kMaxReason);
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  }
  return out;
}

bool parse_number(const std::string& text, int64_t* value) {
  // An absent key arrives here as an empty string, for which strtoll would simply give 0.
  if (text.empty()) return false;
  char* end = nullptr;
  long long v = strtoll(text.c_str(), &end, 10);
  if (end == nullptr || *end != '\0') return false;
  *value = v;
  return true;
}

}  // namespace

std::string install_failure_text(const InstallFailure& f) {
  return std::string(kHead) + "\nversion=" + one_line(f.version) + "\ncode=" + std::to_string(f.code) +
         "\nfailures=" + std::to_string(f.failures) + "\nat=" + std::to_string(f.at) + "\nreason=" +
         one_line(f.reason) + "\n";
}

bool parse_install_failure(const std::string& text, InstallFailure* f) {
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kHead) return false;
  std::map<std::string, std::string> kv;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The last line is written last: without it the record is not whole.
  if (kv.count("version") == 0 || kv.count("reason") == 0) return false;
  int64_t code = 0, failures = 0, at = 0;
  if (!parse_number(kv["code"], &code) || !parse_number(kv["failures"], &failures) || !parse_number(kv["at"], &at))
    return false;
  if (failures < 1 || failures > 0x7fffffff) return false;
  // Written only after every check has passed, so a refused record leaves f as it was.
  f->version = kv["version"];
  f->code = static_cast<int>(code);
  f->failures = static_cast<uint32_t>(failures);
  f->at = at;
  f->reason = kv["reason"];
  return true;
}

int read_install_failure(const std::string& install_dir, InstallFailure* f) {
  // Never through a link and never more than a record holds: the update
  // service reads it at every check.
  plat::FileHandle dir = plat::kNoFile;
  int rc = plat::dir_open_path(install_dir.c_str(), &dir);
  if (rc != 0) return rc;
  plat::FileHandle fd = plat::kNoFile;
  plat::FileStat st;
  rc = plat::file_open_read_at(dir, kInstallFailureName, &fd, &st);
  plat::file_close(dir);
  if (rc == plat::err::kFileNotFound) return rc;
  if (rc != 0) return plat::err::kInvalidData;
  std::string text;
  // An oversized file or a short read leaves text empty, which fails the heading check and gives
  // kInvalidData.
  if (st.size <= kMaxRecordBytes) {
    text.resize(static_cast<size_t>(st.size));
    size_t got = 0;
    if (plat::file_pread(fd, &text[0], text.size(), 0, &got) != 0 || got != text.size()) text.clear();
  }
  plat::file_close(fd);
  return parse_install_failure(text, f) ? 0 : plat::err::kInvalidData;
}

int record_install_failure(const std::string& install_dir, const std::string& version, int code,
                           const std::string& reason, int64_t now, InstallFailure* out) {
  InstallFailure last;
  InstallFailure f;
  f.version = one_line(version);
  f.code = code;
  f.failures = 1;
  // The file holds the version in its one_line form, so that form is compared; a missing,
  // unreadable or different record leaves the count at 1.
  if (read_install_failure(install_dir, &last) == 0 && last.version == f.version && last.failures < 0x7fffffff)
    f.failures = last.failures + 1;
  f.at = now;
  f.reason = one_line(reason);
  std::string text = install_failure_text(f);
  if (out != nullptr) *out = f;
  return plat::write_file_atomic(install_dir + kInstallFailureName, text.data(), text.size());
}

int clear_install_failure(const std::string& install_dir) {
  return plat::remove_file((install_dir + kInstallFailureName).c_str());
}

uint32_t install_retry_seconds(uint32_t failures, uint32_t first) {
  if (first == 0) first = 1;
  uint64_t wait = first;
  // With first 60 and 3 failures the wait goes 60, 120, 240, unless the limit is lower. Stopping
  // at the limit keeps the doubling from overflowing.
  for (uint32_t i = 1; i < failures && wait < kMaxInstallRetrySeconds; ++i) wait *= 2;
  if (wait > kMaxInstallRetrySeconds) wait = kMaxInstallRetrySeconds;
  return static_cast<uint32_t>(wait < first ? first : wait);
}

int64_t install_retry_at(const InstallFailure& f, uint32_t first) {
  return f.at + install_retry_seconds(f.failures, first);
}

bool install_held_back(const InstallFailure& f, const std::string& version, int64_t now, uint32_t first) {
  // A record with an empty version holds back every version.
  if (!f.version.empty() && f.version != version) return false;
  int64_t wait = install_retry_seconds(f.failures, first);
  // The clock was set back after the failure. With a wait of 100 and at 1000, now 950 is still
  // held but now 800 is not, so a large clock change cannot block installs for long.
  if (f.at > now) return f.at - now < wait;
  return now < f.at + wait;
}

}  // namespace vantorel
