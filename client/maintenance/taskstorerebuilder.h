// TaskStoreRebuilder: builds a new catalogue from what the data nodes keep
// when the live one is damaged or gone. It downloads the enciphered copy of
// the task database ("TASKDB.BAK"), deciphers and checks it, opens a
// catalogue around it in a directory of its own beside the live one (named
// by the device id), walks every successful version of every task from its
// root down through the directory and file index objects on the nodes,
// writing the file, directory and block rows, and at the end swaps the
// rebuilt directory in: the live one is moved aside ("_obsolete_" and the
// Unix time) and the live stores are opened on the new one.
//
// The copy can be older than the live task database (the upload after the
// newest run never arrived). A rebuild never throws away without a word a
// version that a live task database whose check passes lists: the runs the
// copy lacks are written into the rebuilt one and walked like the copy's
// own; when the tree of such a version is not on the nodes, or its task is
// not in the copy, it is named in an ERROR and left out, and the catalogue
// moved aside at the swap keeps it (holding the swap back would leave the
// service without a catalogue until the nodes' copy caught up, which no run
// can do while there is none). Versions
// that only the copy lists (a deletion round took them since) are left out
// with a WARN when their root index is gone.
//
// Nothing from the network is trusted: an error answer, an index that does
// not read, names another version or carries a name that could leave its
// directory is an error; an entry is tried again a few times, then the
// rebuild ends without touching the live catalogue. Each (hash, version)
// is fetched at most once per rebuild: a file version shared by several
// versions of its directory is fetched once, and a directory met a second
// time in one version's walk (a text that lists an ancestor) ends the
// rebuild. At most kMaxInFlight index requests are outstanding, and the rebuild never ends while one is (the
// transmitters hold the entries until they answer).
//
// Owned and driven by the rebuild thread (TSRProcessor): every call runs on
// that thread; the answers the transmitters send it are handed in here.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/catalogue/taskstore.h"

namespace asyncpp {
class BaseThread;
}

namespace vantorel {

class DirNode;
class FSEntry;
struct LiveTaskRuns;

class TaskStoreRebuilder {
 public:
  enum class State : int32_t { kNew = 0, kWaitingFiles = 1, kTaskDbReady = 2, kRebuilding = 3, kFinished = 4 };

  struct Step {
    int32_t state = 0;
    int32_t last_error = 0;
    bool worked = false;  // the step sent or finished something
  };

  // Where the rebuild takes place and what it swaps at the end.
  struct Setup {
    std::string device_id;       // names the rebuild directory, goes with the download
    std::string live_dir;        // the live catalogue directory (its parent holds the rebuild)
    std::string data_dir_name;   // the live directory's own name ("data")
    uint8_t key[16] = {};        // data key of the task-database copy
    bool reopen = true;          // reopen the live stores on the rebuilt directory
    taskstore::TaskStore* live = &taskstore::task_store;
    taskstore::TaskStore* archive = &taskstore::archive_task_store;  // null: none linked
  };

  // Answers an index request may get before the entry counts as an error.
  static constexpr int kMaxAttempts = 3;
  // An index read that failed is asked again after this long, each later
  // time twice as long: nodes that hiccup are given time to come back.
  static constexpr uint64_t kIndexRetryDelayUs = 2000000;
  // Downloads of the task-database copy before the rebuild gives up.
  static constexpr int kMaxDownloads = 5;
  // The first retry of a download waits this long, each later one twice as
  // long as the one before, up to kMaxDownloadRetryDelayUs: nodes that
  // cannot be reached are not asked again and again.
  static constexpr uint64_t kDownloadRetryDelayUs = 10000000;
  static constexpr uint64_t kMaxDownloadRetryDelayUs = 300000000;
  static constexpr size_t kMaxInFlight = 64;
  // How far below a version's start its root index is looked for.
  static constexpr uint64_t kRootProbeSlackSec = 600;

  TaskStoreRebuilder(asyncpp::BaseThread* owner, const Setup& setup);
  ~TaskStoreRebuilder();
  TaskStoreRebuilder(const TaskStoreRebuilder&) = delete;
  TaskStoreRebuilder& operator=(const TaskStoreRebuilder&) = delete;

  // Asks the transmitters for the named files; state 1. A device id or
  // directory name that cannot name a directory ends the rebuild (state 4).
  void request_files(const std::vector<std::string>& names);
  // A download's answer (198). Bytes are the payload, deciphered here.
  // no_copy: the node's own answer that it keeps no copy; any other error,
  // whatever its code, is a download that failed.
  void get_taskdb_resp(int32_t result, const std::string& name, const uint8_t* bytes, size_t length,
                       bool no_copy = false);
  // Queues the versions to rebuild (all successful ones for an empty list); state 3.
  void rebuild_index(const std::vector<std::pair<uint64_t, uint64_t>>& versions);
  // One step: sends what may go, starts the next version, finishes.
  Step run();
  // Index answers (194 / 196): text null with the code for an error answer.
  void get_dirindex_resp(FSEntry* entry, int32_t code, const char* text, size_t length);
  void get_fileindex_resp(FSEntry* entry, int32_t code, const char* text, size_t length);

