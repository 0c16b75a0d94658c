// FSEntry: the common part of every entry of a run's in-memory backup tree
// (DirNode for a directory, FileNode for a file). It carries the entry's
// logical path with its 64-bit hashes, times, sizes, status and error text,
// and the task identity of the run. The directory processor creates, finishes
// and deletes the entries of its run; other threads only borrow them. Entries
// are not locked.
//
// Also here: the live-entry counters, the mapping of logical paths beginning
// with "ZRVRPH_" onto real_path_base, and the error text of a system code.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "lib/common/fsutil.h"
#include "lib/common/textbuffer.h"

namespace vantorel {

class DirNode;

// A live count and the highest value it ever reached. Only the statistics
// lines read them, so relaxed atomics are enough.
struct LiveEntryCount {
  std::atomic<uint32_t> current{0};
  std::atomic<uint32_t> maximum{0};
  void up();
  void down() { current.fetch_sub(1, std::memory_order_relaxed); }
};

extern LiveEntryCount fsenum;  // all entries
extern LiveEntryCount dnnum;   // directory entries
extern LiveEntryCount fnnum;   // file entries

// The real directory that logical paths beginning with "ZRVRPH_" stand for.
// The scheduler sets it before a database run or restore; entries only read it.
extern std::string real_path_base;

// The real path of a logical path: a path beginning with "ZRVRPH_" has its
// first component replaced by real_path_base; any other path is its own.
std::string real_path_of(const std::string& logical_path);

// "[ code ] message" with the system's line end, or empty text for 0 and for
// a code without a message.
std::string format_system_error(int code);
// The code a file's error keeps for a result of a chunk or index request.
// The transmitters pass the C runtime's numbers between the threads (32
// no connection to send on, 138 timed out), which records and their texts
// would read as the system's own (32 a file in use): those become the
// system's numbers of the same meaning; any other code is kept.
int file_code_of_transfer_result(int code);

// The code under which a catalogue result is reported as an entry's error
// (and so the run's code and message): a full disk (13, plain or extended)
// is the system's disk-full code, whose text names it; any other result
// stays as it is.
int catalogue_error_code(int result);

class FSEntry {
 public:
  enum : uint32_t { kDir = 0, kFile = 1 };
  enum : int32_t { kPending = 0, kFailed = 1, kDone = 2 };

  FSEntry(uint32_t type, const std::string& name, const std::string& real_path);
  // A root: a directory entry without parent.
  FSEntry(const std::string& name, const std::string& real_path);
  virtual ~FSEntry();
  FSEntry(const FSEntry&) = delete;
  FSEntry& operator=(const FSEntry&) = delete;

  // Writes the entry's index object into out and returns out; an entry
  // without one writes an empty text.
  virtual TextBuffer& serialize(TextBuffer& out);
  // Reads an index object back into the entry: 0, or 12 / the reader's code.
  virtual int parse_from_string(const std::string& text);
  virtual uint64_t get_size() { return filesize.load(std::memory_order_relaxed); }
  virtual void set_size(uint64_t size) { filesize.store(size, std::memory_order_relaxed); }
  // Takes the times, the mode and the owner (not the size) of attr.
  void take_attributes(const FileAttr& attr) {
    atime = attr.atime;
    mtime = attr.mtime;
    ctime = attr.ctime;
    mode = static_cast<uint16_t>(attr.mode);
    owner = attr.owner;
  }

  // The logical path from the root: "/"-joined names, no doubled "/".
  std::string get_full_path() const;
  std::string get_real_path() const { return redirect_path; }
  void set_name(const std::string& text) { name = text; }
  void compute_hashes();
  // filehash over prefix + "/" + name exactly as given (no test for a
  // trailing "/"): the catalogue's keys were made this way.
  void compute_path_hash(const std::string& prefix);
  void set_error(int code);

  const uint32_t type;
  std::string name;
  std::string redirect_path;

 protected:
  // A file processor sets it when it opens the file while the directory
  // processor's progress rows read it.
  std::atomic<uint64_t> filesize{0};

 public:
  uint64_t filehash = 0;
  uint64_t namehash = 0;
  uint64_t dirhash = 0;
  DirNode* parent = nullptr;  // not owning
  // Written by the directory processor while a file processor may still read it.
  std::atomic<int32_t> status{kPending};
  // A file processor sets it (set_error) while the directory processor's
  // progress rows may read it; errmsg is read only after the final report.
  std::atomic<int32_t> errcode{0};
  std::string errmsg;
  uint64_t atime = 0;  // nanoseconds since 1970-01-01 UTC
  uint64_t mtime = 0;
  uint64_t ctime = 0;
  uint16_t mode = 0;
  // Who owned it when it was backed up (a restore's check of what it reuses).
  RecordedOwner owner;
  uint64_t taskid = 0;
  uint64_t servertaskid = 0;
  int32_t tasktype = 0;  // 0 file task, 1 database task
  uint8_t changed = 1;
  uint8_t change_tested = 0;
  uint32_t timer_id = 0xFFFFFFFFu;
  uint64_t backuptime = 0;
  uint64_t scansize = 0;
  uint64_t changesize = 0;
  uint64_t transize = 0;
  uint64_t delta_scanned_size = 0;
  uint64_t delta_changed_size = 0;
  uint64_t delta_transferred_size = 0;
  uint8_t ignored = 0;
};

}  // namespace vantorel
