// AES-128-ECB encryption of 64 KiB buffers with PKCS#7 padding: the software
// implementation, the AES-instruction one, and OpenSSL's EVP as the
// reference figure, in one binary so that they run on the same machine state.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "lib/common/aes.h"
#include "lib/common/aes_ni.h"
#include "lib/platform/plat_cpu.h"

namespace {

constexpr uint32_t kBufferSize = 64 * 1024;
const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

std::vector<uint8_t> input() {
  std::vector<uint8_t> in(kBufferSize);
  for (uint32_t i = 0; i < kBufferSize; ++i) in[i] = static_cast<uint8_t>(i * 31 + 7);
  return in;
}

template <int (*Encrypt)(const uint8_t*, uint32_t, uint8_t*, uint32_t*, const uint8_t*, uint32_t)>
void run(benchmark::State& state) {
  const std::vector<uint8_t> in = input();
  std::vector<uint8_t> out(kBufferSize + 16);
  for (auto _ : state) {
    uint32_t out_len = static_cast<uint32_t>(out.size());
    if (Encrypt(in.data(), kBufferSize, out.data(), &out_len, kKey, 128) != 0) {
      state.SkipWithError("encrypt failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferSize);
}

void BM_AesEcb128_Software(benchmark::State& state) { run<aes_ecb_encrypt>(state); }

void BM_AesEcb128_AesNi(benchmark::State& state) {
  if (!plat::cpu_reports_aesni()) {
    state.SkipWithError("no AES instructions on this processor");
    return;
  }
  run<aes_ecb_encrypt_ni>(state);
}

// Same work as the others: a fresh key set-up per buffer and the pad block.
void BM_AesEcb128_OpenSslEvp(benchmark::State& state) {
  const std::vector<uint8_t> in = input();
  std::vector<uint8_t> out(kBufferSize + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int len = 0, fin = 0;
    if (EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kKey, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(kBufferSize)) != 1 ||
        EVP_EncryptFinal_ex(ctx, out.data() + len, &fin) != 1) {
      state.SkipWithError("EVP failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferSize);
}

}  // namespace

BENCHMARK(BM_AesEcb128_Software);
BENCHMARK(BM_AesEcb128_AesNi);
BENCHMARK(BM_AesEcb128_OpenSslEvp);
BENCHMARK_MAIN();
