#include "lib/platform/plat_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "lib/platform/plat_errors.h"

namespace plat {

struct OsThread::Impl {
  std::thread thread;
};

OsThread::OsThread() : impl_(new Impl) {}

OsThread::~OsThread() { join(); }

int OsThread::start(std::function<void()> body) {
  if (impl_->thread.joinable()) return 170;  // ERROR_BUSY
  try {
    impl_->thread = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return map_errno(e.code().value() ? e.code().value() : EAGAIN);
  }
  return 0;
}

void OsThread::join() {
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool OsThread::started() const { return impl_->thread.joinable(); }

uint32_t current_thread_id() {
  static thread_local uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
  return tid;
}

}  // namespace plat
