// Base64 with the standard alphabet (A-Z a-z 0-9 + /, '=' padding, no line
// breaks), which carries binary values in the local control interface's
// parameters and replies. Stateless, safe on any thread.
#pragma once
#include <cstddef>
#include <cstdint>

// out holds 4 * ceil(n / 3) + 1 bytes and is NUL-terminated. Returns the
// length of the text without its NUL.
int base64_encode(const void* data, size_t n, char* out);

// Lenient decoder: a character outside the alphabet ('=' and NUL included)
// counts as 0 and nothing is rejected. Groups of four characters give three
// bytes; a '=' in the third place ends decoding after one byte of the group,
// a '=' or NUL in the fourth after two. A last group of three characters gives
// two bytes; one of one or two is ignored. Never reads beyond length
// characters. out holds 3 bytes for every started group of four characters
// (3 * ceil(length / 4)); no NUL is written. Returns the number of bytes
// decoded (a length below 0 counts as 0).
int base64_decode(const char* text, int32_t length, uint8_t* out);
