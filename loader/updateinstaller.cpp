/*
 * Turns the staged archive into installed files in two steps. check() verifies the archive's
 * signature and version, judges its index and tests the unpacking tool and the free space;
 * install() then unpacks, compares and places the files. check() must succeed first, because it
 * fills archive_, manifest_ and entries_, which install() works from, and install() empties
 * archive_, so another install needs another check(). Until the journal is written a failure
 * merely drops the staging directory; after that the journal governs the way back. The text of a
 * failure is kept in reason_ beside the returned code.
 */
#include "loader/updateinstaller.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "autoupdate/archiveverifier.h"
#include "autoupdate/checknewversion.h"
#include "autoupdate/installfailure.h"
#include "autoupdate/installjournal.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_fs.h"
#include "lib/platform/plat_installfs.h"
#include "lib/platform/plat_spawn.h"

namespace vantorel {

namespace {

// Exit status of a program that could not be started, as a shell gives it.
constexpr int kNotStarted = 127;

// A file that cannot be opened reads as empty text, without an error of its own.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  if (in) all << in.rdbuf();
  return all.str();
}

int read_whole(const std::string& path, size_t limit, std::string* out) {
  plat::FileHandle fd = plat::kNoFile;
  int rc = plat::file_open(path.c_str(), plat::kOpenRead, &fd);
  if (rc != 0) return rc;
  uint64_t size = 0;
  rc = plat::file_size_fd(fd, &size);
  // Tested before the resize, so an oversized file costs no memory.
  if (rc == 0 && size > limit) rc = plat::err::kNotEnoughMemory;
  if (rc == 0) {
    out->resize(static_cast<size_t>(size));
    size_t got = 0;
    rc = plat::file_pread(fd, &(*out)[0], out->size(), 0, &got);
    if (rc == 0 && got != out->size()) rc = plat::err::kInvalidData;  // it changed under us
  }
  plat::file_close(fd);
  return rc;
}

int write_new(const std::string& path, const std::string& data) {
  plat::FileHandle fd = plat::kNoFile;
  int rc = plat::file_open(path.c_str(), plat::kOpenCreate, &fd);
  if (rc != 0) return rc;
  size_t written = 0;
  rc = plat::file_write_all(fd, data.data(), data.size(), &written);
  plat::file_close(fd);
  return rc;
}

// Removes the staging directory when the update ends before its journal
// was written; afterwards the journal's end or roll-back removes it (a
// roll-back that could not finish leaves it for the next start).
struct StagingCleanup {
  explicit StagingCleanup(const std::string& dir) : dir_(dir) {}
  ~StagingCleanup() {
    if (!journaled) plat::remove_tree(dir_.c_str());
  }
  std::string dir_;
  bool journaled = false;
};

constexpr const char* kPrograms[] = {"zervasrv", "zervaautoupdate", "zervaloader"};

}  // namespace

// paths_ is built from the member install_dir_, as the parameter has been moved from by then; the
// class must therefore declare install_dir_ before paths_.
UpdateInstaller::UpdateInstaller(std::string install_dir, std::string pubkey_hex, std::string installed_version,
                                 LoaderLog& log)
    : install_dir_(std::move(install_dir)),
      pubkey_hex_(std::move(pubkey_hex)),
      installed_version_(std::move(installed_version)),
      log_(log),
      paths_(install_dir_) {
  staging_ = paths_.staging;
  files_ = paths_.files;
}

// check_tool() and unzip() both read this pointer, so the program that was tried is the one that
// unpacks.
const char* unzip_program = kUnzipPath;

int UpdateInstaller::refuse(const std::string& why) {
  fprintf(stderr, "update archive refused: %s\n", why.c_str());
  return fail(plat::err::kInvalidData, "update archive refused: " + why);
}

// Takes the line without its newline, which the log call adds, and hands the code back so that
// callers can log, keep the reason and return in one statement. A later call replaces the reason.
int UpdateInstaller::fail(int code, const std::string& line) {
  log_.line("%s\n", line.c_str());
  reason_ = line;
  return code;
}

