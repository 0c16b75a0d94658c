// UpdateInstaller: puts the staged update archive "zerva.zip" of the
// installation directory into place while both services are stopped. The
// archive is verified again (SHA-256 and Ed25519 signature against the key
// built into the loader, with the digest and signature the update service
// staged beside it), its verified bytes are unpacked by the system's unzip
// into a fresh staging directory, the unpacked files are checked against
// the archive's own index, and only then is each file renamed into place
// (the running loader included: a running program is replaced by rename).
// A failure at any step leaves every installed file as it was.
// Used by the loader's one thread.
#pragma once
#include <string>
#include <vector>

#include "loader/loaderlog.h"
#include "loader/zipindex.h"

namespace vantorel {

// Debian's unzip, by absolute path: nothing is looked up on a search path.
constexpr const char* kUnzipPath = "/usr/bin/unzip";
// Below the installation directory, so every rename stays on one file system.
constexpr const char* kStagingDirName = "update.staging";

class UpdateInstaller {
 public:
  // install_dir ends with '/'; pubkey_hex: the built-in public key.
  UpdateInstaller(std::string install_dir, std::string pubkey_hex, LoaderLog& log);

  // The exit status of the update: unzip's exit status when it ran (0 when
  // every file was put into place), else the code of the step that failed
  // (13 for an archive that does not verify or check out).
  int run();

 private:
  int load_verified(std::string* archive);
  int prepare_staging(const std::string& archive);
  int unzip();
  int check_unpacked(const std::vector<ZipEntry>& entries);
  int put_into_place(const std::vector<ZipEntry>& entries);
  int refuse(const std::string& why);

  std::string install_dir_;
  std::string pubkey_hex_;
  LoaderLog& log_;
  std::string staging_;
  std::string files_;
};

}  // namespace vantorel
