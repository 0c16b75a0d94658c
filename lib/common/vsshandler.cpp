#include "lib/common/vsshandler.h"

#include <cstdio>

#include "lib/common/logger.h"
#include "lib/platform/plat_time.h"

namespace vantorel {
namespace {

// Attempts while another snapshot set is being created: the scheduler thread
// waits here, so the wait is bounded (about ten minutes at the usual pause).
constexpr unsigned kMaxStartAttempts = 600;

// Step numbers carried by the error lines, one per step of taking a set.
enum Step : unsigned {
  kStepSession = 59,
  kStepCreateBackup = 63,
  kStepInitBackup = 67,
  kStepWriters = 71,
  kStepStartSet = 151,
  kStepComponents = 195,
  kStepBackupState = 200,
  kStepPrepare = 203,
  kStepSnapshot = 218,
  kStepDevice = 236,
};

}  // namespace

VssHandler vss_handler;

VssHandler::VssHandler() : VssHandler(plat::system_snapshot_provider()) {}

VssHandler::VssHandler(std::unique_ptr<plat::SnapshotProvider> provider)
    : provider_(std::move(provider)) {
  load();
}

VssHandler::~VssHandler() { release(); }

void VssHandler::use_provider(std::unique_ptr<plat::SnapshotProvider> provider) {
  release();
  provider_ = std::move(provider);
  load();
}

// Runs at static initialisation, before the logger is configured: the
// outcome is logged later by log_availability().
void VssHandler::load() { loaded_ = provider_ && provider_->load(); }

void VssHandler::log_availability() const {
  // A system without the service is the normal case on Linux, not a fault.
  if (!loaded_) {
    LOG_INFO("vss library not found!!!");
    return;
  }
  LOG_INFO("vssapi.dll found !!!");
}

int VssHandler::fail(int32_t hr, unsigned step) {
  LOG_ERROR("error: %x, line:%u", static_cast<unsigned>(hr), step);
  std::printf("error: %x, line:%u\n", static_cast<unsigned>(hr), step);
  last_result_ = hr;
  return hr;
}

int VssHandler::create() {
  if (!loaded_) {
    // Said once at start (log_availability); every run would repeat it.
    LOG_DEBUG("vssapi not found, skip vss...");
    return 0;
  }
  last_result_ = 0;
  writers_.clear();
  snapshots_.clear();

  int32_t hr = provider_->begin_session();
  if (hr < 0) return fail(hr, kStepSession);
  state_.store(kSession, std::memory_order_release);
  hr = provider_->create_backup();
  if (hr < 0) return fail(hr, kStepCreateBackup);
  state_.store(kBackup, std::memory_order_release);
  hr = provider_->init_backup();
  if (hr < 0) return fail(hr, kStepInitBackup);
  hr = provider_->gather_writers(&writers_);
  if (hr < 0) return fail(hr, kStepWriters);
  hr = start_set_waiting();
  if (hr < 0) return fail(hr, kStepStartSet);
  add_volumes();
  hr = add_components();
  if (hr < 0) return fail(hr, kStepComponents);
  hr = provider_->set_backup_state();
  if (hr < 0) return fail(hr, kStepBackupState);
  hr = provider_->prepare_backup();
  if (hr < 0) return fail(hr, kStepPrepare);
  hr = provider_->make_snapshots();
  if (hr < 0) return fail(hr, kStepSnapshot);
  state_.store(kSetCreated, std::memory_order_release);

  for (VssSnapshotEntry& snap : snapshots_) {
    std::string volume_name;
    hr = provider_->snapshot_device(snap.snapshot_id, &volume_name, &snap.device);
    if (hr < 0) return fail(hr, kStepDevice);
    snap.known = 1;
    LOG_INFO("%s -> %s", volume_name.c_str(), snap.device.c_str());
  }
  // Publishes the finished list to the reader threads of get_vss_path.
  state_.store(kUsable, std::memory_order_release);
  return 0;
}

int32_t VssHandler::start_set_waiting() {
  int32_t hr = provider_->start_set(&snapshot_set_id_);
  for (unsigned attempt = 1; hr == plat::kSnapshotSetInProgress && attempt < kMaxStartAttempts;
       ++attempt) {
    plat::sleep_ms(retry_wait_ms_);
    LOG_DEBUG("waiting...");
    hr = provider_->start_set(&snapshot_set_id_);
  }
  return hr;
}

void VssHandler::add_volumes() {
  for (std::string root : provider_->list_volumes()) {
    if (root.empty()) continue;
    // A volume is matched as a path prefix; the separator keeps "/data" from
    // claiming "/database".
    if (root.back() != '/') root.push_back('/');
    std::printf("Drive: %s ", root.c_str());
    VssSnapshotEntry snap;
    int32_t hr = provider_->add_volume(root, &snap.snapshot_id);
    if (hr < 0) {
      LOG_INFO("%s ignored by %X !!!", root.c_str(), static_cast<unsigned>(hr));
      std::printf("ignored by %X !!!\n", static_cast<unsigned>(hr));
      continue;
    }
    snap.volume = root;
    snapshots_.push_back(std::move(snap));
    LOG_INFO("%s added!!!", root.c_str());
    std::printf("added!!!\n");
  }
}

int32_t VssHandler::add_components() {
  for (const VssWriterEntry& writer : writers_) {
    for (const VssComponentEntry& component : writer.components) {
      if (!component.selectable) continue;
      int32_t hr = provider_->add_component(writer, component);
      if (hr < 0 && hr != plat::kSnapshotObjectExists) return hr;
    }
  }
  return 0;
}

std::string VssHandler::get_vss_path(const std::string& path) const {
  if (state() != kUsable) return path;
  // Mount points nest ("/" and "/data/"): the deepest volume holding the
  // path is the one whose snapshot has its contents.
  const VssSnapshotEntry* best = nullptr;
  size_t rest_at = 0;
  for (const VssSnapshotEntry& snap : snapshots_) {
    const std::string& vol = snap.volume;
    if (best && vol.size() <= best->volume.size()) continue;
    if (path.compare(0, vol.size(), vol) == 0) {
      best = &snap;
      rest_at = vol.size();
    } else if (!path.empty() && path.size() + 1 == vol.size() &&
               vol.compare(0, path.size(), path) == 0) {
      best = &snap;  // the volume's root named without its final '/'
      rest_at = path.size();
    }
  }
  if (!best) return path;
  std::string out = best->device + "/" + path.substr(rest_at);
  LOG_DEBUG("%s -> %s", path.c_str(), out.c_str());
  return out;
}

void VssHandler::release() {
  int st = state();
  if (st == kIdle) return;
  // Readers see the set go away before the list does.
  state_.store(kIdle, std::memory_order_release);
  if (st >= kSetCreated) provider_->delete_set(snapshot_set_id_);
  if (st >= kBackup) {
    provider_->finish_backup(last_result_ == 0);
    provider_->release_backup();
  }
  provider_->end_session();
  snapshot_set_id_.clear();
  snapshots_.clear();
  writers_.clear();
}

}  // namespace vantorel

std::string vss_translate_path(const std::string& path) {
  return vantorel::vss_handler.get_vss_path(path);
}
