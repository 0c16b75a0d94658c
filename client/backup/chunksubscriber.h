// The chunk subscriber: before an archived version is restored, the data
// nodes are told which chunks the restore is going to fetch. The restore run
// starts one subscriber thread per such restore; it walks the version's
// directories and files in the catalogue, collects the ids of their chunks
// and posts them to the first transmitter group in batches of 100
// (MSG_TYPE_NTG_SUB_CHUNK through ntg_sub_chunk_ring). Nobody answers it.
//
// The thread is an operating-system thread without inbox or timers. It ends
// by itself when the walk is done; stop_subscriber_threads (the scheduler at
// a cancel, the service at its stop) asks every running one to end and joins
// it, so none is left inside a catalogue call when the catalogue closes.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/catalogue/indexrecords.h"
#include "client/core/tasklegacyrecord.h"

namespace asyncpp {
class BaseThread;
}

namespace vantorel {

namespace taskstore {
class TaskStore;
}

// The work record handed to a subscriber thread, which owns it.
struct SubscribeThread {
  SubscribeThread();
  int32_t kind = 0;  // 1 a version, 2 a file or directory row, 3 a logical path at a time
  taskstore::TaskLegacyRecord version;  // kind 1
  taskstore::FileRecord row;            // kind 2
  std::string path;                     // kind 3
  uint64_t time = 0;                    // kind 3: the backup time for path
  taskstore::TaskStore* store;          // the catalogue read: archive_task_store
  asyncpp::BaseThread* requester = nullptr;  // named as the sender of the requests; null: none
};

// Ids in one subscription request.
constexpr uint32_t kSubscribeBatch = 100;
// Catalogue rows read per query while walking.
constexpr int kSubscribePage = 100;
// Pause between tries of a refused post, looked at for a stop every 10 ms.
constexpr int kSubscribeRetryMs = 100;

class ChunkSubscriber {
 public:
  // stop (may be null) is read before every row and while a post waits.
  ChunkSubscriber(asyncpp::BaseThread* requester, taskstore::TaskStore* store, const std::atomic<bool>* stop);
  // Flushes what is left, unless stopped.
  ~ChunkSubscriber();
  ChunkSubscriber(const ChunkSubscriber&) = delete;
  ChunkSubscriber& operator=(const ChunkSubscriber&) = delete;

  // Announces every chunk of the row's file, or of every file below the
  // row's directory; 0 or the catalogue's code.
  int subscribe(const taskstore::FileRecord& row);
  // Appends the id's text to the batch and flushes a full batch.
  void add(const uint8_t* blockhash);
  // Posts the batch, waiting while the ring is full; nothing when empty.
  void flush();

 private:
  bool stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }
  int subscribe_dir(const taskstore::FileRecord& row);
  int subscribe_file(const taskstore::FileRecord& row);

  asyncpp::BaseThread* requester_;
  taskstore::TaskStore* store_;
  uint32_t batch_size_ = kSubscribeBatch;
  std::unique_ptr<std::vector<std::string>> batch_;
  const std::atomic<bool>* stop_;
};

// The thread's body: walks record (kind 1, 2 or 3) and deletes it.
void subscriber_thread_main(SubscribeThread* record, const std::atomic<bool>* stop);

// Starts a subscriber thread for record, which it takes over. 0, or kCrtTryAgain
// when no thread could be started (the restore goes on without the subscription).
int start_subscriber_thread(SubscribeThread* record);
// Asks every subscriber thread to end and joins them all.
void stop_subscriber_threads();
// Subscriber threads started and not yet ended (tests, logs).
size_t subscriber_threads_running();

}  // namespace vantorel
