// PlaceholderThread: stands at the fixed place of a worker whose subsystem is
// not built yet, so the thread layout, the address globals and the message
// routing are already those of the finished service. It logs each message it
// takes and otherwise does nothing. The list of threads still standing in
// this way is kept in client.cpp (create_* helpers).
#pragma once
#include <cstdint>
#include <string>

#include "lib/asyncpp/basethread.h"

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

}  // namespace vantorel
