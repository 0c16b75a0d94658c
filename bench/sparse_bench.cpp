// Where a chunk of a sparse file's hole goes, step by step, beside a chunk of
// the same zeros written on disk (in the page cache): the file entry's read
// (BM_ReadChunk), the plain system read alone into a buffer that exists
// already (BM_Pread), and the chunk id of 4 MiB of zeros (BM_ZeroChunkId),
// which a hole chunk and a chunk of written zeros share. Chunks are 4 MiB,
// those of every file above 2 GiB. bench/sparse_backup gives the whole path.
//
// Start-up's allocator settings are applied as the service applies them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/allocatorflag.h"
#include "client/backup/chunk.h"
#include "client/backup/dirnode.h"
#include "client/backup/filenode.h"
#include "lib/common/logger.h"

namespace {

constexpr uint32_t kChunk = 4u << 20;
constexpr uint64_t kFileSize = 256ull << 20;  // 64 chunks, read round and round

enum Kind { kHole = 0, kWritten = 1 };

// A temporary directory with one file of each kind, made once.
struct Files {
  Files() {
    char name[] = "/tmp/sparse-bench.XXXXXX";
    dir = ::mkdtemp(name) != nullptr ? name : "";
    const std::string hole = dir + "/hole";
    const int h = ::open(hole.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ok = h >= 0 && ::ftruncate(h, kFileSize) == 0;
    if (h >= 0) ::close(h);
    const std::string written = dir + "/written";
    const int w = ::open(written.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    const std::vector<char> zeros(kChunk, 0);
    for (uint64_t at = 0; ok && w >= 0 && at < kFileSize; at += kChunk) {
      ok = ::pwrite(w, zeros.data(), kChunk, static_cast<off_t>(at)) == static_cast<ssize_t>(kChunk);
    }
    ok = ok && w >= 0 && ::fsync(w) == 0;
    if (w >= 0) ::close(w);
  }
  ~Files() {
    ::unlink((dir + "/hole").c_str());
    ::unlink((dir + "/written").c_str());
    ::rmdir(dir.c_str());
  }
  std::string name(int64_t kind) const { return kind == kHole ? "hole" : "written"; }
  std::string dir;
  bool ok = false;
};

const Files& files() {
  static const Files f;
  return f;
}

const char* label(int64_t kind) { return kind == kHole ? "hole" : "zeros on disk (cached)"; }

// The file entry's read, as the file processor makes it for each chunk.
void BM_ReadChunk(benchmark::State& state) {
  const Files& f = files();
  if (!f.ok) {
    state.SkipWithError("cannot make the files");
    return;
  }
  vantorel::DirNode root(f.dir);
  auto* file = new vantorel::FileNode(f.dir, f.name(state.range(0)), std::string());
  root.add_entry(file);
  if (file->open_file() != 0) {
    state.SkipWithError("cannot open");
    return;
  }
  file->chunk_size = kChunk;
  for (auto _ : state) {
    if (file->read_offset >= kFileSize) file->seek_file(0);
    vantorel::Chunk* chunk = nullptr;
    if (file->read_next_chunk(&chunk) != 0 || chunk == nullptr) {
      state.SkipWithError("read failed");
      break;
    }
    file->release_chunks();
  }
  file->close_file();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
  state.SetLabel(label(state.range(0)));
}
BENCHMARK(BM_ReadChunk)->Arg(kHole)->Arg(kWritten)->Unit(benchmark::kMicrosecond);

// The system's read alone, into one buffer reused.
void BM_Pread(benchmark::State& state) {
  const Files& f = files();
  const int fd = ::open((f.dir + "/" + f.name(state.range(0))).c_str(), O_RDONLY | O_CLOEXEC);
  if (!f.ok || fd < 0) {
    state.SkipWithError("cannot open");
    return;
  }
  std::vector<char> buffer(kChunk);
  uint64_t at = 0;
  for (auto _ : state) {
    if (::pread(fd, buffer.data(), kChunk, static_cast<off_t>(at)) != static_cast<ssize_t>(kChunk)) {
      state.SkipWithError("read failed");
      break;
    }
    at = (at + kChunk) % kFileSize;
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
  state.SetLabel(label(state.range(0)));
}
BENCHMARK(BM_Pread)->Arg(kHole)->Arg(kWritten)->Unit(benchmark::kMicrosecond);

// The id of a chunk of 4 MiB of zeros, read into a buffer.
void BM_ZeroChunkId(benchmark::State& state) {
  vantorel::Chunk chunk;
  chunk.attach_data(static_cast<uint8_t*>(std::calloc(kChunk, 1)), kChunk);
  chunk.origin_size = kChunk;
  for (auto _ : state) {
    chunk.compute_id();
    benchmark::DoNotOptimize(chunk.id);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}
BENCHMARK(BM_ZeroChunkId)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  logger.level.store(LOG_LEVEL_INFO);
  benchsupport::apply_allocator_flag(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
