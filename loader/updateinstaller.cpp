#include "loader/updateinstaller.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "autoupdate/archiveverifier.h"
#include "autoupdate/checknewversion.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_fs.h"
#include "lib/platform/plat_spawn.h"

namespace vantorel {

namespace {

// Exit status of a program that could not be started, as a shell gives it.
constexpr int kNotStarted = 127;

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
  if (rc == 0 && size > limit) rc = 8;  // not enough memory for it
  if (rc == 0) {
    out->resize(static_cast<size_t>(size));
    size_t got = 0;
    rc = plat::file_pread(fd, &(*out)[0], out->size(), 0, &got);
    if (rc == 0 && got != out->size()) rc = 13;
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

// CRC-32 and size of a file; false when it cannot be read whole.
bool crc_of_file(const std::string& path, uint32_t* crc, uint64_t* size) {
  plat::FileHandle fd = plat::kNoFile;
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

// Removes the staging directory whatever way the update ends.
struct StagingCleanup {
  explicit StagingCleanup(const std::string& dir) : dir_(dir) {}
  ~StagingCleanup() { plat::remove_tree(dir_.c_str()); }
  std::string dir_;
};

}  // namespace

UpdateInstaller::UpdateInstaller(std::string install_dir, std::string pubkey_hex, LoaderLog& log)
    : install_dir_(std::move(install_dir)), pubkey_hex_(std::move(pubkey_hex)), log_(log) {
  staging_ = install_dir_ + kStagingDirName;
  files_ = staging_ + "/files";
}

int UpdateInstaller::refuse(const std::string& why) {
  log_.line("update archive refused: %s\n", why.c_str());
  fprintf(stderr, "update archive refused: %s\n", why.c_str());
  return 13;
}

int UpdateInstaller::run() {
  std::string archive;
  int rc = load_verified(&archive);
  if (rc != 0) return rc;
  // A staging directory a killed run left behind goes first.
  plat::remove_tree(staging_.c_str());
  StagingCleanup cleanup(staging_);
  rc = prepare_staging(archive);
  if (rc != 0) {
    log_.line("prepare %s fail: %d\n", staging_.c_str(), rc);
    return rc;
  }
  std::vector<ZipEntry> entries;
  std::string why;
  int index_rc = read_zip_index(archive.data(), archive.size(), &entries, &why);
  std::string().swap(archive);
  if (index_rc == 0) {
    std::set<std::string> names;
    for (const ZipEntry& e : entries) {
      if (!zip_name_is_safe(e.name)) return refuse("unsafe entry name " + e.name);
      if (e.is_symlink) return refuse("symbolic link entry " + e.name);
      if (!names.insert(e.name).second) return refuse("entry twice in the archive " + e.name);
    }
  }
  int status = unzip();
  if (status != 0) {
    log_.line("unzip error: %d\n", status);
    fprintf(stderr, "unzip error: %d\n", status);
    return status;
  }
  if (index_rc != 0) return refuse(why);
  rc = check_unpacked(entries);
  if (rc != 0) return rc;
  return put_into_place(entries);
}

int UpdateInstaller::load_verified(std::string* archive) {
  int rc = read_whole(install_dir_ + kStagedArchiveName, kMaxArchiveBody, archive);
  if (rc != 0) {
    log_.line("open %s fail: %d\n", kStagedArchiveName, rc);
    fprintf(stderr, "open %s fail: %d\n", kStagedArchiveName, rc);
    return rc;
  }
  std::string sha;
  std::string sig;
  if (!parse_signature_file(read_text(install_dir_ + kStagedSignatureName), &sha, &sig))
    return refuse(std::string("no digest and signature in ") + kStagedSignatureName);
  std::string reason;
  if (verify_archive(archive->data(), archive->size(), sha, sig, pubkey_hex_, &reason) != 0) return refuse(reason);
  return 0;
}

int UpdateInstaller::prepare_staging(const std::string& archive) {
  int rc = plat::make_dir(staging_.c_str(), 0700);
  if (rc == 0) rc = plat::make_dir(files_.c_str(), 0700);
  // unzip reads the bytes that were verified, not the file again.
  if (rc == 0) rc = write_new(staging_ + "/" + kStagedArchiveName, archive);
  return rc;
}

int UpdateInstaller::unzip() {
  plat::SpawnRedirects redirects;
  std::string errors = staging_ + "/unzip.err";
  redirects.stderr_path = errors;
  int status = -1;
  int rc = plat::run_program({kUnzipPath, "-o", "-q", staging_ + "/" + kStagedArchiveName, "-d", files_}, redirects,
                             plat::OutputSink(), &status);
  log_.append(read_text(errors));
  if (rc != 0) {
    log_.line("start %s fail: %d\n", kUnzipPath, rc);
    return kNotStarted;
  }
  return status;
}

int UpdateInstaller::check_unpacked(const std::vector<ZipEntry>& entries) {
  std::map<std::string, const ZipEntry*> files;
  for (const ZipEntry& e : entries) {
    if (!e.is_dir) files[e.name] = &e;
  }
  size_t seen = 0;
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
      } else if (!crc_of_file(files_ + "/" + path, &crc, &size) || crc != it->second->crc32 ||
                 size != it->second->size) {
        bad = "unpacked " + path + " differs from the archive";
      } else {
        ++seen;
      }
    }
    plat::dir_stream_close(ds);
    if (!bad.empty()) return refuse(bad);
  }
  if (seen != files.size()) return refuse("files of the archive missing after unzip");
  return 0;
}

int UpdateInstaller::put_into_place(const std::vector<ZipEntry>& entries) {
  std::string old_dir = staging_ + "/old";
  int rc = plat::make_dir(old_dir.c_str(), 0700);
  if (rc != 0) return rc;
  struct Placed {
    std::string target;
    std::string old;  // the file it replaced, kept until all are in place
  };
  std::vector<Placed> placed;
  for (const ZipEntry& e : entries) {
    if (e.is_dir) continue;
    Placed p{install_dir_ + e.name, std::string()};
    for (size_t slash = e.name.find('/'); slash != std::string::npos; slash = e.name.find('/', slash + 1)) {
      plat::make_dir((install_dir_ + e.name.substr(0, slash)).c_str(), 0755);
    }
    plat::FileStat st;
    if (plat::path_lookup(p.target.c_str()) == 0) {
      if (plat::file_stat(p.target.c_str(), &st) == 0 && st.is_dir) {
        rc = 5;
      } else {
        p.old = old_dir + "/" + std::to_string(placed.size());
        rc = plat::hard_link(p.target.c_str(), p.old.c_str());
      }
    }
    if (rc == 0) rc = plat::rename_replace((files_ + "/" + e.name).c_str(), p.target.c_str());
    if (rc != 0) {
      log_.line("replace %s fail: %d\n", p.target.c_str(), rc);
      fprintf(stderr, "replace %s fail: %d\n", p.target.c_str(), rc);
      // Every file already replaced gets its old contents back.
      for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
        if (it->old.empty()) {
          plat::remove_file(it->target.c_str());
        } else {
          plat::rename_replace(it->old.c_str(), it->target.c_str());
        }
      }
      return rc;
    }
    placed.push_back(std::move(p));
  }
  return 0;
}

}  // namespace vantorel
