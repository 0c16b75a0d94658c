// The system's four non-cryptographic hashes. hash64 keys every name, file
// and directory row of the task catalogue and the DNS cache, and
// weak_checksum ends every chunk id; both are stored on disk and on the data
// nodes, so their values must never change. str_hash33 keys in-memory tables
// (HTTP routes, query parameters, JSON members). All arithmetic is 32-bit
// wrapping; the functions keep no state and run on any thread.
#pragma once
#include <cstddef>
#include <cstdint>

// h = h * 33 + c over the text's bytes taken as signed 8-bit values.
uint32_t str_hash33(const char* text);
// The same over the first len bytes of a text that need not end with NUL.
uint32_t str_hash33_n(const char* text, size_t len);

// The 1996 lookup2 hash over n bytes with initial value 0x9e3779b9.
uint32_t lookup2_hash(const void* data, size_t n);

// High half lookup2_hash, low half h = h * 31 + b over unsigned bytes.
uint64_t hash64(const void* data, size_t n);

// The rolling weak checksum of the rsync algorithm over signed bytes:
// (s2 << 16) + (s1 & 0xFFFF).
uint32_t weak_checksum(const void* data, int32_t n);
