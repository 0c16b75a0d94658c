#include "lib/platform/plat_mountowner.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/platform/plat_errors.h"

namespace plat {

namespace {

// What statfs says of every FUSE file system, fuseblk included.
constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;

// No real table is near this; a larger one is not read at all.
constexpr size_t kMaxTable = 64u << 20;

// 0, or the errno that stopped the read (ENOENT: no such file).
// Reads the whole of the open fd from its start.
int read_table_fd(int fd, std::string* text) {
  text->clear();
  if (::lseek(fd, 0, SEEK_SET) != 0) return errno;
  char buf[16384];
  int e = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      e = errno;
      break;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
    if (text->size() > kMaxTable) {
      e = EFBIG;
      break;
    }
  }
  return e;
}

int read_table(const std::string& path, std::string* text) {
  text->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int e = read_table_fd(fd, text);
  ::close(fd);
  return e;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = s.find(sep, pos);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// The tables write a space, tab, newline or backslash in a path as \ooo.
std::string unescaped(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool parse_number(const std::string& s, uint64_t* n) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
    if (next / 10 != v) return false;
    v = next;
  }
  *n = v;
  return true;
}

// One line of mountinfo, the fields asked about.
struct MountLine {
  uint64_t id = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;
  std::string target;
  std::string type;
  std::string source;
  std::string super_options;
  bool others = false;
};

bool parse_mount_line(const std::string& line, MountLine* m) {
  const std::vector<std::string> f = split(line, ' ');
  // id parent major:minor root target options [tags...] - type source super
  size_t dash = 6;
  while (dash < f.size() && f[dash] != "-") ++dash;
  if (f.size() < 6 || dash + 3 >= f.size() || !parse_number(f[0], &m->id)) return false;
  const std::vector<std::string> dev = split(f[2], ':');
  uint64_t major = 0;
  uint64_t minor = 0;
  if (dev.size() != 2 || !parse_number(dev[0], &major) || !parse_number(dev[1], &minor)) return false;
  m->major = static_cast<unsigned>(major);
  m->minor = static_cast<unsigned>(minor);
  m->root = unescaped(f[3]);
  m->target = unescaped(f[4]);
  m->type = f[dash + 1];
  m->source = unescaped(f[dash + 2]);
  m->super_options = f[dash + 3];
  return true;
}

bool is_fuse(const std::string& type) {
  return type == "fuse" || type == "fuseblk" || type.compare(0, 5, "fuse.") == 0;
}

bool trusted_uid(uint64_t uid) { return uid == 0 || uid == static_cast<uint64_t>(::geteuid()); }

// A FUSE mount belongs to the account its user_id= names.
bool fuse_of_others(const std::string& super_options) {
  for (const std::string& opt : split(super_options, ',')) {
    uint64_t uid = 0;
    if (opt.compare(0, 8, "user_id=") == 0) return !parse_number(opt.substr(8), &uid) || !trusted_uid(uid);
  }
  return true;
}

// Options (of a utab record or an fstab entry) that let an account mount.
bool opts_name_user(const std::string& opts, bool fstab) {
  for (const std::string& opt : split(opts, ',')) {
    const std::string name = opt.substr(0, opt.find('='));
    if (name == "user" || name == "users") return true;
    if (!fstab && name == "uhelper") return true;
    if (fstab && (name == "owner" || name == "group")) return true;
  }
  return false;
}

// The block device a source names, when it names one that is there. Only
// the system's own names for a disk are followed as links; any other path
// must be the device node itself, so a name an account made (a link to
// root's disk) names nothing.
bool device_of_source(const std::string& source, unsigned* major, unsigned* minor) {
  std::string path = source;
  std::string name;  // of a disk the system names
  if (source.compare(0, 5, "UUID=") == 0) name = source.substr(5), path = "/dev/disk/by-uuid/" + name;
  if (source.compare(0, 6, "LABEL=") == 0) name = source.substr(6), path = "/dev/disk/by-label/" + name;
  const bool follow = !name.empty();
  if (follow && (name.find('/') != std::string::npos || name == "." || name == "..")) return false;
  // A path elsewhere is matched by its text alone: looking it up would walk
  // directories an account may have made (or a file system of its own that
  // never answers).
  if (path.compare(0, 5, "/dev/") != 0 || path.compare(0, 9, "/dev/shm/") == 0 ||
      path.compare(0, 12, "/dev/mqueue/") == 0 || path.find("/..") != std::string::npos) {
    return false;
  }
  struct stat st;
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0 || !S_ISBLK(st.st_mode)) return false;
  *major = ::major(st.st_rdev);
  *minor = ::minor(st.st_rdev);
  return true;
}

