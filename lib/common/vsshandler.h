// The shadow copy handler: for a file backup run it takes one snapshot set of
// every volume the snapshot service accepts, so that the directory walk and
// the file reader see a consistent image, and it releases the set when the
// run ends. Paths are redirected into the snapshot by vss_translate_path
// (used by the file-system helpers when a caller asks for the snapshot).
//
// One process-wide instance, vss_handler. create() and release() run on the
// scheduler thread, paired per backup run, while no walk or read of the run is
// active; get_vss_path() may run on any thread during the run. When the set is
// not usable every path comes back unchanged and the backup reads live files,
// which is always the case on Linux (the system provider is never available).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/platform/plat_snapshot.h"

namespace vantorel {

struct VssSnapshotEntry {
  std::string volume;       // the volume root, ending in '/'
  std::string snapshot_id;  // given by the service when the volume was added
  uint8_t known = 0;        // 1 once device was read
  std::string device;       // where the snapshot of the volume can be read
};

using VssComponentEntry = plat::SnapshotComponent;
using VssWriterEntry = plat::SnapshotWriter;

class VssHandler {
 public:
  // States: nothing held, session open, backup created, set created, set usable.
  enum State : int { kIdle = 0, kSession = 1, kBackup = 2, kSetCreated = 3, kUsable = 4 };

  VssHandler();  // the system's provider
  explicit VssHandler(std::unique_ptr<plat::SnapshotProvider> provider);
  ~VssHandler();
  VssHandler(const VssHandler&) = delete;
  VssHandler& operator=(const VssHandler&) = delete;

  // Releases what is held and binds another provider (a file-system snapshot
  // provider chosen at start-up, or a test's fake).
  void use_provider(std::unique_ptr<plat::SnapshotProvider> provider);

  // Logs once, at INFO, whether the service is there; start-up calls it
  // after configuring the logger (the handler is built before that).
  void log_availability() const;

  // Takes the snapshot set: 0, or the result of the failing step (the state
  // then stays where that step left it; release() must still be called).
  // Without a service: 0 and nothing is held.
  int create();
  // path redirected into the snapshot of the deepest volume it lies on while
  // the set is usable; otherwise path unchanged.
  std::string get_vss_path(const std::string& path) const;
  // Undoes exactly what create() did; aborts the backup towards the writers
  // when create() failed.
  void release();

  int state() const { return state_.load(std::memory_order_acquire); }
  int last_result() const { return last_result_; }
  const std::vector<VssSnapshotEntry>& snapshots() const { return snapshots_; }
  const std::vector<VssWriterEntry>& writers() const { return writers_; }
  // Pause between attempts while another snapshot set is being created.
  void set_retry_wait_ms(uint32_t ms) { retry_wait_ms_ = ms; }

 private:
  void load();
  int fail(int32_t hr, unsigned step);
  int32_t start_set_waiting();
  void add_volumes();
  int32_t add_components();

  std::unique_ptr<plat::SnapshotProvider> provider_;
  bool loaded_ = false;
  int32_t last_result_ = 0;
  std::atomic<int> state_{kIdle};
  std::string snapshot_set_id_;
  std::vector<VssSnapshotEntry> snapshots_;
  std::vector<VssWriterEntry> writers_;
  uint32_t retry_wait_ms_ = 1000;
};

extern VssHandler vss_handler;

}  // namespace vantorel

// The path as the snapshot of the running backup shows it (vss_handler),
// or unchanged when there is none.
std::string vss_translate_path(const std::string& path);