// Decides the mode a file is installed with. The known names match only at the top of the archive
// and whatever the content; other files count as programs by their first bytes, the ELF magic or
// "#!". A file that cannot be opened counts as no program.
bool UpdateInstaller::is_program(const std::string& name, const std::string& path) {
  for (const char* p : kPrograms) {
    if (name == p) return true;
  }
  plat::FileHandle fd = plat::kNoFile;
  if (plat::file_open(path.c_str(), plat::kOpenRead, &fd) != 0) return false;
  char head[4] = {};
  size_t got = 0;
  plat::file_pread(fd, head, sizeof head, 0, &got);
  plat::file_close(fd);
  return (got == 4 && memcmp(head, "\x7f" "ELF", 4) == 0) || (got >= 2 && head[0] == '#' && head[1] == '!');
}

// The order matters: the signature is verified before the index is parsed, so the zip reader sees
// only bytes that passed, and the space check needs the entries the index check read.
int UpdateInstaller::check() {
  int rc = load_verified();
  if (rc != 0) return rc;
  if (plat::path_lookup(paths_.journal.c_str()) == 0) {
    // The start's recovery could not end it: nothing more goes on top.
    return fail(plat::err::kInvalidData,
                std::string("an interrupted install is still unfinished (") + kInstallJournalName + ")");
  }
  rc = check_index();
  if (rc == 0) rc = check_tool();
  if (rc == 0) rc = check_space();
  return rc;
}

int UpdateInstaller::install() {
  // A staging directory a killed run left behind goes first.
  plat::remove_tree(staging_.c_str());
  StagingCleanup cleanup(staging_);
  int rc = prepare_staging();
  if (rc != 0) return fail(rc, "prepare " + staging_ + " fail: " + std::to_string(rc));
  // Frees the memory, which clear() need not do; unzip works from the copy in the staging
  // directory and the later steps need only entries_.
  std::string().swap(archive_);
  int status = unzip();
  // Any status but 0 ends the update, even 1, with which unzip reports mere warnings.
  if (status != 0) {
    fprintf(stderr, "unzip error: %d\n", status);
    return fail(status, "unzip error: " + std::to_string(status));
  }
  rc = check_unpacked(entries_);
  if (rc != 0) return rc;
  InstallJournal journal;
  journal.version = manifest_.version;
  rc = prepare_placement(entries_, &journal);
  if (rc != 0) {
    // Some failures in prepare_placement() return a bare code without going through fail(); they
    // get their reason here.
    if (reason_.empty()) reason_ = "placing the files fail: " + std::to_string(rc);
    return rc;
  }
  // From here the staging directory must outlive this method if the install cannot be ended,
  // because it holds the old copies a roll-back needs. When the journal cannot be written, the
  // journal goes first and the staging directory after it, so no journal is left naming files that
  // are gone.
  cleanup.journaled = true;
  rc = write_journal(paths_, journal);
  if (rc != 0) {
    plat::remove_file(paths_.journal.c_str());
    cleanup.journaled = false;
    return fail(rc, std::string("write ") + kInstallJournalName + " fail: " + std::to_string(rc));
  }
  return put_into_place(journal);
}

int UpdateInstaller::load_verified() {
  int rc = read_whole(install_dir_ + kStagedArchiveName, kMaxArchiveBody, &archive_);
  if (rc != 0) {
    // Lets a caller tell "no update staged" from an archive that is there but cannot be read.
    nothing_staged_ = rc == plat::err::kFileNotFound;
    fprintf(stderr, "open %s fail: %d\n", kStagedArchiveName, rc);
    return fail(rc, std::string("open ") + kStagedArchiveName + " fail: " + std::to_string(rc));
  }
  std::string sig;
  UpdateManifest named;
  bool parsed = parse_signature_file(read_text(install_dir_ + kStagedSignatureName), &named, &sig);
  // The version is kept even when it does not verify: the failure is
  // recorded against the release that was staged.
  manifest_.version = named.version;
  if (!parsed) return refuse(std::string("no version, digest and signature in ") + kStagedSignatureName);
  manifest_ = named;
  std::string reason;
  if (verify_update(archive_.data(), archive_.size(), manifest_, sig, pubkey_hex_, &reason) != 0)
    return refuse(reason);
  if (!version_is_newer(manifest_.version, installed_version_))
    return refuse("version " + manifest_.version + " is not newer than the installed " + installed_version_);
  return 0;
}

