// Chunks per second through one chunk processor thread, next to the raw cost
// of the same work done inline (chunk id, compression, encipherment), in one
// binary so both run on the same machine state. The thread's figure includes
// everything a backup pays per new chunk besides the data node: the message
// from the file processor, the catalogue lookup, the request to the
// transmitters and its answer, the block row and the answer back. The data
// node is a thread that answers every upload at once and keeps nothing.
//
// Arguments: data (0 random, 1 text), compression method (0 zlib, 1 LZ4).
// Start-up's allocator settings are applied as the service applies them;
// --default_allocator leaves the C library's defaults, to see what they cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/allocatorflag.h"
#include "client/backup/chunk.h"
#include "client/backup/chunkkeys.h"
#include "client/backup/chunkprocessorgroup.h"
#include "client/catalogue/taskstore.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "lib/asyncpp/asyncframe.h"
#include "lib/common/ciphertable.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_cpu.h"

namespace {

using vantorel::Chunk;

constexpr uint32_t kChunkSize = 64 * 1024;
// Chunks handed over and not yet answered: enough that the thread always has
// the next one waiting, as it has behind a file processor.
constexpr uint32_t kWindow = 64;

std::vector<uint8_t> sample(int kind) {
  std::vector<uint8_t> out(kChunkSize);
  std::mt19937 gen(12345);
  if (kind == 0) {
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
  }
  static const char* const kWords[] = {"the ", "backup ", "of ", "a ", "file ", "is ", "cut ", "into ",
                                       "chunks ", "and ", "each ", "one ", "stored ", "once\n"};
  std::string text;
  while (text.size() < kChunkSize) text += kWords[gen() % 14];
  std::memcpy(out.data(), text.data(), kChunkSize);
  return out;
}

// A new chunk holding the sample with a serial number in front, so that no
// two chunks of a run share an id and none is found stored already.
Chunk* make_chunk(const std::vector<uint8_t>& data, uint64_t serial) {
  auto* c = new Chunk;
  auto* buf = static_cast<uint8_t*>(std::malloc(data.size()));
  std::memcpy(buf, data.data(), data.size());
  std::memcpy(buf, &serial, sizeof serial);
  c->attach_data(buf, static_cast<uint32_t>(data.size()));
  c->origin_size = c->data_len;
  return c;
}

void set_up_settings(uint8_t method) {
  static const uint8_t kKey[16] = {'b', 'e', 'n', 'c', 'h', 'k', 'e', 'y', 9, 8, 7, 6, 5, 4, 3, 2};
  vantorel::system_info.set_data_key(kKey);
  vantorel::system_info.compress_method = method;
  vantorel::system_info.enable_cloud5 = 0;
  vantorel::system_info.driver_type.store(0);
}

// The data node: answers every upload at once with success.
class EchoTransmitter : public asyncpp::BaseThread {
 public:
  void process_msg(ThreadMsg* msg) override {
    if (msg->type != MSG_TYPE_NTG_PUT_CHUNK) return;
    ThreadMsg r;
    r.type = MSG_TYPE_NTG_PUT_CHUNK_RESP;
    r.ctx = msg->ctx;
    r.ctx_extra = msg->ctx_extra;
    r.data = data_from_code(0);
    r.to_group = msg->from_group;
    r.to_thread = msg->from_thread;
    r.from_group = group_id();
    r.from_thread = index;
    while (!frame()->send_thread_msg(r, true)) {
      if (stopping()) return;
      std::this_thread::yield();
    }
  }
};

// A catalogue in a temporary directory, a chunk processor and the data node
// on threads of their own, and a requester that the benchmark's thread plays.
class World {
 public:
  // threaded: the chunk processor and the data node run on threads of their
  // own; otherwise the caller drives them with round().
  explicit World(bool threaded) : threaded_(threaded) {
    dir_ = std::filesystem::temp_directory_path() /
           ("chunkprocessor_bench." + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    store_.set_dir(dir_.string());
    ok_ = store_.open() == 0;
    vantorel::taskstore::current_task_store.store(&store_);
    vantorel::nettransmitter_group_id = frame_.add_group();
    frame_.group(vantorel::nettransmitter_group_id)->add_thread(echo_ = new EchoTransmitter);
    requester_ = new asyncpp::BaseThread;
    frame_.group(frame_.add_group())->add_thread(requester_);
    cp_group_ = frame_.add_group();
    frame_.group(cp_group_)->add_thread(cp_ = new vantorel::ChunkProcessorGroup);
    if (!threaded_) return;
    for (uint16_t g : {vantorel::nettransmitter_group_id, cp_group_}) {
      for (asyncpp::BaseThread* t : frame_.group(g)->threads) {
        t->os_thread.reset(new plat::OsThread);
        t->os_thread->start([t] { asyncpp::thread_main(t); });
      }
    }
  }
  ~World() {
    frame_.request_stop();
    if (threaded_) {
      for (uint16_t g : {vantorel::nettransmitter_group_id, cp_group_})
        for (asyncpp::BaseThread* t : frame_.group(g)->threads) t->os_thread->join();
    }
    vantorel::taskstore::current_task_store.store(nullptr);
    store_.close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  bool ok() const { return ok_; }

  // One round of the chunk processor and one pass of the data node.
  uint32_t round() { return cp_->run_round() + echo_->poll_once(); }

  bool put(Chunk* c) {
    return frame_.send_msg(MSG_TYPE_CPG_PUT_CHUNK, nullptr, 0, MSG_OWN_NONE, MSG_OWN_NONE, cp_group_, kNoAddress,
                           requester_, false, c, 0);
  }

  // Takes the answers that arrived; frees their chunks. Returns how many;
  // failed answers are counted in *failed.
  uint32_t take_answers(uint32_t* failed) {
    ThreadMsg msg;
    uint32_t n = 0;
    while (requester_->inbox.pop(&msg, 1) == 1) {
      auto* ctx = static_cast<vantorel::ChunkProcessorGroupPutChunkRespCtx*>(static_cast<asyncpp::MsgContext*>(msg.ctx));
      if (msg_result(msg) != 0) ++*failed;
      delete ctx->chunk;
      msg.release();
      ++n;
    }
    return n;
  }

 private:
  std::filesystem::path dir_;
  vantorel::taskstore::TaskStore store_;
  asyncpp::AsyncFrame frame_;
  asyncpp::BaseThread* requester_ = nullptr;
  EchoTransmitter* echo_ = nullptr;
  vantorel::ChunkProcessorGroup* cp_ = nullptr;
  uint16_t cp_group_ = 0;
  bool threaded_;
  bool ok_ = false;
};

void BM_ChunkRaw(benchmark::State& state) {
  const std::vector<uint8_t> data = sample(static_cast<int>(state.range(0)));
  const auto method = static_cast<uint8_t>(state.range(1));
  set_up_settings(method);
  uint64_t serial = 0;
  for (auto _ : state) {
    Chunk* c = make_chunk(data, ++serial);
    c->compute_id();
    uint8_t ratio = 100;
    c->compress_data(method, &ratio);
    if (c->encrypt_data(vantorel::service_chunk_keys()) != 0) {
      state.SkipWithError("encrypt failed");
      delete c;
      break;
    }
    benchmark::DoNotOptimize(c->data);
    delete c;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunkSize);
}

// The same raw work with the ids of two chunks computed together, as a chunk
// processor thread does when two large chunks wait for it: the floor of the
// thread's work per chunk. Items are chunks.
void BM_ChunkRawPair(benchmark::State& state) {
  const std::vector<uint8_t> data = sample(static_cast<int>(state.range(0)));
  const auto method = static_cast<uint8_t>(state.range(1));
  set_up_settings(method);
  uint64_t serial = 0;
  for (auto _ : state) {
    Chunk* pair[2] = {make_chunk(data, ++serial), make_chunk(data, ++serial)};
    Chunk::compute_ids(pair[0], pair[1]);
    bool failed = false;
    for (Chunk* c : pair) {
      uint8_t ratio = 100;
      c->compress_data(method, &ratio);
      failed = failed || c->encrypt_data(vantorel::service_chunk_keys()) != 0;
      benchmark::DoNotOptimize(c->data);
      delete c;
    }
    if (failed) {
      state.SkipWithError("encrypt failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kChunkSize);
}

void BM_ChunkThread(benchmark::State& state) {
  const std::vector<uint8_t> data = sample(static_cast<int>(state.range(0)));
  set_up_settings(static_cast<uint8_t>(state.range(1)));
  World world(true);
  if (!world.ok()) {
    state.SkipWithError("catalogue did not open");
    return;
  }
  static uint64_t serial = 0;  // distinct ids across the benchmark's runs
  uint32_t in_flight = 0, failed = 0;
  for (auto _ : state) {
    Chunk* c = make_chunk(data, ++serial);
    while (!world.put(c)) in_flight -= world.take_answers(&failed);
    ++in_flight;
    while (in_flight >= kWindow) {
      uint32_t n = world.take_answers(&failed);
      if (n == 0) std::this_thread::yield();
      in_flight -= n;
    }
  }
  while (in_flight > 0) {
    uint32_t n = world.take_answers(&failed);
    if (n == 0) std::this_thread::yield();
    in_flight -= n;
  }
  if (failed != 0) state.SkipWithError("a chunk failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunkSize);
}

// The catalogue's share of a new chunk: the lookup before the store, the
// lookup before the row is written, and the row.
void BM_CatalogueNewBlock(benchmark::State& state) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("chunkprocessor_bench.rows." + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  vantorel::taskstore::TaskStore store;
  store.set_dir(dir.string());
  if (store.open() != 0) {
    state.SkipWithError("catalogue did not open");
    return;
  }
  static uint64_t serial = 0;
  for (auto _ : state) {
    vantorel::taskstore::BlockRecord row;
    ++serial;
    std::memcpy(row.blockhash, &serial, sizeof serial);
    std::memcpy(row.blockhash + 12, &serial, sizeof serial);
    vantorel::taskstore::BlockRecord probe = row;
    store.get_block(probe);
    store.get_block(probe);
    row.blocksize = 1000;
    row.flag = 0x0B;
    int one = 1;
    store.add_block(&row, &one);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  store.close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_CatalogueNewBlock)->UseRealTime();

// The same work with the chunk processor and the data node driven in turn on
// the benchmark's thread: what the chunk processor's code costs per chunk,
// without the operating system's scheduling in the figure.
void BM_ChunkRounds(benchmark::State& state) {
  const std::vector<uint8_t> data = sample(static_cast<int>(state.range(0)));
  set_up_settings(static_cast<uint8_t>(state.range(1)));
  World world(false);
  if (!world.ok()) {
    state.SkipWithError("catalogue did not open");
    return;
  }
  static uint64_t serial = 1ull << 40;  // apart from the threaded runs' ids
  uint32_t failed = 0;
  for (auto _ : state) {
    if (!world.put(make_chunk(data, ++serial))) {
      state.SkipWithError("the group inbox refused a chunk");
      break;
    }
    while (world.take_answers(&failed) == 0) world.round();
  }
  if (failed != 0) state.SkipWithError("a chunk failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunkSize);
}

void chunk_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"text", "lz4"});
  for (int data : {0, 1})
    for (int method : {0, 1}) b->Args({data, method});
}

BENCHMARK(BM_ChunkRaw)->Apply(chunk_args)->UseRealTime();
BENCHMARK(BM_ChunkRawPair)->Apply(chunk_args)->UseRealTime();
BENCHMARK(BM_ChunkRounds)->Apply(chunk_args)->UseRealTime();
BENCHMARK(BM_ChunkThread)->Apply(chunk_args)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchsupport::apply_allocator_flag(&argc, argv);
  logger.level.store(LOG_LEVEL_FATAL);  // random data logs every LZ4 overflow
  // The same cipher for both figures: the AES instructions wherever the
  // processor has them, so that the cipher does not hide the overhead.
  if (plat::cpu_reports_aesni()) cipher_table_use_aesni();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
