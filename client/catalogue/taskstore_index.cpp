// TaskStore: the index tables (blocks, file versions, directory contents,
// file block lists), the key/value reads and the upload queue.
//
// Index statements are kept: one per statement kind and table, prepared on
// the first use of that table and finalized by close. The table number is
// the only thing formatted into their text, every value is bound. Each use
// holds the statement's own lock from bind to reset, like the task-database
// statements; SQLite's serialized connections make them safe on any thread.
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "client/catalogue/taskrows.h"
#include "client/catalogue/taskstore.h"
#include "lib/common/logger.h"
#include "lib/common/strconv.h"

namespace vantorel::taskstore {

namespace {

// SQLite numbers named parameters by their first appearance, and the methods below bind by number:
// $blockhash is 1 here, $storageoffset is 6. Moving a name in one of these texts therefore means
// changing the binds of its method too.
constexpr const char* kAddBlock =
    "insert or replace into t%u(blockhash,blocksize,originbsize,flag,storageid,storageoffset) "
    "values($blockhash,$blocksize,$originbsize,$flag,$storageid,$storageoffset)";
// The first six parameters are those of kAddBlock, so write_block_row binds both alike and adds
// only the seventh.
constexpr const char* kAddBlockR5 =
    "insert or replace into t%u(blockhash,blocksize,originbsize,flag,storageid,storageoffset,r5blocks) "
    "values($blockhash,$blocksize,$originbsize,$flag,$storageid,$storageoffset,$r5blocks)";
// The key comes last here and is parameter 6, unlike in the inserts. r5blocks is not in the set
// list, so an update leaves the stored value alone.
constexpr const char* kUpdateBlock =
    "update t%u set blocksize=$blocksize,originbsize=$originbsize,flag=$flag,storageid=$storageid,"
    "storageoffset=$storageoffset where blockhash=$blockhash";
constexpr const char* kGetBlock =
    "select blocksize,originbsize,flag,storageid,storageoffset from t%u where blockhash=$blockhash";
// The first five columns are those of kGetBlock; get_block_locked reads column 5 only when it
// chose this text.
constexpr const char* kGetBlockR5 =
    "select blocksize,originbsize,flag,storageid,storageoffset,r5blocks from t%u where "
    "blockhash=$blockhash";
constexpr const char* kDelBlock = "delete from t%u where blockhash=$blockhash";
// The bound is exclusive: passing the rowid of the last row received continues right after it.
constexpr const char* kScanBlocks =
    "select rowid,blockhash,blocksize,originbsize,flag,storageid,storageoffset from t%u where "
    "rowid>$rowid limit $num";

// The sixteen parameters stand in the order in which bind_file_row binds them.
constexpr const char* kAddFile =
    "insert or replace into t%u(filehash,namehash,name,fstate,errcode,backuptime,filesize,scansize,"
    "changesize,transize,ctime,atime,mtime,fmod,filetype,acl) values($filehash,$namehash,$name,"
    "$fstate,$errcode,$backuptime,$filesize,$scansize,$changesize,$transize,$ctime,$atime,$mtime,"
    "$fmod,$filetype,$acl)";
// Newest version first, so a limit of 1 gives the version that was valid at $backuptime. The
// columns are read by position in read_file_row; filehash is not among them, as the caller already
// has it.
constexpr const char* kGetFile =
    "select namehash,name,fstate,errcode,backuptime,filesize,scansize,changesize,transize,ctime,"
    "atime,mtime,fmod,filetype,acl from t%u where filehash=$filehash and backuptime<=$backuptime "
    "order by backuptime desc limit $offset,$filenum";
constexpr const char* kDelFile = "delete from t%u where filehash=$filehash and backuptime=$backuptime";
// Numbered as bind_file_row binds. The columns of both indexes stay out of
// the set list, so only the row's own page changes.
constexpr const char* kRewriteFile =
    "update t%u set name=?3,fstate=?4,errcode=?5,scansize=?8,changesize=?9,transize=?10,ctime=?11,"
    "atime=?12,mtime=?13,fmod=?14,filetype=?15,acl=?16 where filehash=?1 and backuptime=?6 and "
    "filesize=?7 and namehash=?2 returning filehash";

constexpr const char* kAddDirFile =
    "insert or replace into t%u(dirhash,backuptime,filehash) values($dirhash,$backuptime,$filehash)";
// An aggregate without "group by" answers exactly one row even when nothing matches; its value is
// then NULL.
constexpr const char* kDirBackupTime =
    "select max(backuptime) from t%u where dirhash=$dirhash and backuptime<=$backuptime";
// The empty-list mark (filehash 0) counts for the version above, never as a child.
constexpr const char* kGetDirFile =
    "select filehash from t%u where dirhash=$dirhash and backuptime=$backuptime and filehash<>0 "
    "limit $offset,$filenum";
// A whole list in one step (kPackedU64), in the order of its keys.
constexpr const char* kGetDirFilePacked =
    "select zv_packed_u64(filehash) from t%u where dirhash=$dirhash and backuptime=$backuptime and "
    "filehash<>0";
constexpr const char* kDirFileLists =
    "select 1 from t%u where dirhash=$dirhash and backuptime=$backuptime and filehash=$filehash";
constexpr const char* kDelDirFile = "delete from t%u where dirhash=$dirhash and backuptime=$backuptime";

constexpr const char* kAddFileIndex =
    "insert or replace into t%u(filehash,backuptime,blockseq,blockhash) "
    "values($filehash,$backuptime,$blockseq,$blockhash)";
constexpr const char* kFileIndexBackupTime =
    "select max(backuptime) from t%u where filehash=$filehash and backuptime<=$backuptime";
constexpr const char* kGetFileIndex =
    "select blockhash from t%u where filehash=$filehash and backuptime=$backuptime order by "
    "blockseq asc limit $offset,$filenum";
// The three deletes by version share one shape, key as parameter 1 and backuptime as parameter 2,
// which lets delete_version run all of them.
constexpr const char* kDelFileIndex = "delete from t%u where filehash=$filehash and backuptime=$backuptime";
// The list of the newest version at or before $backuptime in one statement,
// so one read takes the file's shared lock and checks its journal once.
constexpr const char* kGetVersionFileIndex =
    "select blockhash from t%u where filehash=$filehash and backuptime=(select max(backuptime) from t%u "
    "where filehash=$filehash and backuptime<=$backuptime) order by blockseq asc limit $offset,$filenum";

// Every kept index statement: its text and the files and tables it exists for.
struct IndexSqlDef {
  // Format text with %u in place of the table number; numbered_sql fills it in when the statement
  // is prepared.
  const char* text;
  // How many database files hold these tables: 2 for blocks and file block lists, which are spread
  // over two files by hash, 1 for the others.
  unsigned files;
  // Tables of this kind in each of those files.
  unsigned tables;
};

// Indexed by IndexStatement, so an entry's position must equal the value of its enumerator. A new
// kind goes to the same place in both lists.
constexpr IndexSqlDef kIndexSql[] = {
    {kAddBlock, 2, kBlockTables},      {kAddBlockR5, 2, kBlockTables},        {kUpdateBlock, 2, kBlockTables},
    {kGetBlock, 2, kBlockTables},      {kGetBlockR5, 2, kBlockTables},        {kDelBlock, 2, kBlockTables},
    {kScanBlocks, 2, kBlockTables},    {kAddFile, 1, kFileTables},            {kGetFile, 1, kFileTables},
    {kDelFile, 1, kFileTables},        {kRewriteFile, 1, kFileTables},
    {kAddDirFile, 1, kDirTables},      {kDirBackupTime, 1, kDirTables},
    {kGetDirFile, 1, kDirTables},      {kDirFileLists, 1, kDirTables},        {kDelDirFile, 1, kDirTables},          {kAddFileIndex, 2, kFileBlockTables},
    {kFileIndexBackupTime, 2, kFileBlockTables}, {kGetFileIndex, 2, kFileBlockTables},
    {kDelFileIndex, 2, kFileBlockTables}, {kGetVersionFileIndex, 2, kFileBlockTables},
    {kGetDirFilePacked, 1, kDirTables},
};
// Only the number of entries is checked here; two swapped entries would still compile and run the
// wrong text.
static_assert(sizeof kIndexSql / sizeof kIndexSql[0] == kIndexStatementCount, "one text per kind");

// First slot of each kind in the store's slot array.
struct IndexSlotLayout {
  // The extra last entry is the total number of slots, the size of the array that
  // make_index_statements allocates.
  size_t first[kIndexStatementCount + 1];
  // A running sum in which each kind takes files * tables slots. With 2 files of 4 tables, say,
  // kind 0 takes slots 0 to 7 and kind 1 starts at 8; file 1, table 3 of kind 0 is 0 + 1 * 4 + 3 =
  // 7, the last slot before the next kind.
  constexpr IndexSlotLayout() : first() {
    for (size_t k = 0; k < kIndexStatementCount; ++k) {
      first[k + 1] = first[k] + kIndexSql[k].files * kIndexSql[k].tables;
    }
  }
};
constexpr IndexSlotLayout kSlots;

// A block id column into its kBlockHashLen bytes; a shorter value is padded
// with zeros so a damaged row never leaves stale bytes behind.
void copy_blockhash(const Statement& st, int col, uint8_t* out) {
  std::string b = st.column_blob(col);
  // A longer value is cut, so the copy never writes beyond the kBlockHashLen bytes of out.
  size_t n = b.size() < kBlockHashLen ? b.size() : kBlockHashLen;
  std::memset(out, 0, kBlockHashLen);
  std::memcpy(out, b.data(), n);
}

// Text column up to its first zero byte.
std::string text_to_nul(const Statement& st, int col) {
  std::string s = st.column_text(col);
  // This can only shorten the string: c_str() ends with a zero byte at size() at the latest. A
  // value without an inner zero byte stays whole.
  s.resize(std::strlen(s.c_str()));
  return s;
}

// The reads follow the column order of kGetFile. r.filehash is left to the caller, and
// r.backuptime becomes that of the version found, which may be older than the one asked for.
void read_file_row(const Statement& st, FileRecord& r) {
  int c = 0;
  r.namehash = st.column_u64(c++);
  r.name = text_to_nul(st, c++);
  r.fstate = st.column_i32(c++);
  r.errcode = st.column_i32(c++);
  r.backuptime = st.column_u64(c++);
  r.filesize = st.column_u64(c++);
  r.scansize = st.column_u64(c++);
  r.changesize = st.column_u64(c++);
  r.transize = st.column_u64(c++);
  r.ctime = st.column_u64(c++);
  r.atime = st.column_u64(c++);
  r.mtime = st.column_u64(c++);
  r.fmod = static_cast<uint16_t>(st.column_i32(c++));
  r.filetype = st.column_i32(c++);
  r.acl = text_to_nul(st, c++);
}

// Binds parameters 1 to 16 for both kAddFile and kRewriteFile; the latter refers to them by
// number, for instance ?6 for backuptime and ?7 for filesize. Reordering a line here breaks its
// where clause without any error from SQLite.
void bind_file_row(Statement& st, const FileRecord& r) {
  int p = 1;
  st.bind_u64(p++, r.filehash);
  st.bind_u64(p++, r.namehash);
  st.bind_blob(p++, r.name);
  st.bind_i32(p++, r.fstate);
  st.bind_i32(p++, r.errcode);
  st.bind_u64(p++, r.backuptime);
  st.bind_u64(p++, r.filesize);
  st.bind_u64(p++, r.scansize);
  st.bind_u64(p++, r.changesize);
  st.bind_u64(p++, r.transize);
  st.bind_u64(p++, r.ctime);
  st.bind_u64(p++, r.atime);
  st.bind_u64(p++, r.mtime);
  st.bind_i64(p++, r.fmod);
  st.bind_i32(p++, r.filetype);
  st.bind_blob(p++, r.acl);
}

// Lets a caller ask for the newest version by passing 0. Bound as it is, 0 would match only rows
// with a backuptime of 0.
uint64_t latest_if_zero(uint64_t backuptime) { return backuptime == 0 ? kLatestBackupTime : backuptime; }

}  // namespace

// A kept index statement in use: the slot of its kind and table, locked,
// prepared on first use; reset, cleared and unlocked at the end of the scope.
class TaskStore::IndexUse : public StatementUse {
 public:
  IndexUse(TaskStore& store, Database& db, IndexStatement kind, unsigned file, unsigned table)
      : StatementUse(&store.index_stmts_[kSlots.first[kind] + file * kIndexSql[kind].tables + table]) {
    // The rows after one that made SQLite roll its transaction back would
    // each commit on their own: none of them is written.
    if (db.transaction_lost()) {
      // The slot is left unprepared and nothing is recorded through handleError; the caller sees
      // the code in rc() and must not touch the statement.
      rc_ = SQLITE_ABORT_ROLLBACK;
      return;
    }
    // The first star gives this object, the second is the base class's access to the statement in
    // the locked slot.
    Statement& st = **this;
    // A slot that is already prepared is used again as it is, so the text is formatted and
    // compiled once per kind, file and table.
    if (!st.valid()) {
      rc_ = st.prepare(db.get(), numbered_sql(kIndexSql[kind].text, table));
      if (rc_ != SQLITE_OK) store.handleError(rc_, db.get());
    }
  }
  // 0, or the code of the failed prepare.
  int rc() const { return rc_; }