// Every name is judged before a byte is unpacked: an index that cannot be
// read, or one entry that could land outside its place, refuses the whole.
int UpdateInstaller::check_index() {
  std::string why;
  if (read_zip_index(archive_.data(), archive_.size(), &entries_, &why) != 0) return refuse(why);
  std::set<std::string> names;
  for (const ZipEntry& e : entries_) {
    if (!zip_name_is_safe(e.name)) return refuse("unsafe entry name " + e.name);
    if (e.is_symlink) return refuse("symbolic link entry " + e.name);
    if (!names.insert(e.name).second) return refuse("entry twice in the archive " + e.name);
    // The first path component decides: "x/y.txt" gives "x", and a name without a slash gives
    // itself. The reserved names are the installer's own in the installation directory, so an
    // entry there could overwrite its working state.
    std::string first = e.name.substr(0, e.name.find('/'));
    if (first == kStagingDirName || first == kInstallJournalName || first == kInstallLockName ||
        first == kInstallFailureName)
      return refuse("reserved entry name " + e.name);
  }
  // A second pass, because the entry that conflicts may come later in the index than the one it
  // conflicts with.
  for (const ZipEntry& e : entries_) {
    // A file and a directory of one name, either way round.
    std::string other = e.is_dir ? e.name.substr(0, e.name.size() - 1) : e.name + "/";
    if (names.count(other) != 0) return refuse("entry twice in the archive " + other);
    // A file where the entry needs a directory on its way ("a" beside "a/b").
    for (size_t slash = e.name.find('/'); slash != std::string::npos && slash + 1 < e.name.size();
         slash = e.name.find('/', slash + 1)) {
      if (names.count(e.name.substr(0, slash)) != 0) {
        return refuse("entry " + e.name + " lies below the file " + e.name.substr(0, slash));
      }
    }
  }
  return 0;
}

// Runs the tool once for its version, so a missing or broken one shows up before anything is
// unpacked. A program that starts but exits with an error, for instance for want of a library, is
// reported with the same 127 as one that cannot be started.
int UpdateInstaller::check_tool() {
  int status = -1;
  int rc = plat::run_program({unzip_program, "-v"}, plat::SpawnRedirects(), plat::OutputSink(), &status);
  if (rc != 0) {
    return fail(kNotStarted, std::string("the unpacking tool ") + unzip_program + " cannot be started: " +
                                 std::to_string(rc));
  }
  if (status != 0) {
    return fail(kNotStarted,
                std::string("the unpacking tool ") + unzip_program + " does not run: exit status " +
                    std::to_string(status));
  }
  return 0;
}

// Counts the archive's copy in staging and the unpacked files; the replaced files add nothing
// here, since they are kept as hard links. An archive of 1000 bytes with entries of 3000 and 500
// needs 4500 bytes, plus the spare and two per-entry amounts.
uint64_t UpdateInstaller::needed_bytes(uint64_t archive_size, const std::vector<ZipEntry>& entries) {
  uint64_t need = archive_size + kInstallSpareBytes;
  for (const ZipEntry& e : entries) need += e.size + kInstallBytesPerEntry;
  return need;
}

int UpdateInstaller::check_space() {
  uint64_t free_bytes = 0;
  int rc = plat::available_bytes(install_dir_.c_str(), &free_bytes);
  if (rc != 0) return fail(rc, "free space of " + install_dir_ + " unknown: " + std::to_string(rc));
  uint64_t need = needed_bytes(archive_.size(), entries_);
  if (free_bytes < need) {
    return fail(plat::err::kDiskFull, "too little space in " + install_dir_ + ": " + std::to_string(free_bytes) +
                                          " bytes free, " + std::to_string(need) + " needed");
  }
  return 0;
}

