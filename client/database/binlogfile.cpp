/*
 * Marks and replay checks share one forward reader here. A mark is taken from, or compared with,
 * the first bytes of a file, once its magic number and first event header are found whole. The
 * replay check hops from event to event by the size each header gives, learning the format's
 * lengths from the first event and looking for names in table-map and query events from the start
 * position on. Each call that opens a file has its own reader, so calls share no state.
 */
#include "client/database/binlogfile.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/common/hashes.h"
#include "lib/common/strconv.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_fs.h"

namespace vantorel {
namespace {

constexpr unsigned char kMagic[4] = {0xfe, 'b', 'i', 'n'};
constexpr uint64_t kHeaderLen = 19;       // timestamp, type, server id, size, next position, flags
// The flags are the last two of the 19 header bytes, at 17 and 18; behind the 4 magic bytes that
// makes 21 and 22.
constexpr uint64_t kFlagsAt = 4 + 17;     // the first event's flags in the file
constexpr uint8_t kQueryEvent = 2;
constexpr uint8_t kFormatEvent = 15;
constexpr uint8_t kTableMapEvent = 19;
constexpr size_t kReadChunk = 1 << 20;
// The format event's body: version 2, server version 50, time 4, header length 1, then post-header lengths.
constexpr uint64_t kFormatHeaderLenAt = 56;

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Reads a file forward in large pieces; at() gives len bytes at offset
// when the file has them.
class ChunkReader {
 public:
  ~ChunkReader() {
    if (fd_ != plat::kNoFile) plat::file_close(fd_);
  }
  int32_t open(const std::string& path) {
    return plat::file_open_read_sized(path.c_str(), &fd_, &size_);
  }
  int32_t open_at(plat::FileHandle dirfd, const std::string& name) {
    plat::FileStat st;
    const int32_t rc = plat::file_open_read_at(dirfd, name.c_str(), &fd_, &st);
    if (rc == 0) size_ = st.size;
    return rc;
  }
  uint64_t size() const { return size_; }
  // 0 with *p; kHandleEof when the file ends first; else the read's code.
  int32_t at(uint64_t offset, size_t len, const unsigned char** p) {
    if (offset + len > size_) return plat::err::kHandleEof;
    // Serves from the window held when it covers the whole range; otherwise reads a new one that
    // begins at offset. The refill replaces the old bytes, so a pointer from an earlier call must
    // not be used after the next one.
    if (offset < base_ || offset + len > base_ + buf_.size()) {
      buf_.assign(std::max(len, kReadChunk), 0);
      size_t got = 0;
      int32_t rc = plat::file_pread(fd_, buf_.data(), buf_.size(), offset, &got);
      buf_.resize(got);
      base_ = offset;
      if (rc != 0) return rc;
      if (got < len) return plat::err::kHandleEof;
    }
    *p = buf_.data() + (offset - base_);
    return 0;
  }

 private:
  plat::FileHandle fd_ = plat::kNoFile;
  uint64_t size_ = 0;
  uint64_t base_ = 0;
  std::vector<unsigned char> buf_;
};

bool has_line_break(const unsigned char* p, size_t n) {
  return std::find_if(p, p + n, [](unsigned char c) { return c == '\n' || c == '\r'; }) != p + n;
}

std::string printable(const unsigned char* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '\n') {
      s += "\\n";
    } else if (p[i] == '\r') {
      s += "\\r";
    } else {
      s += static_cast<char>(p[i]);
    }
  }
  return s;
}

struct Layout {
  uint64_t header_len = kHeaderLen;
  uint64_t query_post = 13;
  uint64_t table_map_post = 8;
};

// The lengths the format event gives; the defaults stay where it says nothing.
void read_layout(ChunkReader& in, uint64_t at, uint64_t size, Layout* layout) {
  const unsigned char* body = nullptr;
  if (size < kHeaderLen + kFormatHeaderLenAt + 1 || in.at(at + kHeaderLen, size - kHeaderLen, &body) != 0) return;
  const uint64_t n = size - kHeaderLen - kFormatHeaderLenAt - 1;
  const unsigned char* lens = body + kFormatHeaderLenAt + 1;
  if (body[kFormatHeaderLenAt] >= kHeaderLen) layout->header_len = body[kFormatHeaderLenAt];
  // Event types count from 1, so type t has its entry at lens[t - 1]: lens[1] for the query event,
  // lens[18] for the table map. n is tested first because the event may list fewer types.
  if (n >= kQueryEvent) layout->query_post = lens[kQueryEvent - 1];
  if (n >= kTableMapEvent) layout->table_map_post = lens[kTableMapEvent - 1];
}

