/*
 * Settles whether a release may be used and converts its manifest to and from text. verify_update
 * runs verify_manifest first and hashes the archive only after the signature over the manifest
 * text holds, so the digest it compares with is a signed one. Each check returns 0 or a platform
 * error code and writes its reason into the caller's string only on failure. The parsers answer
 * with a bool, and their output counts only when that is true.
 */
#include "autoupdate/archiveverifier.h"

#include <openssl/evp.h>

#include <memory>
#include <sstream>
#include <vector>

#include "lib/platform/plat_errcodes.h"

namespace vantorel {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// These deleters let unique_ptr release the OpenSSL objects on every return path of
// verify_manifest.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

bool hex_decode(const std::string& hex, std::string* out) {
  // An odd length leaves out as it was, while a bad digit leaves the bytes decoded so far. Empty
  // text decodes to no bytes and succeeds, so callers must check the size as well.
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]);
    int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

std::string signature_file_text(const UpdateManifest& m, const std::string& sig_hex) {
  return "version=" + m.version + "\nsha256=" + m.sha256_hex + "\nsig=" + sig_hex + "\n";
}

bool parse_signature_file(const std::string& text, UpdateManifest* m, std::string* sig_hex) {
  bool have_version = false;
  bool have_sha = false;
  bool have_sig = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // compare clips to the line's length, so a shorter line is merely unequal. Lines may come in
    // any order, unknown ones are skipped, and of a repeated key the last one wins. The outputs
    // may be partly filled when the result is false.
    if (line.compare(0, 8, "version=") == 0) {
      m->version = line.substr(8);
      have_version = true;
    } else if (line.compare(0, 7, "sha256=") == 0) {
      m->sha256_hex = line.substr(7);
      have_sha = true;
    } else if (line.compare(0, 4, "sig=") == 0) {
      *sig_hex = line.substr(4);
      have_sig = true;
    }
  }
  return have_version && have_sha && have_sig;
}

std::string manifest_text(const UpdateManifest& m) {
  std::string sha = m.sha256_hex;
  for (char& c : sha) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return "zerva-update-manifest 1\nversion=" + m.version + "\nsha256=" + sha + "\n";
}

bool parse_version(const std::string& text, std::vector<uint32_t>* parts) {
  parts->clear();
  size_t at = 0;
  for (;;) {
    size_t digits = 0;
    uint32_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Nine digits reach at most 999999999, which fits uint32_t; the tenth is refused before it
      // is added.
      if (++digits > 9) return false;
      value = value * 10 + static_cast<uint32_t>(text[at] - '0');
      ++at;
    }
    // No digits here means empty text, a leading dot, two dots in a row or a trailing dot.
    if (digits == 0 || parts->size() == 8) return false;
    parts->push_back(value);
    if (at == text.size()) return true;
    if (text[at] != '.') return false;
    ++at;
  }
}

bool version_is_newer(const std::string& candidate, const std::string& current) {
  std::vector<uint32_t> a;
  std::vector<uint32_t> b;
  if (!parse_version(candidate, &a) || !parse_version(current, &b)) return false;
  size_t n = a.size() > b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    uint32_t x = i < a.size() ? a[i] : 0;
    uint32_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string sha256_hex(const void* data, size_t n) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data, n, digest, &len, EVP_sha256(), nullptr) != 1) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

int verify_manifest(const UpdateManifest& m, const std::string& sig_hex, const std::string& pubkey_hex,
                    std::string* reason) {
  std::string key;
  std::string sig;
  std::string want;
  std::vector<uint32_t> parts;
  if (!hex_decode(pubkey_hex, &key) || key.size() != 32) {
    *reason = "no update signing key built in";
    return plat::err::kCrtBadArgument;
  }
  if (!parse_version(m.version, &parts)) {
    *reason = "no valid version in the version answer";
    return plat::err::kCrtBadArgument;
  }
  if (!hex_decode(m.sha256_hex, &want) || want.size() != 32) {
    *reason = "no valid sha256 in the version answer";
    return plat::err::kCrtBadArgument;
  }
  if (!hex_decode(sig_hex, &sig) || sig.size() != 64) {
    *reason = "no valid signature in the version answer";
    return plat::err::kCrtBadArgument;
  }
  std::string text = manifest_text(m);
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself, so no digest is named here and the whole text goes to one
  // EVP_DigestVerify call.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    *reason = "signing key unusable";
    return plat::err::kCrtBadArgument;
  }
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // OpenSSL returns 0 for a wrong signature and may return a negative value for other errors;
  // comparing with 1 refuses both.
  if (ok != 1) {
    *reason = "signature does not verify";
    return plat::err::kInvalidData;
  }
  return 0;
}

int verify_update(const void* data, size_t n, const UpdateManifest& m, const std::string& sig_hex,
                  const std::string& pubkey_hex, std::string* reason) {
  int rc = verify_manifest(m, sig_hex, pubkey_hex, reason);
  if (rc != 0) return rc;
  std::string want;
  std::string got;
  hex_decode(m.sha256_hex, &want);
  // If hashing failed, sha256_hex gives empty text and got stays empty, which cannot equal the 32
  // bytes that verify_manifest required of want.
  hex_decode(sha256_hex(data, n), &got);
  if (got != want) {
    *reason = "sha256 mismatch";
    return plat::err::kInvalidData;
  }
  return 0;
}

}  // namespace vantorel