bool source_agrees(const std::string& source, const MountLine& m) {
  if (source == m.source) return true;
  unsigned major = 0;
  unsigned minor = 0;
  return device_of_source(source, &major, &minor) && major == m.major && minor == m.minor;
}

// One record of utab that names an account.
struct UserRecord {
  bool has_id = false;
  uint64_t id = 0;
  std::string target;
  bool has_root = false;
  std::string root;
  bool has_source = false;
  std::string source;
  bool bind = false;
};

// A bind shows a file system that is there already, whoever's it is: the
// mount is the account's, its device is not.
bool opts_bind(const std::string& opts) {
  for (const std::string& opt : split(opts, ',')) {
    if (opt == "bind" || opt == "rbind") return true;
  }
  return false;
}

std::vector<UserRecord> user_records(const std::string& utab) {
  std::vector<UserRecord> out;
  for (const std::string& line : split(utab, '\n')) {
    UserRecord r;
    std::string opts;
    bool id_ok = true;
    for (const std::string& field : split(line, ' ')) {
      const size_t eq = field.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = field.substr(0, eq);
      const std::string value = field.substr(eq + 1);
      if (key == "ID") {
        r.has_id = true;
        id_ok = parse_number(value, &r.id);
      } else if (key == "TARGET") {
        r.target = unescaped(value);
      } else if (key == "ROOT") {
        r.root = unescaped(value);
        r.has_root = true;
      } else if (key == "SRC") {
        r.source = unescaped(value);
        r.has_source = true;
      } else if (key == "OPTS") {
        opts = value;
      }
    }
    // An id that is no number stands for no mount of this table: the
    // place is all that is left of it.
    if (!id_ok) r.has_id = false;
    r.bind = opts_bind(opts);
    if (opts_name_user(opts, false)) out.push_back(r);
  }
  return out;
}

// One entry of fstab that lets an account mount.
struct UserEntry {
  std::string source;
  std::string target;
  bool bind = false;
  bool has_device = false;  // the source names a block device
  unsigned major = 0;
  unsigned minor = 0;
};

std::vector<UserEntry> user_entries(const std::string& fstab) {
  std::vector<UserEntry> out;
  for (std::string line : split(fstab, '\n')) {
    for (char& c : line) {
      if (c == '\t') c = ' ';
    }
    std::vector<std::string> f;
    for (const std::string& word : split(line, ' ')) {
      if (!word.empty()) f.push_back(word);
    }
    if (f.size() < 4 || f[0][0] == '#' || !opts_name_user(f[3], true)) continue;
    UserEntry e;
    e.source = unescaped(f[0]);
    e.target = unescaped(f[1]);
    e.bind = opts_bind(f[3]);
    // The target as written: following its links would let an account
    // that can write on the way point it at root's own mounts.
    if (!e.source.empty() && e.source[0] == '/') e.has_device = device_of_source(e.source, &e.major, &e.minor);
    out.push_back(e);
  }
  return out;
}