int UpdateInstaller::prepare_staging() {
  // Mode 0700 keeps other users away from the files between unpacking, checking and placing.
  int rc = plat::make_dir(staging_.c_str(), 0700);
  if (rc == 0) rc = plat::make_dir(files_.c_str(), 0700);
  // unzip reads the bytes that were verified, not the file again.
  if (rc == 0) rc = write_new(staging_ + "/" + kStagedArchiveName, archive_);
  return rc;
}

int UpdateInstaller::unzip() {
  plat::SpawnRedirects redirects;
  std::string errors = staging_ + "/unzip.err";
  redirects.stderr_path = errors;
  int status = -1;
  // "-o" overwrites without asking, so unzip cannot stop at a question nobody answers.
  int rc = plat::run_program({unzip_program, "-o", "-q", staging_ + "/" + kStagedArchiveName, "-d", files_},
                             redirects, plat::OutputSink(), &status);
  // Logged before either result is looked at: on a failure the staging directory is removed, and
  // unzip.err with it.
  log_.append(read_text(errors));
  if (rc != 0) {
    log_.line("start %s fail: %d\n", unzip_program, rc);
    return kNotStarted;
  }
  return status;
}

// Compares both ways. Every file found must be in the index with the same size and CRC, and the
// number found must equal the number of indexed files; as the walk meets a path once, equal counts
// mean that none is missing.
int UpdateInstaller::check_unpacked(const std::vector<ZipEntry>& entries) {
  std::map<std::string, const ZipEntry*> files;
  for (const ZipEntry& e : entries) {
    if (!e.is_dir) files[e.name] = &e;
  }
  size_t seen = 0;
  // Each item is empty or ends in "/", so rel + name has the very form of an archive name, such as
  // "a/b.txt". The list replaces recursion.
  std::vector<std::string> dirs{""};
  while (!dirs.empty()) {
    std::string rel = dirs.back();
    dirs.pop_back();
    plat::DirStream* ds = nullptr;
    int rc = plat::dir_stream_open((files_ + "/" + rel).c_str(), &ds);
    if (rc != 0) return refuse("unpacked files unreadable: " + std::to_string(rc));
    std::string name;
    int type = 0;
    std::string bad;
    // A read error ends this loop just as the end of the directory does; files it hid then show up
    // in the count after the walk.
    while (bad.empty() && plat::dir_stream_next(ds, &name, &type) == 0) {
      if (name == "." || name == "..") continue;
      std::string path = rel + name;
      if (type == plat::kEntryDir) {
        dirs.push_back(path + "/");
        continue;
      }
      auto it = files.find(path);
      uint32_t crc = 0;
      uint64_t size = 0;
      if (type != plat::kEntryFile || it == files.end()) {
        bad = "unpacked " + path + " is not a file of the archive";
      } else if (!file_crc32(files_ + "/" + path, &crc, &size) || crc != it->second->crc32 ||
                 size != it->second->size) {
        bad = "unpacked " + path + " differs from the archive";
      } else {
        ++seen;
      }
    }
    // A mismatch is kept in bad rather than returned at once, so the stream is closed on that path
    // too.
    plat::dir_stream_close(ds);
    if (!bad.empty()) return refuse(bad);
  }
  if (seen != files.size()) return refuse("files of the archive missing after unzip");
  return 0;
}

