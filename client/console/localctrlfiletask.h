// The file-task commands of the local control API: browse the machine's
// directories with the paths a task already holds marked, list a task's
// chosen paths, create a task (registered first at the account web service,
// which hands out the server task id), change its paths, and read or change
// its schedule; and the handlers of the account service's answers for create
// (110) and edit (111), which the login manager hands back.
//
// A task's chosen paths are sets of rows in the catalogue, each set with its
// add time; the newest set counts. Everything here runs on the local control
// thread against the live catalogue.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/console/localctrlcmd.h"
#include "client/console/localctrltaskcommon.h"
#include "lib/asyncpp/threadmsg.h"
#include "lib/common/keyedhash.h"

class JsonValue;

namespace vantorel {

// Seconds a task request (file or database task) to the account service
// stays parked.
constexpr uint32_t kFileTaskAnswerTimeout = 10;
// Plan of a new file task until the console sets another: weekly, Monday
// to Sunday mask, then HHMM.
extern const char* const kNewFileTaskStrategy;
constexpr int32_t kNewFileTaskStype = 2;

// A task edit that the catalogue cannot take now (another writer holds it,
// or a catalogue maintenance round is rebuilding it).
extern const char* const kLcMsgBusy;
bool catalogue_busy(int rc);

// Marks of a listed entry (see mark_selected_entries).
enum EntryMark : int32_t {
  kMarkFileBelowChosen = 0,  // file inside a chosen directory
  kMarkFileChosen = 1,       // file that is itself a chosen path
  kMarkFileOther = 2,
  kMarkDirOnTheWay = 3,      // directory that leads to a chosen path
  kMarkDirChosen = 4,        // directory at or below a chosen path
  kMarkDirOther = 5,
};

// Entry name -> mark, in insertion order; a name is kept once. Before
// marking an entry holds 1 for a file and 0 for a directory.
class ListedEntries {
 public:
  void add(const std::string& name, int32_t mark);
  std::vector<std::pair<std::string, int32_t>>& items() { return items_; }
  const std::vector<std::pair<std::string, int32_t>>& items() const { return items_; }
  // Entries were left out: the directory holds more than a listing gives.
  bool more = false;

 private:
  std::vector<std::pair<std::string, int32_t>> items_;
  std::unordered_set<std::string, KeyedStringHash> names_;  // another account's names: keyed buckets
};

// The roots a task stores: normalise_backup_roots (nested, repeated and
// empty parts dropped, whatever their order).
std::vector<std::string> drop_nested_paths(const std::vector<std::string>& parts);
// The full text of an entry of a listing of dir: dir and name joined by one
// '/', ending in '/' ("/" + "data" -> "/data/", "" + "/" -> "/").
std::string listing_entry_text(const std::string& dir, const std::string& name);
// Turns the 0/1 of every entry listed in dir into its mark against the
// chosen paths. Comparisons are exact bytes, anchored at the start of the
// paths: a chosen path only marks what lies on its own way.
void mark_selected_entries(const std::string& dir, const std::vector<std::string>& chosen,
                           ListedEntries* entries);
// Entries of one directory listed at most. A directory anyone can fill is
// read on the console's thread, so the listing stops here (the first ones
// the file system gives, in name order) and says so.
constexpr size_t kDirListMax = 10000;

// The entries of one directory (files 1, directories 0), or the roots
// ("/" and the mount points of real file systems) for an empty dir; at most
// kDirListMax of them, with entries->more set when there are others. 0, or
// the reader's error code. The kernel's pseudo file systems are not offered.
int32_t list_directory(const std::string& dir, ListedEntries* entries);

// The newest set of chosen paths of a task; false when the catalogue failed.
bool read_chosen_paths(uint64_t taskid, std::vector<std::string>* paths);

// The value of an account answer's number field: true counts 1, a number
// or a numeric string is read as a decimal integer, anything else 0.
int64_t account_answer_number(const JsonValue& v);

// Lists "path", or the directory whose bytes "pathHex" gives. An entry
// whose path is no UTF-8 also carries "nameHex" and "pathHex" (its bytes).
// A listing cut at kDirListMax entries, or at kListingJsonBudget bytes of
// them, carries "more": true.
class LocalCtrlFileTaskGetDirListCmd : public LocalCtrlCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  void to_json(JsonWriter* w) override;

  int32_t task_id = 0;
  std::string path;
  ListedEntries entries;
};

class LocalCtrlFileTaskGetBackupListCmd : public LocalCtrlCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  void to_json(JsonWriter* w) override;

  int32_t task_id = 0;
  int32_t task_type = 0;  // read, not used
  std::vector<std::string> paths;
};

// The longest task name accepted: the catalogue's column holds 255 bytes,
// and a restore elsewhere makes one directory of it.
constexpr size_t kMaxTaskNameBytes = 255;
extern const char* const kLcMsgBadTaskName;  // code 100
extern const char* const kLcMsgBadTaskRoot;  // code 100
// True when name cannot name a task: empty, longer than kMaxTaskNameBytes,
// "." or "..", or holding '/', '\' or a control character.
bool task_name_refused(const std::string& name);
// True when one of the '|'-joined roots is relative, holds a "." or ".."
// part, or lies in the installation directory install_dir (links and bind
// mounts followed to where they lead).
bool task_roots_refused(const std::string& dirs, const std::string& install_dir);

// Create and edit take the chosen paths from "dirs" and, by their bytes,
// from "dirsHex" (see localctrlhexname.h); dirs holds them all, '|'-joined.
class LocalCtrlFileTaskCreateCmd : public LocalCtrlCommonCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;

  std::string dirs;
  std::string task_name;
};

class LocalCtrlFileTaskUpdateDirCmd : public LocalCtrlCommonCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;

  int32_t task_id = 0;
  std::string dirs;
};

class LocalCtrlFileTaskGetSettingCmd : public LocalCtrlTaskGetScheduleCmd {
 public:
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  void to_json(JsonWriter* w) override;
};

class LocalCtrlFileTaskUpdateSettingCmd : public LocalCtrlTaskSetScheduleCmd {
 public:
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
};

// Shared by task/file/get_report_list and task/db/get_report_list.
class LocalCtrlFileTaskGetReportCmd : public LocalCtrlCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  int32_t process(LocalCtrlThread& thread, asyncpp::NetConnect& conn) override;
  void to_json(JsonWriter* w) override;

  int32_t task_id = 0;
};

// Answers of the account service to create (110) and edit (111).
void lc_process_filetask_new_resp(LocalCtrlThread& thread, ThreadMsg* msg);
void lc_process_filetask_edit_resp(LocalCtrlThread& thread, ThreadMsg* msg);

// The form bodies sent to the account service; every value is URL-encoded.
std::string filetask_create_body(const std::string& token, const std::string& device_id,
                                 const std::string& task_name, const std::string& dirs);
std::string filetask_edit_body(const std::string& token, const std::string& device_id, uint64_t server_task_id,
                               const std::string& dirs);

// The 64-bit catalogue id of a task id read from a request.
inline uint64_t task_id_u64(int32_t id) { return static_cast<uint64_t>(static_cast<uint32_t>(id)); }

}  // namespace vantorel
