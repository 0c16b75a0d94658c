// TaskStore: tasks (t0) and their selected paths (tf0), with the stored forms
// of the instance column and of passwords.
#include <cstring>

#include "client/catalogue/taskstore.h"
#include "lib/common/logger.h"
#include "lib/common/urlcode.h"
#include "lib/platform/plat_time.h"

namespace vantorel::taskstore {

namespace {

// True only when something stands before the mark; a text that is nothing but the mark counts as
// unmarked.
bool ends_with_mark(const std::string& s) {
  size_t m = std::strlen(kPasswordMark);
  return s.size() > m && s.compare(s.size() - m, m, kPasswordMark) == 0;
}

// Largest 32-bit value, passed as the time argument of the latest-set lookup when a caller gives 0
// instead of a set's time.
constexpr uint64_t kEveryAddTime = 4294967295ULL;

}  // namespace

// With an empty rpcpath the column holds the bare instance, and rpcusername and rpcpassword are
// not stored at all. Otherwise four parts are joined by '|'. The password is encrypted first and
// URL-encoded after, the order that unpack_task_instance reverses.
std::string TaskStore::pack_task_instance(const TaskRecord& rec) {
  if (rec.rpcpath.empty()) return rec.instance;
  return rec.instance + "|" + url_encode(rec.rpcusername) + "|" +
         url_encode(encrypt_task_password(rec.rpcpassword)) + "|" + url_encode(rec.rpcpath);
}

// Reverses pack_task_instance. For "inst|u|p|/x" the bars are at 4, 6 and 8, which gives "inst",
// "u", the decrypted "p" and "/x". A text with fewer bars ends the work early, and the rpc fields
// not reached keep what rec held before the call.
void TaskStore::unpack_task_instance(TaskRecord& rec, const std::string& text) {
  size_t p1 = text.find('|');
  if (p1 == std::string::npos) {
    rec.instance = text;
    return;
  }
  rec.instance = text.substr(0, p1);
  size_t p2 = text.find('|', p1 + 1);
  if (p2 == std::string::npos) return;
  rec.rpcusername = url_decode(text.substr(p1 + 1, p2 - p1 - 1));
  size_t p3 = text.find('|', p2 + 1);
  if (p3 == std::string::npos) return;
  rec.rpcpassword = decrypt_task_password(url_decode(text.substr(p2 + 1, p3 - p2 - 1)));
  rec.rpcpath = url_decode(text.substr(p3 + 1));
}

// Without a hook the password is stored as given and gets no mark, which is how
// decrypt_task_password knows to hand it back unchanged.
std::string TaskStore::encrypt_task_password(const std::string& password) {
  // A linked store holds a copy of the live store's hook, and the task
  // writes of an unlinked one are served by the live store itself.
  if (!encrypt_hook_) return password;
  // The mark goes outside the encrypted text, so it can be found and cut off without decrypting
  // anything.
  return encrypt_hook_(password) + kPasswordMark;
}

// Text without the mark passes through as plain. Marked text read while no decrypt hook is set
// also comes back as stored, mark included.
std::string TaskStore::decrypt_task_password(const std::string& text) {
  if (!decrypt_hook_ || !ends_with_mark(text)) return text;
  return decrypt_hook_(text.substr(0, text.size() - std::strlen(kPasswordMark)));
}

// Binds the 13 columns that adding and updating share and returns the next free position: from 4
// it fills 4 to 16, from 1 it fills 1 to 13 and returns 14. The order must match the parameters of
// both statements and the reads in read_task_tail.
int TaskStore::bind_task_tail(Statement& st, int pos, const TaskRecord& rec) {
  st.bind_text(pos++, rec.taskname);
  st.bind_text(pos++, rec.backuppath);
  st.bind_text(pos++, rec.strategy);
  st.bind_i32(pos++, rec.stype);
  LOG_DEBUG("stype: %d", rec.stype);
  st.bind_i32(pos++, rec.tistate);
  st.bind_text(pos++, rec.filter);
  st.bind_text(pos++, pack_task_instance(rec));
  st.bind_text(pos++, rec.host);
  st.bind_i64(pos++, rec.port);
  st.bind_text(pos++, rec.username);
  st.bind_text(pos++, encrypt_task_password(rec.password));
  st.bind_text(pos++, rec.backuplimit);
  st.bind_text(pos++, rec.description);
  return pos;
}

// Reads the same 13 columns in the order bind_task_tail writes them, starting at col. A column
// added to one must be added at the same place in the other and in the statements that use them.
int TaskStore::read_task_tail(Statement& st, int col, TaskRecord& rec) {
  rec.taskname = st.column_text(col++);
  rec.backuppath = st.column_text(col++);
  rec.strategy = st.column_text(col++);
  rec.stype = st.column_i32(col++);
  rec.tistate = st.column_i32(col++);
  rec.filter = st.column_text(col++);
  unpack_task_instance(rec, st.column_text(col++));
  rec.host = st.column_text(col++);
  rec.port = static_cast<uint16_t>(st.column_i32(col++));
  rec.username = st.column_text(col++);
  rec.password = decrypt_task_password(st.column_text(col++));
  rec.backuplimit = st.column_text(col++);
  rec.description = st.column_text(col++);
  return col;
}

int TaskStore::add_task(TaskRecord* recs, int* count) {
  // The hand-over comes before Call is made, so this store holds no call of its own while the
  // owner works.
  if (served_by_owner()) return owner_->add_task(recs, count);
  Call call(*this);
  // The requested number is saved before the count is zeroed, so a closed store or a refused edit
  // reports no rows added.
  int n = *count;
  *count = 0;
  if (!call) return kStoreClosed;
  if (int busy = refuse_edit_in_round(); busy != SQLITE_OK) return busy;
  return insert_rows(t_.get(), n, count, [&](int i) {
    StatementUse st(tstmt(ST_ADD_TASK));
    if (!st.ok()) return kNoStatement;
    const TaskRecord& r = recs[i];
    st->bind_u64(1, r.servertaskid);
    st->bind_i32(2, r.ttype);
    st->bind_u64(3, r.createtime);
    bind_task_tail(*st, 4, r);
    int rc = st->step();
    if (rc != SQLITE_DONE) handleError(rc, tdb());
    // After a failed step sqlite3_reset returns that step's error again, so the callback's result
    // is taken from the reset and not from rc above.
    rc = st.reset();
    if (rc != SQLITE_OK) {
      handleError(rc, tdb());
      return rc;
    }
    // The new row's id is taken to be the highest in the table. The locked form is used because
    // this method already holds its Call.
    recs[i].taskid = get_max_taskid_locked();
    return SQLITE_OK;
  });
}

// 0 stands for a closed store and a failed query as well as for a table without tasks; the caller
// cannot tell these apart.
uint64_t TaskStore::get_max_taskid() {
  if (served_by_owner()) return owner_->get_max_taskid();
  Call call(*this);
  if (!call) return 0;
  return get_max_taskid_locked();
}

uint64_t TaskStore::get_max_taskid_locked() {
  StatementUse st(tstmt(ST_MAX_TASKID));
  if (!st.ok()) return 0;
  int rc = st->step();
  if (rc == SQLITE_ROW) return st->column_u64(0);
  if (rc != SQLITE_DONE) handleError(rc, tdb());
  return 0;
}

// Writes only the shared tail; servertaskid, ttype and createtime are not passed to the statement.
// An update that matches no row also ends in SQLITE_DONE, so an unknown taskid still returns
// SQLITE_OK.
int TaskStore::update_task(const TaskRecord& rec) {
  if (served_by_owner()) return owner_->update_task(rec);
  Call call(*this);
  if (!call) return kStoreClosed;
  if (int busy = refuse_edit_in_round(); busy != SQLITE_OK) return busy;
  StatementUse st(tstmt(ST_UPDATE_TASK));
  if (!st.ok()) return kNoStatement;
  int pos = bind_task_tail(*st, 1, rec);
  // The tail took 1 to 13, so the key lands on 14, the position bind_task_tail returned.
  st->bind_u64(pos, rec.taskid);
  int rc = st->step();
  if (rc != SQLITE_DONE) {
    handleError(rc, tdb());
    return rc;
  }
  return SQLITE_OK;
}

// Looks up by rec.taskid and fills in the rest. When no row matches it returns SQLITE_OK and
// leaves rec untouched, so the caller must tell a hit from a miss by the fields.
int TaskStore::get_task(TaskRecord& rec) {
  Call call(*this);
  if (!call) return kStoreClosed;
  StatementUse st(tstmt(ST_GET_TASK));
  if (!st.ok()) return kNoStatement;
  st->bind_u64(1, rec.taskid);
  int rc = st->step();
  if (rc == SQLITE_ROW) {
    rec.servertaskid = st->column_u64(0);
    rec.ttype = st->column_i32(1);
    rec.createtime = st->column_u64(2);
    read_task_tail(*st, 3, rec);
    return SQLITE_OK;
  }
  if (rc != SQLITE_DONE) {
    handleError(rc, tdb());
    return rc;
  }
  return SQLITE_OK;
}

// The key is servertaskid together with ttype. As in get_task, a miss returns SQLITE_OK with rec
// unchanged, so a taskid preset to 0 shows whether a row was found.
int TaskStore::get_task_by_servertaskid(TaskRecord& rec) {
  if (served_by_owner()) return owner_->get_task_by_servertaskid(rec);
  Call call(*this);
  if (!call) return kStoreClosed;
  StatementUse st(tstmt(ST_TASK_BY_SERVERTASKID));
  if (!st.ok()) return kNoStatement;
  st->bind_u64(1, rec.servertaskid);
  st->bind_i32(2, rec.ttype);
  int rc = st->step();
  if (rc == SQLITE_ROW) {
    rec.taskid = st->column_u64(0);
    rec.createtime = st->column_u64(1);
    read_task_tail(*st, 2, rec);
    return SQLITE_OK;
  }
  if (rc != SQLITE_DONE) {
    handleError(rc, tdb());
    return rc;
  }
  return SQLITE_OK;
}

int TaskStore::get_tasks(TaskRecord* recs, int* count) {
  Call call(*this);
  int cap = *count;
  *count = 0;
  if (!call) return kStoreClosed;
  if (cap <= 0) return SQLITE_OK;
  StatementUse st(tstmt(ST_GET_TASKS));
  if (!st.ok()) return kNoStatement;
  st->bind_i64(1, 0);
  st->bind_i64(2, cap);
  int rc = SQLITE_OK;
  int n = 0;
  // The room left is tested before stepping, so no row is fetched that the array cannot take.
  while (n < cap && (rc = st->step()) == SQLITE_ROW) {
    TaskRecord& r = recs[n++];
    r.taskid = st->column_u64(0);
    r.servertaskid = st->column_u64(1);
    r.ttype = st->column_i32(2);
    r.createtime = st->column_u64(3);
    read_task_tail(*st, 4, r);
  }
  *count = n;
  // The loop can end on SQLITE_ROW (array full), SQLITE_DONE or an error. The reset turns the
  // first two into SQLITE_OK and repeats the error, while count already holds the rows read before
  // it.
  rc = st.reset();
  if (rc != SQLITE_OK) handleError(rc, tdb());
  return rc;
}

// Drops the error code, so a failed count looks like 0; use the other overload where that matters.
uint32_t TaskStore::get_tasknum() {
  uint32_t n = 0;
  get_tasknum(&n);
  return n;
}

int TaskStore::get_tasknum(uint32_t* n) {
  *n = 0;
  Call call(*this);
  if (!call) return kStoreClosed;
  return get_tasknum_locked(n);
}

int TaskStore::get_tasknum_locked(uint32_t* n) {
  *n = 0;
  Statement st;
  int rc = st.prepare(tdb(), "select count(*) from t0");
  if (rc != SQLITE_OK) {
    handleError(rc, tdb());
    return rc;
  }
  rc = st.step();
  if (rc == SQLITE_ROW) {
    *n = st.column_u32(0);
    return SQLITE_OK;
  }
  // A count without a row is no answer, so it is returned as a failure and not as zero tasks.
  if (rc == SQLITE_DONE) rc = kNoStatement;
  handleError(rc, tdb());
  return rc;
}

int TaskStore::add_taskfile(uint64_t taskid, const std::string* paths, int* count) {
  if (served_by_owner()) return owner_->add_taskfile(taskid, paths, count);
  Call call(*this);
  int n = *count;
  *count = 0;
  if (!call) return kStoreClosed;
  if (int busy = refuse_edit_in_round(); busy != SQLITE_OK) return busy;
  if (n <= 0) return SQLITE_OK;
  Statement st;
  int rc = st.prepare(tdb(), "insert or replace into tf0(taskid,addtime,fpath) values($taskid,$addtime,$fpath)");
  if (rc != SQLITE_OK) {
    handleError(rc, tdb());
    return rc;
  }
  // Read once before the rows, so all paths of this call share one add time and form one set. A
  // second call for the task within the same second joins that set: {a} and then {b}, both at
  // 1000, read back as one set at 1000, where add_taskfile_set would put {b} at 1001.
  uint64_t addtime = static_cast<uint64_t>(plat::wall_time_sec());
  return insert_rows(t_.get(), n, count, [&](int i) {
    st.bind_u64(1, taskid);
    st.bind_u64(2, addtime);
    st.bind_text(3, paths[i]);
    int step = st.step();
    // Reset before the result is looked at, so the statement can be bound again for the next path
    // whatever the step returned.
    st.reset();
    if (step == SQLITE_DONE) return SQLITE_OK;
    handleError(step, tdb());
    return step;
  });
}

// An addtime of 0 asks for the newest set. A task without sets yields time 0 from that lookup,
// which is not an error.
int TaskStore::get_taskfile(uint64_t taskid, std::string* paths, int* count, uint64_t addtime) {
  if (served_by_owner()) return owner_->get_taskfile(taskid, paths, count, addtime);
  Call call(*this);
  int cap = *count;
  *count = 0;
  if (!call) return kStoreClosed;
  if (addtime == 0) {
    // A failed lookup is returned at once; going on with time 0 would make it look like a task
    // with no paths.
    if (int rc = get_latest_taskfile_time_locked(taskid, kEveryAddTime, &addtime); rc != SQLITE_OK) return rc;
  }
  if (cap <= 0) return SQLITE_OK;
  StatementUse st(tstmt(ST_GET_TASKFILE));
  if (!st.ok()) return kNoStatement;
  st->bind_u64(1, taskid);
  st->bind_u64(2, addtime);
  st->bind_i64(3, 0);
  st->bind_i64(4, cap);
  int rc = SQLITE_OK;
  int n = 0;
  while (n < cap && (rc = st->step()) == SQLITE_ROW) paths[n++] = st->column_text(0);
  *count = n;
  rc = st.reset();
  if (rc != SQLITE_OK) handleError(rc, tdb());
  return rc;
}

uint32_t TaskStore::get_taskfilenum(uint64_t taskid, uint64_t addtime) {
  uint32_t n = 0;
  get_taskfilenum(taskid, addtime, &n);
  return n;
}

// Resolves an addtime of 0 just as get_taskfile does, but separately. To count and then read the
// same set while others may add one, get the time once and pass it to both.
int TaskStore::get_taskfilenum(uint64_t taskid, uint64_t addtime, uint32_t* n) {
  if (served_by_owner()) return owner_->get_taskfilenum(taskid, addtime, n);
  *n = 0;
  Call call(*this);
  if (!call) return kStoreClosed;
  if (addtime == 0) {
    if (int rc = get_latest_taskfile_time_locked(taskid, kEveryAddTime, &addtime); rc != SQLITE_OK) return rc;
  }
  StatementUse st(tstmt(ST_TASKFILE_NUM));
  if (!st.ok()) return kNoStatement;
  st->bind_u64(1, taskid);
  st->bind_u64(2, addtime);
  int rc = st->step();
  if (rc == SQLITE_ROW) {
    *n = st->column_u32(0);
    return SQLITE_OK;
  }
  if (rc == SQLITE_DONE) rc = kNoStatement;  // a count always answers a row
  handleError(rc, tdb());
  return rc;
}

// Returns 0 both for no set and for a failed lookup.
uint64_t TaskStore::get_latest_taskfile_time(uint64_t taskid, uint64_t addtime) {
  uint64_t t = 0;
  get_latest_taskfile_time(taskid, addtime, &t);
  return t;
}

int TaskStore::get_latest_taskfile_time(uint64_t taskid, uint64_t addtime, uint64_t* t) {
  if (served_by_owner()) return owner_->get_latest_taskfile_time(taskid, addtime, t);
  *t = 0;
  Call call(*this);
  if (!call) return kStoreClosed;
  return get_latest_taskfile_time_locked(taskid, addtime, t);
}

// For callers that already hold a Call. SQLITE_OK with 0 means the task has no set, and an error
// is kept apart from it because add_taskfile_set picks its new time from this answer: newest 1000
// with the clock at 1000 gives 1001.
int TaskStore::get_latest_taskfile_time_locked(uint64_t taskid, uint64_t addtime, uint64_t* t) {
  *t = 0;
  StatementUse st(tstmt(ST_LATEST_TASKFILE_TIME));
  if (!st.ok()) return kNoStatement;
  st->bind_u64(1, taskid);
  st->bind_u64(2, addtime);
  int rc = st->step();
  if (rc == SQLITE_ROW) {
    *t = st->column_u64(0);  // NULL, read as 0, when the task has no set
    return SQLITE_OK;
  }
  if (rc == SQLITE_DONE) rc = kNoStatement;  // max() always answers a row
  handleError(rc, tdb());
  return rc;
}

}  // namespace vantorel::taskstore
