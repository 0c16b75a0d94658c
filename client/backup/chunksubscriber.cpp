/*
 * Walks the catalogue from a starting row down to block ids and posts those ids, as hex text, to
 * the data nodes in batches. A started thread owns its work record, finds the starting row and
 * hands it to a ChunkSubscriber, which descends directories recursively and pages through each
 * file's index. Ids from different files share one batch, so a final flush has to follow the walk.
 * The running threads share one list, guarded by a lock, and one stop flag, which the walk reads
 * between rows and between tries of a post.
 */
#include "client/backup/chunksubscriber.h"

#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "client/backup/chunk.h"
#include "client/catalogue/taskrows.h"
#include "client/catalogue/taskstore.h"
#include "client/core/ntgrings.h"
#include "lib/common/hashes.h"
#include "lib/common/logger.h"
#include "lib/common/strconv.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_thread.h"

namespace vantorel {

namespace {

using taskstore::FileRecord;

uint64_t read_time(uint64_t t) { return t == 0 ? taskstore::kLatestBackupTime : t; }

// Fills row with the newest version of its hash at or before its time, when
// there is one; 0, kFileNotFound, or the catalogue's code.
int read_row(taskstore::TaskStore* store, FileRecord* row) {
  // Read into a separate record so that a failed lookup leaves the caller's row as it was; the
  // version walk relies on this.
  FileRecord found;
  int one = 1;
  // The count goes in as the room available and comes back as the rows found, so success with a
  // count of 0 still means no row.
  const int rc = store->get_file(row->filehash, &found, &one, read_time(row->backuptime));
  if (rc != 0) return rc;
  if (one != 1) return plat::err::kFileNotFound;
  *row = found;
  return 0;
}

}  // namespace

SubscribeThread::SubscribeThread() : store(&taskstore::archive_task_store) {}

ChunkSubscriber::ChunkSubscriber(asyncpp::BaseThread* requester, taskstore::TaskStore* store,
                                 const std::atomic<bool>* stop)
    : requester_(requester), store_(store), stop_(stop) {}

ChunkSubscriber::~ChunkSubscriber() { flush(); }

int ChunkSubscriber::subscribe(const FileRecord& row) {
  switch (row.filetype) {
    case 1: return subscribe_dir(row);
    case 0: return subscribe_file(row);
    // Any other file type has no chunks to announce and counts as success.
    default: return 0;
  }
}

int ChunkSubscriber::subscribe_dir(const FileRecord& row) {
  std::vector<uint64_t> hashes(kSubscribePage);
  // A short page ends the walk: 250 entries are read at offsets 0, 100 and 200, the last giving
  // 50. With exactly 200, a third, empty page ends it.
  for (int offset = 0;; offset += kSubscribePage) {
    int n = kSubscribePage;
    const int rc = store_->get_dirfile_hashes(row.filehash, hashes.data(), &n, offset, read_time(row.backuptime));
    if (rc != 0) {
      LOG_ERROR("%s(hash:%llu, offset:%d, backuptime:%llu", row.name.c_str(),
                static_cast<unsigned long long>(row.filehash), offset,
                static_cast<unsigned long long>(row.backuptime));
      return rc;
    }
    for (int k = 0; k < n; ++k) {
      if (stopped()) return 0;
      FileRecord child;
      child.filehash = hashes[static_cast<size_t>(k)];
      child.backuptime = row.backuptime;
      const int got = read_row(store_, &child);
      if (got != 0) {
        LOG_ERROR("get file(%llu, %llu) error: %d", static_cast<unsigned long long>(child.filehash),
                  static_cast<unsigned long long>(row.backuptime), got);
        return got;
      }
      // The result is dropped, so a failure inside one child leaves its siblings to be walked,
      // while a child whose own row cannot be read ends this directory.
      subscribe(child);
    }
    if (n < kSubscribePage) return 0;
  }
}

int ChunkSubscriber::subscribe_file(const FileRecord& row) {
  std::vector<uint8_t> ids(static_cast<size_t>(kSubscribePage) * kChunkIdSize);
  for (int offset = 0;; offset += kSubscribePage) {
    int n = kSubscribePage;
    const int rc = store_->get_fileindex(row.filehash, ids.data(), &n, offset, read_time(row.backuptime));
    if (rc != 0) {
      LOG_ERROR("get fileindex(%llu, offset=%d, backuptime=%llu) error: %d",
                static_cast<unsigned long long>(row.filehash), offset,
                static_cast<unsigned long long>(row.backuptime), rc);
      return rc;
    }
    for (int k = 0; k < n; ++k) {
      if (stopped()) return 0;
      taskstore::BlockRecord block;
      std::memcpy(block.blockhash, ids.data() + static_cast<size_t>(k) * kChunkIdSize, kChunkIdSize);
      // Only the result matters here: an id without a block row ends this file, though ids added
      // before it stay in the batch.
      const int got = store_->get_block(block);
      if (got != 0) {
        char text[kChunkIdTextSize + 1];
        bin_to_hex(block.blockhash, kChunkIdSize, text);
        LOG_ERROR("get %s error: %d", text, got);
        return got;
      }
      add(block.blockhash);
    }
    if (n < kSubscribePage) return 0;
  }
}

void ChunkSubscriber::add(const uint8_t* blockhash) {
  // Made on demand, because a successful flush gives the whole vector away. Repeated ids are not
  // filtered out.
  if (!batch_) batch_.reset(new std::vector<std::string>);
  char text[kChunkIdTextSize + 1];
  bin_to_hex(blockhash, kChunkIdSize, text);
  batch_->emplace_back(text, kChunkIdTextSize);
  if (batch_->size() >= batch_size_) flush();
}

void ChunkSubscriber::flush() {
  if (!batch_ || batch_->empty()) return;
  for (;;) {
    if (stopped()) return;  // the batch goes with the subscriber
    // A refused post leaves the batch owned here, so the same ids are tried again, with no limit
    // on tries except a stop.
    if (post_sub_chunk_to_ntg(requester_, batch_.get())) break;
    for (int waited = 0; waited < kSubscribeRetryMs && !stopped(); waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  batch_.release();  // the request owns it now
}

void subscriber_thread_main(SubscribeThread* record, const std::atomic<bool>* stop) {
  std::unique_ptr<SubscribeThread> owned(record);
  LOG_INFO("subscribe begin");
  {
    ChunkSubscriber subscriber(record->requester, record->store, stop);
    // A version's chunks are those its own task's rows name.
    std::optional<taskstore::ScopedTaskRows> own;
    // Set before the first lookup, so that the starting row is read under it too.
    if (record->kind == 1) own.emplace(record->store, record->version.taskid);
    FileRecord r;
    switch (record->kind) {
      case 1:
        r.filehash = record->version.taskid;
        r.backuptime = record->version.finishtime;
        read_row(record->store, &r);  // without a row, r is walked as built
        subscriber.subscribe(r);
        break;
      case 2: subscriber.subscribe(record->row); break;
      case 3:
        // Rows are keyed by hash, so the path is hashed to find its row as of the given time.
        r.filehash = hash64(record->path.data(), record->path.size());
        r.backuptime = record->time;
        read_row(record->store, &r);
        subscriber.subscribe(r);
        break;
      default: break;
    }
    // Posts the last, partly filled batch; after a successful post the destructor's own flush
    // finds nothing.
    subscriber.flush();
  }
  LOG_INFO("subscribe end");
}

// ---------------------------------------------------------------- threads

namespace {

// Held by pointer in the list, since the running thread keeps this address to set done as its last
// step.
struct Runner {
  std::thread thread;
  std::atomic<bool> done{false};
};

struct Runners {
  // A thread still walking at exit is asked to end and joined, never left
  // joinable (which would end the process).
  ~Runners() {
    stop.store(true);
    for (auto& runner : list) runner->thread.join();
  }
  std::mutex lock;
  std::list<std::unique_ptr<Runner>> list;
  std::atomic<bool> stop{false};
};

Runners& runners() {
  static Runners r;
  return r;
}

// Joins the threads that have ended; the caller holds the lock.
void reap(Runners& r) {
  for (auto it = r.list.begin(); it != r.list.end();) {
    // Joining only threads that have set done keeps a start from waiting for a walk still under
    // way.
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = r.list.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

int start_subscriber_thread(SubscribeThread* record) {
  Runners& r = runners();
  // Held until the runner is listed, so a stop cannot miss a thread just started.
  std::lock_guard<std::mutex> hold(r.lock);
  reap(r);
  auto runner = std::make_unique<Runner>();
  Runner* me = runner.get();
  try {
    me->thread = std::thread([record, me, &r] {
      plat::set_current_thread_name("subscribe");
      subscriber_thread_main(record, &r.stop);
      me->done.store(true);
    });
  } catch (const std::system_error& e) {
    LOG_ERROR("subscribe thread not started: %s", e.what());
    // The thread never ran, so nothing else would free the record; the caller must not use it
    // after this call, whatever the result.
    delete record;
    return plat::err::kCrtTryAgain;
  }
  r.list.push_back(std::move(runner));
  return 0;
}

void stop_subscriber_threads() {
  Runners& r = runners();
  std::lock_guard<std::mutex> hold(r.lock);
  if (r.list.empty()) return;
  r.stop.store(true);
  for (auto& runner : r.list) runner->thread.join();
  r.list.clear();
  // Cleared only after every join and still under the lock: sooner, a walking thread could miss
  // the stop; left set, later threads would end at once.
  r.stop.store(false);
}

size_t subscriber_threads_running() {
  Runners& r = runners();
  std::lock_guard<std::mutex> hold(r.lock);
  size_t n = 0;
  // Ended threads stay listed until the next start or stop, so the list's size alone would count
  // too many.
  for (auto& runner : r.list) n += runner->done.load() ? 0 : 1;
  return n;
}

}  // namespace vantorel
