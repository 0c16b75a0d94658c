/*
 * Plays a transmitter group from memory: its threads take requests from inboxes and rings, and
 * each request is answered at once, held, or made to wait for a predicate. Every pass of a thread
 * serves its own inbox first, then requests put aside earlier, then the group inbox and the rings.
 * take() counts a request and decides its fate, answer() picks the handler, and reply() or
 * deliver() sends the result back. Script, stored content and counters live in the group under one
 * mutex, which tests and threads share; the queues of requests put aside belong to the single
 * thread that took them.
 */
#include "tests/support/faketransmitter.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include "client/backup/chunk.h"
#include "client/core/msgtypes.h"
#include "client/transfer/nettransmittergroupmsgctx.h"
#include "lib/common/strconv.h"
#include "lib/platform/plat_errcodes.h"

namespace testsupport {

namespace {

// Only the chunk's fields are read here (no out-of-line member of the
// service library), so the support library links into every test program.
std::string id_text_of(const vantorel::Chunk* chunk) {
  char text[vantorel::kChunkIdTextSize + 1];
  bin_to_hex(chunk->id, vantorel::kChunkIdSize, text);
  return std::string(text, vantorel::kChunkIdTextSize);
}

}  // namespace

// The containers of this class are used without a lock because only pass() and what it calls touch
// them. So a thread is driven either by run() or by pump(), not by both at the same time.
class FakeTransmitterThread : public asyncpp::BaseThread {
 public:
  explicit FakeTransmitterThread(FakeTransmitterGroup* owner) : owner_(owner) {}
  ~FakeTransmitterThread() override = default;

