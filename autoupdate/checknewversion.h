// CheckNewVersion: the update service's version check. Once an hour it asks
// the update web server whether a version newer than the staged one exists
// for this installation's channel; the answer names the archive's URL, the
// release's version, the archive's SHA-256 and the Ed25519 signature of the
// manifest of those two (archiveverifier.h). The signature is checked and
// the version must be newer than both the running and the staged version
// before anything is downloaded; the URL counts for nothing but where to
// fetch. The archive is downloaded over HTTP and staged as "zerva.zip" in
// the installation directory only when its SHA-256 is the signed one;
// staging sets the staged version, which the watchdog compares with the
// running one.
//
// One check chain at a time: every close arms the next check unless one is
// pending already. Each answer has a deadline of its own (the idle time-out
// alone would let a peer that trickles a byte now and then hold every later
// check); a download that ends without an archive says why in a WARN line.
// The version answer may hold 64 KiB, the archive 256 MiB; a larger one is
// refused from its head and logged.
// The download lands in "zerva.zip.part" and is renamed over "zerva.zip"
// only after it was written whole and verified, so a failed download never
// touches a staged archive.
//
// A release is fetched once: one already staged and verified beside its
// signature is staged again without a download, and a release whose install
// failed (installfailure.h) is neither fetched nor staged before its retry
// time.
#pragma once
#include <cstdint>
#include <string>

#include "autoupdate/archiveverifier.h"
#include "autoupdate/ausettings.h"
#include "lib/asyncpp/multiplexnetthread.h"

namespace vantorel {

// A download answer must be larger than this to count as an archive.
constexpr int32_t kMinArchiveBody = 102400;
// Largest archive held in memory while it downloads.
constexpr uint32_t kMaxArchiveBody = 256u * 1024 * 1024;
// Largest version answer (a few hundred bytes of JSON): the check runs every
// hour over plain HTTP, so whoever answers it must not make the service
// hold and parse the download's worth of bytes.
constexpr uint32_t kMaxVersionAnswerBody = 64u * 1024;

class CheckNewVersion : public asyncpp::MultiplexNetThread<asyncpp::SelSelector> {
 public:
  static constexpr int32_t kCheckTimer = 0;
  static constexpr int32_t kDeadlineTimer = 1;
  static constexpr uint32_t kCheckSeconds = 3600;
  static constexpr uint32_t kWaitStagedSeconds = 10;
  // Whole answers: the version answer, and the archive (256 MiB at 150 kB/s).
  static constexpr uint32_t kAnswerDeadlineSeconds = 120;
  static constexpr uint32_t kDownloadDeadlineSeconds = 1800;
  // Connection tags.
  static constexpr int32_t kCheckConn = 1;
  static constexpr int32_t kDownloadConn = 2;

  // pubkey_hex: the raw Ed25519 public key (64 hex digits) that archives
  // must be signed with; empty when none was built in (nothing is staged).
  CheckNewVersion(const AuSettings& settings, SharedVersions& versions, std::string pubkey_hex);
  ~CheckNewVersion() override;

  void on_timer(uint32_t timerid, int32_t type, uint64_t data, uint32_t value) override;
  void on_close(asyncpp::NetConnect* conn) override;
  int32_t on_error(asyncpp::NetConnect* conn, int32_t error) override;
  void process_net_msg(asyncpp::NetConnect* conn) override;
  // Frames each answer within its own cap (body_cap_of).
  int32_t frame(asyncpp::NetConnect* conn) override;

  uint16_t http_port = 80;
  uint32_t check_seconds = kCheckSeconds;
  uint32_t answer_deadline = kAnswerDeadlineSeconds;
  uint32_t download_deadline = kDownloadDeadlineSeconds;

 private:
  static uint32_t body_cap_of(const asyncpp::NetConnect* conn);
  void check();
  void send_check_req(int32_t conn_id);
  void send_download_req(int32_t conn_id);
  void on_version_answer(asyncpp::NetConnect* conn, const char* body, int32_t len);
  void on_download_answer(asyncpp::NetConnect* conn, const char* body, int32_t len);
  int stage_archive(const char* body, int32_t len);
  // True when the offered release waits for the retry time of a failed install.
  bool held_back(const UpdateManifest& offered);
  // True when the offered release lies staged and verified already.
  bool staged_already(const UpdateManifest& offered, const std::string& sig);
  void arm_check(uint32_t seconds);
  // Opens the connection of one step of the chain with its deadline.
  int open_conn(const char* addr, int32_t tag, uint32_t deadline, int32_t* conn_id);
  void end_deadline();
  void on_deadline(uint64_t data);

  const AuSettings& settings_;
  SharedVersions& versions_;
  std::string pubkey_hex_;
  uint32_t check_timer_ = 0;
  bool timer_armed_ = false;
  char resolved_addr_[40] = {};
  uint32_t status_ = 0;
  std::string download_url_;
  std::string download_host_;
  UpdateManifest manifest_;
  std::string archive_sig_;
  // The connection whose answer is awaited, and its deadline.
  int32_t active_conn_ = -1;
  uint32_t active_serial_ = 0;
  uint32_t deadline_timer_ = 0;
  bool deadline_armed_ = false;
  uint32_t deadline_seconds_ = 0;
  // Why the awaited answer did not come (set by on_error and the deadline).
  std::string end_reason_;
};

}  // namespace vantorel
