// Another device's task database: the download of its copy through the
// transmitters, deciphering it with that device's key, the checks and the
// placing of the copy beside the own data directory, and the switch of the
// primary store to it and back. The switches wait until no run is in
// progress, so a run never sees its store change under it. Scheduler
// thread only.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/catalogue/rebuildmark.h"
#include "client/catalogue/taskstore.h"
#include "client/core/keyflags.h"
#include "client/core/systeminfo.h"
#include "client/service/taskschedular.h"
#include "client/service/taskschedular_runs.h"
#include "client/catalogue/taskdbcopy.h"
#include "client/core/threadaddresses.h"
#include "client/transfer/nettransmittergroup.h"
#include "client/transfer/nettransmittergroupmsgctx.h"
#include "lib/common/ciphertable.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

namespace {

constexpr const char* kTaskDbName = "TASKDB.BAK";

uint32_t key_flags() { return system_info.key_flags.load(std::memory_order_acquire); }

// A refused id comes from outside: at most 64 bytes of it reach the log,
// with every byte outside printable ASCII shown as '?'.
std::string shown_id(const std::string& id) {
  std::string out = id.substr(0, 64);
  for (char& c : out) c = c < 0x20 || c > 0x7e ? '?' : c;
  return out;
}
void set_key_flags(uint32_t v) { system_info.key_flags.store(v, std::memory_order_release); }

}  // namespace

// ---------------------------------------------------------------- 140

void TaskSchedular::process_MSG_TYPE_TS_DOWNLOAD_TASKDB(ThreadMsg* msg) {
  const auto* ctx = static_cast<TaskSchedularDownloadTaskDBCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
  if (ctx == nullptr) return;
  // The id names a directory beside the own catalogue.
  if (!other_device_id_ok(ctx->device_id, system_info.device_id)) {
    LOG_ERROR("device id %s refused: a copy cannot be kept under that name", shown_id(ctx->device_id).c_str());
    return;
  }
  LOG_INFO("start downloading taskdb of device: %s...", ctx->device_id.c_str());
  system_info.set_other_device_id(ctx->device_id);
  system_info.set_data_key2(ctx->data_key);
  if (taskdb_download_state == 1) return;
  taskdb_download_state = 0;
  taskdb_retry_sent = false;
  // While switched the primary store still works on a copy: bit 0 stays.
  set_key_flags(kKeyFlagOtherDevice | (switched_device != 0 ? kKeyFlagOtherCatalogue : 0u));
  reload_node_addrs(0);
  get_taskdb_from_nettransmittergroup();
}

void TaskSchedular::reload_node_addrs(int32_t nodetype) {
  LOG_INFO("try to reload node addr...");
  system_info.clear_nodeaddrs();
  abort_node_connections(this);
  get_data_node_srv_addr(0, nodetype);
}

void TaskSchedular::get_taskdb_from_nettransmittergroup() {
  if (taskdb_download_state != 0) return;
  taskdb_download_state = 1;
  LOG_INFO("get taskdb file...");
  send_taskdb_request();
}

void TaskSchedular::send_taskdb_request() {
  auto* ctx = new NetTransmitterGroupGetSmallFileMsgCtx;
  ctx->deviceid = system_info.get_other_device_id();
  ctx->filename = kTaskDbName;
  ThreadMsg msg;
  msg.type = MSG_TYPE_NTG_GET_SMALL_FILE;
  msg.ctx = static_cast<asyncpp::MsgContext*>(ctx);
  msg.ctx_kind = MSG_OWN_VIRTUAL;
  msg.from_group = group_id();
  msg.from_thread = index;
  msg.to_group = nettransmitter_group_id;
  msg.to_thread = kNoAddress;
  // Its answer is matched by this number: an answer to an earlier request
  // (one before the switch to the archive nodes) must not be taken for it.
  if (++taskdb_request_no == 0) taskdb_request_no = 1;
  msg.ctx_extra = static_cast<int32_t>(taskdb_request_no);
  // A full group inbox takes it on a later round.
  if (taskdb_request_pending) taskdb_request_retry.release();
  taskdb_request_pending = !frame()->send_thread_msg(msg, false);
  if (taskdb_request_pending) taskdb_request_retry = std::move(msg);
}

