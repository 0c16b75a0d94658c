// Helpers of the network thread tests: a blocking loopback client, a frame
// run on a thread of its own, an echo server thread and a thread that
// records the answers it receives.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/asyncpp/asyncframe.h"
#include "lib/asyncpp/multiplexnetthread.h"
#include "lib/asyncpp/netmsgtypes.h"
#include "lib/common/httprequest.h"
#include "lib/common/processclock.h"
#include "lib/platform/plat_socket.h"

namespace nettest {

// Waits for cond, at most limit_s seconds, so a broken server fails the
// test instead of hanging it.
inline bool wait_until(const std::function<bool()>& cond, int limit_s = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline const uint8_t kLoopback[4] = {127, 0, 0, 1};

class Client {
 public:
  Client() = default;
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connect(uint16_t port) {
    if (plat::socket_tcp(false, &sock_) != 0) return false;
    return plat::connect_ipv4(sock_, kLoopback, port) == 0;
  }
  // Sends everything; false when the peer went away first.
  bool send_all(const std::string& data) {
    size_t pos = 0;
    while (pos < data.size()) {
      size_t n = 0;
      if (plat::send_bytes(sock_, data.data() + pos, data.size() - pos, &n) != 0) return false;
      pos += n;
    }
    return true;
  }
  // Reads until want bytes arrived, the peer closed or limit_s passed.
  std::string read(size_t want, int limit_s = 20) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    while (got.size() < want && !closed_) {
      if (std::chrono::steady_clock::now() > end) break;
      plat::PollFd p{sock_, plat::kPollRead, 0};
      int ready = 0;
      plat::poll_sockets(&p, 1, 100, &ready);
      if (ready == 0) continue;
      char buf[65536];
      size_t n = 0;
      if (plat::recv_bytes(sock_, buf, sizeof buf, &n) != 0 || n == 0) {
        closed_ = true;
        break;
      }
      got.append(buf, n);
    }
    return got;
  }
  // True once the peer closed (or reset) the connection.
  bool wait_closed(int limit_s = 20) {
    read(SIZE_MAX, limit_s);
    return closed_;
  }
  void reset() {
    plat::set_linger_reset(sock_);
    close();
  }
  void close() {
    if (sock_ >= 0) plat::close_socket(sock_);
    sock_ = -1;
  }
  int sock() const { return sock_; }

 private:
  int sock_ = -1;
  bool closed_ = false;
};

// The net thread calls these while a test has the process out of
// descriptors. Clang's check of the dynamic type asks the kernel whether it
// may read the object's type record through a pipe, and takes a failed pipe
// for a bad object: that check is left out of the callbacks.
#if defined(__clang__)
#define NETTEST_NO_VPTR_CHECK __attribute__((no_sanitize("vptr")))
#else
#define NETTEST_NO_VPTR_CHECK
#endif

// Test server: raw bytes are echoed; an HTTP request is answered with
// "path=<path>" followed by ";<value>" per query or form parameter and
// "|<body>" when it has a body; the path "big" answers 4 KiB and "huge" a
// few MiB; HTTP responses it receives as a client are recorded.
class EchoThread : public asyncpp::MultiplexNetThread<asyncpp::SelSelector> {
 public:
  NETTEST_NO_VPTR_CHECK void process_net_msg(asyncpp::NetConnect* conn) override {
    ++handled;
    if (conn->http_kind == HTTP_KIND_RESPONSE || conn->http_kind == HTTP_KIND_RESPONSE_CHUNKED) {
      std::lock_guard<std::mutex> guard(mutex);
      responses.emplace_back(conn->recv_buf + conn->head_len, static_cast<size_t>(conn->body_len));
      return;
    }
    if (conn->http_kind == HTTP_KIND_UNKNOWN) {  // not HTTP: echo what is buffered
      reply(conn, std::string(conn->recv_buf, static_cast<size_t>(conn->recv_len)));
      return;
    }
    answer_http(conn);
  }

  NETTEST_NO_VPTR_CHECK int32_t frame(asyncpp::NetConnect* conn) override {
    ++frames;
    return NetBaseThread::frame(conn);
  }
  using NetBaseThread::frame;

  NETTEST_NO_VPTR_CHECK int32_t on_error(asyncpp::NetConnect*, int32_t error) override {
    last_error.store(error);
    ++errors;
    return 0;
  }
  NETTEST_NO_VPTR_CHECK void on_connect(asyncpp::NetConnect*) override { ++connects; }
  NETTEST_NO_VPTR_CHECK void on_close(asyncpp::NetConnect*) override { ++closes; }

