#include "autoupdate/archiveverifier.h"

#include <openssl/evp.h>

#include <memory>
#include <sstream>

namespace vantorel {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

bool hex_decode(const std::string& hex, std::string* out) {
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

std::string signature_file_text(const std::string& sha256_hex, const std::string& sig_hex) {
  return "sha256=" + sha256_hex + "\nsig=" + sig_hex + "\n";
}

bool parse_signature_file(const std::string& text, std::string* sha256_hex, std::string* sig_hex) {
  bool have_sha = false;
  bool have_sig = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, 7, "sha256=") == 0) {
      *sha256_hex = line.substr(7);
      have_sha = true;
    } else if (line.compare(0, 4, "sig=") == 0) {
      *sig_hex = line.substr(4);
      have_sig = true;
    }
  }
  return have_sha && have_sig;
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

int verify_archive(const void* data, size_t n, const std::string& sha256_hex_expected, const std::string& sig_hex,
                   const std::string& pubkey_hex, std::string* reason) {
  std::string key;
  std::string sig;
  std::string want;
  if (!hex_decode(pubkey_hex, &key) || key.size() != 32) {
    *reason = "no update signing key built in";
    return 22;
  }
  if (!hex_decode(sha256_hex_expected, &want) || want.size() != 32) {
    *reason = "no valid sha256 in the version answer";
    return 22;
  }
  if (!hex_decode(sig_hex, &sig) || sig.size() != 64) {
    *reason = "no valid signature in the version answer";
    return 22;
  }
  std::string got;
  hex_decode(sha256_hex(data, n), &got);
  if (got != want) {
    *reason = "sha256 mismatch";
    return 13;
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    *reason = "signing key unusable";
    return 22;
  }
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            static_cast<const unsigned char*>(data), n);
  if (ok != 1) {
    *reason = "signature does not verify";
    return 13;
  }
  return 0;
}

}  // namespace vantorel