void TaskSchedular::retry_taskdb_download() {
  if (taskdb_download_state != 5 || taskdb_retry_sent) return;
  taskdb_retry_sent = true;
  LOG_INFO("get taskdb file from archive node...");
  send_taskdb_request();
}

// ---------------------------------------------------------------- 198

void TaskSchedular::process_MSG_TYPE_NTG_GET_SMALL_FILE_RESP(ThreadMsg* msg) {
  const auto* r =
      static_cast<NetTransmitterGroupGetSmallFileRespMsgCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
  if (r == nullptr) return;
  LOG_INFO("got file %s, errcode=%d", r->filename.c_str(), r->result);
  const bool waiting = taskdb_download_state == 1 || (taskdb_download_state == 5 && taskdb_retry_sent);
  if (r->filename != kTaskDbName || !waiting) return;
  if (static_cast<uint32_t>(msg->ctx_extra) != taskdb_request_no) {
    LOG_WARN("answer to task database request %u dropped: request %u is out", static_cast<uint32_t>(msg->ctx_extra),
             taskdb_request_no);
    return;
  }
  // A stop of a run answers every transmitter request with the cancel's
  // code: the nodes were never asked, so they are asked again.
  if (r->result == kNtgCancelled) {
    LOG_INFO("task database request %u dropped by a cancel, asked again", taskdb_request_no);
    send_taskdb_request();
    return;
  }
  if (r->result != 0) {
    if (taskdb_download_state == 1) {
      LOG_INFO("retry from archive node...");
      taskdb_download_state = 5;
      taskdb_retry_sent = false;
      reload_node_addrs(1);
      return;
    }
    taskdb_download_failed(kKeyFlagDownloadFailed);
    return;
  }
  taskdb_download_state = 2;
  std::vector<uint8_t> plain;
  if (!decipher_copy(*msg, &plain)) {
    LOG_ERROR("taskdb of device %s does not fit its key", system_info.get_other_device_id().c_str());
    taskdb_download_failed(kKeyFlagWrongKey);
    return;
  }
  other_device_dir = other_device_dir_of(system_info.data_dir, system_info.get_other_device_id());
  // Checked again here: only a checked id may become a path.
  const int rc = other_device_id_ok(system_info.get_other_device_id(), system_info.device_id)
                     ? place_taskdb_copy(other_device_dir, plain.data(), plain.size())
                     : plat::err::kCrtBadArgument;
  std::fill(plain.begin(), plain.end(), 0);
  if (rc != 0) {
    taskdb_download_failed(rc == kTaskDbCopyUnfit ? kKeyFlagWrongKey : kKeyFlagDownloadFailed);
    return;
  }
  switch_to_other_pending = true;
  switch_when_idle();
}

bool TaskSchedular::decipher_copy(const ThreadMsg& msg, std::vector<uint8_t>* plain) {
  if (msg.data == nullptr || msg.data_len <= 0) return false;
  uint8_t key[16];
  system_info.get_data_key2(key);
  plain->assign(static_cast<size_t>(msg.data_len), 0);
  uint32_t len = static_cast<uint32_t>(msg.data_len);
  const int rc = cipher_table.decrypt(msg.data, static_cast<uint32_t>(msg.data_len), plain->data(), &len, key, 128);
  memset(key, 0, sizeof key);
  if (rc != 0 || len > plain->size()) return false;
  plain->resize(len);
  // Deciphering under a wrong key yields noise, often with valid padding.
  return has_sqlite_header(plain->data(), plain->size());
}

