// Percent-encoding of a whole URL for a request line: the URL's own
// separators stay, so an archive path with spaces or non-ASCII bytes can be
// asked for. Free function without state.
#pragma once
#include <cstddef>
#include <string>

// Keeps ASCII letters, digits and ! # $ & ' ( ) * + , - . / : ; = ? @ _ ~;
// every other byte (0x80-0xFF included) becomes "%HH" with upper-case digits.
// out holds 3n + 1 bytes and is NUL-terminated. Returns the output length.
size_t url_encode_keep_reserved(const char* text, size_t n, char* out);
std::string url_encode_keep_reserved(const std::string& text);
