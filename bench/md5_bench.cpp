// MD5 throughput of the chunk-id digest against OpenSSL's EVP MD5 (the
// reference) on the same buffers, and two digests at once. Sizes span a small file chunk to a large one.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "lib/common/md5.h"

namespace {

std::vector<uint8_t> make_buffer(size_t n) {
  std::vector<uint8_t> buf(n);
  std::mt19937 gen(1234);
  for (auto& b : buf) b = static_cast<uint8_t>(gen());
  return buf;
}

void BM_Md5(benchmark::State& state) {
  std::vector<uint8_t> buf = make_buffer(static_cast<size_t>(state.range(0)));
  uint8_t digest[16];
  for (auto _ : state) {
    md5(buf.data(), static_cast<int32_t>(buf.size()), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Two buffers of the given size digested together: bytes of both count.
void BM_Md5Pair(benchmark::State& state) {
  std::vector<uint8_t> buf = make_buffer(static_cast<size_t>(state.range(0)) * 2);
  const int32_t n = static_cast<int32_t>(state.range(0));
  uint8_t digest0[16], digest1[16];
  for (auto _ : state) {
    md5_pair(buf.data(), n, digest0, buf.data() + n, n, digest1);
    benchmark::DoNotOptimize(digest0);
    benchmark::DoNotOptimize(digest1);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}

void BM_OpenSslMd5(benchmark::State& state) {
  std::vector<uint8_t> buf = make_buffer(static_cast<size_t>(state.range(0)));
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(buf.data(), buf.size(), digest, &len, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_Md5)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20);
BENCHMARK(BM_Md5Pair)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20);
BENCHMARK(BM_OpenSslMd5)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20);

BENCHMARK_MAIN();
