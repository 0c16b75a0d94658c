// roundtripdriver: the round-trip driver as a program, for runs that must
// survive a kill (the driver's process is killed and started again) and for
// the benchmark.
//
//   roundtripdriver <workdir> backup <taskid> <root>...
//   roundtripdriver <workdir> restore <taskid> <version> <target> <path>...
//   roundtripdriver <workdir> delete <taskid> <begin> <end>
//   roundtripdriver <workdir> init
//   roundtripdriver --zlib-speed <root>...
//
// Options before the workdir: --zlib (LZ4 is the default), --threads N,
// --datanode PORT (a real transmitter and the data node on that loopback
// port keep the index objects), --cloud (and the chunks), --clock UNIX (the
// held clock starts there, not after the runs the catalogue holds).
// Prints one line "result finished=F refused=R errcode=E version=V
// changed=C files=N" and exits 0 when the run ended without error.
//
// Each backup is recorded in the catalogue as the scheduler records a run:
// running when its walk starts, then ended, failed ones included. The next
// process ends a run a kill left running, as the service's start-up does,
// and walks after it whatever its clock; a restore reads the versions of
// the task it names.
//
// --zlib-speed: one core's zlib speed over the regular files below the roots,
// cut into the chunk sizes a backup uses and compressed by the chunk's own
// zlib step; only the compression is timed. Prints "zlib-speed bytes=B
// seconds=S".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/backup/chunk.h"
#include "client/backup/filenode.h"
#include "client/catalogue/taskstore.h"
#include "lib/common/ciphertable.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "tests/support/roundtripdriver.h"

namespace {

constexpr int32_t kTimedOut = 1460;

// Compresses one file's chunks; adds the bytes and the time spent in the
// compression. False when the file could not be read.
bool compress_file(const std::filesystem::path& path, uint64_t size, uint64_t* bytes, double* seconds) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const uint32_t chunk_size = vantorel::chunk_size_for_file_size(size);
  for (;;) {
    auto* buffer = static_cast<uint8_t*>(std::malloc(chunk_size));
    if (buffer == nullptr) return false;
    in.read(reinterpret_cast<char*>(buffer), chunk_size);
    const auto got = static_cast<uint32_t>(in.gcount());
    if (got == 0) {
      std::free(buffer);
      return !in.bad();
    }
    vantorel::Chunk chunk;
    chunk.attach_data(buffer, got);
    chunk.origin_size = got;
    const auto start = std::chrono::steady_clock::now();
    if (chunk.compress_data(vantorel::kChunkCompressZlib, nullptr) != 0) return false;
    *seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *bytes += got;
  }
}

