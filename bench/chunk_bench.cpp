// The chunk steps of a backup at the chunk sizes of small and large files:
// the encipher step against the same copy and cipher on buffers that exist
// already (the difference is what the step's buffers cost), and the chunk id
// against its two parts, MD5 and the weak checksum. The weak checksum also
// runs in its one-byte-at-a-time form, the reference for the block form.
//
// Logging runs at INFO, as a configured service does. Start-up's allocator settings are applied as the service applies them;
// --default_allocator leaves the C library's defaults, to see what they cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/allocatorflag.h"
#include "client/backup/chunk.h"
#include "client/backup/chunkkeys.h"
#include "lib/common/ciphertable.h"
#include "lib/common/hashes.h"
#include "lib/common/logger.h"
#include "lib/common/md5.h"

namespace {

class BenchKeys final : public vantorel::ChunkKeys {
 public:
  void data_key(uint8_t out[16]) const override { std::memset(out, 0x5a, 16); }
  void data_key2(uint8_t out[16]) const override { std::memset(out, 0xa5, 16); }
  uint32_t key_flags() const override { return 0; }
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> b(n);
  uint32_t x = 7;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

vantorel::Chunk* chunk_of(const std::vector<uint8_t>& bytes) {
  auto* c = new vantorel::Chunk();
  auto* buf = static_cast<uint8_t*>(std::malloc(bytes.size()));
  std::memcpy(buf, bytes.data(), bytes.size());
  c->attach_data(buf, static_cast<uint32_t>(bytes.size()));
  c->origin_size = static_cast<uint32_t>(bytes.size());
  return c;
}

// One chunk's life around the step: the file entry reads into a fresh
// buffer, the step enciphers it into another and frees the first, and the
// chunk is freed once stored.
void BM_EncryptStep(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> file = pattern(n);
  const BenchKeys keys;
  for (auto _ : state) {
    vantorel::Chunk* c = chunk_of(file);
    if (c->encrypt_data(keys) != 0) {
      state.SkipWithError("encrypt failed");
      c->free();
      break;
    }
    benchmark::DoNotOptimize(c->data);
    c->free();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

// The same work on buffers that already exist: the copy that stands for the
// read, and the cipher.
void BM_EncryptRaw(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> file = pattern(n);
  std::vector<uint8_t> in(n);
  std::vector<uint8_t> out(n + 16);
  uint8_t key[16];
  BenchKeys().data_key(key);
  for (auto _ : state) {
    std::memcpy(in.data(), file.data(), n);
    uint32_t out_len = n + 16;
    if (cipher_table.encrypt(in.data(), n, out.data(), &out_len, key, 128) != 0) {
      state.SkipWithError("encrypt failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_ComputeId(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  vantorel::Chunk* c = chunk_of(pattern(n));
  for (auto _ : state) {
    c->compute_id();
    benchmark::DoNotOptimize(c->id);
  }
  c->free();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_Md5(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> in = pattern(n);
  uint8_t digest[16];
  for (auto _ : state) {
    md5(in.data(), static_cast<int32_t>(n), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_WeakChecksum(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> in = pattern(n);
  for (auto _ : state) benchmark::DoNotOptimize(weak_checksum(in.data(), static_cast<int32_t>(n)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

// The checksum as it is defined: four bytes a step, each loaded on its own.
uint32_t weak_checksum_byte_steps(const uint8_t* b, int32_t n) {
  auto sb = [](uint8_t c) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c))); };
  uint32_t s1 = 0, s2 = 0;
  int32_t i = 0;
  for (; i < n - 4; i += 4) {
    s2 += 4 * (s1 + sb(b[i])) + 3 * sb(b[i + 1]) + 2 * sb(b[i + 2]) + sb(b[i + 3]);
    s1 += sb(b[i]) + sb(b[i + 1]) + sb(b[i + 2]) + sb(b[i + 3]);
  }
  for (; i < n; ++i) {
    s1 += sb(b[i]);
    s2 += s1;
  }
  return (s2 << 16) + (s1 & 0xFFFF);
}

void BM_WeakChecksumByteSteps(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> in = pattern(n);
  if (weak_checksum_byte_steps(in.data(), static_cast<int32_t>(n)) != weak_checksum(in.data(), static_cast<int32_t>(n))) {
    state.SkipWithError("the two forms disagree");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(weak_checksum_byte_steps(in.data(), static_cast<int32_t>(n)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

// 64 KiB (files up to 64 MiB), 1 MiB and 4 MiB (the largest files).
#define CHUNK_SIZES ->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)

BENCHMARK(BM_EncryptStep) CHUNK_SIZES;
BENCHMARK(BM_EncryptRaw) CHUNK_SIZES;
BENCHMARK(BM_ComputeId) CHUNK_SIZES;
BENCHMARK(BM_Md5) CHUNK_SIZES;
BENCHMARK(BM_WeakChecksum) CHUNK_SIZES;
BENCHMARK(BM_WeakChecksumByteSteps) CHUNK_SIZES;

}  // namespace

int main(int argc, char** argv) {
  cipher_table_choose();  // as start-up does
  // The steps' TRACE lines would dominate the small chunks; a service runs at INFO.
  logger.level.store(LOG_LEVEL_INFO);
  benchsupport::apply_allocator_flag(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
