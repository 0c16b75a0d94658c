// Helpers of the update service's tests: files in a temporary installation
// directory, a frame that runs one thread under test, and a loopback
// stand-in for the backup service's control port inside the test process.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/asyncpp/asyncframe.h"

namespace autest {

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

inline bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// One thread under test in a frame of its own, with the frame's main loop
// (the process clock) on a thread; stopped and joined on destruction.
class FrameRunner {
 public:
  explicit FrameRunner(asyncpp::BaseThread* t) { frame.group(0)->add_thread(t); }
  ~FrameRunner() { stop(); }
  void start() { runner = std::thread([this] { frame.run(); }); }
  void stop() {
    if (!runner.joinable()) return;
    frame.request_stop();
    runner.join();
  }
  asyncpp::AsyncFrame frame;
  std::thread runner;
};

// A loopback HTTP responder on 127.0.0.1:port: it records each request head
// and answers with `answer` as a JSON body, or never answers when wedged.
class FakeConsole {
 public:
  FakeConsole(uint16_t port, std::string answer, bool wedged = false) : answer_(std::move(answer)), wedged_(wedged) {
    ls_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(ls_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(ls_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(ls_, 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeConsole() {
    stop_ = true;
    shutdown(ls_, SHUT_RDWR);
    thread_.join();
    close(ls_);
    for (int fd : held_) close(fd);
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  int accepted() const { return accepted_.load(); }
  void set_answer(const std::string& a) {
    std::lock_guard<std::mutex> hold(lock_);
    answer_ = a;
  }

 private:
  void serve() {
    while (!stop_) {
      int fd = accept4(ls_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      if (wedged_) {
        held_.push_back(fd);
        continue;
      }
      std::string head;
      char c;
      while (recv(fd, &c, 1, 0) == 1) {
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
      }
      std::string body;
      {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back(head);
        body = answer_;
      }
      std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      (void)n;
      // The end of the answer, as a close would tell it; the socket itself
      // stays open (as the service's keeps its connection), so the watchdog
      // can still ask who owns it.
      shutdown(fd, SHUT_WR);
      held_.push_back(fd);
    }
  }

  std::string answer_;
  bool wedged_;
  int ls_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::mutex lock_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace autest
