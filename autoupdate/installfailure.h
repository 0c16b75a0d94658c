// The record of the last update install that failed, "update.failed" in the
// installation directory, so that a release that cannot be installed here
// (no unpacking tool, too little space, an archive that does not check
// out) is not tried again every half minute: each try stops both services
// and may fill the disk. The loader writes it (whole and flushed) when an
// install fails and removes it when one succeeds; the update service reads
// it before it downloads a release or starts the loader, and waits until
// the retry time has passed: an hour after the first failure of a version,
// then twice as long after each further failure, at most a day.
//
//   zerva-install-failure 1\n
//   version=<version>\n        (empty when the archive named none)
//   code=<result code>\n
//   failures=<failures of this version in a row>\n
//   at=<Unix seconds of the last failure>\n
//   reason=<one line>\n
//
// Free functions; the loader's thread and the update service's threads.
#pragma once
#include <cstdint>
#include <string>

namespace vantorel {

constexpr const char* kInstallFailureName = "update.failed";
// The wait after the first failure, and the longest wait.
constexpr uint32_t kInstallRetrySeconds = 3600;
constexpr uint32_t kMaxInstallRetrySeconds = 86400;

struct InstallFailure {
  std::string version;
  int code = 0;
  uint32_t failures = 0;
  int64_t at = 0;
  std::string reason;
};

std::string install_failure_text(const InstallFailure& f);
// False when the text is not a whole record.
bool parse_install_failure(const std::string& text, InstallFailure* f);

// 0 with the record, 2 when there is none, 13 when it is damaged.
int read_install_failure(const std::string& install_dir, InstallFailure* f);
// Records a failed install of version at now: the count goes on when the
// last failure was of the same version, else it starts at 1. Line ends in
// the reason become spaces. 0 or a code; *out (optional) gets the record.
int record_install_failure(const std::string& install_dir, const std::string& version, int code,
                           const std::string& reason, int64_t now, InstallFailure* out = nullptr);
// After a successful install. 0 or a code (2 is not an error).
int clear_install_failure(const std::string& install_dir);

// The wait after `failures` failures in a row: first doubled failures - 1
// times, at most kMaxInstallRetrySeconds (and never less than first).
uint32_t install_retry_seconds(uint32_t failures, uint32_t first);
// True while the record holds back an install of version at now. A record
// without a version holds back every version. A failure time ahead of the
// clock (the clock was set back) holds back no longer than one wait.
bool install_held_back(const InstallFailure& f, const std::string& version, int64_t now, uint32_t first);
// When the held-back install may be tried again.
int64_t install_retry_at(const InstallFailure& f, uint32_t first);

}  // namespace vantorel
