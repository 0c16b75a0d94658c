// CheckNewVersion: the update service's version check. Once an hour it asks
// the update web server whether a version newer than the staged one exists
// for this installation's channel; the answer names the archive's URL, its
// SHA-256 and an Ed25519 signature. The archive is downloaded over HTTP and
// staged as "zerva.zip" in the installation directory only when both verify
// against the public key built into the service; staging sets the staged
// version, which the watchdog compares with the running one.
//
// One check chain at a time: every close arms the next check unless one is
// pending already. The download lands in "zerva.zip.part" and is renamed
// over "zerva.zip" only after it was written whole and verified, so a failed
// download never touches a staged archive.
#pragma once
#include <cstdint>
#include <string>

#include "autoupdate/ausettings.h"
#include "lib/asyncpp/multiplexnetthread.h"

namespace vantorel {

// A download answer must be larger than this to count as an archive.
constexpr int32_t kMinArchiveBody = 102400;
// Largest archive held in memory while it downloads.
constexpr uint32_t kMaxArchiveBody = 256u * 1024 * 1024;

class CheckNewVersion : public asyncpp::MultiplexNetThread<asyncpp::SelSelector> {
 public:
  static constexpr int32_t kCheckTimer = 0;
  static constexpr uint32_t kCheckSeconds = 3600;
  static constexpr uint32_t kWaitStagedSeconds = 10;

  // pubkey_hex: the raw Ed25519 public key (64 hex digits) that archives
  // must be signed with; empty when none was built in (nothing is staged).
  CheckNewVersion(const AuSettings& settings, SharedVersions& versions, std::string pubkey_hex);
  ~CheckNewVersion() override;

  void on_timer(uint32_t timerid, int32_t type, uint64_t data, uint32_t value) override;
  void on_close(asyncpp::NetConnect* conn) override;
  int32_t on_error(asyncpp::NetConnect* conn, int32_t error) override;
  void process_net_msg(asyncpp::NetConnect* conn) override;

  // The version an archive URL carries: the 11 characters before its last 4;
  // empty for a URL shorter than 15 characters.
  static std::string version_of_url(const std::string& url);

  uint16_t http_port = 80;

 private:
  void check();
  void send_check_req(int32_t conn_id);
  void send_download_req(int32_t conn_id);
  void on_version_answer(asyncpp::NetConnect* conn, const char* body, int32_t len);
  void on_download_answer(asyncpp::NetConnect* conn, const char* body, int32_t len);
  int stage_archive(const char* body, int32_t len);
  void arm_check(uint32_t seconds);

  const AuSettings& settings_;
  SharedVersions& versions_;
  std::string pubkey_hex_;
  uint32_t check_timer_ = 0;
  bool timer_armed_ = false;
  char resolved_addr_[40] = {};
  uint32_t status_ = 0;
  std::string download_url_;
  std::string download_host_;
  std::string archive_sha256_;
  std::string archive_sig_;
};

}  // namespace vantorel
