#include "lib/platform/plat_mountowner.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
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
int read_table(const std::string& path, std::string* text) {
  text->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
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
  std::string super_options;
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

// OPTS of a utab line name the account the helper mounted for.
bool opts_name_user(const std::string& opts) {
  for (const std::string& opt : split(opts, ',')) {
    const std::string name = opt.substr(0, opt.find('='));
    if (name == "user" || name == "users" || name == "uhelper") return true;
  }
  return false;
}

// Some line of utab records m as mounted for an account.
bool utab_names_user(const std::string& utab, const MountLine& m) {
  for (const std::string& line : split(utab, '\n')) {
    std::string id;
    std::string target;
    std::string root;
    std::string opts;
    bool has_id = false;
    bool has_root = false;
    for (const std::string& field : split(line, ' ')) {
      const size_t eq = field.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = field.substr(0, eq);
      const std::string value = field.substr(eq + 1);
      if (key == "ID") {
        id = value;
        has_id = true;
      } else if (key == "TARGET") {
        target = unescaped(value);
      } else if (key == "ROOT") {
        root = unescaped(value);
        has_root = true;
      } else if (key == "OPTS") {
        opts = value;
      }
    }
    if (!opts_name_user(opts)) continue;
    uint64_t n = 0;
    // Older helpers record no id: the place and the part of the file
    // system mounted there stand for it.
    const bool same = has_id ? parse_number(id, &n) && n == m.id
                             : target == m.target && (!has_root || root == m.root);
    if (same) return true;
  }
  return false;
}

template <typename Match>
bool judge(const std::string& mountinfo, const std::string& utab, Match match) {
  bool found = false;
  for (const std::string& line : split(mountinfo, '\n')) {
    MountLine m;
    if (!parse_mount_line(line, &m) || !match(m)) continue;
    found = true;
    if (is_fuse(m.type) && fuse_of_others(m.super_options)) return true;
    if (utab_names_user(utab, m)) return true;
  }
  // Gone since, or never listed: nothing says whose it is.
  return !found;
}

}  // namespace

MountOwners::MountOwners(MountTables tables) : tables_(std::move(tables)) {}

void MountOwners::load_utab() {
  if (utab_loaded_) return;
  utab_loaded_ = true;
  const int rc = read_table(tables_.utab, &utab_);
  // No utab: the helper never mounted anything for an account.
  if (rc == ENOENT || rc == ENOTDIR) utab_.clear();
  utab_unreadable_ = rc != 0 && rc != ENOENT && rc != ENOTDIR;
  for (const std::string& line : split(utab_, '\n')) {
    for (const std::string& field : split(line, ' ')) {
      if (field.compare(0, 5, "OPTS=") == 0 && opts_name_user(field.substr(5))) utab_names_users_ = true;
    }
  }
}

void MountOwners::load_mountinfo() {
  if (info_loaded_) return;
  info_loaded_ = true;
  info_unreadable_ = read_table(tables_.mountinfo, &mountinfo_) != 0;
}

bool MountOwners::others(uint64_t mount_id) {
  load_utab();
  load_mountinfo();
  if (utab_unreadable_ || info_unreadable_) return true;
  return judge(mountinfo_, utab_, [mount_id](const MountLine& m) { return m.id == mount_id; });
}

bool MountOwners::others_fd(FileHandle fd) {
  load_utab();
  if (utab_unreadable_) return true;
  struct statfs sfs;
  if (!utab_names_users_ && ::fstatfs(fd, &sfs) == 0 && sfs.f_type != kFuseMagic) return false;
  uint64_t id = 0;
  const int rc = mount_id_of(fd, &id);
  if (rc == 0) return others(id);
  // A kernel that gives no mount id: every mount of the same device
  // answers, and one of another account's is enough.
  struct stat st;
  if (::fstat(fd, &st) != 0) return true;
  load_mountinfo();
  if (info_unreadable_) return true;
  const unsigned major = ::major(st.st_dev);
  const unsigned minor = ::minor(st.st_dev);
  return judge(mountinfo_, utab_, [major, minor](const MountLine& m) { return m.major == major && m.minor == minor; });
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