int zlib_speed(int argc, char** argv) {
  uint64_t bytes = 0;
  double seconds = 0;
  std::error_code ec;
  for (int i = 0; i < argc; ++i) {
    for (std::filesystem::recursive_directory_iterator it(argv[i], ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      if (!compress_file(it->path(), it->file_size(ec), &bytes, &seconds)) {
        std::fprintf(stderr, "cannot read %s\n", it->path().c_str());
        return 1;
      }
    }
    if (ec) {
      std::fprintf(stderr, "cannot list %s: %s\n", argv[i], ec.message().c_str());
      return 1;
    }
  }
  std::printf("zlib-speed bytes=%llu seconds=%.6f\n", static_cast<unsigned long long>(bytes), seconds);
  return 0;
}

// Ends the run's row as the scheduler ends it: a refused walk or a run cut
// off by the driver's time limit is a failed version, not a missing one.
// The row is the one written when the walk started (named after every row
// of the task, though the clock was set back behind them); a walk refused
// before it was written gets one named the same way.
int record_run(testsupport::RoundTripDriver& driver, uint64_t taskid, const testsupport::RunOutcome& out) {
  testsupport::RunOutcome ended = out;
  if (ended.started == 0) {
    const uint64_t newest = driver.catalogue().get_last_tasklegacy_time(taskid, vantorel::taskstore::TLC_ALL);
    ended.started = std::max(static_cast<uint64_t>(now_sec.load()), newest + 1);
  }
  if (ended.refused != 0) ended.errcode = ended.refused;
  if (!ended.finished && ended.errcode == 0) ended.errcode = kTimedOut;
  return driver.record_run(taskid, ended);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--zlib-speed") {
    vantorel::chunk_buffers_setup();
    logger.level.store(5);
    return zlib_speed(argc - 2, argv + 2);
  }
  testsupport::RoundTripDriver::Options options;
  int i = 1;
  for (; i < argc && std::string(argv[i]).rfind("--", 0) == 0; ++i) {
    const std::string opt = argv[i];
    if (opt == "--zlib") {
      options.compress = 0;
    } else if (opt == "--datanode" && i + 1 < argc) {
      options.datanode_port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (opt == "--cloud") {
      options.cloud = true;
    } else if (opt == "--stripe" && i + 1 < argc) {
      // Storage ports, comma-separated.
      for (const char* p = argv[++i]; *p != '\0';) {
        char* end = nullptr;
        options.stripe_ports.push_back(static_cast<uint16_t>(std::strtoul(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
        if (end == nullptr || (*end != ',' && *end != '\0')) break;
      }
    } else if (opt == "--threads" && i + 1 < argc) {
      options.chunk_threads = static_cast<uint8_t>(std::atoi(argv[++i]));
    } else if (opt == "--clock" && i + 1 < argc) {
      options.clock_unix_sec = std::strtoll(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  // init only creates the catalogue, so that a benchmark can leave its
  // creation out of the first backup's time.
  const bool init = argc - i == 2 && std::string(argv[i + 1]) == "init";
  if (argc - i < 4 && !init) {
    std::fprintf(stderr,
                 "usage: %s [--zlib] [--threads N] <workdir> backup <taskid> <root>...\n"
                 "       %s [--zlib] [--threads N] <workdir> restore <taskid> <version> <target> <path>...\n",
                 argv[0], argv[0]);
    return 2;
  }
  options.workdir = argv[i];
  // The cipher and the chunk buffers as the service's start-up sets them,
  // so that runs and benchmark figures show the service's own speed.
  cipher_table_choose();
  vantorel::chunk_buffers_setup();
  const std::string command = argv[i + 1];
  // Version times are whole seconds: a run started in the second of an
  // earlier (killed) run would share its version.
  if (command != "delete" && !init) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  options.record_started_runs = true;
  testsupport::RoundTripDriver driver(options);
  if (driver.status() != 0) {
    std::fprintf(stderr, "catalogue in %s: error %d\n", options.workdir.c_str(), driver.status());
    return 1;
  }
  if (init) {
    std::printf("result init=0\n");
    std::fflush(stdout);
    return 0;
  }
  testsupport::RunOutcome out;
  if (command == "backup") {
    const uint64_t taskid = std::strtoull(argv[i + 2], nullptr, 10);
    std::vector<std::string> roots(argv + i + 3, argv + argc);
    out = driver.backup(taskid, roots);
    const int rc = record_run(driver, taskid, out);
    if (rc != 0) {
      std::fprintf(stderr, "run of task %llu not recorded: error %d\n", static_cast<unsigned long long>(taskid), rc);
      if (out.errcode == 0) out.errcode = rc;
    }
  } else if (command == "restore" && argc - i >= 6) {
    std::vector<std::string> paths(argv + i + 5, argv + argc);
    const uint64_t taskid = std::strtoull(argv[i + 2], nullptr, 10);
    out = driver.restore(std::strtoull(argv[i + 3], nullptr, 10), argv[i + 4], paths, taskid);
  } else if (command == "delete" && argc - i >= 5) {
    const int rc = driver.delete_versions(std::strtoull(argv[i + 2], nullptr, 10), std::strtoull(argv[i + 3], nullptr, 10),
                                          std::strtoull(argv[i + 4], nullptr, 10));
    std::printf("result delete=%d\n", rc);
    std::fflush(stdout);
    return rc == 0 ? 0 : 1;
  } else {
    std::fprintf(stderr, "unknown command %s\n", command.c_str());
    return 2;
  }
  std::printf("result finished=%d refused=%d errcode=%d version=%llu changed=%llu files=%u\n", out.finished ? 1 : 0,
              out.refused, out.errcode, static_cast<unsigned long long>(out.version),
              static_cast<unsigned long long>(out.changed_size), out.totalfilenum);
  std::fflush(stdout);
  return out.finished && out.refused == 0 && out.errcode == 0 ? 0 : 1;
}
