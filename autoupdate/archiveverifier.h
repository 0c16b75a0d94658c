// Checks an update before it may be staged or installed. What the release
// process signs (Ed25519, the public key built into the update service and
// the loader) is a small manifest that names the release's version and its
// archive's SHA-256, so a signature can never be moved to another version:
//
//   zerva-update-manifest 1\n
//   version=<version>\n
//   sha256=<64 lower-case hex digits>\n
//
// The version is dotted decimal ("2.2.02.0001"); the update service and the
// loader both refuse a version that is not newer than the one that runs, so
// an archive signed once can be neither replayed nor used to go back.
// Nothing downloaded is kept, unpacked or run otherwise.
// Free functions without state; any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantorel {

// Hexadecimal SHA-256 of the bytes (lower case).
std::string sha256_hex(const void* data, size_t n);

// A release as its signature names it.
struct UpdateManifest {
  std::string version;
  std::string sha256_hex;  // of the archive, either case (signed in lower case)
};

// The exact bytes that are signed (the sha256 in lower case).
std::string manifest_text(const UpdateManifest& m);

// The numbers of a dotted decimal version: 1 to 8 groups of 1 to 9 digits
// separated by single dots, nothing else. False for anything else.
bool parse_version(const std::string& text, std::vector<uint32_t>* parts);
// True when both are versions and candidate is later than current (groups
// compared as numbers, a missing group counting as 0).
bool version_is_newer(const std::string& candidate, const std::string& current);

// 0 when the manifest is well formed (a version, 64 hex digits) and sig_hex
// is the built-in key's signature of its text; otherwise a reason for the
// log line and 13 (does not verify) or 22 (malformed digest, signature,
// version or key). sig_hex: 128 hex digits; pubkey_hex: the raw 32-byte
// Ed25519 public key as 64 hex digits.
int verify_manifest(const UpdateManifest& m, const std::string& sig_hex, const std::string& pubkey_hex,
                    std::string* reason);
// verify_manifest, and the archive's SHA-256 must be the manifest's.
int verify_update(const void* data, size_t n, const UpdateManifest& m, const std::string& sig_hex,
                  const std::string& pubkey_hex, std::string* reason);

// The staged archive in the installation directory, and beside it the
// manifest and signature it was verified with, so that the loader verifies
// the same bytes again before it unpacks them. The signature file holds
// the lines "version=<v>", "sha256=<hex>" and "sig=<hex>".
constexpr const char* kStagedArchiveName = "zerva.zip";
constexpr const char* kStagedSignatureName = "zerva.zip.sig";
std::string signature_file_text(const UpdateManifest& m, const std::string& sig_hex);
// False when a line is missing.
bool parse_signature_file(const std::string& text, UpdateManifest* m, std::string* sig_hex);

// Decodes hex text (either case) into out; false when it is not hex of an
// even length.
bool hex_decode(const std::string& hex, std::string* out);

}  // namespace vantorel
