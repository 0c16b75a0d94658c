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
//
// The work is split at the stop of the services: check() does everything
// that can fail without them stopped (the archive verifies, its index reads
// and names only safe entries, the unpacking tool runs, the file system has
// room for the unpacked files), so an install that cannot succeed stops
// nothing; install() unpacks and places. Both say why they failed.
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
// The unpacking tool the installer runs: kUnzipPath in the programs; the
// loader built for the tests points it elsewhere to play a broken tool.
extern const char* unzip_program;
// Room kept free beyond the unpacked files (block rounding, the journal).
constexpr uint64_t kInstallSpareBytes = 1024 * 1024;
constexpr uint64_t kInstallBytesPerEntry = 4096;

class UpdateInstaller {
 public:
  // install_dir ends with '/'; pubkey_hex: the built-in public key;
  // installed_version: the version that runs (the loader's own).
  UpdateInstaller(std::string install_dir, std::string pubkey_hex, std::string installed_version, LoaderLog& log);

  // Programs get 0755, every other file 0644: the names of the installation's
  // programs, and files that begin as an ELF image or a script does.
  static bool is_program(const std::string& name, const std::string& path);

  // Before the services are stopped: 0 when the install may start, else the
  // code of the check that failed (13 for an archive that does not verify
  // or check out, 127 when the unpacking tool does not run, 112 when the
  // unpacked files would not fit).
  int check();
  // With the services stopped, after check() gave 0: unzip's exit status
  // when it failed, 0 when every file was put into place, else the code of
  // the step that failed.
  int install();

  // The version the archive's signature file names (empty before check()
  // or when it names none), and why the last check or install failed.
  const std::string& version() const { return manifest_.version; }
  const std::string& reason() const { return reason_; }
  // No archive was staged: nothing was tried, so there is no failure to record.
  bool nothing_staged() const { return nothing_staged_; }
  // The bytes an install needs free: the archive's copy, its unpacked
  // files, and some spare.
  static uint64_t needed_bytes(uint64_t archive_size, const std::vector<ZipEntry>& entries);

 private:
  int load_verified();
  int check_index();
  int check_tool();
  int check_space();
  int prepare_staging();
  int unzip();
  int check_unpacked(const std::vector<ZipEntry>& entries);
  // Modes, flushes, the directories of the installation and the old copies:
  // everything before the journal. Fills the journal's lists.
  int prepare_placement(const std::vector<ZipEntry>& entries, InstallJournal* journal);
  int put_into_place(InstallJournal& journal);
  int refuse(const std::string& why);
  // Logs the line and keeps it as the reason; returns code.
  int fail(int code, const std::string& line);

  std::string install_dir_;
  std::string pubkey_hex_;
  std::string installed_version_;
  LoaderLog& log_;
  InstallPaths paths_;
  std::string staging_;
  std::string files_;
  std::string archive_;
  UpdateManifest manifest_;
  std::vector<ZipEntry> entries_;
  std::string reason_;
  bool nothing_staged_ = false;
};

}  // namespace vantorel
