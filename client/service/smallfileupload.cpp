/*
 * Turns a small file into the enciphered buffer that is uploaded, holding plain and sealed text in
 * memory at the same time. Every early return frees both buffers and closes the file through their
 * owners, and the output is handed over only as the last step, so a caller never receives a
 * half-made result.
 */
#include "client/service/smallfileupload.h"

#include <cstdlib>
#include <memory>

#include "lib/common/ciphertable.h"
#include "lib/common/fsutil.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_fs.h"

namespace vantorel {

namespace {

using ull = unsigned long long;

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using MallocBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

}  // namespace

int read_enciphered_file(const std::string& path, const uint8_t key[16], uint8_t** out, uint32_t* out_len,
                         uint64_t limit) {
  *out = nullptr;
  *out_len = 0;
  plat::FileHandle fd = plat::kNoFile;
  int rc = plat::file_open(path.c_str(), plat::kOpenRead, &fd);
  if (rc != 0) return rc;
  ScopedFile file(fd);
  uint64_t size = 0;
  const bool sized = plat::file_size_fd(fd, &size) == 0;
  if (!sized || size > limit) {
    // An unreadable size is logged as the largest 64-bit number, which tells it apart from a file
    // that is really over the limit.
    LOG_WARN("file size too large: %llu", sized ? static_cast<ull>(size) : ~0ull);
    return plat::err::kCrtFileTooBig;
  }
  // One byte more than the file, so an empty file still gets a buffer.
  MallocBuffer plain(static_cast<uint8_t*>(std::malloc(size + 1)));
  // PKCS#7 padding adds 1 to 16 bytes, so 16 spare bytes always suffice: 100 bytes become 112, and
  // 32 become 48.
  MallocBuffer sealed(static_cast<uint8_t*>(std::malloc(size + 16)));
  if (!plain || !sealed) {
    LOG_ERROR("out of memory!!!");
    return plat::err::kCrtNoMemory;
  }
  size_t got = 0;
  rc = plat::file_pread(fd, plain.get(), size, 0, &got);
  LOG_INFO("db file: %llu, read: %u", static_cast<ull>(size), static_cast<unsigned>(got));
  if (rc != 0) return rc;
  // A file that shrank while it was read would be sent cut short.
  if (got != size) return plat::err::kReadFault;
  // The file is closed before the enciphering, which needs only the buffer, so the handle is not
  // held during that work.
  file.reset();
  // Goes in as the room in the buffer and comes back as the length written, which is what *out_len
  // reports.
  uint32_t sealed_len = static_cast<uint32_t>(size + 16);
  rc = cipher_table.encrypt(plain.get(), static_cast<uint32_t>(size), sealed.get(), &sealed_len, key, 128);
  if (rc != 0) {
    LOG_ERROR("encrypt %s error: %d", path.c_str(), rc);
    return rc;
  }
  *out = sealed.release();
  *out_len = sealed_len;
  return 0;
}

}  // namespace vantorel
