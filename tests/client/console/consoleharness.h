// The console's test harness: the real local control thread on port 0 of
// loopback inside a ThreadKit (fake scheduler and login manager at their
// real addresses), a temporary web/ root, curl for requests as a browser or
// the watchdog would send them, and a raw socket client for hostile ones.
// The settings the thread reads (white list, data key, key flags, login) are
// saved and restored around each test.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/console/localctrlthread.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "lib/asyncpp/multiplexnetthread.h"
#include "tests/support/boundedwait.h"
#include "tests/support/childprocess.h"
#include "tests/support/restoreguardreset.h"
#include "tests/support/tempdir.h"
#include "tests/support/threadkit.h"

namespace testsupport {

// One HTTP answer as curl -i or a raw read shows it.
struct HttpAnswer {
  std::string head;  // status line and headers, without the blank line
  std::string body;
  // "HTTP/1.1 403 Forbidden" -> 403; 0 when there was no answer.
  int status() const;
  bool has_line(const std::string& line) const;
  std::string header(const std::string& name) const;
};
// Splits the first answer of raw bytes (its body by Content-Length).
HttpAnswer split_answer(const std::string& raw, size_t* used = nullptr);
// How often needle occurs in text (log lines, list items).
inline size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A blocking TCP client of 127.0.0.1:port, optionally from another loopback
// source address.
class RawClient {
 public:
  explicit RawClient(uint16_t port, const char* source = nullptr);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send_all(const std::string& bytes);
  // Reads until one whole answer is in (true) or the peer closes or the
  // limit passes (false); bytes read so far stay in received().
  bool read_answer(HttpAnswer* out, int limit_ms = 30000);
  // True when the peer closes the connection within the limit; what it sent
  // before goes to received().
  bool wait_closed(int limit_ms = 30000);
  // Bytes that arrive within limit_ms (used to show that nothing comes).
  std::string read_for(int limit_ms);
  void close_now();
  const std::string& received() const { return received_; }

 private:
  // Waits for bytes until limit_ms have passed since start: 1 with what came
  // appended to into, 0 when the peer closed (or the read failed), -1 when
  // the limit passed.
  int receive_some(std::chrono::steady_clock::time_point start, int limit_ms, std::string* into);

  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // curl -s -i with these arguments against http://127.0.0.1:port + target.
  HttpAnswer curl(const std::string& target, const std::vector<std::string>& args = {});
  // The same, started without waiting (for requests that park).
  std::unique_ptr<ChildProcess> curl_async(const std::string& target, const std::vector<std::string>& args = {});
  // curl run under another local account (nobody: uid and gid 65534).
  HttpAnswer curl_as_nobody(const std::string& target, const std::vector<std::string>& args = {});
  std::unique_ptr<ChildProcess> curl_as_nobody_async(const std::string& target,
                                                     const std::vector<std::string>& args = {});
  HttpAnswer finish(ChildProcess& child);
  std::string url(const std::string& target) const;

  // Pumps the fake scheduler until it holds n messages of type; the n-th.
  ThreadMsg* scheduler_wait(uint32_t type, size_t n = 1);
  // Answers as the scheduler does: ctx = value, ctx_extra = request id.
  bool scheduler_answer(uint32_t type, uint32_t value, uint32_t request_id);
  void set_data_key(bool set);
  // Runs on the test's thread before the local control thread starts.
  virtual void before_start(vantorel::LocalCtrlThread*) {}
  void write_web_file(const std::string& path, const std::string& bytes);

  TempDir tmp;
  ThreadKit kit;
  vantorel::LocalCtrlThread* thread = nullptr;
  FakeThread* scheduler = nullptr;
  uint16_t port = 0;

 private:
  std::atomic<bool> answered_{false};
  std::atomic<int32_t> listen_rc_{-1};
  std::atomic<uint16_t> port_{0};
  std::string saved_white_list_;
  uint8_t saved_key_[16] = {};
  uint32_t saved_flags_ = 0;
  uint64_t saved_user_ = 0;
  std::string saved_token_;
};

// ---------------------------------------------------------------- definitions


namespace console_detail {

inline int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace console_detail

inline int HttpAnswer::status() const { return head.size() >= 12 ? atoi(head.c_str() + 9) : 0; }

inline bool HttpAnswer::has_line(const std::string& line) const {
  return ("\r\n" + head + "\r\n").find("\r\n" + line + "\r\n") != std::string::npos;
}

inline std::string HttpAnswer::header(const std::string& name) const {
  std::string key = "\r\n" + name + ": ";
  size_t at = ("\r\n" + head).find(key);
  if (at == std::string::npos) return std::string();
  std::string rest = ("\r\n" + head).substr(at + key.size());
  return rest.substr(0, rest.find("\r\n"));
}

inline HttpAnswer split_answer(const std::string& raw, size_t* used) {
  HttpAnswer a;
  size_t end = raw.find("\r\n\r\n");
  if (used != nullptr) *used = 0;
  if (end == std::string::npos) return a;
  a.head = raw.substr(0, end);
  std::string len = a.header("Content-Length");
  size_t n = len.empty() ? raw.size() - end - 4 : static_cast<size_t>(atoll(len.c_str()));
  if (raw.size() - end - 4 < n) return HttpAnswer();
  a.body = raw.substr(end + 4, n);
  if (used != nullptr) *used = end + 4 + n;
  return a;
}

inline RawClient::RawClient(uint16_t port, const char* source) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source != nullptr) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source, &src.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

inline RawClient::~RawClient() { close_now(); }

inline void RawClient::close_now() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

inline bool RawClient::send_all(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

inline int RawClient::receive_some(std::chrono::steady_clock::time_point start, int limit_ms, std::string* into) {
  for (;;) {
    int left = limit_ms - static_cast<int>(console_detail::ms_since(start));
    if (left <= 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, left) != 1) continue;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    into->append(buf, static_cast<size_t>(n));
    return 1;
  }
}

inline bool RawClient::read_answer(HttpAnswer* out, int limit_ms) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    size_t used = 0;
    HttpAnswer a = split_answer(received_, &used);
    if (used > 0) {
      *out = a;
      received_.erase(0, used);
      return true;
    }
    if (receive_some(start, limit_ms, &received_) != 1) return false;
  }
}