bool entry_matches(const UserEntry& e, const MountLine& m) {
  if (e.target == m.target) return true;
  // By source only where it names a device: "tmpfs" or "none" name none.
  return !e.source.empty() && e.source[0] == '/' &&
         (e.source == m.source || (e.has_device && e.major == m.major && e.minor == m.minor));
}

bool record_matches_place(const UserRecord& r, const MountLine& m) {
  return r.target == m.target && (!r.has_root || r.root == m.root) && (!r.has_source || source_agrees(r.source, m));
}

// Marks every line that is another account's, and with it every line of
// the same device.
void judge(std::vector<MountLine>* lines, const std::string& utab, const std::string& fstab) {
  const std::vector<UserRecord> records = user_records(utab);
  const std::vector<UserEntry> entries = user_entries(fstab);
  std::set<uint64_t> ids;
  for (const MountLine& m : *lines) ids.insert(m.id);
  // Per device, the roots of the account's mounts of it.
  std::map<std::pair<unsigned, unsigned>, std::vector<std::string>> spread_roots;
  for (MountLine& m : *lines) {
    bool spread = is_fuse(m.type) && fuse_of_others(m.super_options);
    m.others = spread;
    for (const UserEntry& e : entries) {
      if (!entry_matches(e, m)) continue;
      m.others = true;
      spread = spread || !e.bind;
    }
    for (const UserRecord& r : records) {
      // A record is only as good as the mount of its id still being the
      // one it describes.
      const bool same = r.has_id && ids.count(r.id) != 0
                            ? r.id == m.id && r.target == m.target && (!r.has_source || source_agrees(r.source, m))
                            : record_matches_place(r, m);
      if (!same) continue;
      m.others = true;
      spread = spread || !r.bind;
    }
    if (spread) spread_roots[{m.major, m.minor}].push_back(m.root);
  }
  // Binds and copies of an account's mount show a part of what it mounted;
  // another part of the same device (a subvolume beside it) is not its.
  for (MountLine& m : *lines) {
    auto it = spread_roots.find({m.major, m.minor});
    if (m.others || it == spread_roots.end()) continue;
    for (const std::string& root : it->second) {
      if (root == "/" || m.root == root || m.root.compare(0, root.size() + 1, root + "/") == 0) m.others = true;
    }
  }
}

// 0, or the errno that stopped the read; a table that is not there (or
// whose directory is not) is read as empty.
int read_optional_table(const std::string& path, std::string* text) {
  const int rc = read_table(path, text);
  if (rc == ENOENT || rc == ENOTDIR) {
    text->clear();
    return 0;
  }
  return rc;
}

}  // namespace

MountOwners::MountOwners(MountTables tables) : tables_(std::move(tables)) {}

MountOwners::~MountOwners() {
  if (info_fd_ >= 0) ::close(info_fd_);
}

// The kernel marks the mount table read through info_fd_ as changed (a
// mount made or gone since that read) with POLLPRI: a mount id, and a
// device number, may have been given out again.
bool MountOwners::mounts_changed() const {
  if (info_fd_ < 0) return false;
  struct pollfd p {};
  p.fd = info_fd_;
  p.events = POLLPRI;
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR)) != 0;
}

namespace {

void utab_stamp(const std::string& path, uint64_t stamp[4]) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    for (int i = 0; i < 4; ++i) stamp[i] = 0;
    return;
  }
  stamp[0] = st.st_dev;
  stamp[1] = st.st_ino;
  stamp[2] = static_cast<uint64_t>(st.st_size);
  stamp[3] = static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_ctim.tv_nsec);
}

}  // namespace

bool MountOwners::utab_changed() const {
  uint64_t now[4];
  utab_stamp(tables_.utab, now);
  for (int i = 0; i < 4; ++i) {
    if (now[i] != utab_stamp_[i]) return true;
  }
  return false;
}

