/*
 * Keeps a connection to the log server, announces the device ID on it and, when the server asks,
 * sends the log and dump files of the installation directory in compressed segments. Two timers
 * drive connecting and announcing, and the handlers arm the next step. A command arrives through
 * frame() and process_net_msg(), which only sets up job_; poll() then feeds the segments out as
 * the send queue drains. While conn_status_ is 0 send_data() refuses everything, and a closed
 * connection drops the job.
 */
#include "autoupdate/loguploader.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "autoupdate/logmessage.h"
#include "lib/common/inifile.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_fs.h"

namespace vantorel {

namespace {

// Segments queued ahead of the socket while an upload runs.
constexpr size_t kUploadWindow = 2;

// The extension may stand anywhere after the 8-character prefix, so zervasrv.log.1 counts too, and
// a name holding both extensions lands in both lists.
bool matches(const std::string& name, const char* ext) {
  return name.compare(0, 8, "zervasrv") == 0 && name.find(ext, 8) != std::string::npos;
}

}  // namespace

LogUploader::LogUploader(const AuSettings& settings) : settings_(settings) { arm(kConnectTimer, 1); }

LogUploader::~LogUploader() {
  end_upload();
  for (int t = 0; t < 2; ++t) {
    if (timer_armed_[t]) del_timer(timer_ids_[t]);
  }
}

// One timer of each type at a time: a reconnect replaces the announcement
// chain of the connection before it instead of starting a second one.
void LogUploader::arm(int32_t type, uint32_t seconds) {
  if (timer_armed_[type]) del_timer(timer_ids_[type]);
  timer_ids_[type] = add_timer(seconds, type, 0, 0);
  timer_armed_[type] = true;
}

void LogUploader::on_timer(uint32_t timerid, int32_t type, uint64_t data, uint32_t value) {
  if (type != kAuthTimer && type != kConnectTimer) {
    NetBaseThread::on_timer(timerid, type, data, value);
    return;
  }
  // An expiry that arm() has already replaced carries an old id and is dropped. The flag is
  // cleared before the handler runs, so its arm() does not delete the timer that just fired.
  if (!timer_armed_[type] || timer_ids_[type] != timerid) return;
  timer_armed_[type] = false;
  if (type == kAuthTimer) send_auth_req();
  else connect_to_server();
}

int LogUploader::check_config_ready() {
  IniFile ini;
  if (ini.ini_load(settings_.ini_path().c_str()) != 0) LOG_WARN("No zerva.ini found, auto generate!");
  log_server_host_ = ini.ini_get("LogSrv", "host");
  return log_server_host_.empty() ? -1 : 0;
}

int LogUploader::connect_to_server() {
  LOG_INFO("connect to log server manager(%s).", log_server_host_.c_str());
  connect_attempts_ = std::min(connect_attempts_ + 1, kMaxAttempts);
  if (check_config_ready() != 0) {
    // The wait grows by 30 seconds with each failed attempt until kMaxAttempts caps it: a counter
    // raised from 1 to 2 gives 60 seconds.
    arm(kConnectTimer, connect_attempts_ * 30);
    return -1;
  }
  int conn_id = -1;
  int rc = create_connect_socket(log_server_host_.c_str(), log_server_port, true, 0, &conn_id);
  m_conn_ = {rc, conn_id};
  LOG_INFO("m_conn.first = %d, m_conn.second = %d, conn_status[%d]", m_conn_.first, m_conn_.second, conn_status_);
  if (rc == 0) {
    connect_attempts_ = 1;
    conn_status_ = 1;
    arm(kAuthTimer, 1);
    return 0;
  }
  conn_status_ = 0;
  arm(kConnectTimer, connect_attempts_ * 30);
  return -1;
}

void LogUploader::send_auth_req() {
  IniFile ini;
  if (ini.ini_load(settings_.ini_path().c_str()) != 0) LOG_WARN("No zerva.ini found, auto generate!");
  const std::string& device_id = ini.ini_get("General", "DeviceID");
  if (device_id.empty()) {
    arm(kAuthTimer, 30);
    return;
  }
  int rc = send_data(reinterpret_cast<const uint8_t*>(device_id.data()), device_id.size(), kLogCmdHello, "device id");
  // Announces again after an hour; after a failed send, also one refused while disconnected, it
  // tries again in 30 seconds.
  arm(kAuthTimer, rc == 0 ? 3600 : 30);
}

int LogUploader::send_data(const uint8_t* data, size_t len, uint16_t cmd, const std::string& tag) {
  size_t total = log_msg_size(tag.size(), len);
  uint8_t* buf = new (std::nothrow) uint8_t[total];
  if (buf == nullptr) {
    LOG_ERROR("out of memory");
    return -1;
  }
  if (conn_status_ == 0) {
    delete[] buf;
    LOG_ERROR("connection is closed.");
    return -1;
  }
  log_msg_write_head(buf, cmd, tag, len);
  if (len > 0) memcpy(buf + kLogMsgHeadLen + tag.size(), data, len);
  // On success the message belongs to the network layer, which frees it as the flag says; after a
  // failure it is still owned here and must be deleted.
  int32_t rc = send(m_conn_.second, buf, static_cast<int32_t>(total), MSG_OWN_DELETE_ARRAY);
  if (rc != 0) {
    delete[] buf;
    LOG_ERROR("send data error: %d", rc);
    return rc;
  }
  LOG_DEBUG("data send out, OK.");
  return 0;
}

int32_t LogUploader::frame(asyncpp::NetConnect* conn) {
  return log_msg_frame(reinterpret_cast<const uint8_t*>(conn->recv_buf), conn->recv_len);
}

void LogUploader::process_net_msg(asyncpp::NetConnect* conn) {
  // frame() handed over a whole message: at least its 18-byte head.
  if (conn->recv_len < static_cast<int32_t>(kLogMsgHeadLen)) return;
  uint16_t cmd = static_cast<uint16_t>(static_cast<uint8_t>(conn->recv_buf[12]) |
                                       (static_cast<uint8_t>(conn->recv_buf[13]) << 8));
  if (cmd == kLogCmdUpload) {
    process_log_upload();
  } else if (cmd == kLogCmdHelloAck) {
    LOG_INFO("Hello acked by Server.");
  } else {
    LOG_WARN("recved unexpected cmd: %d", cmd);
  }
}

std::vector<std::string> LogUploader::collect_upload_files(const std::string& dir) {
  std::vector<std::string> logs;
  std::vector<std::string> dumps;
  plat::DirStream* ds = nullptr;
  if (plat::dir_stream_open(dir.c_str(), &ds) != 0) return logs;
  std::string name;
  int type = 0;
  while (plat::dir_stream_next(ds, &name, &type) == 0) {
    if (type != plat::kEntryFile) continue;
    if (matches(name, ".log")) logs.push_back(name);
    if (matches(name, ".dmp")) dumps.push_back(name);
  }
  plat::dir_stream_close(ds);
  // Directory order is arbitrary; sorting sends the logs in name order, ahead of the dumps.
  std::sort(logs.begin(), logs.end());
  std::sort(dumps.begin(), dumps.end());
  logs.insert(logs.end(), dumps.begin(), dumps.end());
  return logs;
}

void LogUploader::process_log_upload() {
  LOG_INFO("Recieve the log upload cmd, processing");
  if (job_) {
    LOG_INFO("an upload runs already, request ignored");
    return;
  }
  std::unique_ptr<UploadJob> job(new (std::nothrow) UploadJob);
  if (job) job->rdbuf.reset(new (std::nothrow) uint8_t[kSegmentSize]);
  if (!job || !job->rdbuf) {
    LOG_FATAL("Assertion 'rdbuf != nullptr' failed. errno:%d[%s]", ENOMEM, strerror(ENOMEM));
    fprintf(stderr, "Assertion 'rdbuf != nullptr' failed.\n");
    abort();
  }
  // Nothing is sent here. An empty list needs no special case: pump_upload() ends such a job when
  // it finds no file to open.
  job->files = collect_upload_files(settings_.install_dir);
  job_ = std::move(job);
}

bool LogUploader::open_next_file() {
  while (job_->next_file < job_->files.size()) {
    // The index moves on before the open, so a file that cannot be opened is skipped, not tried
    // again.
    const std::string& name = job_->files[job_->next_file++];
    LOG_INFO("sending file: %s", name.c_str());
    std::string path = settings_.install_dir + name;
    job_->current = fopen(path.c_str(), "rbe");
    if (job_->current != nullptr) return true;
  }
  return false;
}

void LogUploader::end_upload() {
  if (!job_) return;
  if (job_->current != nullptr) fclose(job_->current);
  job_.reset();
}

// Tops up the send queue and returns; the window keeps a large upload from piling up in memory,
// and job_ holds the position for the next call.
int32_t LogUploader::pump_upload() {
  int32_t queued = 0;
  while (job_ && conn_status_ == 1 && conn.state == asyncpp::CONN_ESTABLISHED &&
         conn.send_queue.size() < kUploadWindow) {
    if (job_->segments_left == 0) {
      LOG_WARN("upload ends after %u segments", kMaxSegments);
      end_upload();
      break;
    }
    if (job_->current == nullptr && !open_next_file()) {
      end_upload();
      break;
    }
    size_t got = fread(job_->rdbuf.get(), 1, kSegmentSize, job_->current);
    // A file whose length is a multiple of kSegmentSize ends here: its last full segment left it
    // open, and this empty read does not count against segments_left.
    if (got == 0) {
      fclose(job_->current);
      job_->current = nullptr;
      continue;
    }
    // Room for the worst case, so an incompressible segment still arrives whole.
    uLongf room = compressBound(static_cast<uLong>(got));
    std::unique_ptr<uint8_t[]> packed(new (std::nothrow) uint8_t[room]);
    if (!packed) {
      LOG_FATAL("Assertion 'compressbuf != nullptr' failed. errno:%d[%s]", ENOMEM, strerror(ENOMEM));
      fprintf(stderr, "Assertion 'compressbuf != nullptr' failed.\n");
      abort();
    }
    int zrc = compress2(packed.get(), &room, job_->rdbuf.get(), static_cast<uLong>(got), Z_DEFAULT_COMPRESSION);
    int rc = zrc == Z_OK ? send_data(packed.get(), room, kLogCmdLogData, "log data") : -1;
    if (zrc != Z_OK) LOG_ERROR("compress fail:%d", zrc);
    --job_->segments_left;
    ++queued;
    // A short read was the last of the file. A failed compression or send gives up the rest of
    // this file, and the job stays for the next one.
    if (rc != 0 || got < kSegmentSize) {
      fclose(job_->current);
      job_->current = nullptr;
    }
  }
  return queued;
}

int32_t LogUploader::poll() {
  // Queued first, so that the base class's turn already finds the new segments.
  int32_t n = pump_upload();
  return n + NonblockConnectThread::poll();
}

void LogUploader::on_close(asyncpp::NetConnect*) {
  LOG_INFO("connection closed, re-connecting soon.");
  conn_status_ = 0;
  // The upload is dropped, not resumed: after reconnecting the server must ask again, and a new
  // job starts from the first file.
  end_upload();
  arm(kConnectTimer, 30);
}

int32_t LogUploader::on_error(asyncpp::NetConnect*, int32_t error) {
  // Status 0 holds back pump_upload() and send_data(); the job itself is kept here, and on_close()
  // ends it.
  conn_status_ = 0;
  LOG_WARN("socket error:%d", error);
  return 0;
}

}  // namespace vantorel
