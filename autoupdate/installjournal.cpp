#include "autoupdate/installjournal.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "autoupdate/archiveverifier.h"
#include "autoupdate/installfailure.h"
#include "lib/platform/plat_atomicfile.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_fs.h"
#include "lib/platform/plat_installfs.h"
#include "lib/platform/plat_time.h"

namespace vantorel {

void (*install_step_hook)() = nullptr;

void install_step() {
  if (install_step_hook != nullptr) install_step_hook();
}

namespace {

constexpr const char* kJournalHead = "zerva-install-journal 1";

bool read_text(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}

bool matches(const std::string& path, const JournalFile& f) {
  uint32_t crc = 0;
  uint64_t size = 0;
  return file_crc32(path, &crc, &size) && crc == f.crc32 && size == f.size;
}

std::string code_text(int rc) { return std::to_string(rc); }

}  // namespace

InstallPaths::InstallPaths(const std::string& install_dir)
    : dir(install_dir),
      staging(install_dir + kStagingDirName),
      files(staging + "/files"),
      old(staging + "/old"),
      journal(install_dir + kInstallJournalName),
      lock(install_dir + kInstallLockName) {}

std::string journal_text(const InstallJournal& j) {
  std::string t = std::string(kJournalHead) + "\nversion " + j.version + "\nstate " +
                  (j.rolling_back ? "rollback" : "placing") + "\n";
  for (const std::string& d : j.created_dirs) t += "dir " + d + "\n";
  for (const JournalFile& f : j.files) {
    char head[64];
    snprintf(head, sizeof head, "file %08x %llu %d ", f.crc32, static_cast<unsigned long long>(f.size),
             f.has_old ? 1 : 0);
    t += head + f.name + "\n";
  }
  return t + "end\n";
}

bool parse_journal(const std::string& text, InstallJournal* j) {
  *j = InstallJournal();
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kJournalHead) return false;
  bool have_state = false;
  while (std::getline(lines, line)) {
    if (line == "end") return have_state && !j->version.empty();
    if (line.compare(0, 8, "version ") == 0) {
      j->version = line.substr(8);
    } else if (line == "state placing" || line == "state rollback") {
      j->rolling_back = line == "state rollback";
      have_state = true;
    } else if (line.compare(0, 4, "dir ") == 0 && line.size() > 4) {
      j->created_dirs.push_back(line.substr(4));
    } else if (line.compare(0, 5, "file ") == 0) {
      // file <crc hex> <size> <0|1> <name>
      const char* p = line.c_str() + 5;
      char* end = nullptr;
      JournalFile f;
      f.crc32 = static_cast<uint32_t>(strtoul(p, &end, 16));
      if (end == p || *end != ' ') return false;
      p = end + 1;
      f.size = strtoull(p, &end, 10);
      if (end == p || *end != ' ') return false;
      p = end + 1;
      if ((*p != '0' && *p != '1') || p[1] != ' ' || p[2] == '\0') return false;
      f.has_old = *p == '1';
      f.name = p + 2;
      j->files.push_back(f);
    } else {
      return false;
    }
  }
  return false;  // no "end": not a whole journal
}

