// The journal of an update install, so that a kill (or a power cut) in the
// middle of one never leaves a mix of two versions.
//
// The loader unpacks and checks the new files in "update.staging/files",
// gives each its mode and flushes it, links every file it will replace as
// "update.staging/old/<n>" and flushes those directories. Only then does it
// write "update.journal" (whole and flushed, in one rename): the version,
// the directories the install makes, and per file its name, CRC-32, size
// and whether an old copy is kept. The directories are then made and each
// file is renamed into place (the directory flushed after each), the
// staged archive and the staging directory are removed, and the journal
// last (the directory flushed): a start never finds a finished install's
// leftovers without its journal.
//
// Whoever starts next with the install lock ("update.lock") held, the loader
// for any action or the update service, finds a journal left behind and
// finishes that install when every new file is still staged or already in
// place with its recorded CRC-32 and size, and otherwise rolls it back: the
// old copies are renamed back, files that had none are removed, and so are
// the directories the install made. The journal is rewritten as "rolling
// back" first, so an interrupted roll-back goes on as one. Either way the
// installation is again one whole version. A staging directory without a
// journal held nothing in place yet and is removed.
//
// Used by the loader's one thread and by the update service before its
// worker threads start.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vantorel {

// Below the installation directory, so every rename stays on one file system.
constexpr const char* kStagingDirName = "update.staging";
constexpr const char* kInstallJournalName = "update.journal";
constexpr const char* kInstallLockName = "update.lock";

struct JournalFile {
  std::string name;  // '/' separated, below the installation directory
  uint32_t crc32 = 0;
  uint64_t size = 0;
  bool has_old = false;  // the file it replaces is kept as old/<its index>
};

struct InstallJournal {
  std::string version;
  bool rolling_back = false;
  std::vector<std::string> created_dirs;  // made by the install, parents first
  std::vector<JournalFile> files;
};

std::string journal_text(const InstallJournal& j);
// False when the text is not a whole journal.
bool parse_journal(const std::string& text, InstallJournal* j);

// The paths of one installation's update.
struct InstallPaths {
  explicit InstallPaths(const std::string& install_dir);  // ends with '/'
  std::string staged(const std::string& name) const { return files + "/" + name; }
  std::string old_copy(size_t index) const { return old + "/" + std::to_string(index); }

  std::string dir;
  std::string staging;
  std::string files;
  std::string old;
  std::string journal;
  std::string lock;
};

// CRC-32 and size of a regular file; false when it cannot be read whole.
bool file_crc32(const std::string& path, uint32_t* crc, uint64_t* size);

// One line of the trail (without its newline).
using InstallLog = std::function<void(const std::string& line)>;

// Writes the journal whole and flushed (temporary file, rename, directory).
int write_journal(const InstallPaths& p, const InstallJournal& j);
// Makes the journal's directories that are missing, then renames every
// file of the journal that is still staged into place. With
// check, a staged file must have its recorded CRC-32 and size, and a file
// no longer staged must be in place with them. 0, or the code of the first
// failure (13: a file is neither staged nor in place).
// *changes (when given) counts the directories made and files moved.
int place_files(const InstallPaths& p, const InstallJournal& j, bool check, const InstallLog& log,
                int* changes = nullptr);
// Records the roll-back in the journal, then renames every old copy back,
// removes the new files that replaced nothing and the directories the
// install made (when empty). 0, or the code of the first failure (the
// journal then stays for the next start).
// *changes (when given) grows by the files put back or removed.
int roll_back(const InstallPaths& p, InstallJournal& j, const InstallLog& log, int* changes = nullptr);
// Ends an install whose files are all in place or all rolled back: after an
// install that put the version in place removes the staged archive and its
// signature file when they name that version, then the staging directory,
// then the journal (flushed). 0, or the code of the removal that failed (a
// staging directory that stays keeps the journal for the next start).
int end_install(const InstallPaths& p, const InstallJournal& j, bool installed);

// discarded: a staging directory was left before the journal was written
// (nothing was in place yet); it is removed when it can be. leftovers: every
// file was already where the journal wants it (placed or rolled back),
// nothing was changed, but the staging directory cannot be removed, so the
// journal stays; or a staging directory without a journal whose failure
// the record already holds. Nothing is recorded for it.
enum class Recovery { none, finished, rolled_back, discarded, failed, leftovers };
// Finishes or rolls back an install a kill interrupted; the caller holds
// the install lock. none: there was neither journal nor staging directory.
// *version: the journal's, for a discarded staging the staged archive's.
// The outcome goes into the record of failed installs (installfailure.h):
// an install finished here ends the record, one rolled back or discarded
// is recorded as failed (1067, the process that ran it ended).
Recovery recover_install(const std::string& install_dir, const InstallLog& log, std::string* version);
// The version the staged archive's signature file names; empty when none.
std::string staged_version(const std::string& install_dir);

// Called before every step that changes the installation or the journal;
// null in the programs. The programs built for the update tests set it to
// end themselves by SIGKILL at a chosen step.
extern void (*install_step_hook)();
void install_step();

}  // namespace vantorel