 private:
  int rc_ = SQLITE_OK;
};

// Allocates one slot for every combination of kind, file and table. Nothing is prepared yet;
// IndexUse does that when a slot is first needed.
void TaskStore::make_index_statements() {
  index_stmts_ = std::make_unique<LockedStatement[]>(kSlots.first[kIndexStatementCount]);
}

// No slot lock is taken here, so no statement may be in use on another thread. The array itself
// stays, and it must have been made before.
void TaskStore::finalize_index_statements() {
  for (size_t i = 0; i < kSlots.first[kIndexStatementCount]; ++i) index_stmts_[i].stmt.finalize();
}
// Deletes the rows of exactly this version. A version without rows also ends in SQLITE_DONE and
// counts as deleted. No transaction is begun here: in rewrite_file_locked the delete becomes a
// part of the one already open.
int TaskStore::delete_version(Database& db, IndexStatement kind, unsigned file, unsigned table, uint64_t key,
                              uint64_t backuptime) {
  IndexUse st(*this, db, kind, file, table);
  if (st.rc() != SQLITE_OK) return st.rc();
  st->bind_u64(1, key);
  st->bind_u64(2, backuptime);
  int rc = st->step();
  if (rc == SQLITE_DONE) return SQLITE_OK;
  handleError(rc, db.get());
  return rc;
}
// ---------------------------------------------------------------- blocks

int TaskStore::write_block_row(IndexStatement kind, const BlockRecord& r) {
  // One hash picks both the file and the table, so reads and deletes of the same id end up at the
  // same place. The kind must be one of the two inserts, since the binds below follow their
  // numbering. The caller holds the file's transaction or its mutex.
  const uint32_t h = block_hash32(r.blockhash, kBlockHashLen);
  Database& db = b_[block_file_of(h)];
  IndexUse st(*this, db, kind, block_file_of(h), block_table_of(h));
  if (st.rc() != SQLITE_OK) return st.rc();
  st->bind_blob(1, r.blockhash, kBlockHashLen);
  st->bind_i32(2, r.blocksize);
  st->bind_i32(3, r.originbsize);
  st->bind_i32(4, r.flag);
  st->bind_i64(5, r.storageid);
  st->bind_i64(6, r.storageoffset);
  // kAddBlock has no seventh parameter, so this bind must stay tied to the kind.
  if (kind == IX_ADD_BLOCK_R5) st->bind_blob(7, r.r5blocks);
  int rc = st->step();
  if (rc == SQLITE_DONE) return SQLITE_OK;
  handleError(rc, db.get());
  return rc;
}

int TaskStore::add_block(const BlockRecord* recs, int* count) {
  // No records is a success that needs no open store.
  if (*count <= 0) {
    *count = 0;
    return SQLITE_OK;
  }
  Call call(*this);
  if (!call) return kStoreClosed;
  const int n = *count;
  // Read once for the whole call, so all of its records go through the same kind of insert.
  const IndexStatement kind = cloud5() == 1 ? IX_ADD_BLOCK_R5 : IX_ADD_BLOCK;
  // Several records: one transaction per block file, begun in file order
  // (never the other way round, so two writers cannot wait on each other).
  // A single record is its own transaction, kept out of another thread's
  // open one by the same mutex.
  std::optional<Transaction> txn[2];
  std::unique_lock<std::mutex> single;
  if (n > 1) {
    for (unsigned f = 0; f < 2; ++f) txn[f].emplace(&b_[f]);
  } else {
    // Only the file of the one record is locked; writers of the other file are not held up.
    single = std::unique_lock<std::mutex>(b_[block_file_of(block_hash32(recs[0].blockhash, kBlockHashLen))].txn_mutex());
  }
  int last = SQLITE_OK;
  // A failed row does not stop the loop, and the result is that of the last record unless a commit
  // fails. add_blocks_each is the call that gives a result for every record.
  for (int i = 0; i < n; ++i) last = write_block_row(kind, recs[i]);
  // A failed commit loses every row of its file, whatever the last record did.
  int lost = SQLITE_OK;
  // The two files commit on their own: one may keep its rows while the other loses them. In a call
  // with a single record both optionals are empty and nothing is left to commit.
  for (unsigned f = 0; f < 2; ++f) {
    if (!txn[f]) continue;
    int rc = txn[f]->commit();
    if (rc != SQLITE_OK) {
      handleError(rc, b_[f].get());
      lost = rc;
    }
  }
  return lost != SQLITE_OK ? lost : last;
}

// Writes the rows of each file in one transaction and falls back to single rows when that fails.
// For example, records 0 and 2 belong to file 1 and record 1 to file 0: if record 2 fails, file 1
// rolls back and records 0 and 2 are tried again separately, while record 1 stays committed. Each
// results[i] is set in every case, also when the store is closed.
int TaskStore::add_blocks_each(const BlockRecord* recs, int n, int* results) {
  if (n <= 0) return SQLITE_OK;
  Call call(*this);
  if (!call) {
    for (int i = 0; i < n; ++i) results[i] = kStoreClosed;
    return kStoreClosed;
  }
  const IndexStatement kind = cloud5() == 1 ? IX_ADD_BLOCK_R5 : IX_ADD_BLOCK;
  std::vector<int> of_file[2];
  // The groups hold positions in recs, so a result can be written back to its caller's index.
  for (int i = 0; i < n; ++i) of_file[block_file_of(block_hash32(recs[i].blockhash, kBlockHashLen))].push_back(i);
  int first_failure = SQLITE_OK;
  // One file after the other, never two transactions held at once.
  for (unsigned f = 0; f < 2; ++f) {
    if (of_file[f].empty()) continue;
    int rc = SQLITE_OK;
    {
      // This scope must end before the retry below: the retry takes the file's transaction mutex,
      // which the transaction still holds until it is destroyed.
      Transaction txn(&b_[f]);
      for (int i : of_file[f]) {
        rc = write_block_row(kind, recs[i]);
        if (rc != SQLITE_OK) break;
      }
      if (rc == SQLITE_OK) {
        rc = txn.commit();
        if (rc != SQLITE_OK) handleError(rc, b_[f].get());
      }
    }  // a failed row rolls back the whole file's rows
    // A failed commit gets here as well as a failed row. In both cases the rows written earlier in
    // the transaction are gone, so the retry has to cover all rows of the file.
    for (int i : of_file[f]) {
      if (rc == SQLITE_OK) {
        results[i] = SQLITE_OK;
        continue;
      }
      // Row by row, each in its own transaction, so that every result is
      // that row's own.
      std::lock_guard<std::mutex> single(b_[f].txn_mutex());
      results[i] = write_block_row(kind, recs[i]);
    }
  }
  // Searched in the caller's order, not in the order of the files, so the code returned belongs to
  // the lowest failed index.
  for (int i = 0; i < n && first_failure == SQLITE_OK; ++i) first_failure = results[i];
  return first_failure;
}
// Changes an existing row only. An id without a row gives kFileNotFound instead of a new row,
// which is why the change count is needed: the step alone ends in SQLITE_DONE either way.
int TaskStore::update_block(const BlockRecord& rec) {
  Call call(*this);
  if (!call) return kStoreClosed;
  uint32_t h = block_hash32(rec.blockhash, kBlockHashLen);
  Database& db = b_[block_file_of(h)];
  // Checked first because the code below needs a live connection, for its mutex and for its change
  // count.
  if (!db) {
    set_last_db_error(SQLITE_MISUSE, "block file is not open");
    return SQLITE_MISUSE;
  }
  // Its own transaction, never a part of another thread's open one.
  std::lock_guard<std::mutex> single(db.txn_mutex());
  IndexUse st(*this, db, IX_UPDATE_BLOCK, block_file_of(h), block_table_of(h));
  if (st.rc() != SQLITE_OK) return st.rc();
  st->bind_i32(1, rec.blocksize);
  st->bind_i32(2, rec.originbsize);
  st->bind_i32(3, rec.flag);
  st->bind_i64(4, rec.storageid);
  st->bind_i64(5, rec.storageoffset);
  st->bind_blob(6, rec.blockhash, kBlockHashLen);
  // The connection is shared: hold its mutex so the change count read is the
  // one of this update, not of another thread's statement.
  sqlite3_mutex* mx = sqlite3_db_mutex(db.get());
  sqlite3_mutex_enter(mx);
  int rc = st->step();
  int changed = sqlite3_changes(db.get());
  sqlite3_mutex_leave(mx);
  if (rc != SQLITE_DONE) {
    handleError(rc, db.get());
    return rc;
  }
  if (changed != 1) {
    // Two hex digits per byte and the closing zero.
    char hex[2 * kBlockHashLen + 1];
    bin_to_hex(rec.blockhash, kBlockHashLen, hex);
    LOG_WARN("block %s not found", hex);
    return plat::err::kFileNotFound;
  }
  return SQLITE_OK;
}

// rec.blockhash is the input; the other fields are filled in only when the row is found.
int TaskStore::get_block(BlockRecord& rec) {
  Call call(*this);
  if (!call) return kStoreClosed;
  // The connection is shared: a row of another thread's transaction still
  // open on it is not there yet (its commit may fail), so wait for it.
  std::lock_guard<std::mutex> committed(b_[block_file_of(block_hash32(rec.blockhash, kBlockHashLen))].txn_mutex());
  return get_block_locked(rec);
}

// The part without Call guard and transaction mutex, for callers that have already entered the
// store. get_fileindex_blocks_here uses it once per block of a list.
int TaskStore::get_block_locked(BlockRecord& rec) {
  uint32_t h = block_hash32(rec.blockhash, kBlockHashLen);
  Database& db = b_[block_file_of(h)];
  // Read once and kept: the choice of the statement and the read of column 5 must agree, even if
  // cloud5 changes on another thread in between.
  const bool r5 = cloud5() == 1;
  IndexUse st(*this, db, r5 ? IX_GET_BLOCK_R5 : IX_GET_BLOCK, block_file_of(h), block_table_of(h));
  if (st.rc() != SQLITE_OK) return st.rc();
  st->bind_blob(1, rec.blockhash, kBlockHashLen);
  int rc = st->step();
  if (rc == SQLITE_DONE) return plat::err::kFileNotFound;
  if (rc != SQLITE_ROW) {
    handleError(rc, db.get());
    return rc;
  }
  rec.blocksize = st->column_i32(0);
  rec.originbsize = st->column_i32(1);
  rec.flag = st->column_i32(2);
  rec.storageid = st->column_i64(3);
  rec.storageoffset = st->column_i64(4);
  if (r5) rec.r5blocks = st->column_blob(5);
  return SQLITE_OK;
}

// Deleting an id that is not stored succeeds, as with delete_version.
int TaskStore::del_block(const uint8_t* blockhash) {
  Call call(*this);
  if (!call) return kStoreClosed;
  uint32_t h = block_hash32(blockhash, kBlockHashLen);
  Database& db = b_[block_file_of(h)];
  IndexUse st(*this, db, IX_DEL_BLOCK, block_file_of(h), block_table_of(h));
  if (st.rc() != SQLITE_OK) return st.rc();
  st->bind_blob(1, blockhash, kBlockHashLen);
  int rc = st->step();
  if (rc == SQLITE_DONE) return SQLITE_OK;
  handleError(rc, db.get());
  return rc;
}

int64_t TaskStore::scan_blocks(unsigned file, unsigned table, BlockRecord* recs, int* count,
                               uint32_t after_rowid) {
  // A page of one table, read by rowid. The return value steers the caller: a new rowid means that
  // the page was full and the scan goes on from there, after_rowid unchanged means the end, -1 an
  // error. With rows 5, 9 and 12 and room for 2, the call after 0 returns 9; the call after 9
  // fills one record and returns 9 again. A table that ends exactly with a full page needs one
  // more call, which finds nothing.
  const int cap = *count;
  *count = 0;
  Call call(*this);
  if (!call) return -1;
  if (file > 1 || table >= kBlockTables) {
    set_last_db_error(SQLITE_RANGE, "no such block table");
    return -1;
  }
  if (cap <= 0) return after_rowid;
  Database& db = b_[file];
  IndexUse st(*this, db, IX_SCAN_BLOCKS, file, table);
  if (st.rc() != SQLITE_OK) return -1;
  st->bind_i64(1, after_rowid);
  st->bind_i64(2, cap);
  int n = 0;
  int64_t last_rowid = after_rowid;
  // The room is tested before the step, so no row is fetched that has no place. The loop ends
  // alike on the last row and on an error; the reset below tells them apart.
  while (n < cap && st->step() == SQLITE_ROW) {
    BlockRecord& r = recs[n];
    last_rowid = st->column_i64(0);
    copy_blockhash(*st, 1, r.blockhash);
    r.blocksize = st->column_i32(2);
    r.originbsize = st->column_i32(3);
    r.flag = st->column_i32(4);
    r.storageid = st->column_i64(5);
    r.storageoffset = st->column_i64(6);
    ++n;
  }
  *count = n;
  int rc = st.reset();  // the error of a failed step, if any
  if (rc != SQLITE_OK) {
    handleError(rc, db.get());
    return -1;
  }
  return n == cap ? last_rowid : static_cast<int64_t>(after_rowid);
}

// ---------------------------------------------------------------- file versions

int TaskStore::add_file(const FileRecord* recs, int* count) {
  // Good rows are committed even when others fail: the loop goes on and the result keeps the code
  // of the last failure, which a later good row does not clear. *count is not changed to the
  // number written.
  if (*count <= 0) {
    *count = 0;
    return SQLITE_OK;
  }
  Call call(*this);
  if (!call) return kStoreClosed;
  int result = SQLITE_OK;
  Transaction txn(&f0_);
  for (int i = 0; i < *count; ++i) {
    // The statement is taken anew for each record because its filehash decides the table.
    IndexUse st(*this, f0_, IX_ADD_FILE, 0, file_table_of(recs[i].filehash));
    int rc = st.rc();
    if (rc == SQLITE_OK) {
      bind_file_row(*st, recs[i]);
      rc = st->step();
      if (rc == SQLITE_DONE) {
        rc = SQLITE_OK;
      } else {
        handleError(rc, f0_.get());
      }
    }
    if (rc != SQLITE_OK) result = rc;
  }
  int rc = txn.commit();
  if (rc != SQLITE_OK) {
    handleError(rc, f0_.get());
    result = rc;
  }
  return result;
}

// Fills up to *count versions, newest first, none later than backuptime. A backuptime of 0 is not
// taken as "latest" here; get_latest_file does that.
int TaskStore::get_file(uint64_t filehash, FileRecord* recs, int* count, uint64_t backuptime) {
  Call call(*this);
  if (!call) {
    *count = 0;
    return kStoreClosed;
  }
  return get_file_locked(filehash, recs, count, backuptime);
}

// In the read methods of this file "_locked" means that the caller has entered the store through a
// Call. This one can therefore run many times inside one Call and one transaction, as
// get_latest_files and get_dirfile do.
int TaskStore::get_file_locked(uint64_t filehash, FileRecord* recs, int* count, uint64_t backuptime) {
  const int cap = *count;
  *count = 0;
  if (cap <= 0) return SQLITE_OK;
  IndexUse st(*this, f0_, IX_GET_FILE, 0, file_table_of(filehash));
  if (st.rc() != SQLITE_OK) return st.rc();
  // Under a task's view the rows of other tasks' runs are passed over.
  const TaskRows* view = thread_task_rows();
  // A view that failed to load cannot tell whose rows these are, so its error is returned instead
  // of a guess.
  if (view != nullptr && view->failed != 0) return view->failed;
  st->bind_u64(1, filehash);
  st->bind_u64(2, backuptime);
  st->bind_i64(3, 0);
  // A limit of -1 means none in SQLite. The owner is tested only after the row is read, so a limit
  // in SQL would count foreign rows too: with room for 1 and another task's row as the newest, it
  // would hide the task's own older version.
  st->bind_i64(4, view != nullptr ? -1 : cap);
  int n = 0;
  while (n < cap && st->step() == SQLITE_ROW) {
    // Read into a local record first, so that a row passed over leaves nothing in the caller's
    // array.
    FileRecord row;
    row.filehash = filehash;
    read_file_row(*st, row);
    if (view == nullptr || view->owns(row.backuptime)) recs[n++] = std::move(row);
  }
  *count = n;
  int rc = st.reset();
  if (rc != SQLITE_OK) handleError(rc, f0_.get());
  return rc;
}

// rec.backuptime is both input and output: the upper bound on entry, with 0 for the newest, and
// the version found on return. When none is found, rec keeps its values.
int TaskStore::get_latest_file(FileRecord& rec) {
  Call call(*this);
  if (!call) return kStoreClosed;
  int n = 1;
  int rc = get_file_locked(rec.filehash, &rec, &n, latest_if_zero(rec.backuptime));
  if (rc != SQLITE_OK) return rc;
  return n == 0 ? plat::err::kFileNotFound : SQLITE_OK;
}

int TaskStore::get_latest_files(const uint64_t* filehashes, FileRecord* recs, uint8_t* found, int count) {
  // Cleared before anything can fail, so the marks are valid on every return. After an error at
  // one hash, the marks of those before it stay set and those from it on are 0.
  for (int i = 0; i < count; ++i) found[i] = 0;
  Call call(*this);
  if (!call) return kStoreClosed;
  // One read transaction: the shared lock and the check of the journal once
  // for all of them, not once per row.
  Transaction txn(&f0_);
  for (int i = 0; i < count; ++i) {
    int n = 1;
    const int rc = get_file_locked(filehashes[i], &recs[i], &n, kLatestBackupTime);
    if (rc != SQLITE_OK) return rc;
    found[i] = n == 1 ? 1 : 0;
  }
  const int rc = txn.commit();
  if (rc != SQLITE_OK) handleError(rc, f0_.get());
  return rc;
}

int TaskStore::rewrite_file(const FileRecord& rec) {
  int one = 1;
  return rewrite_files(&rec, &one);
}

// All or nothing: *count is either the full number or 0. Returning before the commit lets the
// transaction's destructor drop the rows already rewritten.
int TaskStore::rewrite_files(const FileRecord* recs, int* count) {
  const int cap = *count;
  *count = 0;
  Call call(*this);
  if (!call) return kStoreClosed;
  if (cap <= 0) return SQLITE_OK;
  Transaction txn(&f0_);
  for (int i = 0; i < cap; ++i) {
    const int rc = rewrite_file_locked(recs[i]);
    // Nothing of a failed call is kept, as when it was one row per call.
    if (rc != SQLITE_OK) return rc;
  }
  const int rc = txn.commit();
  if (rc != SQLITE_OK) {
    handleError(rc, f0_.get());
    return rc;
  }
  *count = cap;
  return SQLITE_OK;
}

// Updates the version in place if a row has the same filehash, namehash, backuptime and filesize;
// otherwise it replaces the version by delete and insert. A stored size of 10 and a new size of
// 12, say, match no row, so the old row goes and the new one is added. The caller's transaction
// must be open, or a failed insert would leave the version without its row.
int TaskStore::rewrite_file_locked(const FileRecord& rec) {
  bool rewritten = false;
  {
    // The inner block ends this use before the delete begins, so the update is reset and its slot
    // unlocked by then.
    IndexUse st(*this, f0_, IX_REWRITE_FILE, 0, file_table_of(rec.filehash));
    int rc = st.rc();
    if (rc != SQLITE_OK) return rc;
    bind_file_row(*st, rec);
    // The returned row tells whether a version was there: the connection's
    // change count may be another thread's by now.
    rc = st->step();
    // With "returning", the changed row is handed out before the statement is finished. One more
    // step has to reach SQLITE_DONE.
    if (rc == SQLITE_ROW) {
      rewritten = true;
      rc = st->step();
    }
    if (rc != SQLITE_DONE) {
      handleError(rc, f0_.get());
      return rc;
    }
  }
  if (rewritten) return SQLITE_OK;
  // No row of this size: any other row of the version (the hand-off row of
  // a file that shrank or grew while read) goes, or a reader could take it.
  if (int rc = delete_version(f0_, IX_DEL_FILE, 0, file_table_of(rec.filehash), rec.filehash, rec.backuptime);
      rc != SQLITE_OK) {
    return rc;
  }
  IndexUse st(*this, f0_, IX_ADD_FILE, 0, file_table_of(rec.filehash));
  int rc = st.rc();
  if (rc != SQLITE_OK) return rc;
  bind_file_row(*st, rec);
  rc = st->step();
  if (rc == SQLITE_DONE) return SQLITE_OK;
  handleError(rc, f0_.get());
  return rc;
}

// Removes only the rows in the file table. The version's block list and its entries in directory
// lists are deleted by del_fileindex and del_dirfile.
int TaskStore::del_file(uint64_t filehash, uint64_t backuptime) {
  Call call(*this);
  if (!call) return kStoreClosed;
  return delete_version(f0_, IX_DEL_FILE, 0, file_table_of(filehash), filehash, backuptime);
}

// ---------------------------------------------------------------- directory contents

int TaskStore::add_dirfile(uint64_t dirhash, uint64_t backuptime, const uint64_t* filehashes, int* count) {
  // The length is taken before *count is zeroed, so each early return reports no rows written.
  const int cap = *count;
  *count = 0;
  Call call(*this);
  if (!call) return kStoreClosed;
  if (cap <= 0) return SQLITE_OK;
  // The callback writes row i and returns its code. All rows go to one table, since the table
  // depends on the directory and not on the child.
  return insert_rows(&df0_, cap, count, [&](int i) {
    IndexUse st(*this, df0_, IX_ADD_DIRFILE, 0, dir_table_of(dirhash));
    if (st.rc() != SQLITE_OK) return st.rc();
    st->bind_u64(1, dirhash);
    st->bind_u64(2, backuptime);
    st->bind_u64(3, filehashes[i]);
    int rc = st->step();
    if (rc == SQLITE_DONE) return SQLITE_OK;
    handleError(rc, df0_.get());
    return rc;
  });
}

// Like add_dirfile, but the rows may belong to different directories and versions, so the table is
// worked out for each row.
int TaskStore::add_dirfiles(const DirFileRow* rows, int* count) {
  const int cap = *count;
  *count = 0;
  Call call(*this);
  if (!call) return kStoreClosed;
  if (cap <= 0) return SQLITE_OK;
  return insert_rows(&df0_, cap, count, [&](int i) {
    IndexUse st(*this, df0_, IX_ADD_DIRFILE, 0, dir_table_of(rows[i].dirhash));
    if (st.rc() != SQLITE_OK) return st.rc();
    st->bind_u64(1, rows[i].dirhash);
    st->bind_u64(2, rows[i].backuptime);
    st->bind_u64(3, rows[i].filehash);
    int rc = st->step();
    if (rc == SQLITE_DONE) return SQLITE_OK;
    handleError(rc, df0_.get());
    return rc;
  });
}

// Stores that the directory was empty at this time. If version 100 lists three children and they
// are gone at 200, a version 200 without any row would not be found, and a read at 200 would
// answer with the three children of 100.
int TaskStore::add_empty_dirlist(uint64_t dirhash, uint64_t backuptime) {
  int one = 1;
  return add_dirfile(dirhash, backuptime, &kEmptyDirMark, &one);
}

// Drops the error code: 0 means no version as well as a failed read. Callers that must tell them
// apart use the overload with the code.
uint32_t TaskStore::get_dir_backuptime(uint64_t dirhash, uint64_t backuptime) {
  uint32_t version = 0;
  get_dir_backuptime(dirhash, backuptime, &version);
  return version;
}

int TaskStore::get_dir_backuptime(uint64_t dirhash, uint64_t backuptime, uint32_t* version) {
  *version = 0;
  Call call(*this);
  if (!call) return kStoreClosed;
  return get_dir_backuptime_locked(dirhash, backuptime, version);
}

int TaskStore::get_dir_backuptime_locked(uint64_t dirhash, uint64_t backuptime, uint32_t* version) {
  return newest_owned(backuptime, version,
                      [&](uint64_t upto, uint32_t* found) { return dir_backuptime_any(dirhash, upto, found); });
}

// The newest version at or before backuptime that belongs to the thread's task, or simply the
// newest one without a view. Asked for 90 with versions 100, 80 and 50, of which the task owns
// only 50: newest_any(90) gives 80, which is foreign, the next try is 79 and gives 50. No version
// left gives 0 with SQLITE_OK.
int TaskStore::newest_owned(uint64_t backuptime, uint32_t* version,
                            const std::function<int(uint64_t, uint32_t*)>& newest_any) {
  *version = 0;
  const TaskRows* view = thread_task_rows();
  if (view != nullptr && view->failed != 0) return view->failed;
  for (uint64_t upto = backuptime;;) {
    uint32_t found = 0;
    if (const int rc = newest_any(upto, &found); rc != SQLITE_OK) return rc;
    // Each step passes over one second of another task's run.
    if (found == 0 || view == nullptr || view->owns(found)) {
      *version = found;
      return SQLITE_OK;
    }
    // found is not 0 here, so this cannot wrap. newest_any answers nothing later than upto, so the
    // bound gets smaller with every turn and the loop ends.
    upto = found - 1;
  }
}

// The newest version whoever wrote it; newest_owned applies the view on top.
int TaskStore::dir_backuptime_any(uint64_t dirhash, uint64_t backuptime, uint32_t* version) {
  *version = 0;
  IndexUse st(*this, df0_, IX_DIR_BACKUPTIME, 0, dir_table_of(dirhash));
  if (st.rc() != SQLITE_OK) return st.rc();
  st->bind_u64(1, dirhash);
  st->bind_u64(2, backuptime);
  int rc = st->step();
  // max() answers one row, NULL (read as 0) when there is none.
  if (rc == SQLITE_ROW) {
    *version = st->column_u32(0);
    return SQLITE_OK;
  }
  // The query always has a row to give, so an end without one is turned into an error instead of
  // passing for "no version".
  if (rc == SQLITE_DONE) rc = kNoStatement;
  handleError(rc, df0_.get());
  return rc;
}

int TaskStore::get_dirfile_hashes(uint64_t dirhash, uint64_t* filehashes, int* count, int offset,
                                  uint64_t backuptime) {
  Call call(*this);
  if (!call) {
    *count = 0;
    return kStoreClosed;
  }
  return get_dirfile_hashes_locked(dirhash, filehashes, count, offset, backuptime);
}

// First finds the version, then reads a page of exactly that version; offset counts within its
// children. Children of older versions are never mixed in.
int TaskStore::get_dirfile_hashes_locked(uint64_t dirhash, uint64_t* filehashes, int* count, int offset,
                                         uint64_t backuptime) {
  const int cap = *count;
  *count = 0;
  if (cap <= 0) return SQLITE_OK;
  uint32_t version = 0;
  // A failed read of the version is no empty directory.
  if (int rc = get_dir_backuptime_locked(dirhash, backuptime, &version); rc != SQLITE_OK) return rc;
  IndexUse st(*this, df0_, IX_GET_DIRFILE, 0, dir_table_of(dirhash));
  if (st.rc() != SQLITE_OK) return st.rc();
  st->bind_u64(1, dirhash);
  st->bind_u64(2, version);
  st->bind_i64(3, offset);
  st->bind_i64(4, cap);
  int n = 0;
  while (n < cap && st->step() == SQLITE_ROW) filehashes[n++] = st->column_u64(0);
  *count = n;
  int rc = st.reset();
  if (rc != SQLITE_OK) handleError(rc, df0_.get());
  return rc;
}

// Reads a whole list without the caller having to know its length. Where get_dirfile_hashes steps
// once per child, this takes one row whose blob holds all keys, 8 bytes each.
int TaskStore::get_dirfile_hash_list(uint64_t dirhash, uint64_t backuptime, std::vector<uint64_t>* hashes) {
  hashes->clear();
  Call call(*this);
  if (!call) return kStoreClosed;
  uint32_t version = 0;
  if (int rc = get_dir_backuptime_locked(dirhash, backuptime, &version); rc != SQLITE_OK) return rc;
  // No version at all: an empty list and success, without a second query.
  if (version == 0) return SQLITE_OK;
  IndexUse st(*this, df0_, IX_GET_DIRFILE_PACKED, 0, dir_table_of(dirhash));
  if (st.rc() != SQLITE_OK) return st.rc();
  st->bind_u64(1, dirhash);
  st->bind_u64(2, version);
  int rc = st->step();
  if (rc == SQLITE_ROW) {
    // A copy of the column, so it stays valid after the statement is reset below.
    const std::string packed = st->column_blob(0);
    // A blob of 24 bytes gives 3 hashes.
    hashes->resize(packed.size() / sizeof(uint64_t));
    // Skipped for an empty list, whose data() may be null; memcpy must not be given a null pointer
    // even for zero bytes.
    if (!hashes->empty()) std::memcpy(hashes->data(), packed.data(), hashes->size() * sizeof(uint64_t));
    rc = st.reset();
  } else if (rc == SQLITE_DONE) {
    rc = kNoStatement;
  }
  if (rc != SQLITE_OK) {
    hashes->clear();
    handleError(rc, df0_.get());
  }
  return rc;
}

// Tells whether one child is in the version valid at backuptime, without reading the list. This
// query does not leave out the empty-list mark, so a filehash of 0 asks for the mark itself.
int TaskStore::dirfile_lists(uint64_t dirhash, uint64_t backuptime, uint64_t filehash, bool* listed) {
  *listed = false;
  Call call(*this);
  if (!call) return kStoreClosed;
  uint32_t version = 0;
  if (int rc = get_dir_backuptime_locked(dirhash, backuptime, &version); rc != SQLITE_OK) return rc;
  if (version == 0) return SQLITE_OK;
  IndexUse st(*this, df0_, IX_DIRFILE_LISTS, 0, dir_table_of(dirhash));
  if (st.rc() != SQLITE_OK) return st.rc();
  st->bind_u64(1, dirhash);
  st->bind_u64(2, version);
  st->bind_u64(3, filehash);
  const int step = st->step();
  if (step == SQLITE_ROW) *listed = true;
  // A hit leaves the statement unfinished, so it is reset here. After a failed step the step's own
  // code is kept.
  int rc = step == SQLITE_ROW || step == SQLITE_DONE ? st.reset() : step;
  if (rc != SQLITE_OK) handleError(rc, df0_.get());
  return rc;
}

// Reads the child hashes from df0_, then each child's record from f0_. A child whose record is
// missing or unreadable is only logged: it stays in the result with its hash and the requested
// backuptime, so *count is the number of listed children and not of records found.
int TaskStore::get_dirfile(uint64_t dirhash, FileRecord* recs, int* count, int offset, uint64_t backuptime) {
  Call call(*this);
  if (!call) {
    *count = 0;
    return kStoreClosed;
  }
  std::vector<uint64_t> hashes(*count > 0 ? static_cast<size_t>(*count) : 0);
  int rc = get_dirfile_hashes_locked(dirhash, hashes.data(), count, offset, backuptime);
  if (rc != SQLITE_OK) return rc;
  // The children's rows in one read transaction: the shared lock and the
  // check of the journal once for the directory, not once per child.
  Transaction txn(&f0_);
  for (int i = 0; i < *count; ++i) {
    // Cleared first, so a child that is not found shows nothing left over from the caller's array.
    recs[i] = FileRecord();
    recs[i].filehash = hashes[i];
    recs[i].backuptime = backuptime;
    // Input and output of the call below, so it must be set to 1 again for every child.
    int one = 1;
    int frc = get_file_locked(hashes[i], &recs[i], &one, latest_if_zero(backuptime));
    if (frc == SQLITE_OK && one == 0) frc = plat::err::kFileNotFound;
    if (frc != SQLITE_OK) {
      LOG_WARN("get file %llu, backuptime:%llu fail:%d", static_cast<unsigned long long>(hashes[i]),
               static_cast<unsigned long long>(backuptime), frc);
    }
  }
  rc = txn.commit();
  if (rc != SQLITE_OK) handleError(rc, f0_.get());
  return rc;
}

// Removes the whole version including an empty-list mark, after which reads at this time fall back
// to the next older version.
int TaskStore::del_dirfile(uint64_t dirhash, uint64_t backuptime) {
  Call call(*this);
  if (!call) return kStoreClosed;
  return delete_version(df0_, IX_DEL_DIRFILE, 0, dir_table_of(dirhash), dirhash, backuptime);
}

// ---------------------------------------------------------------- file block lists

int TaskStore::add_fileindex(uint64_t filehash, const uint8_t* blockhashes, int* count, uint64_t backuptime,
                             uint32_t first_seq) {
  // blockhashes holds the ids one after another, kBlockHashLen bytes each. A long list can be
  // written in parts: after 500 ids from first_seq 0, the next call passes 500.
  const int cap = *count;
  *count = 0;
  Call call(*this);
  if (!call) return kStoreClosed;
  if (cap <= 0) return SQLITE_OK;
  const unsigned file = fileblock_file_of(filehash);
  Database& db = fb_[file];
  return insert_rows(&db, cap, count, [&](int i) {
    IndexUse st(*this, db, IX_ADD_FILEINDEX, file, fileblock_table_of(filehash));
    if (st.rc() != SQLITE_OK) return st.rc();
    st->bind_u64(1, filehash);
    st->bind_u64(2, backuptime);
    // Widened before the addition, so a sequence number near the 32-bit limit does not wrap to a
    // small one.
    st->bind_i64(3, static_cast<int64_t>(first_seq) + i);
    st->bind_blob(4, blockhashes + static_cast<size_t>(i) * kBlockHashLen, kBlockHashLen);
    int rc = st->step();
    if (rc == SQLITE_DONE) return SQLITE_OK;
    handleError(rc, db.get());
    return rc;
  });
}

void TaskStore::add_fileindexes(FileBlockList* lists, int count) {
  // Preset for the early return below: a closed store then leaves its code in every list.
  for (int i = 0; i < count; ++i) {
    lists[i].written = 0;
    lists[i].result = kStoreClosed;
  }
  Call call(*this);
  if (!call) return;
  // One transaction per block-list file, each list's rows in their order.
  for (unsigned file = 0; file < 2; ++file) {
    Database& db = fb_[file];
    std::optional<Transaction> txn;
    for (int l = 0; l < count; ++l) {
      FileBlockList& list = lists[l];
      if (fileblock_file_of(list.filehash) != file) continue;
      // Begun at the first list that belongs to this file, so a file without lists is not locked
      // at all.
      if (!txn) txn.emplace(&db);
      list.result = SQLITE_OK;
      for (int i = 0; i < list.count; ++i) {
        IndexUse st(*this, db, IX_ADD_FILEINDEX, file, fileblock_table_of(list.filehash));
        int rc = st.rc();
        if (rc == SQLITE_OK) {
          st->bind_u64(1, list.filehash);
          st->bind_u64(2, list.backuptime);
          st->bind_i64(3, static_cast<int64_t>(list.first_seq) + i);
          st->bind_blob(4, list.blockhashes + static_cast<size_t>(i) * kBlockHashLen, kBlockHashLen);
          rc = st->step();
          if (rc == SQLITE_DONE) {
            rc = SQLITE_OK;
          } else {
            handleError(rc, db.get());
          }
        }
        // Only this list ends here. Its rows before the failure and the other lists of the file
        // are still committed, so written tells how many leading rows of the list were stored.
        if (rc != SQLITE_OK) {
          list.result = rc;
          break;
        }
        ++list.written;
      }
    }
    if (!txn) continue;
    const int crc = txn->commit();
    if (crc == SQLITE_OK) continue;
    handleError(crc, db.get());
    // A failed commit takes back what the loop above reported, but only for lists of this file;
    // the other file has its own transaction.
    for (int l = 0; l < count; ++l) {
      if (fileblock_file_of(lists[l].filehash) != file) continue;
      lists[l].written = 0;
      lists[l].result = crc;
    }
  }
}

uint32_t TaskStore::get_fileindex_backuptime(uint64_t filehash, uint64_t backuptime) {
  uint32_t version = 0;
  get_fileindex_backuptime(filehash, backuptime, &version);
  return version;
}

int TaskStore::get_fileindex_backuptime(uint64_t filehash, uint64_t backuptime, uint32_t* version) {
  *version = 0;
  Call call(*this);
  if (!call) return kStoreClosed;
  return get_fileindex_backuptime_locked(filehash, backuptime, version);
}

int TaskStore::get_fileindex_backuptime_locked(uint64_t filehash, uint64_t backuptime, uint32_t* version) {
  return newest_owned(backuptime, version,
                      [&](uint64_t upto, uint32_t* found) { return fileindex_backuptime_any(filehash, upto, found); });
}

// The counterpart of dir_backuptime_any for block lists, which also picks one of two files by the
// filehash.
int TaskStore::fileindex_backuptime_any(uint64_t filehash, uint64_t backuptime, uint32_t* version) {
  *version = 0;
  Database& db = fb_[fileblock_file_of(filehash)];
  IndexUse st(*this, db, IX_FILEINDEX_BACKUPTIME, fileblock_file_of(filehash), fileblock_table_of(filehash));
  if (st.rc() != SQLITE_OK) return st.rc();
  st->bind_u64(1, filehash);
  st->bind_u64(2, backuptime);
  int rc = st->step();
  if (rc == SQLITE_ROW) {
    *version = st->column_u32(0);
    return SQLITE_OK;
  }
  if (rc == SQLITE_DONE) rc = kNoStatement;
  handleError(rc, db.get());
  return rc;
}

int TaskStore::get_fileindex(uint64_t filehash, uint8_t* blockhashes, int* count, int offset,
                             uint64_t backuptime) {
  Call call(*this);
  if (!call) {
    *count = 0;
    return kStoreClosed;
  }
  return get_fileindex_locked(filehash, blockhashes, count, offset, backuptime);
}

// Finds the version first and then reads it by its exact time, in two statements. This is the way
// that respects a task's view, as the version comes from newest_owned.
int TaskStore::get_fileindex_locked(uint64_t filehash, uint8_t* blockhashes, int* count, int offset,
                                    uint64_t backuptime) {
  const int cap = *count;
  *count = 0;
  if (cap <= 0) return SQLITE_OK;
  uint32_t version = 0;
  if (int rc = get_fileindex_backuptime_locked(filehash, backuptime, &version); rc != SQLITE_OK) return rc;
  return read_fileindex_ids(IX_GET_FILEINDEX, filehash, version, blockhashes, count, cap, offset);
}

// Serves two statements whose four parameters have the same numbers. The meaning of backuptime
// depends on the kind: for IX_GET_FILEINDEX it is the exact version, for IX_GET_VERSION_FILEINDEX
// the upper bound from which the statement finds the version itself.
int TaskStore::read_fileindex_ids(IndexStatement kind, uint64_t filehash, uint64_t backuptime, uint8_t* blockhashes,
                                  int* count, int cap, int offset) {
  const unsigned file = fileblock_file_of(filehash);
  Database& db = fb_[file];
  IndexUse st(*this, db, kind, file, fileblock_table_of(filehash));
  if (st.rc() != SQLITE_OK) return st.rc();
  st->bind_u64(1, filehash);
  st->bind_u64(2, backuptime);
  st->bind_i64(3, offset);
  st->bind_i64(4, cap);
  int n = 0;
  while (n < cap && st->step() == SQLITE_ROW) {
    copy_blockhash(*st, 0, blockhashes + static_cast<size_t>(n) * kBlockHashLen);
    ++n;
  }
  *count = n;
  int rc = st.reset();
  if (rc != SQLITE_OK) handleError(rc, db.get());
  return rc;
}

int TaskStore::get_version_fileindex(uint64_t filehash, uint8_t* blockhashes, int* count, int offset,
                                     uint64_t backuptime) {
  const int cap = *count;
  *count = 0;
  Call call(*this);
  if (!call) return kStoreClosed;
  if (cap <= 0) return SQLITE_OK;
  // The single statement would pick the newest version of any task, so under a view the two-step
  // read is used. It takes its room from *count, which was zeroed above and must be set again.
  if (thread_task_rows() != nullptr) {
    *count = cap;
    return get_fileindex_locked(filehash, blockhashes, count, offset, backuptime);
  }
  return read_fileindex_ids(IX_GET_VERSION_FILEINDEX, filehash, backuptime, blockhashes, count, cap, offset);
}

int TaskStore::get_fileindex_blocks(uint64_t filehash, BlockRecord* recs, int* count, int offset,
                                    uint64_t backuptime) {
  // The store asked is the one current_task_store points to at this moment; without one the call
  // ends like a call on a closed store.
  TaskStore* cur = current_task_store.load(std::memory_order_acquire);
  if (cur == nullptr) {
    *count = 0;
    return closed_result();
  }
  return cur->get_fileindex_blocks_here(filehash, recs, count, offset, backuptime);
}

// Joins a version's block list with the block records, in list order. The returned code is that of
// the list alone: a block that cannot be read does not show in it.
int TaskStore::get_fileindex_blocks_here(uint64_t filehash, BlockRecord* recs, int* count, int offset,
                                         uint64_t backuptime) {
  Call call(*this);
  if (!call) {
    *count = 0;
    return kStoreClosed;
  }
  std::vector<uint8_t> ids(*count > 0 ? static_cast<size_t>(*count) * kBlockHashLen : 0);
  int rc = get_fileindex_locked(filehash, ids.data(), count, offset, backuptime);
  for (int i = 0; i < *count; ++i) {
    recs[i] = BlockRecord();
    std::memcpy(recs[i].blockhash, ids.data() + static_cast<size_t>(i) * kBlockHashLen, kBlockHashLen);
    get_block_locked(recs[i]);  // a missing block leaves the id and zeros
  }
  return rc;
}

// Deletes the list only; the block records themselves stay and are removed with del_block.
int TaskStore::del_fileindex(uint64_t filehash, uint64_t backuptime) {
  Call call(*this);
  if (!call) return kStoreClosed;
  return delete_version(fb_[fileblock_file_of(filehash)], IX_DEL_FILEINDEX, fileblock_file_of(filehash),
                        fileblock_table_of(filehash), filehash, backuptime);
}

// ---------------------------------------------------------------- key/value reads

std::string TaskStore::get_value(const std::string& key) {
  // Asks the current store, as get_fileindex_blocks does, while get_value_here reads the store it
  // is called on.
  TaskStore* cur = current_task_store.load(std::memory_order_acquire);
  if (cur == nullptr) {
    closed_result();
    return std::string();
  }
  return cur->get_value_here(key);
}

// A missing key, a stored empty value and a failed read all give an empty string; only the failed
// step is recorded through handleError.
std::string TaskStore::get_value_here(const std::string& key) {
  Call call(*this);
  if (!call) return std::string();
  StatementUse st(tstmt(ST_GET_VALUE));
  if (!st.ok()) return std::string();
  st->bind_text(1, key);
  int rc = st->step();
  // The returned string is built before st goes out of scope and resets the row it is read from.
  if (rc == SQLITE_ROW) return st->column_blob(0);
  if (rc != SQLITE_DONE) handleError(rc, tdb());
  return std::string();
}

int64_t TaskStore::get_int64_value(const std::string& key) {
  // Values are written as unsigned decimal text: the wrapping parser turns
  // the text of 2^64 - 1 back into -1.
  return dec_to_int64(get_value_here(key).c_str());
}

// ---------------------------------------------------------------- upload queue

int TaskStore::insert_swap_row(const uint8_t* blockhash) {
  // The caller holds m_'s transaction or its mutex, so that a single row does not slip into
  // another thread's open transaction.
  StatementUse st(qstmts_[QS_INSERT].get());
  if (!st.ok()) return kNoStatement;
  st->bind_blob(1, blockhash, kBlockHashLen);
  int rc = st->step();
  if (rc == SQLITE_DONE) return SQLITE_OK;
  handleError(rc, m_.get());
  return rc;
}

int TaskStore::add_swap_block(const uint8_t* blockhash) {
  Call call(*this);
  if (!call) return kStoreClosed;
  std::lock_guard<std::mutex> single(m_.txn_mutex());
  return insert_swap_row(blockhash);
}

// The same scheme as add_blocks_each, for the one queue file: all rows in one transaction, then
// row by row if it fails. With three rows of which the second fails, the first is rolled back too,
// and all three are tried again on their own.
int TaskStore::add_swap_blocks(const uint8_t* blockhashes, int n, int* results) {
  if (n <= 0) return SQLITE_OK;
  Call call(*this);
  if (!call) {
    for (int i = 0; i < n; ++i) results[i] = kStoreClosed;
    return kStoreClosed;
  }
  int rc = SQLITE_OK;
  {
    Transaction txn(&m_);
    // Stops at the first failure; the commit is then skipped and the end of the scope rolls the
    // rows back.
    for (int i = 0; i < n && rc == SQLITE_OK; ++i) rc = insert_swap_row(blockhashes + static_cast<size_t>(i) * kBlockHashLen);
    if (rc == SQLITE_OK) {
      rc = txn.commit();
      if (rc != SQLITE_OK) handleError(rc, m_.get());
    }
  }
  int first_failure = SQLITE_OK;
  for (int i = 0; i < n; ++i) {
    if (rc != SQLITE_OK) {
      // Taken for each row, after the transaction above has ended and released it. Other writers
      // can get in between two rows.
      std::lock_guard<std::mutex> single(m_.txn_mutex());
      results[i] = insert_swap_row(blockhashes + static_cast<size_t>(i) * kBlockHashLen);
    } else {
      results[i] = SQLITE_OK;
    }
    if (first_failure == SQLITE_OK) first_failure = results[i];
  }
  return first_failure;
}

int64_t TaskStore::get_swap_blocks(uint8_t* blockhashes, int64_t* rowids, int* count, int64_t after_rowid) {
  // Forwarded before *count is touched, as the owner reads the room from it.
  if (served_by_owner()) return owner_->get_swap_blocks(blockhashes, rowids, count, after_rowid);
  const int cap = *count;
  *count = 0;
  Call call(*this);
  if (!call) return 0;
  if (cap <= 0) return 0;
  StatementUse st(qstmts_[QS_READ_AFTER].get());
  if (!st.ok()) return 0;
  st->bind_i64(1, after_rowid);
  st->bind_i64(2, cap);
  int n = 0;
  while (n < cap && st->step() == SQLITE_ROW) {
    rowids[n] = st->column_i64(0);
    copy_blockhash(*st, 1, blockhashes + static_cast<size_t>(n) * kBlockHashLen);
    ++n;
  }
  *count = n;
  int rc = st.reset();
  if (rc != SQLITE_OK) handleError(rc, m_.get());
  // The rowid of the last row filled in, to be passed as after_rowid for the next page. 0 means
  // that no row was read, whether the queue had none or the read failed.
  return n > 0 ? rowids[n - 1] : 0;
}

int TaskStore::del_swap_block(int64_t rowid) {
  if (served_by_owner()) return owner_->del_swap_block(rowid);
  Call call(*this);
  if (!call) return kStoreClosed;
  // Keeps the delete out of another thread's open transaction on this connection, whose rollback
  // would bring the row back.
  std::lock_guard<std::mutex> single(m_.txn_mutex());
  StatementUse st(qstmts_[QS_DELETE].get());
  if (!st.ok()) return kNoStatement;
  st->bind_i64(1, rowid);
  int rc = st->step();
  if (rc == SQLITE_DONE) return SQLITE_OK;
  handleError(rc, m_.get());
  return rc;
}

}  // namespace vantorel::taskstore