  NETTEST_NO_VPTR_CHECK void reply(asyncpp::NetConnect* conn, const std::string& text) {
    uint8_t* copy = new uint8_t[text.size()];
    memcpy(copy, text.data(), text.size());
    if (send(*conn, copy, static_cast<int32_t>(text.size()), MSG_OWN_DELETE_ARRAY) != 0) delete[] copy;
  }

  NETTEST_NO_VPTR_CHECK void answer_http(asyncpp::NetConnect* conn) {
    char* target = strchr(conn->recv_buf, ' ') + 1;
    uint32_t len = static_cast<uint32_t>(static_cast<char*>(memchr(target, ' ', 4096)) - target);
    std::string body(conn->recv_buf + conn->head_len, static_cast<size_t>(conn->body_len));
    HttpTarget t;
    http_parse_target(t, target, len);
    std::string path = t.path;
    std::vector<char> form(body.begin(), body.end());
    form.resize(form.size() + 2);
    if (conn->http_kind != HTTP_KIND_GET) http_parse_query(t, form.data(), static_cast<uint32_t>(body.size()));
    std::string out = "path=" + path;
    for (const HttpParam& p : t.params) out += ";" + std::string(p.value, static_cast<size_t>(p.value_len));
    if (!body.empty()) out += "|" + body;
    if (path == "big") out = std::string(4096, 'b');
    if (path == "huge") {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 15728640\r\n\r\n";
      reply(conn, head);
      for (int i = 0; i < 60; ++i) reply(conn, std::string(262144, 'h'));
      return;
    }
    reply(conn, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(out.size()) + "\r\n\r\n" + out);
  }

  std::vector<std::string> take_responses() {
    std::lock_guard<std::mutex> guard(mutex);
    return responses;
  }

  std::atomic<int> frames{0};
  std::atomic<int> handled{0};
  std::atomic<int> errors{0};
  std::atomic<int> last_error{0};
  std::atomic<int> connects{0};
  std::atomic<int> closes{0};
  std::mutex mutex;
  std::vector<std::string> responses;
};

// Records the answers (3, 5, 9) it receives.
class Recorder : public asyncpp::BaseThread {
 public:
  struct Answer {
    uint32_t type;
    int32_t result;
    int32_t conn_id;
    std::string addr;
    std::string payload;
  };

  void process_msg(ThreadMsg* msg) override {
    Answer a{msg->type, -999, -1, "", ""};
    if (msg->data != nullptr && msg->data_len > 0) {
      a.payload.assign(reinterpret_cast<const char*>(msg->data), static_cast<size_t>(msg->data_len));
    }
    auto* base = msg->ctx_kind == MSG_OWN_VIRTUAL ? static_cast<asyncpp::MsgContext*>(msg->ctx) : nullptr;
    if (auto* c = dynamic_cast<asyncpp::AddConnectorCtx*>(base)) {
      a.result = c->result;
      a.conn_id = c->conn_id;
      a.addr = c->addr;
    } else if (auto* q = dynamic_cast<asyncpp::QueryDnsCtx*>(base)) {
      a.result = q->result;
      a.addr = q->addr;
    } else if (auto* l = dynamic_cast<asyncpp::AddListenerCtx*>(base)) {
      a.result = l->result;
      a.conn_id = l->conn_id;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    answers_.push_back(a);
  }

  std::vector<Answer> answers() {
    std::lock_guard<std::mutex> guard(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::vector<Answer> answers_;
};

// A frame with an echo server (listening on a loopback port) and a
// recorder in group 0, run on a thread of its own once start() is called.
class Harness {
 public:
  Harness() {
    echo = new EchoThread;
    recorder = new Recorder;
    frame.group(0)->add_thread(echo);
    frame.group(0)->add_thread(recorder);
  }
  ~Harness() { stop(); }

  // Listens before the threads run (the echo thread is not running yet).
  uint16_t listen(int32_t max_conns = asyncpp::kNoConnCap) {
    int sock = -1;
    EXPECT_EQ(echo->create_listen_socket("127.0.0.1", 0, 0, echo->index, true, &sock, max_conns), 0);
    std::string addr;
    uint16_t port = 0;
    plat::local_name(sock, &addr, &port);
    return port;
  }
  void start() {
    runner = std::thread([this] { frame.run(); });
  }
  // Runs the echo thread alone, without the main loop, with the process
  // clock held still until the test moves it (process_clock_refresh ends it).
  void start_held_clock() {
    now_us.store(now_us.load());
    now_sec.store(now_sec.load());
    now_mono_us.store(now_mono_us.load());
    runner = std::thread([this] { asyncpp::thread_main(echo); });
  }
  void stop() {
    if (!runner.joinable()) return;
    frame.request_stop();
    runner.join();
  }

  asyncpp::AsyncFrame frame;
  EchoThread* echo;
  Recorder* recorder;
  std::thread runner;
};

inline std::string http_response(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace nettest