void MountOwners::load_names() {
  if (names_loaded_ && !utab_changed()) return;
  // A changed utab may change any answer.
  info_loaded_ = false;
  names_loaded_ = true;
  utab_stamp(tables_.utab, utab_stamp_);
  names_unreadable_ = read_optional_table(tables_.utab, &utab_) != 0 ||
                      read_optional_table(tables_.fstab, &fstab_) != 0;
  names_users_ = !user_records(utab_).empty() || !user_entries(fstab_).empty();
}

bool MountOwners::load_info() {
  if (info_loaded_) return !info_unreadable_;
  info_loaded_ = true;
  ++reads_;
  answers_.clear();
  devices_.clear();
  others_devices_.clear();
  std::string text;
  if (info_fd_ < 0) info_fd_ = ::open(tables_.mountinfo.c_str(), O_RDONLY | O_CLOEXEC);
  info_unreadable_ = info_fd_ < 0 || read_table_fd(info_fd_, &text) != 0;
  if (info_unreadable_) return false;
  std::vector<MountLine> lines;
  for (const std::string& line : split(text, '\n')) {
    MountLine m;
    if (parse_mount_line(line, &m)) lines.push_back(m);
  }
  judge(&lines, utab_, fstab_);
  for (const MountLine& m : lines) {
    // Stacked lines with one id cannot be: the last one says.
    answers_[m.id] = m.others;
    devices_.insert({m.major, m.minor});
    if (m.others) others_devices_.insert({m.major, m.minor});
  }
  return true;
}

bool MountOwners::others_locked(uint64_t mount_id) {
  load_names();
  if (mounts_changed()) info_loaded_ = false;
  if (names_unreadable_ || !load_info()) return true;
  auto it = answers_.find(mount_id);
  if (it != answers_.end()) return it->second;
  if (gone_.count(mount_id) != 0) return true;
  // Made since the tables were read, or gone: read them again, once per id.
  names_loaded_ = false;
  info_loaded_ = false;
  load_names();
  if (names_unreadable_ || !load_info()) return true;
  it = answers_.find(mount_id);
  if (it != answers_.end()) return it->second;
  // Gone since, or never listed: nothing says whose it is.
  gone_.insert(mount_id);
  return true;
}

bool MountOwners::others_device_locked(Device dev) {
  load_names();
  if (mounts_changed()) info_loaded_ = false;
  if (names_unreadable_ || !load_info()) return true;
  if (devices_.count(dev) == 0) {
    names_loaded_ = false;
    info_loaded_ = false;
    load_names();
    if (names_unreadable_ || !load_info()) return true;
  }
  return devices_.count(dev) == 0 || others_devices_.count(dev) != 0;
}

bool MountOwners::others(uint64_t mount_id) {
  std::lock_guard<std::mutex> lock(mu_);
  return others_locked(mount_id);
}

bool MountOwners::others_fd(FileHandle fd) {
  std::lock_guard<std::mutex> lock(mu_);
  load_names();
  if (names_unreadable_) return true;
  struct statfs sfs;
  if (!names_users_ && ::fstatfs(fd, &sfs) == 0 && sfs.f_type != kFuseMagic) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return true;
  const Device dev{::major(st.st_dev), ::minor(st.st_dev)};
  uint64_t id = 0;
  if (mount_id_of(fd, &id) == 0) return others_locked(id);
  // A kernel that gives no mount id: the device answers.
  return others_device_locked(dev);
}

unsigned MountOwners::reads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reads_;
}

int mount_id_of(FileHandle fd, uint64_t* id) {
  *id = 0;
  struct statx stx;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &stx) != 0) return last_error();
  if ((stx.stx_mask & STATX_MNT_ID) == 0) {
    errno = ENOSYS;
    return last_error();
  }
  *id = stx.stx_mnt_id;
  return 0;
}

int on_others_mount(FileHandle fd, bool* others) {
  *others = true;
  struct stat st;
  if (::fstat(fd, &st) != 0) return last_error();
  MountOwners owners;
  *others = owners.others_fd(fd);
  return 0;
}

}  // namespace plat