bool file_crc32(const std::string& path, uint32_t* crc, uint64_t* size) {
  plat::FileHandle fd = plat::kNoFile;
  plat::FileStat st;
  if (plat::file_stat(path.c_str(), &st) != 0 || !st.is_regular) return false;
  if (plat::file_open(path.c_str(), plat::kOpenRead, &fd) != 0) return false;
  uLong c = crc32(0L, Z_NULL, 0);
  std::string buf(1 << 20, '\0');
  uint64_t at = 0;
  bool ok = true;
  for (;;) {
    size_t got = 0;
    if (plat::file_pread(fd, &buf[0], buf.size(), at, &got) != 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    c = crc32(c, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(got));
    at += got;
  }
  plat::file_close(fd);
  *crc = static_cast<uint32_t>(c);
  *size = at;
  return ok;
}

int write_journal(const InstallPaths& p, const InstallJournal& j) {
  std::string text = journal_text(j);
  install_step();
  return plat::write_file_atomic(p.journal, text.data(), text.size());
}

int place_files(const InstallPaths& p, const InstallJournal& j, bool check, const InstallLog& log, int* changes) {
  int changed = 0;
  if (changes == nullptr) changes = &changed;
  for (const std::string& d : j.created_dirs) {
    std::string path = p.dir + d;
    if (plat::path_lookup(path.c_str()) == 0) continue;  // made before an interruption
    ++*changes;
    install_step();
    int rc = plat::make_dir(path.c_str(), 0755);
    if (rc == 0) rc = plat::set_dir_mode(path.c_str(), 0755);
    if (rc == 0) rc = plat::dir_sync(path.substr(0, path.rfind('/')).c_str());
    if (rc != 0) {
      log("create " + path + " fail: " + code_text(rc));
      return rc;
    }
  }
  for (const JournalFile& f : j.files) {
    std::string staged = p.staged(f.name);
    std::string target = p.dir + f.name;
    if (plat::path_lookup(staged.c_str()) != 0) {
      // Moved before the interruption: it must be the new file.
      if (check && !matches(target, f)) {
        log("install of " + f.name + ": neither staged nor in place");
        return plat::err::kInvalidData;
      }
      continue;
    }
    if (check && !matches(staged, f)) {
      log("install of " + f.name + ": the staged file differs from the journal");
      return plat::err::kInvalidData;
    }
    ++*changes;
    install_step();
    int rc = plat::rename_replace(staged.c_str(), target.c_str());
    if (rc != 0) {
      log("replace " + target + " fail: " + code_text(rc));
      return rc;
    }
  }
  return 0;
}

int roll_back(const InstallPaths& p, InstallJournal& j, const InstallLog& log, int* changes) {
  int changed = 0;
  if (changes == nullptr) changes = &changed;
  if (!j.rolling_back) {
    j.rolling_back = true;
    // Without the mark the next start still rolls back: a file put back can
    // no longer be placed forward.
    int rc = write_journal(p, j);
    if (rc != 0) log("write " + p.journal + " fail: " + code_text(rc));
  }
  int first = 0;
  for (size_t i = j.files.size(); i-- > 0;) {
    const JournalFile& f = j.files[i];
    std::string target = p.dir + f.name;
    int rc = 0;
    if (f.has_old) {
      std::string old = p.old_copy(i);
      if (plat::path_lookup(old.c_str()) != 0) continue;  // put back already
      ++*changes;
      install_step();
      rc = plat::rename_replace(old.c_str(), target.c_str());
    } else if (plat::path_lookup(target.c_str()) == 0) {
      // Nothing was there before the install.
      ++*changes;
      install_step();
      rc = plat::remove_file(target.c_str());
      if (rc == 0) plat::dir_sync(target.substr(0, target.rfind('/')).c_str());
    }
    if (rc != 0) {
      log("restore " + target + " fail: " + code_text(rc));
      if (first == 0) first = rc;
    }
  }
  for (size_t i = j.created_dirs.size(); i-- > 0;) plat::remove_empty_dir((p.dir + j.created_dirs[i]).c_str());
  return first;
}

int end_install(const InstallPaths& p, const InstallJournal& j, bool installed) {
  // The journal goes last: a start that finds a staging directory or a
  // staged archive without it takes them for an install that ended before
  // anything was in place, and records a finished one as failed.
  if (installed) {
    // The archive of the version now in place is never installed again.
    std::string text;
    UpdateManifest m;
    std::string sig;
    if (read_text(p.dir + kStagedSignatureName, &text) && parse_signature_file(text, &m, &sig) &&
        m.version == j.version) {
      install_step();
      plat::remove_file((p.dir + kStagedArchiveName).c_str());
      plat::remove_file((p.dir + kStagedSignatureName).c_str());
    }
  }
  install_step();
  int rc = plat::remove_tree(p.staging.c_str());
  if (rc != 0 && rc != plat::err::kFileNotFound) {
    // The journal stays: the next start ends the install again.
    return rc;
  }
  plat::dir_sync(p.dir.c_str());
  install_step();
  rc = plat::remove_file(p.journal.c_str());
  if (rc == plat::err::kFileNotFound) rc = 0;
  plat::dir_sync(p.dir.c_str());
  return rc;
}

namespace {

// The version the staged archive's signature file names; empty when none.
std::string staged_version(const InstallPaths& p) {
  std::string text;
  UpdateManifest m;
  std::string sig;
  if (!read_text(p.dir + kStagedSignatureName, &text) || !parse_signature_file(text, &m, &sig)) return std::string();
  return m.version;
}

// Ends an install whose files are settled; false, said in the trail, when
// its staging directory stays (and with it the journal).
bool end_leftovers(const InstallPaths& p, const InstallJournal& j, bool installed, const InstallLog& log) {
  int rc = end_install(p, j, installed);
  if (rc == 0) return true;
  log("install of " + j.version + (installed ? " is in place" : " is rolled back") + ", but " + p.staging +
      " cannot be removed (" + code_text(rc) + "): it and " + p.journal + " stay for the next start");
  return false;
}

// True when the record of failed installs already holds the install of
// version, written since its staging last changed: by the loader that
// failed it, or by a start that found the staging and could not remove it.
bool discard_counted(const InstallPaths& p, const std::string& version) {
  if (version.empty()) return true;  // nothing to record
  InstallFailure f;
  plat::FileStat st;
  if (read_install_failure(p.dir, &f) != 0 || f.version != version) return false;
  if (plat::file_stat(p.staging.c_str(), &st) != 0) return false;
  return f.at >= st.ctime_ns / 1000000000;
}

Recovery recover_files(const InstallPaths& p, const InstallLog& log, std::string* version) {
  std::string text;
  if (!read_text(p.journal, &text)) {
    if (plat::path_lookup(p.journal.c_str()) == 0) {
      log("interrupted install: " + p.journal + " unreadable, left as it is");
      return Recovery::failed;
    }
    if (plat::path_lookup(p.staging.c_str()) != 0) return Recovery::none;
    // Killed before the journal was written: nothing is in place yet.
    *version = staged_version(p);
    std::string what = "interrupted install of " +
                       (version->empty() ? std::string("an unnamed release") : *version) +
                       " ended before anything was in place";
    // A failed install its loader recorded, or a staging that a start
    // before could not remove: the failure is counted already.
    Recovery r = discard_counted(p, *version) ? Recovery::leftovers : Recovery::discarded;
    int rc = plat::remove_tree(p.staging.c_str());
    if (rc == 0 || rc == plat::err::kFileNotFound) {
      log(what + ", its staging removed");
    } else {
      log(what + ", but " + p.staging + " cannot be removed (" + code_text(rc) + "): it stays for the next start");
    }
    return r;
  }
  InstallJournal j;
  if (!parse_journal(text, &j)) {
    log("interrupted install: " + p.journal + " damaged, left as it is");
    return Recovery::failed;
  }
  *version = j.version;
  // A pass that finds every file where its journal wants it changes
  // nothing: the programs running are those in place, and a failure was
  // counted by the pass that rolled back. Only the leftovers are its work.
  int changes = 0;
  if (!j.rolling_back) {
    log("interrupted install of " + j.version + " found, finishing it");
    if (place_files(p, j, true, log, &changes) == 0) {
      if (!end_leftovers(p, j, true, log)) return changes == 0 ? Recovery::leftovers : Recovery::finished;
      log("interrupted install of " + j.version + " finished");
      return Recovery::finished;
    }
    // The files placed forward are put back: they count as changes too.
    changes = 1;
  }
  log("interrupted install of " + j.version + " is rolled back");
  int rc = roll_back(p, j, log, &changes);
  if (rc != 0) {
    log("roll-back of " + j.version + " incomplete: " + code_text(rc) + ", the next start tries again");
    return Recovery::failed;
  }
  if (!end_leftovers(p, j, false, log)) return changes == 0 ? Recovery::leftovers : Recovery::rolled_back;
  log("install of " + j.version + " rolled back");
  return Recovery::rolled_back;
}

// An install that a recovery put in place succeeded after all; one it rolled
// back or discarded failed, and is recorded as failed: a release whose
// install ends its loader (the out-of-memory killer during the unpacking,
// say) is then not tried again before its retry time, each try stopping
// both services.
void record_recovery(const std::string& install_dir, Recovery r, const std::string& version, const InstallLog& log) {
  if (r == Recovery::finished) {
    clear_install_failure(install_dir);
    return;
  }
  // A record without a version would hold back every release.
  if ((r != Recovery::rolled_back && r != Recovery::discarded) || version.empty()) return;
  const char* what = r == Recovery::rolled_back ? "rolled back" : "nothing was in place yet";
  InstallFailure f;
  int rc = record_install_failure(install_dir, version, plat::err::kProcessAborted,
                                  std::string("the install was interrupted (") + what + ")", plat::wall_time_sec(),
                                  &f);
  if (rc != 0) {
    log(std::string("write ") + kInstallFailureName + " fail: " + code_text(rc));
  } else {
    log("install of " + version + " failed " + std::to_string(f.failures) + " time(s) in a row (" +
        std::to_string(f.code) + "): " + f.reason);
  }
}

}  // namespace

Recovery recover_install(const std::string& install_dir, const InstallLog& log, std::string* version) {
  Recovery r = recover_files(InstallPaths(install_dir), log, version);
  record_recovery(install_dir, r, *version, log);
  return r;
}

std::string staged_version(const std::string& install_dir) { return staged_version(InstallPaths(install_dir)); }

}  // namespace vantorel
