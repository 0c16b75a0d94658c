// Percent-encoding of URL paths and query values for the local control
// interface and the account web client. Free functions without state, safe
// on any thread; output buffers are sized by the caller as each one says.
#pragma once
#include <cstddef>
#include <string>

// Keeps ASCII letters, digits and ! ' ( ) * - . _ ~ as they are; every other
// byte, space and 0x80-0xFF included, becomes "%HH" (upper-case digits). No
// byte becomes '+'. out holds 3n + 1 bytes and is NUL-terminated. Returns the
// output length.
size_t url_encode(const void* data, size_t n, char* out);

// "%HH" (either case) becomes the byte, '+' becomes a space, a '%' without
// two hexadecimal digits after it inside the input stays '%', every other
// byte is copied. out holds n + 1 bytes and is NUL-terminated. Returns the
// output length.
size_t url_decode(const char* data, size_t n, char* out);

// The same two on whole strings.
std::string url_encode(const std::string& in);
std::string url_decode(const std::string& in);
