// The block-store thread against the disk it writes to: puts and gets of
// 64 KiB and 1 MiB chunks through the running thread (request, store, answer,
// up to four requests in flight as the chunk processors send them), next to
// a plain pwrite / pread loop of the same records in the same directory in
// the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/backup/blockstore.h"
#include "client/backup/blockstoreprocessorgroup.h"
#include "bench/allocatorflag.h"
#include "client/backup/chunk.h"
#include "client/catalogue/localstore.h"
#include "client/core/msgtypes.h"
#include "lib/asyncpp/asyncframe.h"
#include "lib/common/logger.h"

namespace {

using vantorel::BlockStoreProcessorGroup;
using vantorel::BlockStoreProcessorGroupGetChunkCtx;
using vantorel::BlockStoreProcessorGroupPutChunkRespCtx;
using vantorel::Chunk;

constexpr int kInFlight = 4;
constexpr int kStoredForGets = 64;

// A fresh directory beside the system's temporary files, removed afterwards.
struct BenchDir {
  BenchDir() {
    std::random_device rd;
    path = (std::filesystem::temp_directory_path() / ("zerva-bench-" + std::to_string(rd()))).string();
    std::filesystem::create_directories(path);
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// The requester: its inbox is read by the benchmark loop itself.
class Requester : public asyncpp::BaseThread {
 public:
  void process_msg(ThreadMsg* msg) override {
    if (msg->type == MSG_TYPE_BSP_PUT_CHUNK_RESP) {
      auto* resp = dynamic_cast<BlockStoreProcessorGroupPutChunkRespCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
      if (resp->result != 0) failed = true;
      last = *resp;
    } else if (msg->type == MSG_TYPE_BSP_GET_CHUNK_RESP) {
      if (msg->data_kind != MSG_OWN_FREE) failed = true;
    } else if (msg->type == MSG_TYPE_BSP_FLUSH_RESP) {
      if (code_from_data(msg->data) != 0) failed = true;
    }
    ++answers;
  }
  // One turn of a thread's loop, as a chunk processor waits for answers:
  // take what arrived, else spin briefly and sleep until woken.
  void turn() {
    if (poll_once() == 0) idle_wait(true);
  }
  BlockStoreProcessorGroupPutChunkRespCtx last;
  uint64_t answers = 0;
  bool failed = false;
};

Chunk* make_chunk(uint32_t size, uint32_t seed) {
  Chunk* c = new Chunk();
  auto* buf = static_cast<uint8_t*>(std::malloc(size));
  std::mt19937 rng(seed);
  for (uint32_t i = 0; i < size; i += 4) {
    uint32_t v = rng();
    std::memcpy(buf + i, &v, size - i < 4 ? size - i : 4);
  }
  c->attach_data(buf, size);
  c->origin_size = size;
  c->flags = vantorel::kChunkFlagLocal;
  for (uint32_t i = 0; i < vantorel::kChunkIdSize; ++i) c->id[i] = static_cast<uint8_t>(seed * 7 + i);
  return c;
}

// A frame with the block-store thread running on its own thread and a
// requester polled by the benchmark.
struct Rig {
  explicit Rig(const std::string& dir) {
    logger.level = LOG_LEVEL_WARN;  // the store's file lines would drown the figures
    vantorel::localstore::local_store.close();
    group = frame.add_group();
    store = new BlockStoreProcessorGroup([dir] { return dir; });
    frame.group(group)->add_thread(store);
    requester = new Requester;
    frame.group(0)->add_thread(requester);
    runner = std::thread([this] { store->run(); });
  }
  ~Rig() {
    frame.request_stop();
    runner.join();
    vantorel::localstore::local_store.close();
  }
  void send(uint32_t type, void* ctx, uint8_t kind) {
    while (!frame.send_msg(type, nullptr, 0, MSG_OWN_NONE, kind, group, kNoAddress, requester, false, ctx, 0)) {
      std::this_thread::yield();
    }
  }
  // Takes answers until at most `limit` requests are outstanding.
  void settle(uint64_t sent, int limit) {
    while (sent - requester->answers > static_cast<uint64_t>(limit)) {
      requester->turn();
    }
  }

  asyncpp::AsyncFrame frame;
  uint16_t group = 0;
  BlockStoreProcessorGroup* store = nullptr;
  Requester* requester = nullptr;
  std::thread runner;
};

void BM_ThreadPut(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  BenchDir dir;
  Rig rig(dir.path);
  std::unique_ptr<Chunk> chunk(make_chunk(size, 1));
  uint64_t sent = 0;
  for (auto _ : state) {
    rig.settle(sent, kInFlight - 1);
    rig.send(MSG_TYPE_BSP_PUT_CHUNK, chunk.get(), MSG_OWN_NONE);
    ++sent;
  }
  rig.settle(sent, 0);
  if (rig.requester->failed) state.SkipWithError("a put failed");
  state.SetBytesProcessed(static_cast<int64_t>(sent) * size);
}

void BM_ThreadGet(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  BenchDir dir;
  Rig rig(dir.path);
  std::vector<std::unique_ptr<Chunk>> chunks;
  std::vector<BlockStoreProcessorGroupPutChunkRespCtx> places;
  uint64_t sent = 0;
  for (int i = 0; i < kStoredForGets; ++i) {
    chunks.emplace_back(make_chunk(size, static_cast<uint32_t>(i + 1)));
    rig.send(MSG_TYPE_BSP_PUT_CHUNK, chunks.back().get(), MSG_OWN_NONE);
    rig.settle(++sent, 0);
    places.push_back(rig.requester->last);
  }
  uint64_t gets = 0;
  for (auto _ : state) {
    rig.settle(sent, kInFlight - 1);
    const size_t k = gets++ % kStoredForGets;
    auto* ctx = new BlockStoreProcessorGroupGetChunkCtx;
    ctx->chunk = chunks[k].get();
    ctx->cls = places[k].cls;
    ctx->fileno = places[k].fileno;
    ctx->blockindex = places[k].blockindex;
    rig.send(MSG_TYPE_BSP_GET_CHUNK, static_cast<asyncpp::MsgContext*>(ctx), MSG_OWN_VIRTUAL);
    ++sent;
  }
  rig.settle(sent, 0);
  if (rig.requester->failed) state.SkipWithError("a get failed");
  state.SetBytesProcessed(static_cast<int64_t>(gets) * size);
}

// The hand-over alone: flushes of a store that has written nothing, answered
// without touching a file, with the same four requests in flight. What the
// thread adds to a put or a get is about this figure.
void BM_ThreadHandOver(benchmark::State& state) {
  BenchDir dir;
  Rig rig(dir.path);
  uint64_t sent = 0;
  rig.send(MSG_TYPE_BSP_FLUSH, nullptr, MSG_OWN_NONE);  // opens the store
  rig.settle(++sent, 0);
  for (auto _ : state) {
    rig.settle(sent, kInFlight - 1);
    rig.send(MSG_TYPE_BSP_FLUSH, nullptr, MSG_OWN_NONE);
    ++sent;
  }
  rig.settle(sent, 0);
  if (rig.requester->failed) state.SkipWithError("a flush failed");
}

// The store itself on the benchmark's thread, without messages: what the
// thread adds is the difference to the thread figures.
void BM_StorePut(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  BenchDir dir;
  logger.level = LOG_LEVEL_WARN;
  vantorel::localstore::local_store.close();
  {
    vantorel::BlockStore2 store(dir.path);
    std::unique_ptr<Chunk> chunk(make_chunk(size, 1));
    int32_t cls = 0, fileno = 0, index = 0;
    for (auto _ : state) {
      if (store.save_block(*chunk, &cls, &fileno, &index) != 0) {
        state.SkipWithError("save failed");
        break;
      }
    }
  }
  vantorel::localstore::local_store.close();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// Gets on the store itself on the benchmark's thread, into one reused buffer
// of the size the thread allocates (the original size and 16), cycling over
// the same stored records as BM_ThreadGet.
void BM_StoreGet(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  BenchDir dir;
  logger.level = LOG_LEVEL_WARN;
  vantorel::localstore::local_store.close();
  {
    vantorel::BlockStore2 store(dir.path);
    struct Place {
      int32_t cls, fileno, index;
    };
    std::vector<Place> places(kStoredForGets);
    for (int i = 0; i < kStoredForGets; ++i) {
      std::unique_ptr<Chunk> chunk(make_chunk(size, static_cast<uint32_t>(i + 1)));
      if (store.save_block(*chunk, &places[i].cls, &places[i].fileno, &places[i].index) != 0) {
        state.SkipWithError("save failed");
      }
    }
    std::vector<uint8_t> buf(size + 16);
    uint64_t n = 0;
    for (auto _ : state) {
      const Place& p = places[n++ % kStoredForGets];
      int32_t len = static_cast<int32_t>(buf.size());
      uint32_t flags = 0, origin = 0;
      uint8_t id[vantorel::kChunkIdSize];
      if (store.get_block(p.cls, p.fileno, p.index, buf.data(), &len, &flags, &origin, id) != 0) {
        state.SkipWithError("get failed");
        break;
      }
    }
  }
  vantorel::localstore::local_store.close();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// The bar: the same records (32-byte head and data, one slot apart) appended
// with one pwrite each to files of at most 2 GiB, and read with one pread
// each, in the same directory.
void BM_PlainPwrite(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const uint64_t slot = size + 16 + 32;
  BenchDir dir;
  int files = 0;
  int fd = -1;
  std::vector<uint8_t> record(size + 32, 0x5A);
  uint64_t n = 0;
  for (auto _ : state) {
    if (fd < 0 || (n + 1) * slot > 0x7FFFFFE7ull) {
      if (fd >= 0) ::close(fd);
      fd = ::open((dir.path + "/plain_" + std::to_string(files++)).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                  0600);
      n = 0;
    }
    if (::pwrite(fd, record.data(), record.size(), static_cast<off_t>(25 + n++ * slot)) < 0) {
      state.SkipWithError("pwrite failed");
      break;
    }
  }
  if (fd >= 0) ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_PlainPread(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const size_t slot = size + 16 + 32;
  BenchDir dir;
  int fd = ::open((dir.path + "/plain").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<uint8_t> record(size + 32, 0x5A);
  for (int i = 0; i < kStoredForGets; ++i) {
    if (::pwrite(fd, record.data(), record.size(), static_cast<off_t>(25 + i * slot)) < 0) state.SkipWithError("pwrite failed");
  }
  uint64_t n = 0;
  for (auto _ : state) {
    if (::pread(fd, record.data(), record.size(), static_cast<off_t>(25 + (n++ % kStoredForGets) * slot)) < 0) {
      state.SkipWithError("pread failed");
      break;
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// Writes run a fixed number of records (512 MiB each), so the thread and the
// plain loop put the same volume into the page cache.
void write_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(64 << 10)->Iterations(8192);
}
void write_sizes_large(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 20)->Iterations(512);
}

BENCHMARK(BM_ThreadPut)->Apply(write_sizes)->UseRealTime();
BENCHMARK(BM_StorePut)->Apply(write_sizes)->UseRealTime();
BENCHMARK(BM_PlainPwrite)->Apply(write_sizes)->UseRealTime();
BENCHMARK(BM_ThreadPut)->Apply(write_sizes_large)->UseRealTime();
BENCHMARK(BM_StorePut)->Apply(write_sizes_large)->UseRealTime();
BENCHMARK(BM_PlainPwrite)->Apply(write_sizes_large)->UseRealTime();
BENCHMARK(BM_ThreadGet)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_ThreadHandOver)->UseRealTime();
BENCHMARK(BM_StoreGet)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_PlainPread)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace

// Start-up's allocator settings apply, as in the service (a get hands a fresh
// buffer of the chunk's size to its requester); --default_allocator leaves
// the C library's defaults.
int main(int argc, char** argv) {
  benchsupport::apply_allocator_flag(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