// The name that would break the replay in one event, "" when none.
std::string unreplayable_name(ChunkReader& in, uint64_t at, uint64_t size, uint8_t type, const Layout& l) {
  const unsigned char* e = nullptr;
  if (type == kTableMapEvent) {
    // After both headers come a length byte, the database name, a zero byte, then the table name
    // in the same form. With header lengths 19 and 8 and the database "shop", db_at is 27 and
    // tbl_at is 27 + 1 + 4 + 1 = 33. Each length is checked against the event's size before the
    // bytes it covers are read; an event too short for them yields no name.
    const uint64_t db_at = l.header_len + l.table_map_post;
    if (size < db_at + 1 || in.at(at, size, &e) != 0) return std::string();
    const uint64_t db_len = e[db_at];
    const uint64_t tbl_at = db_at + 1 + db_len + 1;
    if (size < tbl_at + 1) return std::string();
    const uint64_t tbl_len = e[tbl_at];
    if (size < tbl_at + 1 + tbl_len) return std::string();
    if (!has_line_break(e + db_at + 1, db_len) && !has_line_break(e + tbl_at + 1, tbl_len)) return std::string();
    return "table `" + printable(e + db_at + 1, db_len) + "`.`" + printable(e + tbl_at + 1, tbl_len) + "`";
  }
  if (type == kQueryEvent) {
    const uint64_t post = l.header_len;
    // The fixed 13 bytes hold the two lengths read below: the database name's at 8 and, at 11,
    // that of the status variables lying before the name. With lengths 19 and 13 and 40 bytes of
    // variables, the name begins at 72. The statement behind it is not looked at.
    if (size < post + 13 || in.at(at, size, &e) != 0) return std::string();
    const uint64_t db_len = e[post + 8];
    const uint64_t vars = static_cast<uint64_t>(e[post + 11]) | static_cast<uint64_t>(e[post + 12]) << 8;
    const uint64_t db_at = post + l.query_post + vars;
    if (size < db_at + db_len || !has_line_break(e + db_at, db_len)) return std::string();
    return "database `" + printable(e + db_at, db_len) + "`";
  }
  return std::string();
}

int32_t read_magic(ChunkReader& in, const std::string& path, std::string* why) {
  const unsigned char* p = nullptr;
  // Asks for 4 + 19 = 23 bytes at once, so a file that ends inside its first event header is
  // refused too, and read_mark may index the time and flags afterwards.
  if (in.at(0, 4 + kHeaderLen, &p) != 0 || memcmp(p, kMagic, sizeof kMagic) != 0) {
    *why = path + " is no binary-log file";
    return plat::err::kInvalidData;
  }
  return 0;
}

}  // namespace

namespace {

int32_t read_mark(ChunkReader& in, const std::string& path, BinlogMark* mark) {
  std::string why;
  int32_t rc = read_magic(in, path, &why);
  if (rc != 0) return rc;
  const size_t n = static_cast<size_t>(std::min(in.size(), kBinlogMarkBytes));
  const unsigned char* p = nullptr;
  rc = in.at(0, n, &p);
  if (rc != 0) return rc;
  std::vector<unsigned char> head(p, p + n);
  head[kFlagsAt] = 0;
  head[kFlagsAt + 1] = 0;
  mark->size = in.size();
  mark->first_time = le32(head.data() + 4);
  mark->head_hash = hash64(head.data(), head.size());
  return 0;
}

}  // namespace

int32_t read_binlog_mark(const std::string& path, BinlogMark* mark) {
  ChunkReader in;
  const int32_t rc = in.open(path);
  return rc != 0 ? rc : read_mark(in, path, mark);
}

int32_t read_binlog_mark_at(plat::FileHandle dirfd, const std::string& name, BinlogMark* mark) {
  ChunkReader in;
  const int32_t rc = in.open_at(dirfd, name);
  return rc != 0 ? rc : read_mark(in, name, mark);
}

int32_t check_binlog_mark(const std::string& path, const BinlogMark& mark, std::string* why) {
  ChunkReader in;
  int32_t rc = in.open(path);
  if (rc != 0) {
    *why = path + " cannot be read (" + std::to_string(rc) + ")";
    return rc;
  }
  if (in.size() < mark.size) {
    *why = path + " holds " + std::to_string(in.size()) + " bytes, fewer than the " + std::to_string(mark.size) +
           " copied before: another file";
    return plat::err::kInvalidData;
  }
  rc = read_magic(in, path, why);
  if (rc != 0) return rc;
  // The length comes from the mark, not from the file's present size, so the same bytes are hashed
  // as then: a file marked at 1000 bytes and now 90000 long is compared over its first 1000.
  const size_t n = static_cast<size_t>(std::min(mark.size, kBinlogMarkBytes));
  const unsigned char* p = nullptr;
  // A mark parsed from text can give a smaller size; below 23 the fields indexed next could lie
  // outside head.
  if (n < 4 + kHeaderLen || in.at(0, n, &p) != 0) {
    *why = path + ": the copied part is no binary log";
    return plat::err::kInvalidData;
  }
  std::vector<unsigned char> head(p, p + n);
  head[kFlagsAt] = 0;
  head[kFlagsAt + 1] = 0;
  const uint32_t first_time = le32(head.data() + 4);
  if (first_time != mark.first_time || hash64(head.data(), head.size()) != mark.head_hash) {
    *why = path + " begins otherwise than the file copied before (first event at " + std::to_string(first_time) +
           ", was " + std::to_string(mark.first_time) + "): another file";
    return plat::err::kInvalidData;
  }
  return 0;
}