  State state() const { return state_; }
  int32_t last_error() const { return last_error_; }
  const std::string& last_error_text() const { return last_error_text_; }
  const std::string& rebuild_dir() const { return rebuild_dir_; }
  // The live directory without its trailing '/'.
  const std::string& live_path() const { return live_path_; }
  // Entries whose index request is outstanding.
  size_t in_flight() const { return in_flight_.size(); }
  // Versions left out because their root index is gone.
  uint32_t skipped() const { return skipped_; }
  // How long the owner may sleep before run() has something to do, when no
  // message comes: step_us while it rebuilds, until the next retry while a
  // download waits for one, without a limit while it only waits for answers.
  uint64_t idle_us(uint64_t step_us) const;

 private:
  struct RootProbe {
    uint64_t low = 0;           // lowest version time still to try
    uint64_t scheduletime = 0;  // the version's row in the copy
  };
  using VersionKey = std::pair<uint64_t, uint64_t>;  // (task, schedule time)

  bool names_ok();
  // The live task database's ended backups that the copy lacks go into it;
  // false when the rebuild ended (in error) instead.
  bool keep_live_versions();
  // Writes the runs of one live task the copy lacks; its successful
  // versions are held. Versions that cannot be kept are added to *lost.
  int merge_live_runs(const LiveTaskRuns& live, std::vector<VersionKey>* lost);
  // Every ended backup of a task in the rebuilt store, newest first.
  int ended_runs(uint64_t taskid, std::vector<taskstore::TaskLegacyRecord>* recs);
  void queue_root(const taskstore::TaskRecord& task, const taskstore::TaskLegacyRecord& v, uint64_t floor);
  void send_file_requests();
  bool request_index(FSEntry* e);
  bool walk_step();
  void take_queue_front();
  bool already_rebuilt(FSEntry* e);
  // An entry failed: tried again until kMaxAttempts, then counted.
  void entry_failed(FSEntry* e, int32_t code, const char* what);
  // An entry that will not be tried again: the rebuild ends in error.
  void count_error(FSEntry* e, int32_t code, const char* what);
  // The root of a version not found at this version time: one second lower.
  bool probe_lower(FSEntry* e);
  // A version whose root index is at none of its times: left out of the
  // rebuilt catalogue with a WARN naming it, an ERROR when the live task
  // database lists it.
  void skip_version(FSEntry* e);
  // A read of the copy failed: the rebuild ends in error.
  void read_failed(int rc, const char* what);
  // A directory without an index object of its version: its older row carried over.
  bool carry_forward(FSEntry* e);
  int write_entry_row(FSEntry* e, int32_t filetype);
  bool entry_name_ok(const FSEntry* e) const;
  int32_t check_parsed(FSEntry* e, uint64_t asked_version);
  void forget(FSEntry* e);
  void fail(int32_t code, const std::string& text);
  void drop_work();
  void finish();
  void finish_failed();
  int swap_in();
  std::string aside_dir() const;
  void reopen_live(const std::string& dir);
  void set_system_error(int32_t code);

  asyncpp::BaseThread* owner_;
  Setup setup_;
  State state_ = State::kNew;
  std::deque<FSEntry*> pending_roots_;
  std::deque<FSEntry*> queue_;
  std::multimap<uint64_t, FSEntry*> waiting_;  // failed entries by the time they are asked again
  std::unordered_set<FSEntry*> in_flight_;
  std::multiset<std::string> requested_files_;
  std::vector<std::string> unsent_files_;
  int downloads_ = 0;
  uint64_t retry_due_us_ = 0;
  uint64_t retry_delay_us_ = kDownloadRetryDelayUs;
  bool copy_missing_ = false;  // the nodes keep no copy (not an error for a new device)
  int32_t last_error_ = 0;
  std::string last_error_text_;
  std::string rebuild_dir_;
  std::string live_path_;
  taskstore::TaskStore store_;
  // Per rebuild: (hash, version) pairs asked for or found rebuilt.
  std::set<std::pair<uint64_t, uint64_t>> done_;
  std::set<std::pair<uint64_t, uint64_t>> walk_dirs_;  // directories asked for in this version's walk
  std::unordered_map<FSEntry*, int> attempts_;
  std::unordered_map<FSEntry*, RootProbe> roots_;
  std::unordered_set<FSEntry*> top_dirs_;  // children of a version root: their names are paths
  std::set<VersionKey> held_;         // successful versions the live task database lists
  std::vector<VersionKey> left_out_;  // held versions that cannot be rebuilt (named)
  uint32_t errors_ = 0;
  uint32_t skipped_ = 0;
  uint64_t rows_ = 0;
  bool live_was_usable_ = false;
};

}  // namespace vantorel