  void run() override {
    while (!stopping()) {
      if (!pass()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // One look at the own inbox, the held requests, the group inbox and the
  // three rings; true when anything was done.
  bool pass() {
    bool busy = false;
    ThreadMsg msg;
    // The own inbox is read even while paused, so a cancel still gets through when the rings are
    // full and nobody drains them.
    if (inbox.pop(&msg, 1) == 1) {
      busy = true;
      if (msg.type == MSG_TYPE_TS_CANCEL_TASK) cancel(msg);
      else take(msg, false);
    }
    // release_answers() only clears the flag; the held requests are answered here, on the next
    // pass, before newer ones are taken.
    if (!holding() && !held_.empty()) {
      busy = true;
      answer_held();
    }
    busy |= answer_no_longer_waiting();
    if (!paused()) {  // every ring gets its turn
      // The |= operator does not short-circuit, so one busy source never keeps the next from its
      // turn. The flag marks the two chunk rings, whose requests count in taken_from_rings_.
      busy |= take_one(group->inbox, false);
      busy |= take_one(owner_->put_ring, true);
      busy |= take_one(owner_->get_ring, true);
      busy |= take_one(owner_->sub_ring, false);
    }
    return busy;
  }

 private:
  template <typename Ring>
  bool take_one(Ring& ring, bool chunk_ring) {
    ThreadMsg msg;
    if (ring.pop(&msg, 1) != 1) return false;
    take(msg, chunk_ring);
    return true;
  }

  // This and the next two helpers lock mu_ themselves. The mutex is not recursive, so they must
  // not be called with it held.
  bool holding() const {
    std::lock_guard<std::mutex> lk(owner_->mu_);
    return owner_->script_.holding;
  }
  bool paused() const {
    std::lock_guard<std::mutex> lk(owner_->mu_);
    return owner_->script_.paused;
  }
  bool stores_when_taken() const {
    std::lock_guard<std::mutex> lk(owner_->mu_);
    return owner_->script_.slow_node;
  }

  // A node that has the bytes and has not answered yet; its late answer
  // stores nothing more.
  void keep_chunk_bytes(const ThreadMsg& msg) {
    auto* chunk = static_cast<vantorel::Chunk*>(msg.ctx);
    const std::string id = id_text_of(chunk);
    // A put that is scripted to fail stores nothing, here as in put_chunk().
    if (owner_->chunk_result(id) != 0) return;
    owner_->store_chunk(id, std::vector<uint8_t>(chunk->data, chunk->data + (chunk->data ? chunk->data_len : 0)));
    // Remembers the request by its chunk pointer, so that put_chunk() does not store again. If a
    // test erases the chunk while the put is held, the late answer does not bring it back.
    stored_when_taken_.insert(chunk);
  }

  // Counts a request once, when it is taken, however long it is then put aside. Only messages that
  // is_transmitter_request() accepts can be held; the others go on to be answered even while
  // holding.
  void take(ThreadMsg& msg, bool from_ring) {
    bool hold = false;
    {
      // The lock ends with this block because stores_when_taken(), chunk_result() and
      // upload_waits() below lock the same mutex again.
      std::lock_guard<std::mutex> lk(owner_->mu_);
      ++owner_->taken_[msg.type];
      if (from_ring && (msg.type == MSG_TYPE_NTG_PUT_CHUNK || msg.type == MSG_TYPE_NTG_GET_CHUNK))
        ++owner_->taken_from_rings_;
      if (owner_->script_.holding && vantorel::is_transmitter_request(msg.type)) {
        ++owner_->held_;
        hold = true;
      }
    }
    if (hold) {
      if (msg.type == MSG_TYPE_NTG_PUT_CHUNK && stores_when_taken()) keep_chunk_bytes(msg);
      held_.push_back(static_cast<ThreadMsg&&>(msg));
      return;
    }
    if (msg.type == MSG_TYPE_NTG_PUT_CHUNK &&
        owner_->upload_waits(id_text_of(static_cast<vantorel::Chunk*>(msg.ctx)))) {
      waiting_.push_back(static_cast<ThreadMsg&&>(msg));
      return;
    }
    answer(msg);
  }

  // Puts whose chunk no deletion holds back any more, in arrival order.
  bool answer_no_longer_waiting() {
    bool any = false;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (owner_->upload_waits(id_text_of(static_cast<vantorel::Chunk*>(it->ctx)))) {
        ++it;
        continue;
      }
      // Moved out before erase() destroys the element; erase() then returns the next one, so the
      // walk goes on in arrival order past puts that still wait.
      ThreadMsg msg = static_cast<ThreadMsg&&>(*it);
      it = waiting_.erase(it);
      answer(msg);
      any = true;
    }
    return any;
  }

  void answer_held() {
    // Runs until the queue is empty, even if hold_answers() is called again meanwhile. Each
    // request leaves the count before its answer: with three held and a delay of 50 ms, held()
    // reads 2 during the first delay, and the last answer goes out after at least 150 ms.
    while (!held_.empty()) {
      ThreadMsg msg = static_cast<ThreadMsg&&>(held_.front());
      held_.pop_front();
      {
        std::lock_guard<std::mutex> lk(owner_->mu_);
        --owner_->held_;
      }
      answer(msg);
    }
  }

  void answer(ThreadMsg& msg) {
    uint32_t delay = 0;
    {
      // The delay is copied under the lock and slept without it, so tests can go on scripting and
      // reading while an answer is delayed.
      std::lock_guard<std::mutex> lk(owner_->mu_);
      delay = owner_->script_.delay_ms;
    }
    if (delay != 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    switch (msg.type) {
      case MSG_TYPE_NTG_PUT_CHUNK: put_chunk(msg); break;
      case MSG_TYPE_NTG_GET_CHUNK: get_chunk(msg); break;
      case MSG_TYPE_NTG_PUT_FILE_INDEX: put_index(msg, MSG_TYPE_NTG_PUT_FILE_INDEX_RESP); break;
      case MSG_TYPE_NTG_PUT_DIR_INDEX: put_index(msg, MSG_TYPE_NTG_PUT_DIR_INDEX_RESP); break;
      case MSG_TYPE_NTG_GET_FILE_INDEX:
      case MSG_TYPE_NTG_GET_DIR_INDEX: get_index(msg); break;
      case MSG_TYPE_NTG_PUT_SMALL_FILE: put_small_file(msg); break;
      case MSG_TYPE_NTG_GET_SMALL_FILE: get_small_file(msg); break;
      case MSG_TYPE_NTG_DEL_CHUNK:
      case MSG_TYPE_NTG_DEL_INDEX: record_deletion(msg); break;
      default: break;  // subscriptions: counted, released with msg
    }
  }

  void record_deletion(const ThreadMsg& msg) {
    FakeTransmitterGroup::Deletion d;
    if (msg.type == MSG_TYPE_NTG_DEL_CHUNK) {
      auto* c = static_cast<vantorel::NetTransmitterGroupDelChunkMsgCtx*>(msg.ctx);
      d.chunks = true;
      // The ids are copied because the lists belong to the request's context; a null list leaves
      // the record's list empty.
      if (c->chunk_ids != nullptr) d.chunk_ids = *c->chunk_ids;
    } else {
      auto* c = static_cast<vantorel::NetTransmitterGroupDelIndexMsgCtx*>(msg.ctx);
      d.backuptime = c->backuptime;
      if (c->filehashes != nullptr) d.filehashes = *c->filehashes;
    }
    std::lock_guard<std::mutex> lk(owner_->mu_);
    if (owner_->keep_deletions_) owner_->deletions_.push_back(std::move(d));
  }

  void put_chunk(ThreadMsg& msg) {
    auto* chunk = static_cast<vantorel::Chunk*>(msg.ctx);
    const std::string id = id_text_of(chunk);
    int code = owner_->chunk_result(id);
    // erase() returns 1 for a chunk whose bytes were kept while the put was held and 0 for any
    // other, so the bytes are stored just once.
    if (code == 0 && stored_when_taken_.erase(chunk) == 0) {
      std::vector<uint8_t> bytes(chunk->data, chunk->data + (chunk->data ? chunk->data_len : 0));
      owner_->store_chunk(id, std::move(bytes));
    }
    reply(msg, MSG_TYPE_NTG_PUT_CHUNK_RESP, code, nullptr, 0);
  }

  void get_chunk(ThreadMsg& msg) {
    auto* chunk = static_cast<vantorel::Chunk*>(msg.ctx);
    const std::string id = id_text_of(chunk);
    int code = owner_->chunk_result(id);
    std::vector<uint8_t> bytes;
    // The scripted result comes first; the store is looked at only when that is 0.
    if (code == 0 && !owner_->stored_chunk(id, &bytes)) code = 2;
    if (code != 0) {
      reply(msg, MSG_TYPE_NTG_GET_CHUNK_RESP, code, nullptr, 0);
      return;
    }
    // malloc() matches the MSG_OWN_FREE that reply() sets. An empty chunk still gets one byte,
    // since malloc(0) may return null and reply() takes a null payload to mean that only a code is
    // sent.
    auto* copy = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    reply(msg, MSG_TYPE_NTG_GET_CHUNK_RESP, 0, copy, static_cast<int32_t>(bytes.size()));
  }

  // An index request's key and text travel in its context; the entry it
  // names is the requester's and may be gone by now.
  static const vantorel::NetTransmitterGroupIndexMsgCtx* index_request(const ThreadMsg& msg) {
    // The kind is checked first because only a MSG_OWN_VIRTUAL context may be read as a
    // MsgContext. The dynamic_cast then gives null for other contexts, which lets reply() ask this
    // of any request.
    if (msg.ctx == nullptr || msg.ctx_kind != MSG_OWN_VIRTUAL) return nullptr;
    return dynamic_cast<const vantorel::NetTransmitterGroupIndexMsgCtx*>(
        static_cast<const asyncpp::MsgContext*>(msg.ctx));
  }

  void put_index(ThreadMsg& msg, uint32_t answer) {
    const auto* req = index_request(msg);
    // A null req always gets a code other than 0, which is what keeps the lines below from using
    // it.
    int code = req == nullptr ? plat::err::kCrtBadArgument : owner_->index_result(req->filehash);
    if (code == 0) owner_->store_index(req->filehash, req->backuptime, req->text);
    reply(msg, answer, code, nullptr, 0);
  }

  void get_index(ThreadMsg& msg) {
    const uint32_t type = vantorel::is_file_index_request(msg.type) ? MSG_TYPE_NTG_GET_FILE_INDEX_RESP
                                                                    : MSG_TYPE_NTG_GET_DIR_INDEX_RESP;
    const auto* req = index_request(msg);
    int code = req == nullptr ? plat::err::kCrtBadArgument : owner_->index_result(req->filehash);
    std::string text;
    if (code == 0 && !owner_->stored_index(req->filehash, req->backuptime, &text)) code = 2;
    if (code != 0) {
      reply(msg, type, code, nullptr, 0);
      return;
    }
    // The copy includes the closing zero byte but the length sent does not: "abc" takes 4 bytes
    // and is sent with length 3. An empty text thus has a payload too and is not mistaken for a
    // bare code.
    auto* copy = static_cast<uint8_t*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    reply(msg, type, 0, copy, static_cast<int32_t>(text.size()));
  }

  void put_small_file(ThreadMsg& msg) {
    using PutCtx = vantorel::NetTransmitterGroupPutSmallFileMsgCtx;
    // The context travels as a void pointer to its MsgContext base, so it is cast back to that
    // base first and to the real type second; the response below is stored the same way.
    auto* ctx = static_cast<PutCtx*>(static_cast<asyncpp::MsgContext*>(msg.ctx));
    auto* resp = new vantorel::NetTransmitterGroupPutSmallFileRespMsgCtx;
    resp->filename = ctx != nullptr ? ctx->filename : std::string();
    resp->result = owner_->small_file_result(resp->filename);
    if (resp->result == 0) {
      // With no payload the pointer is null and the range below is empty, so an empty file is
      // stored under its name.
      const uint8_t* bytes = msg.data_len > 0 ? msg.data : nullptr;
      owner_->store_small_file(resp->filename,
                               std::vector<uint8_t>(bytes, bytes + (bytes != nullptr ? msg.data_len : 0)));
    }
    ThreadMsg r;
    r.type = MSG_TYPE_NTG_PUT_SMALL_FILE_RESP;
    r.ctx = static_cast<asyncpp::MsgContext*>(resp);
    r.ctx_kind = MSG_OWN_VIRTUAL;
    r.ctx_extra = msg.ctx_extra;
    // Sent by deliver() and not by reply(), which would put the request's own context in place of
    // the new response.
    deliver(r, msg);
  }

  void get_small_file(ThreadMsg& msg) {
    using GetCtx = vantorel::NetTransmitterGroupGetSmallFileMsgCtx;
    auto* ctx = static_cast<GetCtx*>(static_cast<asyncpp::MsgContext*>(msg.ctx));
    auto* resp = new vantorel::NetTransmitterGroupGetSmallFileRespMsgCtx;
    resp->filename = ctx != nullptr ? ctx->filename : std::string();
    resp->deviceid = ctx != nullptr ? ctx->deviceid : std::string();
    resp->result = owner_->small_file_result(resp->filename);
    std::vector<uint8_t> bytes;
    // Never kept: the node's own answer that it has no such file.
    if (resp->result == 0 && !owner_->stored_small_file(resp->filename, &bytes)) {
      resp->result = 2;
      resp->no_copy = true;
    }
    ThreadMsg r;
    r.type = MSG_TYPE_NTG_GET_SMALL_FILE_RESP;
    r.ctx = static_cast<asyncpp::MsgContext*>(resp);
    r.ctx_kind = MSG_OWN_VIRTUAL;
    r.ctx_extra = msg.ctx_extra;
    if (resp->result == 0) {
      // One byte at least, so an empty file that exists arrives with a payload pointer and length
      // 0.
      r.data = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
      if (!bytes.empty()) std::memcpy(r.data, bytes.data(), bytes.size());
      r.data_len = static_cast<int32_t>(bytes.size());
      r.data_kind = MSG_OWN_FREE;
    }
    deliver(r, msg);
  }

  // The answer goes to the requester's own inbox only; a full inbox is tried
  // again every 10 ms, as the real transmitters do.
  void reply(const ThreadMsg& request, uint32_t type, int code, uint8_t* payload, int32_t len) {
    ThreadMsg r;
    r.type = type;
    const auto* req = index_request(request);
    // An index request gets its cookie back, any other request its own ctx pointer. Either is only
    // lent, hence MSG_OWN_NONE: releasing the answer must not free the requester's chunk.
    r.ctx = req != nullptr ? req->cookie : request.ctx;
    r.ctx_kind = MSG_OWN_NONE;
    r.ctx_extra = request.ctx_extra;
    if (payload != nullptr) {
      r.data = payload;
      r.data_len = len;
      r.data_kind = MSG_OWN_FREE;
    } else {
      // Without a payload the data field itself carries the code, so it must not be marked as
      // memory to free.
      r.data = data_from_code(code);
      r.data_kind = MSG_OWN_NONE;
    }
    deliver(r, request);
  }

  void deliver(ThreadMsg& r, const ThreadMsg& request) {
    r.to_group = request.from_group;
    r.to_thread = request.from_thread;
    r.from_group = group_id();
    r.from_thread = index;
    // Waits until the requester's inbox has room or the thread is told to stop. Under pump() this
    // happens on the caller's thread, so an inbox which that same thread empties needs room
    // beforehand.
    while (!frame()->send_thread_msg(r, true)) {
      if (stopping()) return;  // r releases its payload
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void cancel(const ThreadMsg& request) {
    // Only held_ is counted: waiting puts were never added to the group's count.
    uint32_t dropped = static_cast<uint32_t>(held_.size());
    held_.clear();
    waiting_.clear();
    // These pointers must go with their requests, or a later put at the same address would be
    // taken for one already stored. Bytes already kept stay in the store.
    stored_when_taken_.clear();
    ThreadMsg msg;
    while (group->inbox.pop(&msg, 1) == 1) msg.release();
    while (owner_->put_ring.pop(&msg, 1) == 1) msg.release();
    while (owner_->get_ring.pop(&msg, 1) == 1) msg.release();
    {
      std::lock_guard<std::mutex> lk(owner_->mu_);
      // Subtracts this thread's share instead of setting zero, because other threads of the group
      // may still hold requests.
      owner_->held_ -= dropped;
      ++owner_->cancels_;
    }
    // Sent last, so this thread sends no answer to a dropped request after the completion.
    reply(request, MSG_TYPE_TS_CANCEL_TASK_COMPLETE, 0, nullptr, 0);
  }

  FakeTransmitterGroup* owner_;
  std::deque<ThreadMsg> held_;
  std::deque<ThreadMsg> waiting_;  // puts held back by upload_waits
  // Chunk addresses used as keys only; they are never followed from here.
  std::set<const vantorel::Chunk*> stored_when_taken_;
};

FakeTransmitterGroup::FakeTransmitterGroup(asyncpp::AsyncFrame& frame, uint16_t threads)
    : frame_(frame), group_id_(frame.add_group()) {
  // Each thread keeps a pointer to this object, so it has to stay in place for as long as they
  // run.
  for (uint16_t i = 0; i < threads; ++i) frame.group(group_id_)->add_thread(new FakeTransmitterThread(this));
}

// The threads belong to the frame's group; a test stops the frame before the
// fake goes away.
FakeTransmitterGroup::~FakeTransmitterGroup() = default;

uint32_t FakeTransmitterGroup::pump() {
  uint32_t done = 0;
  // pass() counts as 0 or 1, so three threads of which two found work give 2. The cast holds
  // because the constructor fills this group with FakeTransmitterThread objects.
  for (asyncpp::BaseThread* t : frame_.group(group_id_)->threads) done += static_cast<FakeTransmitterThread*>(t)->pass();
  return done;
}

// Results are looked up when a request is answered, not when it is taken, so a change also reaches
// requests that are still held or waiting.
void FakeTransmitterGroup::set_default_result(int code) {
  std::lock_guard<std::mutex> lk(mu_);
  script_.default_result = code;
}

void FakeTransmitterGroup::set_chunk_result(const std::string& id_text, int code) {
  std::lock_guard<std::mutex> lk(mu_);
  // An entry wins over the default even when it is 0: with a default of 5, a chunk set to 0
  // succeeds while the others fail.
  script_.chunk_results[id_text] = code;
}

void FakeTransmitterGroup::set_index_result(uint64_t filehash, int code) {
  std::lock_guard<std::mutex> lk(mu_);
  script_.index_results[filehash] = code;
}

void FakeTransmitterGroup::set_delay_ms(uint32_t ms) {
  std::lock_guard<std::mutex> lk(mu_);
  script_.delay_ms = ms;
}

void FakeTransmitterGroup::hold_answers() {
  std::lock_guard<std::mutex> lk(mu_);
  script_.holding = true;
}

// Returns before anything is answered; when the frame does not run, a pump() has to follow.
void FakeTransmitterGroup::release_answers() {
  std::lock_guard<std::mutex> lk(mu_);
  script_.holding = false;
}

// Has an effect only together with hold_answers(), as take() looks at it just for puts it holds.
void FakeTransmitterGroup::slow_node(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  script_.slow_node = on;
}

void FakeTransmitterGroup::set_upload_waits(std::function<bool(const std::string& id_text)> waits) {
  std::lock_guard<std::mutex> lk(mu_);
  script_.upload_waits = std::move(waits);
}

bool FakeTransmitterGroup::upload_waits(const std::string& id_text) const {
  std::function<bool(const std::string&)> waits;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The predicate is copied under the lock and called without it, so it may itself use this
    // object. A copy can still be running after set_upload_waits() has replaced it, so whatever it
    // captures must live longer than that.
    waits = script_.upload_waits;
  }
  return waits && waits(id_text);
}

// A request already taken is still finished; the flag is looked at once in each pass.
void FakeTransmitterGroup::pause_taking(bool paused) {
  std::lock_guard<std::mutex> lk(mu_);
  script_.paused = paused;
}

void FakeTransmitterGroup::erase_small_file(const std::string& name) {
  std::lock_guard<std::mutex> lk(mu_);
  small_files_.erase(name);
}

void FakeTransmitterGroup::store_chunk(const std::string& id_text, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  chunks_[id_text] = std::move(bytes);
}

bool FakeTransmitterGroup::stored_chunk(const std::string& id_text, std::vector<uint8_t>* bytes) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = chunks_.find(id_text);
  if (it == chunks_.end()) return false;
  // Copied under the lock, so the caller's bytes do not change with later stores. A null pointer
  // only asks whether the chunk is there, and a missing one leaves *bytes as it was.
  if (bytes != nullptr) *bytes = it->second;
  return true;
}

size_t FakeTransmitterGroup::chunk_count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return chunks_.size();
}

void FakeTransmitterGroup::store_index(uint64_t filehash, uint64_t backuptime, std::string text) {
  std::lock_guard<std::mutex> lk(mu_);
  // Both numbers form the key, so one filehash can have a text for each backuptime; storing the
  // same pair again replaces its text.
  indexes_[{filehash, backuptime}] = std::move(text);
}

// Switching this off stops the recording but leaves what was already recorded for
// take_deletions().
void FakeTransmitterGroup::keep_deletions(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  keep_deletions_ = on;
}

std::vector<FakeTransmitterGroup::Deletion> FakeTransmitterGroup::take_deletions() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<Deletion> out;
  // The swap hands over and empties the list under one lock, so a deletion that arrives meanwhile
  // is in this batch or the next, never in both or lost.
  out.swap(deletions_);
  return out;
}

void FakeTransmitterGroup::erase_chunk(const std::string& id_text) {
  std::lock_guard<std::mutex> lk(mu_);
  chunks_.erase(id_text);
}

void FakeTransmitterGroup::erase_index(uint64_t filehash, uint64_t backuptime) {
  std::lock_guard<std::mutex> lk(mu_);
  indexes_.erase({filehash, backuptime});
}

bool FakeTransmitterGroup::stored_index(uint64_t filehash, uint64_t backuptime, std::string* text) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = indexes_.find({filehash, backuptime});
  if (it == indexes_.end()) return false;
  if (text != nullptr) *text = it->second;
  return true;
}

uint32_t FakeTransmitterGroup::taken(uint32_t type) const {
  std::lock_guard<std::mutex> lk(mu_);
  // Uses find() because operator[] would add an entry and is not allowed in a const method; a type
  // never taken reads as 0.
  auto it = taken_.find(type);
  return it == taken_.end() ? 0 : it->second;
}

uint32_t FakeTransmitterGroup::taken_from_rings() const {
  std::lock_guard<std::mutex> lk(mu_);
  return taken_from_rings_;
}

// The sum over all threads of the group; puts kept back by upload_waits() are not in it.
uint32_t FakeTransmitterGroup::held() const {
  std::lock_guard<std::mutex> lk(mu_);
  return held_;
}

uint32_t FakeTransmitterGroup::cancels() const {
  std::lock_guard<std::mutex> lk(mu_);
  return cancels_;
}

int FakeTransmitterGroup::chunk_result(const std::string& id_text) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = script_.chunk_results.find(id_text);
  return it == script_.chunk_results.end() ? script_.default_result : it->second;
}

void FakeTransmitterGroup::set_small_file_result(const std::string& name, int code) {
  std::lock_guard<std::mutex> lk(mu_);
  script_.small_file_results[name] = code;
}

void FakeTransmitterGroup::store_small_file(const std::string& name, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  small_files_[name] = std::move(bytes);
}

bool FakeTransmitterGroup::stored_small_file(const std::string& name, std::vector<uint8_t>* bytes) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = small_files_.find(name);
  if (it == small_files_.end()) return false;
  if (bytes != nullptr) *bytes = it->second;
  return true;
}

// One result serves both directions: a name scripted to fail is neither stored by an upload nor
// looked up by a download.
int FakeTransmitterGroup::small_file_result(const std::string& name) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = script_.small_file_results.find(name);
  return it == script_.small_file_results.end() ? script_.default_result : it->second;
}

// Looked up by filehash alone, so a scripted code applies to every backuptime of that entry.
int FakeTransmitterGroup::index_result(uint64_t filehash) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = script_.index_results.find(filehash);
  return it == script_.index_results.end() ? script_.default_result : it->second;
}

}  // namespace testsupport
