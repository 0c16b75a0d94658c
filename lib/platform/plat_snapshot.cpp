/*
 * Answers for the snapshot service where there is none: a provider without state whose steps each
 * give a fixed result. A caller that asks load() first learns at once that no snapshot can be
 * taken. The steps that return a code give one that is negative as an int32_t (0x80004001 is
 * -2147467263), so a test for "below 0" sees a failure.
 */
#include "lib/platform/plat_snapshot.h"

namespace plat {
namespace {

// Linux has no volume snapshot service: load() fails, so the handler never
// calls the other steps; they answer "not available" all the same.
class UnavailableSnapshotProvider final : public SnapshotProvider {
 public:
  bool load() override { return false; }
  int32_t begin_session() override { return kSnapshotNotAvailable; }
  int32_t create_backup() override { return kSnapshotNotAvailable; }
  int32_t init_backup() override { return kSnapshotNotAvailable; }
  int32_t gather_writers(std::vector<SnapshotWriter>*) override { return kSnapshotNotAvailable; }
  int32_t start_set(std::string*) override { return kSnapshotNotAvailable; }
  std::vector<std::string> list_volumes() override { return {}; }
  int32_t add_volume(const std::string&, std::string*) override { return kSnapshotNotAvailable; }
  int32_t add_component(const SnapshotWriter&, const SnapshotComponent&) override {
    return kSnapshotNotAvailable;
  }
  int32_t set_backup_state() override { return kSnapshotNotAvailable; }
  int32_t prepare_backup() override { return kSnapshotNotAvailable; }
  int32_t make_snapshots() override { return kSnapshotNotAvailable; }
  int32_t snapshot_device(const std::string&, std::string*, std::string*) override {
    return kSnapshotNotAvailable;
  }
  // The releasing steps have no result to give and nothing was taken, so there is nothing to undo.
  void delete_set(const std::string&) override {}
  void finish_backup(bool) override {}
  void release_backup() override {}
  void end_session() override {}
};

}  // namespace

// Each call makes a new object, which the caller owns.
std::unique_ptr<SnapshotProvider> system_snapshot_provider() {
  return std::make_unique<UnavailableSnapshotProvider>();
}

}  // namespace plat
