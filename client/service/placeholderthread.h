// PlaceholderThread: stands at the fixed place of a worker whose subsystem is
// not built yet, so the thread layout, the address globals and the message
// routing are already those of the finished service. It logs each message it
// takes and otherwise does nothing. The list of threads still standing in
// this way is kept in client.cpp (create_* helpers).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "lib/asyncpp/basethread.h"
#include "lib/asyncpp/multiplexnetthread.h"

namespace vantorel {

class PlaceholderThread : public asyncpp::BaseThread {
 public:
  explicit PlaceholderThread(const char* name) : name_(name) {}
  void init() override;
  void process_msg(ThreadMsg* msg) override;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// The local control thread's place until the console is built: it listens
// like the real one and answers every request with the service's canned
// "404 Not found", so a caller learns at once that nothing is served yet.
// Start-up asks it to listen on the control port in its own name, so the
// answer to that request comes back here and is passed to on_listen_answer.
class PlaceholderHttpThread : public asyncpp::MultiplexNetThread<asyncpp::SelSelector> {
 public:
  // result: 0 when the port is bound and listening, else the bind or listen error.
  using ListenAnswer = std::function<void(int32_t result, uint16_t port)>;

  explicit PlaceholderHttpThread(ListenAnswer on_listen_answer = nullptr)
      : on_listen_answer_(std::move(on_listen_answer)) {}
  void process_msg(ThreadMsg* msg) override;
  void process_net_msg(asyncpp::NetConnect* conn) override;

 private:
  ListenAnswer on_listen_answer_;
};

}  // namespace vantorel