void TaskSchedular::taskdb_download_failed(uint32_t flag) {
  set_key_flags((key_flags() & ~(kKeyFlagOtherDevice | kKeyFlagWrongKey)) | flag);
  taskdb_download_state = 3;
  reload_node_addrs(0);
}

// ---------------------------------------------------------------- switches

uint32_t TaskSchedular::switch_when_idle() {
  uint32_t done = 0;
  if (taskdb_request_pending && frame()->send_thread_msg(taskdb_request_retry, false)) {
    taskdb_request_pending = false;
    ++done;
  }
  if (status != TS_IDLE) return done;
  if (switch_to_other_pending) {
    switch_to_other_pending = false;
    switch_device_to_other();
    ++done;
  }
  if (switch_back_pending) {
    switch_back_pending = false;
    switch_device_back();
    ++done;
  }
  return done;
}

void TaskSchedular::switch_device_to_other() {
  LOG_INFO("%s", other_device_dir.c_str());
  // The archive store shares the primary store's task database; it must not
  // follow it onto another device's copy.
  if (switched_device == 0) {
    archive_open_before_switch = taskstore::archive_task_store.is_open();
    // Also a linked one that did not open: it would keep the own task database.
    taskstore::detach_archive_taskstore(taskstore::archive_task_store);
  }
  task_store.close();
  task_store.set_dir(other_device_dir);
  const int rc = task_store.open();
  if (rc != 0) {
    LOG_ERROR("catalogue of device %s not opened: %d", system_info.get_other_device_id().c_str(), rc);
    reopen_own_store();
    set_key_flags((key_flags() & ~(kKeyFlagOtherCatalogue | kKeyFlagOtherDevice)) | kKeyFlagDownloadFailed);
    taskdb_download_state = 3;
    return;
  }
  set_key_flags(key_flags() | kKeyFlagOtherCatalogue);
  switched_device = 1;
}

void TaskSchedular::reopen_own_store() {
  task_store.close();
  task_store.set_dir(system_info.data_dir);
  const int rc = task_store.open();
  if (rc != 0) LOG_ERROR("own catalogue %s not reopened: %d", system_info.data_dir.c_str(), rc);
  switched_device = 0;
  if (archive_open_before_switch && rc == 0 &&
      taskstore::attach_archive_taskstore(taskstore::archive_task_store, task_store) != 0) {
    LOG_ERROR("archive catalogue not reopened");
  }
  archive_open_before_switch = false;
}

void TaskSchedular::process_MSG_TYPE_TS_SWITCH_DEVICE_BACK(ThreadMsg* msg) {
  if (switched_device != 1 || migrate_state != 0 || !migrate_queue.empty()) return;
  switch_back_request.release();
  switch_back_request.type = msg->type;
  switch_back_request.from_group = msg->from_group;
  switch_back_request.from_thread = msg->from_thread;
  switch_back_request.to_group = msg->to_group;
  switch_back_request.to_thread = msg->to_thread;
  switch_back_request.ctx_extra = msg->ctx_extra;
  switch_back_pending = true;
  switch_when_idle();
}

void TaskSchedular::switch_device_back() {
  if (switched_device != 1) return;
  LOG_INFO("%s", system_info.data_dir.c_str());
  reopen_own_store();
  set_key_flags(key_flags() & ~(kKeyFlagOtherCatalogue | kKeyFlagOtherDevice));
  reload_node_addrs(0);
  frame()->send_resp_msg(MSG_TYPE_TS_SWITCH_DEVICE_BACK_RESP, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE,
                         switch_back_request, this, nullptr, switch_back_request.ctx_extra);
}

// ---------------------------------------------------------------- after a deletion round

namespace {

// Set in the catalogue when a round deleted versions, cleared when a copy
// of the task database reached the nodes: a kill or an unreachable node in
// between leaves it set, and the copy goes out again.
constexpr const char* kCopyOutdatedKey = "taskdbcopyoutdated";
constexpr uint32_t kCopyRetrySec = 30;

}  // namespace