inline bool RawClient::wait_closed(int limit_ms) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    const int r = receive_some(start, limit_ms, &received_);
    if (r != 1) return r == 0;
  }
}

inline std::string RawClient::read_for(int limit_ms) {
  auto start = std::chrono::steady_clock::now();
  std::string got;
  while (receive_some(start, limit_ms, &got) == 1) {
  }
  return got;
}

inline void ConsoleTest::SetUp() {
  using namespace vantorel;
  saved_white_list_ = system_info.white_list;
  system_info.get_data_key(saved_key_);
  saved_flags_ = system_info.key_flags.load();
  saved_user_ = system_info.user_id.load();
  saved_token_ = system_info.get_session_token();
  system_info.white_list = "127.0.0.1";
  system_info.key_flags.store(0);
  system_info.user_id.store(0);
  system_info.set_session_token("");
  set_data_key(false);
  reset_restore_guard();
  std::filesystem::create_directories(tmp.sub("web"));

  thread = kit.install(0, localctrl_thread_id, new LocalCtrlThread([this](int32_t rc, uint16_t p) {
                         port_ = p;
                         listen_rc_ = rc;
                         answered_ = true;
                       }));
  thread->web_root = tmp.sub("web") + "/";
  scheduler = kit.fake(0, taskschedular_thread_id);
  before_start(thread);
  kit.start(thread);
  ASSERT_TRUE(asyncpp::add_listener_any(0, localctrl_thread_id, localctrl_thread_id, &kit.frame(), thread));
  ASSERT_TRUE(wait_until([this] { return answered_.load(); }));
  ASSERT_EQ(0, listen_rc_.load());
  port = port_.load();
  ASSERT_NE(0, port);
}

inline void ConsoleTest::TearDown() {
  using namespace vantorel;
  kit.stop();
  reset_restore_guard();
  system_info.white_list = saved_white_list_;
  system_info.set_data_key(saved_key_);
  system_info.key_flags.store(saved_flags_);
  system_info.user_id.store(saved_user_);
  system_info.set_session_token(saved_token_);
}

inline std::string ConsoleTest::url(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port) + target;
}

inline std::unique_ptr<ChildProcess> ConsoleTest::curl_async(const std::string& target,
                                                             const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-i", "-g", "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url(target));
  return std::unique_ptr<ChildProcess>(new ChildProcess(argv, tmp.path()));
}

inline std::unique_ptr<ChildProcess> ConsoleTest::curl_as_nobody_async(const std::string& target,
                                                                      const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "/usr/bin/curl", "-s", "-i", "-g", "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url(target));
  return std::unique_ptr<ChildProcess>(new ChildProcess(argv, "/"));
}

inline HttpAnswer ConsoleTest::curl_as_nobody(const std::string& target, const std::vector<std::string>& args) {
  auto child = curl_as_nobody_async(target, args);
  return finish(*child);
}

inline HttpAnswer ConsoleTest::finish(ChildProcess& child) {
  child.wait(90000);
  return split_answer(child.output());
}

inline HttpAnswer ConsoleTest::curl(const std::string& target, const std::vector<std::string>& args) {
  auto child = curl_async(target, args);
  return finish(*child);
}

inline ThreadMsg* ConsoleTest::scheduler_wait(uint32_t type, size_t n) {
  if (!wait_until([&] {
        kit.pump(scheduler);
        return scheduler->count(type) >= n;
      })) {
    return nullptr;
  }
  size_t seen = 0;
  for (ThreadMsg& m : scheduler->received) {
    if (m.type == type && ++seen == n) return &m;
  }
  return nullptr;
}

inline bool ConsoleTest::scheduler_answer(uint32_t type, uint32_t value, uint32_t request_id) {
  return kit.frame().send_msg(type, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE, 0, vantorel::localctrl_thread_id,
                              scheduler, true, ctx_from_word(value), static_cast<int32_t>(request_id));
}

inline void ConsoleTest::set_data_key(bool set) {
  uint8_t key[16] = {};
  if (set) memset(key, 'k', sizeof key);
  vantorel::system_info.set_data_key(key);
}

inline void ConsoleTest::write_web_file(const std::string& path, const std::string& bytes) {
  std::string full = tmp.sub("web/" + path);
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream(full, std::ios::binary) << bytes;
}

}  // namespace testsupport
