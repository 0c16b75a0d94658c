// TaskStore: runs of tasks (tl0), restores (tr0, rf0) and version-deletion
// records (vdi0, vdd0).
#include <algorithm>

#include "client/catalogue/taskrows.h"
#include "client/catalogue/taskstore.h"
#include "lib/common/logger.h"

#include <algorithm>

namespace vantorel::taskstore {

namespace {

// Both ends are inclusive: {1, 1} stands for the single state 1.
struct StateRange {
  int32_t first;
  int32_t last;
};

// tstate range of a state class; false for an unknown class.
bool state_range(int state_class, StateRange* r) {
  // An unknown class leaves *r unwritten, so callers must test the result before they use the
  // range. The backup range 1 to 5 is also spelled out as "tstate between 1 and 5" in several
  // queries below; the two have to change together.
  switch (state_class) {
    case TLC_ALL: *r = {0, 25}; return true;
    case TLC_BACKUP: *r = {1, 5}; return true;
    case TLC_RESTORE: *r = {21, 25}; return true;
    case TLC_BACKUP_ENDED: *r = {1, 1}; return true;
    default: return false;
  }
}

// The history listings serve the whole history and the ended backups only.
bool listing_class(int state_class) { return state_class == TLC_ALL || state_class == TLC_BACKUP_ENDED; }

// get_success_tasklegacy_from reads these columns by position, so a change in the order here needs
// the same change there. errcode and errmsg are left out, which is why read_legacy cannot be used
// on this list. The trailing space matters because the where clause is appended directly.
constexpr const char* kSuccessColumns =
    "select tstate,priority,scheduletime,starttime,finishtime,totalsize,scansize,changesize,"
    "transize,totalfilenum,changefilenum,tranfilenum,flag,dbsize,tag from tl0 ";

}  // namespace

// Binds 17 values from pos on and returns the next free position; from 2 it fills 2 to 18 and
// returns 19. taskid is not among them, so the caller binds it in front. Both the tl0 insert and
// the vdd0 insert rely on this order.
int TaskStore::bind_legacy(Statement& st, int pos, const TaskLegacyRecord& r) {
  st.bind_i32(pos++, r.tstate);
  st.bind_i32(pos++, r.errcode);
  // Goes in as a blob, while read_legacy takes the column back as text.
  st.bind_blob(pos++, r.errmsg);
  st.bind_i32(pos++, r.priority);
  st.bind_u64(pos++, r.scheduletime);
  st.bind_u64(pos++, r.starttime);
  st.bind_u64(pos++, r.finishtime);
  st.bind_u64(pos++, r.totalsize);
  st.bind_u64(pos++, r.scansize);
  st.bind_u64(pos++, r.changesize);
  st.bind_u64(pos++, r.transize);
  // The cast keeps the low 32 bits, so 3000000000 is bound as -1294967296. read_legacy takes these
  // columns back with column_u32; SQL that compared or sorted them would see the signed number.
  st.bind_i32(pos++, static_cast<int32_t>(r.totalfilenum));
  st.bind_i32(pos++, static_cast<int32_t>(r.changefilenum));
  st.bind_i32(pos++, static_cast<int32_t>(r.tranfilenum));
  st.bind_i32(pos++, static_cast<int32_t>(r.flag));
  st.bind_u64(pos++, r.dbsize);
  st.bind_text(pos++, r.tag);
  return pos;
}

// Columns tstate,errcode,errmsg,priority,[scheduletime,]starttime ... tag.
void TaskStore::read_legacy(Statement& st, int col, TaskLegacyRecord& r, bool with_scheduletime) {
  r.tstate = st.column_i32(col++);
  r.errcode = st.column_i32(col++);
  r.errmsg = st.column_text(col++);
  r.priority = st.column_i32(col++);
  // Skipping this field moves the later columns down by one: with col 0, starttime is column 5
  // when the schedule time is selected and column 4 when it is not. The flag must therefore match
  // the select list of the statement.
  if (with_scheduletime) r.scheduletime = st.column_u64(col++);
  r.starttime = st.column_u64(col++);
  r.finishtime = st.column_u64(col++);
  r.totalsize = st.column_u64(col++);
  r.scansize = st.column_u64(col++);
  r.changesize = st.column_u64(col++);
  r.transize = st.column_u64(col++);
  r.totalfilenum = st.column_u32(col++);
  r.changefilenum = st.column_u32(col++);
  r.tranfilenum = st.column_u32(col++);
  r.flag = st.column_u32(col++);
  r.dbsize = st.column_u64(col++);
  r.tag = st.column_text(col++);
}

// Writes the records of one task inside a single transaction, or hands the whole call to the owner
// store when that one serves this store. The taskid argument is what gets stored; the taskid
// inside the records is not looked at.
int TaskStore::add_tasklegacy(uint64_t taskid, const TaskLegacyRecord* recs, int count) {
  if (served_by_owner()) return owner_->add_tasklegacy(taskid, recs, count);
  // The Call has to be tested before t_ or a statement is touched: it converts to false when the
  // store is closed.
  Call call(*this);
  if (!call) return kStoreClosed;
  int rc = SQLITE_OK;
  Transaction txn(t_.get());
  // SQLite can roll a transaction back by itself after some errors. Going on after that would
  // commit the remaining records one by one, outside the transaction, so the loop stops.
  for (int i = 0; i < count && !t_->transaction_lost(); ++i) {
    StatementUse st(tstmt(ST_ADD_TASKLEGACY));
    if (!st.ok()) return kNoStatement;
    st->bind_u64(1, taskid);
    bind_legacy(*st, 2, recs[i]);
    rc = st->step();
    if (rc != SQLITE_DONE) {
      handleError(rc, tdb());
    } else {
      // SQLITE_DONE is how a successful insert ends, but it is not zero. Without this reset the
      // return below would report success as an error.
      rc = SQLITE_OK;
    }
  }
  // The commit runs even after a failed step; its own result is returned when rc is clean.
  int crc = txn.commit();
  return rc != SQLITE_OK ? rc : crc;
}

// Has no SQL of its own: the record goes through add_tasklegacy as a batch of one, so what happens
// to an existing row is decided by ST_ADD_TASKLEGACY.
int TaskStore::update_tasklegacy(uint64_t taskid, const TaskLegacyRecord& rec) {
  return add_tasklegacy(taskid, &rec, 1);
}

// rec is both key and result: taskid and scheduletime go in, the other fields come back.
// state_class matters just when scheduletime is 0, which asks for the latest run of that class.
// With a schedule time given, the row is returned whatever its state.
int TaskStore::get_tasklegacy(TaskLegacyRecord& rec, int state_class) {
  Call call(*this);
  if (!call) return kStoreClosed;
  StatementUse st(tstmt(ST_GET_TASKLEGACY));
  if (!st.ok()) return kNoStatement;
  // A Call is already open here, hence the _locked variant, which opens none. The time found stays
  // in rec even if the lookup then fails; it is 0 if there was no such run.
  if (rec.scheduletime == 0) rec.scheduletime = get_last_tasklegacy_time_locked(rec.taskid, state_class);
  st->bind_u64(1, rec.taskid);
  st->bind_u64(2, rec.scheduletime);
  int rc = st->step();
  if (rc == SQLITE_ROW) {
    // The schedule time was part of the key and is already in rec, so the statement does not
    // return it.
    read_legacy(*st, 0, rec, false);
    return SQLITE_OK;
  }
  if (rc == SQLITE_DONE) return plat::err::kFileNotFound;
  handleError(rc, tdb());
  return rc;
}

// *count goes in as the capacity of recs and comes out as the number of records filled. It is
// zeroed before the first return, so a caller can trust it on failure too.
int TaskStore::get_tasklegacies(uint64_t taskid, TaskLegacyRecord* recs, int* count, uint64_t fromtime,
                                uint64_t totime, int state_class) {
  Call call(*this);
  int cap = *count;
  *count = 0;
  if (!call) return kStoreClosed;
  StateRange range;
  // TLC_BACKUP and TLC_RESTORE do have a range but are turned away by listing_class. Such a
  // request gives SQLITE_OK with no rows, whereas get_tasklegacy_num answers SQLITE_RANGE.
  if (cap <= 0 || !listing_class(state_class) || !state_range(state_class, &range)) return SQLITE_OK;
  StatementUse st(tstmt(ST_GET_TASKLEGACIES));
  if (!st.ok()) return kNoStatement;
  st->bind_u64(1, taskid);
  st->bind_u64(2, fromtime);
  st->bind_u64(3, totime);
  st->bind_i32(4, range.first);
  st->bind_i32(5, range.last);
  st->bind_i64(6, 0);
  st->bind_i64(7, cap);
  int rc = SQLITE_OK;
  int n = 0;
  // The capacity is tested first, so no row is stepped to that would have no place in recs.
  while (n < cap && (rc = st->step()) == SQLITE_ROW) {
    recs[n].taskid = taskid;
    read_legacy(*st, 0, recs[n], true);
    ++n;
  }
  *count = n;
  // The rc of the loop is dropped on purpose of this call: sqlite3_reset reports the error of the
  // last step again, while a loop that ended on SQLITE_DONE or on a full array gives SQLITE_OK.
  // Records read before an error stay counted.
  rc = st.reset();
  if (rc != SQLITE_OK) handleError(rc, tdb());
  return rc;
}

// Returns a time not before now and strictly after both the given finish and the newest known
// backup second. With now 1000, last_finish 1005 and latest 1002 the candidates are 1000, 1006 and
// 1003, and the result is 1006. If the newest second cannot be read, it counts as 0 and the other
// two decide.
uint64_t TaskStore::backup_walk_floor(uint64_t now, uint64_t last_finish) {
  uint64_t latest = 0;
  if (get_newest_backup_second(&latest) != 0) latest = 0;
  return std::max({now, last_finish + 1, latest + 1});
}

// A failure and a true count of zero look the same here; the overload with the out parameter tells
// them apart.
uint32_t TaskStore::get_tasklegacy_num(uint64_t taskid, int state_class) {
  uint32_t n = 0;
  get_tasklegacy_num(taskid, state_class, &n);
  return n;
}

int TaskStore::get_tasklegacy_num(uint64_t taskid, int state_class, uint32_t* n) {
  *n = 0;
  Call call(*this);
  if (!call) return kStoreClosed;
  StateRange range;
  if (!listing_class(state_class) || !state_range(state_class, &range)) return SQLITE_RANGE;
  StatementUse st(tstmt(ST_TASKLEGACY_NUM));
  if (!st.ok()) return kNoStatement;
  st->bind_u64(1, taskid);
  st->bind_i32(2, range.first);
  st->bind_i32(3, range.last);
  int rc = st->step();
  if (rc == SQLITE_ROW) {
    *n = st->column_u32(0);
    return SQLITE_OK;
  }
  // Running out without a row is treated as a failure, not as a count of zero, and SQLITE_DONE
  // must not reach the caller as a result code.
  if (rc == SQLITE_DONE) rc = kNoStatement;
  handleError(rc, tdb());
  return rc;
}

// 0 covers a closed store, an unknown class, a failed query and no matching run alike.
uint64_t TaskStore::get_last_tasklegacy_time(uint64_t taskid, int state_class) {
  Call call(*this);
  if (!call) return 0;
  return get_last_tasklegacy_time_locked(taskid, state_class);
}

// The caller must hold a Call. Unlike the listings, this accepts the backup and restore classes as
// well, since it checks state_range alone.
uint64_t TaskStore::get_last_tasklegacy_time_locked(uint64_t taskid, int state_class) {
  StateRange range;
  if (!state_range(state_class, &range)) return 0;
  StatementUse st(tstmt(ST_LAST_TASKLEGACY_TIME));
  if (!st.ok()) return 0;
  st->bind_u64(1, taskid);
  st->bind_i32(2, range.first);
  st->bind_i32(3, range.last);
  int rc = st->step();
  if (rc == SQLITE_ROW) return st->column_u64(0);
  handleError(rc, tdb());
  return 0;
}

// *count is the capacity of times on entry and the number filled on return. Times read before a
// step error are kept and counted.
int TaskStore::get_tasklegacy_times(uint64_t taskid, uint64_t* times, int* count, int offset) {
  Call call(*this);
  int cap = *count;
  *count = 0;
  if (!call) return kStoreClosed;
  if (cap <= 0) return SQLITE_OK;
  StatementUse st(tstmt(ST_TASKLEGACY_TIMES));
  if (!st.ok()) return kNoStatement;
  st->bind_u64(1, taskid);
  st->bind_i64(2, offset);
  st->bind_i64(3, cap);
  int rc = SQLITE_OK;
  int n = 0;
  while (n < cap && (rc = st->step()) == SQLITE_ROW) times[n++] = st->column_u64(0);
  *count = n;
  // As in get_tasklegacies, the reset brings back an error of the last step.
  rc = st.reset();
  if (rc != SQLITE_OK) handleError(rc, tdb());
  return rc;
}

// Fills taskid, tstate, priority and scheduletime; the other fields of rec keep what they held.
// kFileNotFound means that nothing is waiting.
int TaskStore::get_first_waitting_task(TaskLegacyRecord& rec) {
  if (served_by_owner()) return owner_->get_first_waitting_task(rec);
  Call call(*this);
  if (!call) return kStoreClosed;
  StatementUse st(tstmt(ST_FIRST_WAITING));
  if (!st.ok()) return kNoStatement;
  int rc = st->step();
  if (rc == SQLITE_ROW) {
    rec.taskid = st->column_u64(0);
    rec.tstate = st->column_i32(1);
    rec.priority = st->column_i32(2);
    rec.scheduletime = st->column_u64(3);
    return SQLITE_OK;
  }
  if (rc == SQLITE_DONE) return plat::err::kFileNotFound;
  handleError(rc, tdb());
  return rc;
}

// Over the schedule time alone, the clock that names a version
// (tasklegacyrecord.h): a version's own start may lie before its name.
int TaskStore::get_success_tasklegacy_from(uint64_t taskid, uint64_t time, TaskLegacyRecord& rec) {
  if (served_by_owner()) return owner_->get_success_tasklegacy_from(taskid, time, rec);
  Call call(*this);
  if (!call) return kStoreClosed;
  // The first query finds the earliest successful version at or after time, the second falls back
  // to the latest one of the task. With versions 100, 200 and 300, time 150 gives 200, and time
  // 350 gives 300 through the fallback. So kFileNotFound means that the task has no successful
  // version at all.
  const std::string queries[2] = {
      std::string(kSuccessColumns) +
          "where taskid=$taskid and scheduletime>=$time and tstate=1 and errcode=0 "
          "order by scheduletime asc limit 1",
      std::string(kSuccessColumns) +
          "where taskid=$taskid and scheduletime>=0 and tstate=1 and errcode=0 "
          "order by scheduletime desc limit 1",
  };
  for (int q = 0; q < 2; ++q) {
    Statement st;
    int rc = st.prepare(tdb(), queries[q]);
    if (rc != SQLITE_OK) {
      handleError(rc, tdb());
      return rc;
    }
    st.bind_u64(1, taskid);
    // The second query has no $time, so there is no position 2 to bind.
    if (q == 0) st.bind_u64(2, time);
    rc = st.step();
    if (rc == SQLITE_ROW) {
      int c = 0;
      rec.taskid = taskid;
      // Same order as kSuccessColumns. errcode and errmsg of rec are not touched; the query has
      // already required errcode 0.
      rec.tstate = st.column_i32(c++);
      rec.priority = st.column_i32(c++);
      rec.scheduletime = st.column_u64(c++);
      rec.starttime = st.column_u64(c++);
      rec.finishtime = st.column_u64(c++);
      rec.totalsize = st.column_u64(c++);
      rec.scansize = st.column_u64(c++);
      rec.changesize = st.column_u64(c++);
      rec.transize = st.column_u64(c++);
      rec.totalfilenum = st.column_u32(c++);
      rec.changefilenum = st.column_u32(c++);
      rec.tranfilenum = st.column_u32(c++);
      rec.flag = st.column_u32(c++);
      rec.dbsize = st.column_u64(c++);
      rec.tag = st.column_text(c++);
      return SQLITE_OK;
    }
    if (rc != SQLITE_DONE) {
      handleError(rc, tdb());
      return rc;
    }
  }
  return plat::err::kFileNotFound;
}

// The range begins with the oldest version's name, so that a time taken
// from its start turns back into that version (get_success_tasklegacy_from).
int TaskStore::get_success_time_range(uint64_t taskid, uint64_t* first_name, uint64_t* last_finish) {
  if (served_by_owner()) return owner_->get_success_time_range(taskid, first_name, last_finish);
  Call call(*this);
  if (!call) return kStoreClosed;
  // Oldest and newest successful version by schedule time. If there is one version, both queries
  // return the same row.
  static const char* const kQueries[2] = {
      "select scheduletime,finishtime from tl0 where taskid=$taskid and tstate=1 and errcode=0 "
      "order by scheduletime asc limit 1",
      "select scheduletime,finishtime from tl0 where taskid=$taskid and tstate=1 and errcode=0 "
      "order by scheduletime desc limit 1",
  };
  for (int q = 0; q < 2; ++q) {
    Statement st;
    int rc = st.prepare(tdb(), kQueries[q]);
    if (rc != SQLITE_OK) {
      handleError(rc, tdb());
      return rc;
    }
    st.bind_u64(1, taskid);
    rc = st.step();
    // A task without a successful version is caught by the first query, before either output is
    // written.
    if (rc == SQLITE_DONE) return plat::err::kFileNotFound;
    if (rc != SQLITE_ROW) {
      handleError(rc, tdb());
      return rc;
    }
    // Both passes write last_finish and the second overwrites the first. With versions 100
    // (finished 150) and 200 (finished 260) the outputs go from 100 and 150 to 100 and 260. The
    // finish is that of the version scheduled last, which need not be the greatest finish.
    if (q == 0) *first_name = st.column_u64(0);
    *last_finish = st.column_u64(1);
  }
  return SQLITE_OK;
}

// Walks the runs of a task from the newest back to its latest full backup, adding up the
// incremental ones on the way. If there is no full backup, the walk covers the whole history and
// the full_ fields keep their initial values.
int TaskStore::get_incr_backup_stat(uint64_t taskid, IncrBackupStat& out) {
  if (served_by_owner()) return owner_->get_incr_backup_stat(taskid, out);
  Call call(*this);
  out = IncrBackupStat();
  if (!call) return kStoreClosed;
  Statement st;
  int rc = st.prepare(tdb(),
                      "select errcode,tstate,scheduletime,totalsize,changesize,transize,flag from tl0 "
                      "where taskid=$taskid order by scheduletime desc");
  if (rc != SQLITE_OK) {
    handleError(rc, tdb());
    return rc;
  }
  st.bind_u64(1, taskid);
  while ((rc = st.step()) == SQLITE_ROW) {
    // Failed runs, unfinished runs and restores are passed over without ending the walk.
    if (st.column_i32(0) != 0 || st.column_i32(1) != TLS_BACKUP_ENDED) continue;
    uint64_t totalsize = st.column_u64(3);
    // Taken before the full backup check, so the maximum includes the full backup itself but
    // nothing older.
    if (totalsize > out.max_totalsize) out.max_totalsize = totalsize;
    // Both low flag bits clear marks the full backup that ends the walk. Newest first, flags 1, 1,
    // 0 with transize 5, 7, 100 give incr_count 2, incr_transize 12 and full_transize 100.
    if ((st.column_u32(6) & 3u) == 0) {
      out.full_scheduletime = st.column_u64(2);
      out.full_totalsize = totalsize;
      out.full_changesize = st.column_u64(4);
      out.full_transize = st.column_u64(5);
      break;
    }
    out.incr_count += 1;
    out.incr_changesize += st.column_u64(4);
    out.incr_transize += st.column_u64(5);
  }
  // SQLITE_ROW is no error here: it is what rc holds after the break at a full backup.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) handleError(rc, tdb());
  // sqlite3_finalize returns the error of the last step, so a walk cut short by a failure is
  // reported to the caller.
  return st.finalize();
}

// Counts the backup runs with a non-zero errcode since the latest one without: newest first, 5, 3,
// 0, 7 gives 2. The result is a bare count, so a closed store or a failed prepare gives 0.
int TaskStore::get_recent_fail_num(uint64_t taskid) {
  if (served_by_owner()) return owner_->get_recent_fail_num(taskid);
  Call call(*this);
  if (!call) return 0;
  Statement st;
  // A refused restore says nothing of whether the task can back up.
  int rc = st.prepare(tdb(),
                      "select errcode from tl0 where taskid=$taskid and tstate between 1 and 5 "
                      "order by scheduletime desc");
  if (rc != SQLITE_OK) {
    handleError(rc, tdb());
    return 0;
  }
  st.bind_u64(1, taskid);
  int n = 0;
  while ((rc = st.step()) == SQLITE_ROW && st.column_i32(0) != 0) ++n;
  // Stopping at a run with errcode 0 leaves rc at SQLITE_ROW, which is not an error.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) handleError(rc, tdb());
  return n;
}

// Collects (finish, taskid) of the backup runs and the task of the run still going, 0 if there is
// none. vdd0 is read along with tl0, so a run whose version has been deleted still counts.
int TaskStore::get_backup_run_ends(std::vector<std::pair<uint64_t, uint64_t>>* ends, uint64_t* running) {
  ends->clear();
  *running = 0;
  if (served_by_owner()) return owner_->get_backup_run_ends(ends, running);
  Call call(*this);
  if (!call) return kStoreClosed;
  Statement st;
  // A run that never reached its walk (stopped while waiting) wrote no row
  // and has no finish; a running one has none yet.
  int rc = st.prepare(tdb(),
                      "select finishtime,taskid,tstate,starttime,scheduletime from tl0 where tstate between 1 and 5 "
                      "union all select finishtime,taskid,tstate,starttime,scheduletime from vdd0 where tstate "
                      "between 1 and 5");
  if (rc != SQLITE_OK) {
    handleError(rc, tdb());
    return rc;
  }
  uint64_t running_start = 0;
  while ((rc = st.step()) == SQLITE_ROW) {
    const uint64_t taskid = st.column_u64(1);
    // An end the catalogue has not taken yet is the run's end all the same.
    uint64_t finish = st.column_u64(0);
    // pending_end is asked by task and schedule time, and 0 means that no end is known there
    // either.
    if (finish == 0) finish = pending_end(taskid, st.column_u64(4));
    const int32_t state = st.column_i32(2);
    if (finish != 0) {
      ends->emplace_back(finish, taskid);
    } else if (state != TLS_BACKUP_ENDED && state != TLS_BACKUP_WAITING && st.column_u64(3) >= running_start) {
      // Of several unfinished runs, the one with the latest start wins. The comparison includes
      // equality so that a run with start 0 can be taken too; on a tie, the row read later wins.
      running_start = st.column_u64(3);
      *running = taskid;
    }
  }
  if (rc != SQLITE_DONE) {
    handleError(rc, tdb());
    // A partial list could pass for a complete one, so a failed read gives back nothing.
    ends->clear();
    *running = 0;
    return rc;
  }
  // The query sets no order and pending ends are mixed in, so sorting is done here: by finish,
  // then by taskid.
  std::sort(ends->begin(), ends->end());
  return SQLITE_OK;
}

// Gives the latest second at which a known backup started or finished, including ends still
// pending; 0 if there is none. From tl0 just state 1 counts, from vdd0 the states 1 to 5.
int TaskStore::get_newest_backup_second(uint64_t* second) {
  *second = 0;
  if (served_by_owner()) return owner_->get_newest_backup_second(second);
  Call call(*this);
  if (!call) return kStoreClosed;
  Statement st;
  // max with two arguments is SQLite's scalar function, not the aggregate. It yields one value per
  // row, so the loop below has to find the overall maximum. A row with start 500 and finish 0
  // gives 500.
  int rc = st.prepare(tdb(),
                      "select max(starttime,finishtime) from tl0 where tstate=1 "
                      "union all select max(starttime,finishtime) from vdd0 where tstate between 1 and 5");
  if (rc != SQLITE_OK) {
    handleError(rc, tdb());
    return rc;
  }
  while ((rc = st.step()) == SQLITE_ROW) *second = std::max(*second, st.column_u64(0));
  if (rc != SQLITE_DONE) {
    handleError(rc, tdb());
    *second = 0;
    return rc;
  }
  *second = std::max(*second, newest_pending_end());
  return SQLITE_OK;
}

// A delete ends in SQLITE_DONE whether or not a row matched, so SQLITE_OK does not prove that the
// run existed. vdd0 is not written here; add_deleted_tasklegacies does that.
int TaskStore::del_tasklegacy(uint64_t taskid, uint64_t scheduletime) {
  Call call(*this);
  if (!call) return kStoreClosed;
  Statement st;
  int rc = st.prepare(tdb(), "delete from tl0 where taskid=$taskid and scheduletime=$scheduletime");
  if (rc != SQLITE_OK) {
    handleError(rc, tdb());
    return rc;
  }
  st.bind_u64(1, taskid);
  st.bind_u64(2, scheduletime);
  rc = st.step();
  if (rc == SQLITE_DONE) return SQLITE_OK;
  handleError(rc, tdb());
  return rc;
}

// --- restores ---

int TaskStore::add_restore_detail(RestoreRecord& rec) {
  if (served_by_owner()) return owner_->add_restore_detail(rec);
  Call call(*this);
  if (!call) return kStoreClosed;
  StatementUse st(tstmt(ST_ADD_RESTORE));
  if (!st.ok()) return kNoStatement;
  st->bind_u64(1, rec.taskid);
  st->bind_u64(2, rec.restoretime);
  st->bind_u64(3, rec.backuptime);
  st->bind_text(4, rec.restorepath);
  int rc = st->step();
  if (rc != SQLITE_DONE) {
    handleError(rc, tdb());
    return rc;
  }
  // The id is read back as the highest one, within the same Call as the insert. This rests on the
  // new row having the highest restoreid. If the lookup fails, rec.restoreid is 0 although the
  // restore was stored.
  rec.restoreid = get_max_restoreid_locked();
  return SQLITE_OK;
}

int32_t TaskStore::get_max_restoreid() {
  if (served_by_owner()) return owner_->get_max_restoreid();
  Call call(*this);
  if (!call) return 0;
  return get_max_restoreid_locked();
}

// The caller must hold a Call. 0 means no restore or a failed query.
int32_t TaskStore::get_max_restoreid_locked() {
  StatementUse st(tstmt(ST_MAX_RESTOREID));
  if (!st.ok()) return 0;
  int rc = st->step();
  if (rc == SQLITE_ROW) return st->column_i32(0);
  if (rc != SQLITE_DONE) handleError(rc, tdb());
  return 0;
}

// Looks up by rec.taskid and rec.restoretime and fills in the other three fields; without a match
// rec stays as it was.
int TaskStore::get_restore_detail(RestoreRecord& rec) {
  if (served_by_owner()) return owner_->get_restore_detail(rec);
  Call call(*this);
  if (!call) return kStoreClosed;
  StatementUse st(tstmt(ST_GET_RESTORE));
  if (!st.ok()) return kNoStatement;
  st->bind_u64(1, rec.taskid);
  st->bind_u64(2, rec.restoretime);
  int rc = st->step();
  if (rc == SQLITE_ROW) {
    rec.restoreid = st->column_i32(0);
    rec.backuptime = st->column_u64(1);
    rec.restorepath = st->column_text(2);
    return SQLITE_OK;
  }
  if (rc != SQLITE_DONE) handleError(rc, tdb());
  return plat::err::kFileNotFound;
}

int TaskStore::add_restore_file(int32_t restoreid, const std::string* files, int* count) {
  if (served_by_owner()) return owner_->add_restore_file(restoreid, files, count);
  Call call(*this);
  int n = *count;
  *count = 0;
  if (!call) return kStoreClosed;
  // n was saved before *count was zeroed, because the same variable carries the number of files in
  // and the outcome out. The lambda turns SQLITE_DONE into SQLITE_OK, so that a stored row does
  // not look like an error.
  return insert_rows(t_.get(), n, count, [&](int i) {
    StatementUse st(tstmt(ST_ADD_RESTORE_FILE));
    if (!st.ok()) return kNoStatement;
    st->bind_i32(1, restoreid);
    st->bind_text(2, files[i]);
    int rc = st->step();
    if (rc == SQLITE_DONE) return SQLITE_OK;
    handleError(rc, tdb());
    return rc;
  });
}

// --- deletion records ---

int TaskStore::add_version_delete_info(const VersionDeleteInfo& info) {
  Call call(*this);
  if (!call) return kStoreClosed;
  Statement st;
  // With "or replace", a record that clashes with a unique key of vdi0 takes the place of the old
  // row instead of failing.
  int rc = st.prepare(tdb(),
                      "insert or replace into vdi0(begintime,splittime,finishtime,flag,legacynum,"
                      "blocknum,dirnum,filenum,sizeorigin,sizereal,tag) values($begintime,$splittime,"
                      "$finishtime,$flag,$legacynum,$blocknum,$dirnum,$filenum,$sizeorigin,$sizereal,$tag)");
  if (rc != SQLITE_OK) return rc;
  // SQLite numbers named parameters by first appearance in the statement, so these positions
  // follow the values list and must be renumbered if it is reordered.
  st.bind_u64(1, info.begintime);
  st.bind_u64(2, info.splittime);
  st.bind_u64(3, info.finishtime);
  st.bind_i64(4, info.flag);
  st.bind_i64(5, info.legacynum);
  st.bind_i64(6, info.blocknum);
  st.bind_i64(7, info.dirnum);
  st.bind_i64(8, info.filenum);
  st.bind_u64(9, info.sizeorigin);
  st.bind_u64(10, info.sizereal);
  st.bind_text(11, info.tag);
  rc = st.step();
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

namespace {
// Reads what follows begintime, starting at column c. One caller has begintime as its key and
// passes 0, the other selects it first and passes 1; both select lists must keep this order.
void read_version_delete_tail(const Statement& st, int c, VersionDeleteInfo& info) {
  info.splittime = st.column_u64(c++);
  info.finishtime = st.column_u64(c++);
  info.flag = st.column_u32(c++);
  info.legacynum = st.column_u32(c++);
  info.blocknum = st.column_u32(c++);
  info.dirnum = st.column_u32(c++);
  info.filenum = st.column_u32(c++);
  info.sizeorigin = st.column_u64(c++);
  info.sizereal = st.column_u64(c++);
  info.tag = st.column_text(c++);
}
}  // namespace

int TaskStore::get_version_delete_info(VersionDeleteInfo& info) {
  if (served_by_owner()) return owner_->get_version_delete_info(info);
  Call call(*this);
  if (!call) return kStoreClosed;
  Statement st;
  int rc = st.prepare(tdb(),
                      "select splittime,finishtime,flag,legacynum,blocknum,dirnum,filenum,sizeorigin,"
                      "sizereal,tag from vdi0 where begintime=$begintime");
  if (rc != SQLITE_OK) {
    handleError(rc, tdb());
    return rc;
  }
  st.bind_u64(1, info.begintime);
  rc = st.step();
  if (rc == SQLITE_ROW) {
    read_version_delete_tail(st, 0, info);
    return SQLITE_OK;
  }
  // A missing record is not an error: the fields of info keep what the caller put there, and the
  // return code does not show the difference.
  if (rc == SQLITE_DONE) return SQLITE_OK;
  handleError(rc, tdb());
  return rc;
}

// Returns up to *count records, highest rowid first, and sets *count to the number read.
int TaskStore::get_version_delete_infos(VersionDeleteInfo* infos, int* count) {
  if (served_by_owner()) return owner_->get_version_delete_infos(infos, count);
  Call call(*this);
  int cap = *count;
  *count = 0;
  if (!call) return kStoreClosed;
  Statement st;
  int rc = st.prepare(tdb(),
                      "select begintime,splittime,finishtime,flag,legacynum,blocknum,dirnum,filenum,"
                      "sizeorigin,sizereal,tag from vdi0 order by rowid desc limit $offset,$num");
  if (rc != SQLITE_OK) {
    handleError(rc, tdb());
    return rc;
  }
  st.bind_i64(1, 0);
  // SQLite takes a negative limit as no limit, so a negative capacity becomes 0. In the form
  // "limit a,b" the offset comes first, hence position 1 for it.
  st.bind_i64(2, cap < 0 ? 0 : cap);
  int n = 0;
  while (n < cap && (rc = st.step()) == SQLITE_ROW) {
    infos[n].begintime = st.column_u64(0);
    read_version_delete_tail(st, 1, infos[n]);
    ++n;
  }
  *count = n;
  // With a full array the loop ends without another step and rc still holds SQLITE_ROW, which is
  // no error. Below capacity, anything but SQLITE_DONE means that the read broke off.
  if (n < cap && rc != SQLITE_DONE) {
    handleError(rc, tdb());
    return rc;
  }
  return SQLITE_OK;
}

// Stores the runs removed by one deletion under its begintime, the value get_deleted_tasklegacies
// looks them up by.
int TaskStore::add_deleted_tasklegacies(uint64_t begintime, const TaskLegacyRecord* recs, int* count) {
  Call call(*this);
  int n = *count;
  *count = 0;
  if (!call) return kStoreClosed;
  Statement st;
  int rc = st.prepare(
      tdb(),
      "insert or replace into vdd0(begintime,taskid,tstate,errcode,errmsg,priority,scheduletime,"
      "starttime,finishtime,totalsize,scansize,changesize,transize,totalfilenum,changefilenum,"
      "tranfilenum,flag,dbsize,tag) values($begintime,$taskid,$tstate,$errcode,$errmsg,$priority,"
      "$scheduletime,$starttime,$finishtime,$totalsize,$scansize,$changesize,$transize,"
      "$totalfilenum,$changefilenum,$tranfilenum,$flag,$dbsize,$tag)");
  if (rc != SQLITE_OK) {
    handleError(rc, tdb());
    return rc;
  }
  return insert_rows(t_.get(), n, count, [&](int i) {
    st.bind_u64(1, begintime);
    st.bind_u64(2, recs[i].taskid);
    // begintime and taskid take positions 1 and 2, so bind_legacy fills 3 to 19, the last of the
    // 19 columns.
    bind_legacy(st, 3, recs[i]);
    int step = st.step();
    // One statement serves all the rows, and SQLite refuses new bindings on a statement that has
    // been stepped but not reset. The step result is saved first because it decides the outcome of
    // the row.
    st.reset();
    if (step == SQLITE_DONE) return SQLITE_OK;
    handleError(step, tdb());
    return step;
  });
}

int TaskStore::get_deleted_tasklegacies(uint64_t begintime, TaskLegacyRecord* recs, int* count) {
  if (served_by_owner()) return owner_->get_deleted_tasklegacies(begintime, recs, count);
  Call call(*this);
  int cap = *count;
  *count = 0;
  if (!call) return kStoreClosed;
  Statement st;
  int rc = st.prepare(
      tdb(),
      "select taskid,tstate,errcode,errmsg,priority,scheduletime,starttime,finishtime,totalsize,"
      "scansize,changesize,transize,totalfilenum,changefilenum,tranfilenum,flag,dbsize,tag from vdd0 "
      "where begintime=$begintime order by scheduletime desc limit $offset,$tasknum");
  if (rc != SQLITE_OK) {
    handleError(rc, tdb());
    return rc;
  }
  st.bind_u64(1, begintime);
  st.bind_i64(2, 0);
  // As above, a negative capacity must not turn into an unlimited query.
  st.bind_i64(3, cap < 0 ? 0 : cap);
  int n = 0;
  while (n < cap && (rc = st.step()) == SQLITE_ROW) {
    recs[n].taskid = st.column_u64(0);
    // Column 0 is the taskid, so the shared layout starts at 1, here with the schedule time
    // included.
    read_legacy(st, 1, recs[n], true);
    ++n;
  }
  *count = n;
  if (n < cap && rc != SQLITE_DONE) {
    handleError(rc, tdb());
    return rc;
  }
  return SQLITE_OK;
}

// Tells through *deleted whether a backup run of this task and schedule time is recorded in vdd0.
// Restore rows do not count, because the query asks for states 1 to 5. Finding none is SQLITE_OK
// with false, so a caller has to check the return code before believing the false.
int TaskStore::find_deleted_backup(uint64_t taskid, uint64_t scheduletime, bool* deleted) {
  *deleted = false;
  if (served_by_owner()) return owner_->find_deleted_backup(taskid, scheduletime, deleted);
  Call call(*this);
  if (!call) return kStoreClosed;
  Statement st;
  int rc = st.prepare(tdb(),
                      "select 1 from vdd0 where taskid=$taskid and scheduletime=$scheduletime "
                      "and tstate between 1 and 5 limit 1");
  if (rc != SQLITE_OK) {
    handleError(rc, tdb());
    return rc;
  }
  st.bind_u64(1, taskid);
  st.bind_u64(2, scheduletime);
  rc = st.step();
  if (rc == SQLITE_ROW) {
    *deleted = true;
    return SQLITE_OK;
  }
  if (rc == SQLITE_DONE) return SQLITE_OK;
  handleError(rc, tdb());
  return rc;
}

}  // namespace vantorel::taskstore
