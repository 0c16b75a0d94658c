// The release signing of update archives, with a fixed test key pair: the
// programs built for the update tests (zervaautoupdate_testkey,
// zervaloader_testkey) carry its public half. Never a key of a real build.
// What a release signs is its manifest, the version and the archive's
// SHA-256 (written here on its own, as the release process writes it, so a
// mistake shared with the programs cannot hide):
//   "zerva-update-manifest 1\nversion=<v>\nsha256=<lower-case hex>\n"
// Header-only; the test program links OpenSSL's crypto library.
#pragma once
#include <openssl/evp.h>

#include <string>

namespace testsupport {

// Raw Ed25519 seed and public key of the test pair (hex).
constexpr const char* kTestUpdateSeedHex = "c29a53fa59184f9ce1f3b67bf2c07dc3ae286de7a944c5b4a8a05411ef4b7d4b";
constexpr const char* kTestUpdatePubkeyHex = "648fe598924d5a7fc4a7acf5434ca2f4bdff2b40486da5c6e8d4cd85eda493c0";

inline std::string hex_of(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

class UpdateSigner {
 public:
  // The test pair, or a fresh key pair of a stranger.
  explicit UpdateSigner(bool stranger = false) {
    if (stranger) {
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
      EVP_PKEY_keygen_init(ctx);
      EVP_PKEY_keygen(ctx, &key_);
      EVP_PKEY_CTX_free(ctx);
      return;
    }
    unsigned char seed[32];
    std::string hex = kTestUpdateSeedHex;
    for (size_t i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
  }
  ~UpdateSigner() { EVP_PKEY_free(key_); }
  UpdateSigner(const UpdateSigner&) = delete;
  UpdateSigner& operator=(const UpdateSigner&) = delete;

  std::string public_hex() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &n);
    return hex_of(raw, n);
  }
  std::string sign_hex(const std::string& data) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(md);
    return hex_of(sig, n);
  }
  static std::string manifest(const std::string& version, const std::string& sha256_hex) {
    return "zerva-update-manifest 1\nversion=" + version + "\nsha256=" + sha256_hex + "\n";
  }
  // The signature of the release of archive as version.
  std::string sign_release_hex(const std::string& version, const std::string& archive) const {
    return sign_hex(manifest(version, sha256_hex(archive)));
  }
  // The version answer of the update server for that release at url.
  std::string version_answer(const std::string& url, const std::string& version, const std::string& archive) const {
    return "{\"url\":\"" + url + "\",\"version\":\"" + version + "\",\"sha256\":\"" + sha256_hex(archive) +
           "\",\"sig\":\"" + sign_release_hex(version, archive) + "\"}";
  }
  // The signature file the update service stages beside the archive.
  std::string signature_file(const std::string& version, const std::string& archive) const {
    return "version=" + version + "\nsha256=" + sha256_hex(archive) + "\nsig=" + sign_release_hex(version, archive) +
           "\n";
  }
  static std::string sha256_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    return hex_of(digest, len);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace testsupport
