// The snapshot service as the shadow copy handler (lib/common/vsshandler.h)
// drives it: a session, a backup with its writers, one snapshot set of
// volumes, and the device under which each snapshot can be read. Each call
// is one step of taking or releasing a set, so the handler keeps the order of
// the steps, their logging and the release of exactly what was done.
//
// Linux offers no such service: system_snapshot_provider() reports "not
// available" and the backup reads the live files. A file-system snapshot
// provider (or a test's fake) fills the same interface.
//
// Results are HRESULT-style: 0 success, negative failure.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plat {

// Another snapshot set is being created; StartSet may be tried again later.
constexpr int32_t kSnapshotSetInProgress = static_cast<int32_t>(0x80042316u);
// The object (a component) is already part of the backup.
constexpr int32_t kSnapshotObjectExists = static_cast<int32_t>(0x8004230Du);
// The service is not there.
constexpr int32_t kSnapshotNotAvailable = static_cast<int32_t>(0x80004001u);

struct SnapshotComponent {
  std::string logical_path;
  uint8_t selectable = 0;
  uint32_t writer_index = 0;
  std::string component_name;
  uint32_t component_type = 0;
};

// An application that takes part in the backup, with its components.
struct SnapshotWriter {
  std::string writer_id;
  std::string instance_id;
  std::string name;
  std::vector<SnapshotComponent> components;
};

class SnapshotProvider {
 public:
  virtual ~SnapshotProvider() = default;

  // Binds the service; false when the system offers none. Called once.
  virtual bool load() = 0;

  // Taking a set, in this order.
  virtual int32_t begin_session() = 0;
  virtual int32_t create_backup() = 0;
  virtual int32_t init_backup() = 0;
  virtual int32_t gather_writers(std::vector<SnapshotWriter>* writers) = 0;
  virtual int32_t start_set(std::string* set_id) = 0;
  // Roots of every volume the machine has ("/" and further mount points),
  // each ending in '/'.
  virtual std::vector<std::string> list_volumes() = 0;
  virtual int32_t add_volume(const std::string& volume, std::string* snapshot_id) = 0;
  virtual int32_t add_component(const SnapshotWriter& writer, const SnapshotComponent& component) = 0;
  virtual int32_t set_backup_state() = 0;
  virtual int32_t prepare_backup() = 0;
  virtual int32_t make_snapshots() = 0;
  // Where the snapshot of one added volume can be read, and the volume name
  // the service reports for it.
  virtual int32_t snapshot_device(const std::string& snapshot_id, std::string* volume_name,
                                  std::string* device) = 0;

  // Releasing, in this order, each only when its taking step was reached.
  virtual void delete_set(const std::string& set_id) = 0;
  virtual void finish_backup(bool completed) = 0;  // false: abort towards the writers
  virtual void release_backup() = 0;
  virtual void end_session() = 0;
};

// The provider of this system: on Linux one that is never available.
std::unique_ptr<SnapshotProvider> system_snapshot_provider();

}  // namespace plat
