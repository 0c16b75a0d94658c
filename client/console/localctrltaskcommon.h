// What the file-task and database-task commands share: the reading and
// changing of a task's schedule (its plan type and plan text), the request
// to the account service that registers a new task and the parsing of its
// answer, and the copy of the catalogue's last error into a reply. Runs on
// the local control thread.
#pragma once
#include <cstdint>
#include <string>

#include "client/console/localctrlcmd.h"
#include "lib/asyncpp/threadmsg.h"

namespace vantorel {

namespace taskstore {
struct TaskRecord;
}

// The code of an account answer that is no JSON object.
constexpr int32_t kLcBadAnswerCode = 255;

// {"code":<code>,"data":{}}: an answer without a message.
void write_code_reply(JsonWriter* w, int32_t code);

// Copies this thread's last catalogue error into code and msg, also when
// none was recorded (then 0 and an empty text).
void write_catalogue_error(int32_t* code, std::string* msg);

// The answer to a catalogue write that failed with result rc: kCrtTryAgain
// and the busy text when another writer held the catalogue, else this
// thread's last catalogue error (rc, or 1, and "内部错误" when none was recorded).
// Never 0.
void write_catalogue_failure(int rc, int32_t* code, std::string* msg);

// The answer text to a task id no stored task has (code kFileNotFound).
extern const char* const kLcMsgTaskNotFound;
// The answer to a task id no stored task has: kFileNotFound and its text,
// or while the catalogue waits for its rebuild the refusal of that wait
// (the task may be in the catalogue the rebuild brings back).
void write_missing_task(int32_t* code, std::string* msg);

// Reads the task with this id into *rec: true when it exists; false with
// write_missing_task's answer when no task has the id (the catalogue reads a
// missing task as an empty record), or with the catalogue's error (logged
// under tag).
bool read_existing_task(uint64_t task_id, taskstore::TaskRecord* rec, int32_t* code, std::string* msg,
                        const char* tag);

// Parks a task request with its record for the account service's answer;
// the request id, or 0 when none was free (then the record is gone).
uint64_t park_task_request(LocalCtrlThread& thread, LocalCtrlMsgCtx* ctx);
// Hands the form body to the login manager; the answer comes back as
// message reply_id with the request id. A refused body is logged and the
// parked request ends at its time-out.
void send_task_account_request(LocalCtrlThread& thread, const std::string& body, uint32_t reply_id,
                               uint64_t request_id);

// The account service's answer to a task request, or the reason it is none.
struct TaskAccountAnswer {
  bool ok = false;  // false: no JSON object (logged under tag)
  int32_t code = 0;
  std::string msg;
  uint64_t server_task_id = 0;  // data.task_id, 0 when absent or not positive
};
TaskAccountAnswer read_task_account_answer(const ThreadMsg& msg, const char* tag);

// Reads a task's schedule: "taskId" is required (100 when it is 0 or
// absent); process and to_json are the route's own.
class LocalCtrlTaskGetScheduleCmd : public LocalCtrlCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;

  int32_t task_id = 0;
  int32_t sched_type = 0;
  std::string sched_data;
};

// Changes a task's schedule to "schedType" and "schedData"; "taskId" is
// required (100 when it is 0 or absent). Either one left out (or empty)
// keeps the stored value.
// Plan types run from 0 (every n minutes) to 4 (continuous).
constexpr uint64_t kLastPlanType = 4;

class LocalCtrlTaskSetScheduleCmd : public LocalCtrlCommonCmd {
 public:
  int32_t parse_url(LocalCtrlParams& params) override;
  // Puts the given values into the task's record: 0, or 100 (the record
  // unchanged) when the plan they make is one the scheduler cannot read.
  int32_t apply(taskstore::TaskRecord* task) const;

  int32_t task_id = 0;
  bool sched_type_given = false;
  int32_t sched_type = 0;
  std::string sched_data;
};

}  // namespace vantorel
