// LogUploader: keeps one TCP connection to the vendor's log server (the
// dotted IPv4 address in [LogSrv] host, port 1280), announces the device
// with its identifier after each connect and then hourly, and when the
// server asks for it sends the backup service's log files and crash dumps of
// the installation directory, each cut into segments of 25 MiB that travel
// as one zlib stream each.
//
// Files go in name order, logs ("zervasrv*.log*") before dumps
// ("zervasrv*.dmp*"), since the server learns file boundaries only from the
// order. One request sends at most kMaxSegments segments; segments are read
// and compressed only as the connection drains, so a large dump never sits
// in memory whole. Only regular files are sent, never what a link points to.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "autoupdate/ausettings.h"
#include "autoupdate/nonblocknetthread.h"

namespace vantorel {

class LogUploader : public asyncpp::NonblockConnectThread {
 public:
  static constexpr int32_t kAuthTimer = 0;
  static constexpr int32_t kConnectTimer = 1;
  static constexpr uint16_t kLogServerPort = 1280;
  static constexpr uint32_t kSegmentSize = 26214400;
  // One request fills at most the connection's send queue once.
  static constexpr uint32_t kMaxSegments = asyncpp::kSendLimit;
  static constexpr uint32_t kMaxAttempts = 50;

  explicit LogUploader(const AuSettings& settings);
  ~LogUploader() override;

  void on_timer(uint32_t timerid, int32_t type, uint64_t data, uint32_t value) override;
  void on_close(asyncpp::NetConnect* conn) override;
  int32_t on_error(asyncpp::NetConnect* conn, int32_t error) override;
  int32_t frame(asyncpp::NetConnect* conn) override;
  void process_net_msg(asyncpp::NetConnect* conn) override;
  int32_t poll() override;

  // The names of dir's regular files to upload, in upload order.
  static std::vector<std::string> collect_upload_files(const std::string& dir);

  uint16_t log_server_port = kLogServerPort;

 private:
  struct UploadJob {
    std::vector<std::string> files;
    size_t next_file = 0;
    FILE* current = nullptr;
    uint32_t segments_left = kMaxSegments;
    std::unique_ptr<uint8_t[]> rdbuf;
  };

  int check_config_ready();
  int connect_to_server();
  void send_auth_req();
  int send_data(const uint8_t* data, size_t len, uint16_t cmd, const std::string& tag);
  void process_log_upload();
  // Queues segments while the connection has room; returns segments queued.
  int32_t pump_upload();
  bool open_next_file();
  void end_upload();
  void arm(int32_t type, uint32_t seconds);

  const AuSettings& settings_;
  uint32_t connect_attempts_ = 1;
  std::string log_server_host_;
  std::pair<int32_t, int32_t> m_conn_{0, -1};
  uint8_t conn_status_ = 0;
  uint32_t timer_ids_[2] = {0, 0};
  bool timer_armed_[2] = {false, false};
  std::unique_ptr<UploadJob> job_;
};

}  // namespace vantorel
