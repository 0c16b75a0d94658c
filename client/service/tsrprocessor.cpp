/*
 * Runs catalogue rebuilds on a thread of their own, one at a time. Each pass handles the queued
 * messages, starts a retry that has fallen due and moves the current rebuilder one step; the
 * thread sleeps only after a pass in which none of these did anything. A start request or a due
 * retry creates the rebuilder and then asks for the task database backup, and later answers are
 * handed to that rebuilder. When it reports that it has finished it is destroyed, and the rebuild
 * mark in the live directory decides whether another try is planned.
 */
#include "client/service/tsrprocessor.h"

#include <algorithm>
#include <cstring>

#include "client/backup/fsentry.h"
#include "client/catalogue/rebuildmark.h"
#include "client/catalogue/taskstoreprocessorstart.h"
#include "client/core/keyflags.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/service/client.h"
#include "client/transfer/nettransmittergroupmsgctx.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"

namespace vantorel {

namespace {

// The ownership kind is checked before the cast, because ctx is untyped and only MSG_OWN_VIRTUAL
// marks it as a MsgContext here. A context of another class then gives null through the
// dynamic_cast, so callers need a single null test.
template <typename T>
T* context_of(const ThreadMsg* msg) {
  if (msg->ctx == nullptr || msg->ctx_kind != MSG_OWN_VIRTUAL) return nullptr;
  return dynamic_cast<T*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
}

}  // namespace

TSRProcessor::TSRProcessor() { idle_sleep_us = kIdleSleepUs; }

TSRProcessor::~TSRProcessor() = default;

void TSRProcessor::run() {
  while (!stopping()) {
    if (pass()) continue;
    // Only a running rebuild has steps to look at between messages; without
    // one the thread sleeps until a message comes.
    const uint64_t now = now_mono_us.load(std::memory_order_relaxed);
    if (rebuilder_) idle_sleep_us = rebuilder_->idle_us(kIdleSleepUs);
    else idle_sleep_us = retry_due_us_ == 0 ? asyncpp::kNoDeadline : (retry_due_us_ > now ? retry_due_us_ - now : 0);
    idle_wait(false);
  }
}

bool TSRProcessor::pass() {
  // Messages come first: a start request among them clears a planned retry before start_due_retry
  // looks at it. The results are kept in locals because calls joined by || would skip the later
  // steps once one returned true.
  const uint32_t handled = poll_once();
  const bool retried = start_due_retry();
  const bool stepped = step_rebuilder();
  return handled != 0 || retried || stepped;
}

bool TSRProcessor::step_rebuilder() {
  if (!rebuilder_) return false;
  TaskStoreRebuilder::Step step = rebuilder_->run();
  state_ = step.state;
  last_error_ = step.last_error;
  // A manual rebuild stays in this state until a request names its versions; any other goes on at
  // once with an empty list. Setting worked makes run() pass again without sleeping.
  if (state_ == static_cast<int32_t>(TaskStoreRebuilder::State::kTaskDbReady) && manual_ == 0) {
    rebuilder_->rebuild_index({});
    step.worked = true;
  }
  if (state_ == static_cast<int32_t>(TaskStoreRebuilder::State::kFinished)) {
    // Nothing is lent out any more: the rebuilder ends only when every
    // request has been answered.
    rebuilder_.reset();
    plan_retry();
    return true;
  }
  return step.worked;
}

void TSRProcessor::process_msg(ThreadMsg* msg) {
  switch (msg->type) {
    case MSG_TYPE_NTG_GET_FILE_INDEX_RESP: process_index_resp(msg, false); break;
    case MSG_TYPE_NTG_GET_DIR_INDEX_RESP: process_index_resp(msg, true); break;
    case MSG_TYPE_NTG_GET_SMALL_FILE_RESP: process_MSG_TYPE_NTG_GET_SMALL_FILE_RESP(msg); break;
    case MSG_TYPE_TSR_START: process_MSG_TYPE_TSR_START(msg); break;
    case MSG_TYPE_TSR_REBUILD_INDEX: process_MSG_TYPE_TSR_REBUILD_INDEX(msg); break;
    // Off the writers' threads: a check reads whole files.
    case MSG_TYPE_TSR_CHECK: check_catalogue_after_failed_transaction(); break;
    default: break;
  }
}

void TSRProcessor::process_index_resp(ThreadMsg* msg, bool dir) {
  if (!rebuilder_) return;
  // The context is a plain FSEntry here, not a MsgContext, so context_of cannot be used on it.
  auto* entry = static_cast<FSEntry*>(msg->ctx);
  // An answer with text owns it (malloc'd); an error answer carries its code.
  const bool has_text = msg->data_kind == MSG_OWN_FREE && msg->data != nullptr;
  const int32_t code = has_text ? 0 : code_from_data(msg->data);
  const char* text = has_text ? reinterpret_cast<const char*>(msg->data) : nullptr;
  const size_t len = has_text && msg->data_len > 0 ? static_cast<size_t>(msg->data_len) : 0;
  if (dir) rebuilder_->get_dirindex_resp(entry, code, text, len);
  else rebuilder_->get_fileindex_resp(entry, code, text, len);
}

void TSRProcessor::process_MSG_TYPE_NTG_GET_SMALL_FILE_RESP(ThreadMsg* msg) {
  const auto* r = context_of<NetTransmitterGroupGetSmallFileRespMsgCtx>(msg);
  if (r == nullptr) return;
  LOG_INFO("got file %s, errcode=%d", r->filename.c_str(), r->result);
  if (!rebuilder_) return;
  const bool has_bytes = r->result == 0 && msg->data != nullptr && msg->data_len > 0;
  // A failed or empty answer is passed on too, with null and length 0, so the rebuilder learns the
  // result.
  rebuilder_->get_taskdb_resp(r->result, r->filename, has_bytes ? msg->data : nullptr,
                              has_bytes ? static_cast<size_t>(msg->data_len) : 0, r->no_copy);
}

void TSRProcessor::process_MSG_TYPE_TSR_START(ThreadMsg* msg) {
  const auto* ctx = context_of<TaskStoreProcessorStartCtx>(msg);
  if (ctx == nullptr) return;
  if (rebuilder_) {
    LOG_INFO("catalogue rebuild requested while one runs (state %d), ignored", state_);
    return;
  }
  if (rebuilds_ >= kMaxRebuilds) {
    LOG_ERROR("catalogue rebuild requested again after %d rebuilds, refused; the catalogue needs a look", rebuilds_);
    return;
  }
  // The rebuild swaps the directory it rebuilds: while the primary store
  // works on another device's catalogue the own one is not the live store,
  // and a rebuild would replace it from under the switch.
  if ((system_info.key_flags.load(std::memory_order_acquire) & kKeyFlagOtherCatalogue) != 0) {
    LOG_ERROR("catalogue rebuild of %s refused: another device's catalogue is loaded", ctx->data_dir_name.c_str());
    return;
  }
  // Counted only after the refusals above, so a request turned away uses up none of the
  // kMaxRebuilds. Retries the thread starts itself are not counted either.
  ++rebuilds_;
  // This rebuild takes the place of a planned retry; the grown retry delay is kept.
  retry_due_us_ = 0;
  start_rebuilder(ctx->device_id, ctx->data_dir_name, ctx->manual, ctx->reopen);
  request_taskdb_backup_file();
}

void TSRProcessor::plan_retry() {
  bool pending = false;
  taskstore::rebuild_mark_pending(live_dir_, &pending);
  // A manual rebuild waits for the versions its caller names: not retried.
  if (!pending || manual_ != 0) {
    retry_delay_us_ = kFirstRetryDelayUs;
    return;
  }
  retry_due_us_ = now_mono_us.load(std::memory_order_relaxed) + retry_delay_us_;
  LOG_WARN("catalogue rebuild of %s failed, the stand-in stays: tried again in %llu s", live_dir_.c_str(),
           static_cast<unsigned long long>(retry_delay_us_ / 1000000));
  // Doubled after use, so the waits run 60, 120, 240, 480, 960 and 1920 s, then stay at 3600 s
  // because 3840 is over the limit. Only a rebuild that needs no retry sets the delay back to 60
  // s.
  retry_delay_us_ = std::min(retry_delay_us_ * 2, kMaxRetryDelayUs);
}

bool TSRProcessor::start_due_retry() {
  if (rebuilder_ || retry_due_us_ == 0 || now_mono_us.load(std::memory_order_relaxed) < retry_due_us_) return false;
  retry_due_us_ = 0;
  if ((system_info.key_flags.load(std::memory_order_acquire) & kKeyFlagOtherCatalogue) != 0) {
    LOG_WARN("catalogue rebuild retry of %s waits: another device's catalogue is loaded", live_dir_.c_str());
    // Plans again from the mark: while it is still set the next look comes after the doubled
    // delay, and once it is gone no retry remains.
    plan_retry();
    return true;
  }
  start_rebuilder(device_id_, data_dir_name_, 0, reopen_);
  request_taskdb_backup_file();
  return true;
}

void TSRProcessor::process_MSG_TYPE_TSR_REBUILD_INDEX(ThreadMsg* msg) {
  const auto* ctx = context_of<TaskStoreRebuildIndexCtx>(msg);
  if (ctx == nullptr || !rebuilder_) return;
  // The versions are taken only while the rebuilder waits for them without an error, judged by the
  // state copied at its last step.
  if (state_ != static_cast<int32_t>(TaskStoreRebuilder::State::kTaskDbReady) || last_error_ != 0) return;
  rebuilder_->rebuild_index(ctx->versions);
}

void TSRProcessor::start_rebuilder(const std::string& device_id, const std::string& data_dir_name, uint8_t manual,
                                   uint8_t reopen) {
  TaskStoreRebuilder::Setup setup;
  setup.device_id = device_id;
  setup.data_dir_name = data_dir_name;
  setup.live_dir = live_ != nullptr ? live_->dir() : std::string();
  if (setup.live_dir.empty()) setup.live_dir = system_info.data_dir;
  system_info.get_data_key(setup.key);
  setup.reopen = reopen != 0;
  setup.live = live_;
  setup.archive = archive_;
  // On a retry these parameters refer to the members themselves, and the assignment leaves them
  // unchanged.
  device_id_ = device_id;
  data_dir_name_ = data_dir_name;
  live_dir_ = setup.live_dir;
  reopen_ = reopen;
  LOG_INFO("catalogue rebuild %d of %s (device %s) starts", rebuilds_, setup.live_dir.c_str(), device_id.c_str());
  rebuilder_ = std::make_unique<TaskStoreRebuilder>(this, setup);
  std::memset(setup.key, 0, sizeof setup.key);
  manual_ = manual;
  // Cleared so that the result of the previous rebuild is not seen before the first step of this
  // one.
  state_ = 0;
  last_error_ = 0;
}

// Needs a rebuilder, so it is called only right after start_rebuilder.
void TSRProcessor::request_taskdb_backup_file() { rebuilder_->request_files({"TASKDB.BAK"}); }

}  // namespace vantorel
