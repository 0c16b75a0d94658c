// UpdateInstaller: puts the staged update archive "zerva.zip" of the
// installation directory into place while both services are stopped. The
// archive is verified again (the Ed25519 signature of its manifest against
// the key built into the loader, and its SHA-256, with the manifest and
// signature the update service staged beside it) and its version must be
// newer than the installed one (the loader's own). Its verified bytes are
// unpacked by the system's unzip into a fresh staging directory, the
// unpacked files are checked against the archive's own index, given their
// modes (programs 0755, other files 0644, whatever the archive says) and
// flushed, and only then is each file renamed into place under the install
// journal (installjournal.h; the running loader included: a running
// program is replaced by rename). A failure before the journal leaves
// every installed file as it was; a failure after it rolls back, and a kill
// is finished or rolled back by the next start. After a successful install
// the staged archive and its signature file are removed.
// Used by the loader's one thread, with the install lock held.
#pragma once
#include <string>
#include <vector>

#include "autoupdate/archiveverifier.h"
#include "autoupdate/installjournal.h"
#include "loader/loaderlog.h"
#include "loader/zipindex.h"

namespace vantorel {

// Debian's unzip, by absolute path: nothing is looked up on a search path.
constexpr const char* kUnzipPath = "/usr/bin/unzip";

class UpdateInstaller {
 public:
  // install_dir ends with '/'; pubkey_hex: the built-in public key;
  // installed_version: the version that runs (the loader's own).
  UpdateInstaller(std::string install_dir, std::string pubkey_hex, std::string installed_version, LoaderLog& log);

  // Programs get 0755, every other file 0644: the names of the installation's
  // programs, and files that begin as an ELF image or a script does.
  static bool is_program(const std::string& name, const std::string& path);

  // The exit status of the update: unzip's exit status when it ran (0 when
  // every file was put into place), else the code of the step that failed
  // (13 for an archive that does not verify or check out).
  int run();

 private:
  int load_verified(std::string* archive, UpdateManifest* manifest);
  int prepare_staging(const std::string& archive);
  int unzip();
  int check_unpacked(const std::vector<ZipEntry>& entries);
  // Modes, flushes, the directories of the installation and the old copies:
  // everything before the journal. Fills the journal's lists.
  int prepare_placement(const std::vector<ZipEntry>& entries, InstallJournal* journal);
  int put_into_place(InstallJournal& journal);
  int refuse(const std::string& why);

  std::string install_dir_;
  std::string pubkey_hex_;
  std::string installed_version_;
  LoaderLog& log_;
  InstallPaths paths_;
  std::string staging_;
  std::string files_;
};

}  // namespace vantorel
