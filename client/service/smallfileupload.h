// The bytes of a small file as the data nodes store it: the whole file read
// at once and enciphered with the data key. The scheduler uploads its
// task-database copy this way after every backup run.
#pragma once
#include <cstdint>
#include <string>

namespace vantorel {

// Largest small file that is uploaded (before enciphering): 100 MiB.
constexpr uint64_t kSmallFileLimit = 104857600;

// Reads the file at path and enciphers it (AES-ECB with PKCS#7 padding,
// through cipher_table) under the 128-bit key into a malloc'd buffer: *out
// and *out_len receive it, and the caller frees it (or hands it on as a
// payload of data_kind 1). Returns 0; the system code of the open or of a
// failed read (kReadFault when it comes back short); kCrtFileTooBig when the
// size cannot be read or exceeds limit; kCrtNoMemory when the buffers cannot
// be allocated; or the cipher's code. On failure *out is null.
int read_enciphered_file(const std::string& path, const uint8_t key[16], uint8_t** out, uint32_t* out_len,
                         uint64_t limit = kSmallFileLimit);

}  // namespace vantorel
