// Checks an update archive before it may be staged: its SHA-256 must equal
// the digest the version answer gave, and the answer's Ed25519 signature
// over the archive must verify against the public key built into the update
// service. Nothing downloaded is kept, unpacked or run otherwise.
// Free functions without state; any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace vantorel {

// Hexadecimal SHA-256 of the bytes (lower case).
std::string sha256_hex(const void* data, size_t n);

// 0 when both checks pass; otherwise a reason for the log line and 13 (the
// data is invalid) or 22 (a malformed digest, signature or key).
// sha256_hex_expected: 64 hex digits; sig_hex: 128 hex digits; pubkey_hex:
// the raw 32-byte Ed25519 public key as 64 hex digits.
int verify_archive(const void* data, size_t n, const std::string& sha256_hex_expected, const std::string& sig_hex,
                   const std::string& pubkey_hex, std::string* reason);

// The staged archive in the installation directory, and beside it the
// digest and signature it was verified with, so that the loader verifies
// the same bytes again before it unpacks them. The signature file holds
// the lines "sha256=<hex>" and "sig=<hex>".
constexpr const char* kStagedArchiveName = "zerva.zip";
constexpr const char* kStagedSignatureName = "zerva.zip.sig";
std::string signature_file_text(const std::string& sha256_hex, const std::string& sig_hex);
// False when a line is missing.
bool parse_signature_file(const std::string& text, std::string* sha256_hex, std::string* sig_hex);

// Decodes hex text (either case) into out; false when it is not hex of an
// even length.
bool hex_decode(const std::string& hex, std::string* out);

}  // namespace vantorel
