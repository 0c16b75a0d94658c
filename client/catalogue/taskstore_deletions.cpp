// TaskStore: the unsettled chunk deletions (unsettleddeletion.h). Rare
// writes (a lost connection, an accepted resend) and one read at start, so
// the statements are prepared per call.
#include <mutex>

#include "client/catalogue/taskstore.h"
#include "lib/common/strconv.h"

namespace vantorel::taskstore {

namespace {

// The id column is an INTEGER PRIMARY KEY and so an alias of SQLite's rowid:
// add_unsettled_deletion can hand out sqlite3_last_insert_rowid as the record's id. Each of the
// two id lists of a record is kept as one text field.
const char* const kCreateUnsettled =
    "create table if not exists ud0(id INTEGER PRIMARY KEY, storage INTEGER NOT NULL, lostsec INTEGER NOT NULL, "
    "ids TEXT NOT NULL, again TEXT NOT NULL, onwire INTEGER NOT NULL DEFAULT 1)";
// Rows of an earlier build have no onwire column: they count as sent.
const char* const kAddOnWire = "alter table ud0 add column onwire INTEGER NOT NULL DEFAULT 1";

// Makes one text field of a list: {"a1", "b2"} gives "a1 b2", an empty list gives an empty string.
// get_unsettled_deletions splits at the same space, so an id must not contain one itself.
std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ' ';
    out += id;
  }
  return out;
}

}  // namespace

// The methods below call this under m_'s transaction mutex, before their own statement. "if not
// exists" leaves an older ud0 as it is, so the column is looked up separately: a count of 0 runs
// the alter, a count of 1 leaves the table alone.
int TaskStore::ensure_unsettled_table() {
  int rc = m_.exec(kCreateUnsettled);
  if (rc == SQLITE_OK) {
    Statement st;
    rc = st.prepare(m_.get(), "select count(*) from pragma_table_info('ud0') where name='onwire'");
    if (rc == SQLITE_OK) rc = st.step();
    if (rc == SQLITE_ROW) rc = st.column_i64(0) != 0 ? SQLITE_OK : m_.exec(kAddOnWire);
  }
  if (rc != SQLITE_OK) handleError(rc, m_.get());
  return rc;
}

int TaskStore::add_unsettled_deletion(UnsettledDeletion& rec) {
  if (served_by_owner()) return owner_->add_unsettled_deletion(rec);
  Call call(*this);
  if (!call) return kStoreClosed;
  // A refusal is returned before the lock is taken and before the table could be created or
  // altered.
  if (int busy = refuse_edit_in_round(); busy != SQLITE_OK) return busy;
  std::lock_guard<std::mutex> single(m_.txn_mutex());
  if (int rc = ensure_unsettled_table(); rc != SQLITE_OK) return rc;
  Statement st;
  int rc = st.prepare(m_.get(), "insert into ud0(storage,lostsec,ids,again,onwire) values($s,$l,$i,$a,$w)");
  if (rc == SQLITE_OK) {
    st.bind_i64(1, rec.storage);
    st.bind_i64(2, rec.lost_sec);
    st.bind_text(3, joined(rec.ids));
    st.bind_text(4, joined(rec.referenced_again));
    st.bind_i64(5, rec.on_wire ? 1 : 0);
    rc = st.step();
    if (rc == SQLITE_DONE) {
      // The transaction mutex is still held, so no writer that takes it can have inserted another
      // row on this connection since the step. A failed insert leaves rec.id as it was.
      rec.id = sqlite3_last_insert_rowid(m_.get());
      return SQLITE_OK;
    }
  }
  handleError(rc, m_.get());
  return rc;
}

// An id without a row is no error: the delete then ends with SQLITE_DONE as well.
int TaskStore::del_unsettled_deletion(int64_t id) {
  if (served_by_owner()) return owner_->del_unsettled_deletion(id);
  Call call(*this);
  if (!call) return kStoreClosed;
  if (int busy = refuse_edit_in_round(); busy != SQLITE_OK) return busy;
  std::lock_guard<std::mutex> single(m_.txn_mutex());
  if (int rc = ensure_unsettled_table(); rc != SQLITE_OK) return rc;
  Statement st;
  int rc = st.prepare(m_.get(), "delete from ud0 where id=$id");
  if (rc == SQLITE_OK) {
    st.bind_i64(1, id);
    rc = st.step();
    if (rc == SQLITE_DONE) return SQLITE_OK;
  }
  handleError(rc, m_.get());
  return rc;
}

// As with the delete, an unknown id changes nothing and still returns SQLITE_OK.
int TaskStore::set_unsettled_on_wire(int64_t id, bool on_wire) {
  if (served_by_owner()) return owner_->set_unsettled_on_wire(id, on_wire);
  Call call(*this);
  if (!call) return kStoreClosed;
  if (int busy = refuse_edit_in_round(); busy != SQLITE_OK) return busy;
  std::lock_guard<std::mutex> single(m_.txn_mutex());
  if (int rc = ensure_unsettled_table(); rc != SQLITE_OK) return rc;
  Statement st;
  int rc = st.prepare(m_.get(), "update ud0 set onwire=$w where id=$id");
  if (rc == SQLITE_OK) {
    st.bind_i64(1, on_wire ? 1 : 0);
    st.bind_i64(2, id);
    rc = st.step();
    if (rc == SQLITE_DONE) return SQLITE_OK;
  }
  handleError(rc, m_.get());
  return rc;
}

// On a failure the list comes back empty, so the caller cannot take a part of the rows for all of
// them; the returned code tells a failure from an empty table.
int TaskStore::get_unsettled_deletions(std::vector<UnsettledDeletion>* out) {
  if (served_by_owner()) return owner_->get_unsettled_deletions(out);
  out->clear();
  Call call(*this);
  if (!call) return kStoreClosed;
  std::lock_guard<std::mutex> single(m_.txn_mutex());
  if (int rc = ensure_unsettled_table(); rc != SQLITE_OK) return rc;
  Statement st;
  int rc = st.prepare(m_.get(), "select id,storage,lostsec,ids,again,onwire from ud0 order by id");
  if (rc == SQLITE_OK) {
    // The loop leaves the code of the last step in rc: SQLITE_DONE means that all rows were read,
    // anything else is an error.
    while ((rc = st.step()) == SQLITE_ROW) {
      UnsettledDeletion rec;
      rec.id = st.column_i64(0);
      rec.storage = st.column_u32(1);
      rec.lost_sec = st.column_i64(2);
      rec.ids = split_fields(st.column_text(3), ' ');
      rec.referenced_again = split_fields(st.column_text(4), ' ');
      rec.on_wire = st.column_i64(5) != 0;
      out->push_back(std::move(rec));
    }
    if (rc == SQLITE_DONE) return SQLITE_OK;
  }
  out->clear();
  handleError(rc, m_.get());
  return rc;
}

}  // namespace vantorel::taskstore