// Gathers in the journal what placing and rolling back need, while the installed files still stand
// untouched: the directories to create and, for each file, its size, its CRC and whether an old
// one exists. A failure here therefore needs no roll-back; dropping the staging directory is
// enough.
int UpdateInstaller::prepare_placement(const std::vector<ZipEntry>& entries, InstallJournal* journal) {
  // The directories of the installation the archive needs, made now.
  std::set<std::string> dirs;
  for (const ZipEntry& e : entries) {
    // "a/b/c.txt" gives "a/b/", from which the loop takes "a" and "a/b". For a top-level file
    // rfind() returns npos, and npos + 1 is 0, so the path is empty and adds no directory.
    std::string path = e.is_dir ? e.name : e.name.substr(0, e.name.rfind('/') + 1);
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      dirs.insert(path.substr(0, slash));
    }
  }
  for (const std::string& d : dirs) {  // a parent sorts before its children
    std::string target = install_dir_ + d;
    plat::FileStat st;
    if (plat::path_lookup(target.c_str()) != 0) {
      // Made under the journal, so a kill before it leaves nothing behind.
      journal->created_dirs.push_back(d);
    } else if (plat::file_stat(target.c_str(), &st) != 0 || !st.is_dir) {
      return fail(plat::err::kAccessDenied, "replace " + target + " fail: 5");
    }
  }
  int rc = plat::make_dir(paths_.old.c_str(), 0700);
  if (rc != 0) return rc;
  std::set<std::string> staged_dirs{files_};
  for (const ZipEntry& e : entries) {
    // Every directory on the way, each holding the next one's name.
    for (size_t slash = e.name.find('/'); slash != std::string::npos; slash = e.name.find('/', slash + 1)) {
      staged_dirs.insert(files_ + "/" + e.name.substr(0, slash));
    }
    if (e.is_dir) continue;
    std::string staged = paths_.staged(e.name);
    JournalFile f;
    f.name = e.name;
    f.crc32 = e.crc32;
    f.size = e.size;
    // Whatever mode the archive stored: a program 0755, anything else 0644.
    rc = plat::set_mode_and_sync(staged.c_str(), is_program(e.name, staged) ? 0755 : 0644);
    std::string target = install_dir_ + e.name;
    if (rc == 0 && plat::path_lookup(target.c_str()) == 0) {
      plat::FileStat st;
      if (plat::file_stat(target.c_str(), &st) == 0 && st.is_dir) {
        rc = plat::err::kAccessDenied;  // a directory is in the way
      } else {
        // A second name for the file it replaces, so it can come back.
        f.has_old = true;
        // The copy is named by the index this file is about to get: with two files recorded it is
        // old_copy(2), and the file becomes files[2]. So files without an old one must be recorded
        // as well, and the order must not change afterwards. A hard link also needs both names on
        // one file system.
        rc = plat::hard_link(target.c_str(), paths_.old_copy(journal->files.size()).c_str());
      }
    }
    if (rc != 0) {
      fprintf(stderr, "replace %s fail: %d\n", target.c_str(), rc);
      return fail(rc, "replace " + target + " fail: " + std::to_string(rc));
    }
    journal->files.push_back(f);
  }
  // Syncing a file does not make its name durable; its directory must be synced too. This is done
  // before the journal is written, so that after a power loss the journal does not name staged
  // files or old copies whose entries were lost.
  for (const std::string& d : staged_dirs) {
    rc = plat::dir_sync(d.c_str());
    if (rc != 0) return rc;
  }
  return plat::dir_sync(paths_.old.c_str());
}

int UpdateInstaller::put_into_place(InstallJournal& journal) {
  InstallLog trail = [this](const std::string& line) { log_.line("%s\n", line.c_str()); };
  int rc = place_files(paths_, journal, false, trail);
  if (rc != 0) {
    fprintf(stderr, "update of %s failed: %d, rolled back\n", journal.version.c_str(), rc);
    reason_ = "placing the files fail: " + std::to_string(rc) + ", rolled back";
    // Every file already replaced gets its old contents back.
    if (roll_back(paths_, journal, trail) == 0) {
      end_install(paths_, journal, false);
      log_.line("install of %s rolled back\n", journal.version.c_str());
    }
    return rc;
  }
  end_install(paths_, journal, true);
  log_.line("installed version %s\n", journal.version.c_str());
  return 0;
}

}  // namespace vantorel