std::string binlog_mark_text(const BinlogMark& mark) {
  return std::to_string(mark.size) + ":" + std::to_string(mark.first_time) + ":" + std::to_string(mark.head_hash);
}

bool parse_binlog_mark(const std::string& text, BinlogMark* mark) {
  uint64_t parts[3] = {0, 0, 0};
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    // The last part runs to the end of the text, so a fourth part leaves a ':' among its digits
    // and fails. 20 digits is the length of the largest 64-bit number.
    const size_t end = i < 2 ? text.find(':', at) : text.size();
    if (end == std::string::npos || end == at || end - at > 20) return false;
    const std::string digits = text.substr(at, end - at);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
    parts[i] = dec_to_uint64(digits.c_str());
    at = end + 1;
  }
  // Refused rather than cut to 32 bits by the cast below. *mark is written only after every part
  // has passed.
  if (parts[1] > 0xFFFFFFFFull) return false;
  mark->size = parts[0];
  mark->first_time = static_cast<uint32_t>(parts[1]);
  mark->head_hash = parts[2];
  return true;
}

namespace {

int32_t check_replay(ChunkReader& in, const std::string& path, uint64_t start, std::string* why) {
  int32_t rc = read_magic(in, path, why);
  if (rc != 0) return rc;
  Layout layout;
  uint64_t at = 4;
  // Whether start has been met as the beginning of an event. 0 and 4 both stand for the first
  // event, so they count as met at once.
  bool boundary = start == 0 || start == 4;
  while (at < in.size()) {
    const unsigned char* h = nullptr;
    rc = in.at(at, kHeaderLen, &h);
    // A cut last event is the tool's to report: the replay stops there.
    if (rc == plat::err::kHandleEof) break;
    if (rc != 0) {
      *why = path + " cannot be read (" + std::to_string(rc) + ")";
      return rc;
    }
    const uint8_t type = h[4];
    const uint64_t size = le32(h + 9);
    // A size below the header's own cannot be stepped over; 0 would hold the walk in one place for
    // ever. Before start this refuses the file; from start on it only ends the scan, and the
    // boundary test below decides.
    if (size < kHeaderLen) {
      *why = path + " is damaged at " + std::to_string(at);
      if (at < start) return plat::err::kInvalidData;
      break;
    }
    // Must come before any name is looked up, as these lengths place the names in later events.
    if (at == 4 && type == kFormatEvent) read_layout(in, at, size, &layout);
    if (at == start) boundary = true;
    if (at >= start && (type == kTableMapEvent || type == kQueryEvent)) {
      const std::string name = unreplayable_name(in, at, size, type, layout);
      if (!name.empty()) {
        *why = "the " + name + " in " + path +
               " has a line break, which the replay of binary logs cannot carry; nothing was restored";
        return plat::err::kCrtBadArgument;  // a replay the restore refuses
      }
    }
    // The walk has passed start without landing on it: with events at 4, 120 and 260 and start
    // 200, it stops at 260 and the position is refused.
    if (at > start && !boundary) break;
    at += size;
  }
  if (at == start) boundary = true;  // a dump taken when no event followed
  if (!boundary) {
    *why = "position " + std::to_string(start) + " is not where an event of " + path +
           " begins: the file is not the one the full dump continues in; nothing was restored";
    return plat::err::kCrtBadArgument;  // a replay the restore refuses
  }
  return 0;
}

}  // namespace

int32_t check_binlog_replay(const std::string& path, uint64_t start, std::string* why) {
  ChunkReader in;
  const int32_t rc = in.open(path);
  if (rc != 0) {
    *why = path + " cannot be read (" + std::to_string(rc) + ")";
    return rc;
  }
  return check_replay(in, path, start, why);
}

int32_t check_binlog_replay_at(plat::FileHandle dirfd, const std::string& name, const std::string& shown, uint64_t start,
                               std::string* why) {
  ChunkReader in;
  const int32_t rc = in.open_at(dirfd, name);
  if (rc != 0) {
    *why = shown + " cannot be read (" + std::to_string(rc) + ")";
    return rc;
  }
  return check_replay(in, shown, start, why);
}

}  // namespace vantorel
