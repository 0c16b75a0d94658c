/*
 * Hands rebuild requests to an installed sender, or keeps the latest one until a sender is
 * installed, with one mutex guarding both.
 */
#include "client/catalogue/taskstoreprocessorstart.h"

#include <mutex>
#include <optional>

namespace vantorel::taskstore {

namespace {

struct RebuildRequests {
  std::mutex mutex;
  RebuildRequestSender sender;
  std::optional<std::string> pending;
};

RebuildRequests& requests() {
  static RebuildRequests r;
  return r;
}

}  // namespace

bool set_rebuild_request_sender(RebuildRequestSender sender) {
  RebuildRequests& r = requests();
  std::lock_guard<std::mutex> lk(r.mutex);
  r.sender = std::move(sender);
  if (!r.sender || !r.pending) return true;
  std::string dir = std::move(*r.pending);
  r.pending.reset();
  // The sender runs with the mutex held, so it must not call either function here, which would
  // lock the same mutex again.
  return r.sender(dir);
}

bool request_taskstore_rebuild(const std::string& data_dir_name) {
  RebuildRequests& r = requests();
  std::lock_guard<std::mutex> lk(r.mutex);
  if (!r.sender) {
    r.pending = data_dir_name;
    return true;
  }
  return r.sender(data_dir_name);
}

}  // namespace vantorel::taskstore
