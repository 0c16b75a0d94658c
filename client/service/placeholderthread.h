// PlaceholderThread: stands at the fixed place of a worker whose subsystem is
// not built yet, so the thread layout, the address globals and the message
// routing are already those of the finished service. It logs each message it
// takes and otherwise does nothing. The list of threads still standing in
// this way is kept in client.cpp (create_* helpers).
#pragma once
#include <string>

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
class PlaceholderHttpThread : public asyncpp::MultiplexNetThread<asyncpp::SelSelector> {
 public:
  void process_net_msg(asyncpp::NetConnect* conn) override;
};

}  // namespace vantorel
