/*
 * Wraps std::thread behind a hidden Impl and turns its exceptions into codes. A started object
 * stays busy until join, even after its body has returned; then it can start again.
 */
#include "lib/platform/plat_thread.h"

#include <pthread.h>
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

// Needed because destroying a std::thread that is still joinable terminates the process.
OsThread::~OsThread() { join(); }

int OsThread::start(std::function<void()> body, const std::string& name) {
  if (impl_->thread.joinable()) return 170;  // ERROR_BUSY
  try {
    impl_->thread = std::thread([body = std::move(body), name] {
      // Runs on the new thread because the naming call affects its caller; a failure to name does
      // not stop the body.
      if (!name.empty()) set_current_thread_name(name);
      body();
    });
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
  // Cached per thread, so the system call happens once in each.
  static thread_local uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
  return tid;
}

int set_current_thread_name(const std::string& name) {
  // pthread_setname_np rejects longer names instead of cutting them.
  const std::string cut = name.substr(0, kThreadNameMax);
  const int rc = pthread_setname_np(pthread_self(), cut.c_str());
  return rc == 0 ? 0 : map_errno(rc);
}

std::string current_thread_name() {
  char name[kThreadNameMax + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return std::string();
  return name;
}

}  // namespace plat