// A copy uploaded at the end of a backup lists the versions a later round
// deleted; a rebuild from it would look for their objects. Every round that
// deleted something uploads the copy again (its answer ends no run).
void TaskSchedular::upload_taskdb_after_round() {
  mark_taskdb_copy_outdated();
  send_outdated_taskdb_copy();
}

void TaskSchedular::mark_taskdb_copy_outdated() {
  if (task_store.set_value(kCopyOutdatedKey, "1") != 0) LOG_WARN("task database copy not marked outdated");
  // Only a copy taken from here on holds what the mark stands for.
  copy_marked_at = copy_counter;
}

bool TaskSchedular::working_in_own_catalogue() const {
  return switched_device == 0 && (key_flags() & kKeyFlagOtherDevice) == 0;
}

void TaskSchedular::arm_copy_retry() {
  if (!round_copy_retry_armed) add_timer(kCopyRetrySec, TS_TIMER_TASKDB_COPY, 0, 0);
  round_copy_retry_armed = true;
}

void TaskSchedular::send_outdated_taskdb_copy() {
  // Another device's catalogue is never uploaded as this device's copy.
  if (round_copy_no != 0 || !working_in_own_catalogue() || task_store.get_int64_value(kCopyOutdatedKey) != 1) {
    return;
  }
  // A run sends its own copy at its end, which carries the same; should the
  // run end without one, the copy goes out on a later try.
  if (status != TS_IDLE) {
    arm_copy_retry();
    return;
  }
  // Held while a rebuild is pending, and looked at again later: a rebuilt
  // catalogue brings its own state, and one the nodes hold no copy of is the
  // device's own from then on and owes the nodes its copy.
  bool pending = true;
  taskstore::rebuild_mark_pending(system_info.data_dir, &pending);
  if (pending) {
    arm_copy_retry();
    return;
  }
  int rc = taskstore::backup_taskdb_local();
  uint32_t no = 0;
  if (rc == 0) rc = send_smallfile_to_nettransmittergroup(taskstore::get_taskdb_backup_path(), &no);
  if (rc != 0) {
    LOG_ERROR("outdated task database copy not sent: %d; sent again in %u s", rc, kCopyRetrySec);
    arm_copy_retry();
    return;
  }
  round_copy_no = no;
  LOG_INFO("outdated task database copy sent (copy %u)", no);
}

bool TaskSchedular::taskdb_copy_answered(uint32_t no, int32_t code) {
  const bool runs_copy = no != 0 && no == run_copy_no;
  const bool rounds_copy = no != 0 && no == round_copy_no;
  if (!runs_copy && !rounds_copy) {
    LOG_WARN("answer %d to task database copy %u dropped: no such copy is out", static_cast<int>(code), no);
    return false;
  }
  if (rounds_copy) round_copy_no = 0;
  if (!working_in_own_catalogue()) return true;
  const bool marked = task_store.get_int64_value(kCopyOutdatedKey) != 0;
  if (code == 0) {
    // A copy taken before the last mark lacks what the mark was set for.
    if (marked && static_cast<int32_t>(no - copy_marked_at) > 0 && task_store.set_value(kCopyOutdatedKey, "0") != 0) {
      LOG_WARN("task database copy stored, but not marked so");
    }
    if (rounds_copy) LOG_INFO("outdated task database copy stored (copy %u)", no);
    return true;
  }
  if (marked) {
    LOG_WARN("task database copy %u not stored: %d; sent again in %u s", no, static_cast<int>(code), kCopyRetrySec);
    arm_copy_retry();
  }
  return true;
}

// ---------------------------------------------------------------- 200

void TaskSchedular::process_MSG_TYPE_TS_RUN_TASK(ThreadMsg*) {
  if ((key_flags() & kKeyFlagOtherDevice) != 0 && taskdb_download_state == 0) {
    get_taskdb_from_nettransmittergroup();
    return;
  }
  run_task(0, 0, true);
}

}  // namespace vantorel
