/*
 * Supplies the SQL of the catalogue's SQLite files, and two helpers that turn a table number into
 * SQL text and a block id into a hash. TaskStore runs the CREATE texts while it fills a new file;
 * those with "%u" pass through numbered_sql once per table number. After the schema upgrade it
 * prepares the two statement arrays by enum index. Rows are spread over numbered tables by a hash
 * modulo the table count, so existing files depend on the hash and the counts staying as they are.
 */
#include "client/catalogue/taskschema.h"

namespace vantorel::taskstore {

// Every column but a key is NOT NULL with a default, so a row written by an
// older version that lacks a column still reads as a complete record.
const char* const kCreateV0 =
    "create table if not exists v0(key VARCHAR(255) PRIMARY KEY ASC, val BLOB(4096))";

// taskid is SQLite's rowid, so ST_ADD_TASK leaves it out and SQLite assigns it. kservertask makes
// a second insert of the same ttype and servertaskid fail. "if not exists" never alters an
// existing table: a new column also needs an ALTER in upgrade_old_schema and a higher
// kSchemaVersion, as backuplimit and description show.
const char* const kCreateT0 =
    "create table if not exists t0("
    "taskid INTEGER PRIMARY KEY ASC,"
    "servertaskid BIGINT NOT NULL DEFAULT 0,"
    "ttype TINYINT NOT NULL DEFAULT 0,"
    "createtime INTEGER UNSIGNED NOT NULL DEFAULT 0,"
    "taskname VARCHAR(255) NOT NULL DEFAULT '',"
    "backuppath VARCHAR(2048) NOT NULL DEFAULT '',"
    "strategy VARCHAR(255) NOT NULL DEFAULT '',"
    "stype TINYINT NOT NULL DEFAULT 0,"
    "tistate TINYINT NOT NULL DEFAULT 0,"
    "filter VARCHAR(255) NOT NULL DEFAULT '',"
    "instance VARCHAR(4096) NOT NULL DEFAULT '',"
    "host VARCHAR(255) NOT NULL DEFAULT '',"
    "port SMALLINT NOT NULL DEFAULT 0,"
    "username VARCHAR(255) NOT NULL DEFAULT '',"
    "password VARCHAR(255) NOT NULL DEFAULT '',"
    "backuplimit VARCHAR(255) NOT NULL DEFAULT '',"
    "description VARCHAR(255) NOT NULL DEFAULT '',"
    "CONSTRAINT kservertask UNIQUE (ttype ASC, servertaskid ASC))";

// The run columns shared by tl0 and vdd0 (vdd0 keeps a shorter errmsg).
#define ZRV_LEGACY_COLUMNS(ERRMSG_LEN)                       \
  "taskid BIGINT NOT NULL DEFAULT 0,"                        \
  "tstate TINYINT NOT NULL DEFAULT 0,"                       \
  "errcode INTEGER NOT NULL DEFAULT 0,"                      \
  "errmsg VARCHAR(" ERRMSG_LEN ") NOT NULL DEFAULT '',"      \
  "priority TINYINT NOT NULL DEFAULT 0,"                     \
  "scheduletime INTEGER UNSIGNED NOT NULL DEFAULT 0,"        \
  "starttime INTEGER UNSIGNED NOT NULL DEFAULT 0,"           \
  "finishtime INTEGER UNSIGNED NOT NULL DEFAULT 0,"          \
  "totalsize BIGINT UNSIGNED NOT NULL DEFAULT 0,"            \
  "scansize BIGINT UNSIGNED NOT NULL DEFAULT 0,"             \
  "changesize BIGINT UNSIGNED NOT NULL DEFAULT 0,"           \
  "transize BIGINT UNSIGNED NOT NULL DEFAULT 0,"             \
  "totalfilenum INTEGER UNSIGNED NOT NULL DEFAULT 0,"        \
  "changefilenum INTEGER UNSIGNED NOT NULL DEFAULT 0,"       \
  "tranfilenum INTEGER UNSIGNED NOT NULL DEFAULT 0,"         \
  "flag INTEGER UNSIGNED NOT NULL DEFAULT 0,"                \
  "dbsize BIGINT UNSIGNED NOT NULL DEFAULT 0,"               \
  "tag VARCHAR(255) NOT NULL DEFAULT '',"

// ktasklegacy lets ST_ADD_TASKLEGACY, an "insert or replace", overwrite the row of the same taskid
// and scheduletime; without it each state change would add another row.
const char* const kCreateTl0 =
    "create table if not exists tl0(" ZRV_LEGACY_COLUMNS("4096")
    "CONSTRAINT ktasklegacy UNIQUE (taskid ASC, scheduletime DESC))";

// Serves ST_FIRST_WAITING, where priority 5 at time 200 comes before 5 at 300 and before 1 at 100.
// The index gives that order within one tstate only, and the query covers two.
const char* const kCreateKtlsp =
    "create index if not exists ktlsp on tl0(tstate ASC, priority DESC, scheduletime ASC)";

// No constraint here: a path added twice under one taskid and addtime gives two rows, and
// ST_TASKFILE_NUM counts both.
const char* const kCreateTf0 =
    "create table if not exists tf0("
    "taskid BIGINT NOT NULL DEFAULT 0,"
    "addtime INTEGER UNSIGNED NOT NULL DEFAULT 0,"
    "fpath VARCHAR(255) NOT NULL DEFAULT '')";

// Helps find the list in force at a given time: with addtimes 100, 200 and 300,
// ST_LATEST_TASKFILE_TIME asked for 250 answers 200. If none is old enough, max() still returns
// one row, holding NULL.
const char* const kCreateKtaskfile =
    "create index if not exists ktaskfile on tf0(taskid ASC, addtime DESC)";

const char* const kCreateTr0 =
    "create table if not exists tr0("
    "restoreid INTEGER PRIMARY KEY ASC,"
    "taskid BIGINT NOT NULL DEFAULT 0,"
    "restoretime INTEGER UNSIGNED NOT NULL DEFAULT 0,"
    "backuptime INTEGER UNSIGNED NOT NULL DEFAULT 0,"
    "restorepath VARCHAR(255) NOT NULL DEFAULT '')";

// restoreid refers to tr0, but no foreign key is declared, so SQLite neither checks it nor removes
// these rows along with their restore.
const char* const kCreateRf0 =
    "create table if not exists rf0("
    "restoreid INTEGER NOT NULL DEFAULT 0,"
    "file VARCHAR(255) NOT NULL DEFAULT '')";

// begintime is the primary key, so two rows can't share one. upgrade_old_schema runs this text
// too, and "if not exists" lets it pass over a table already there.
const char* const kCreateVdi0 =
    "create table if not exists vdi0("
    "begintime INTEGER PRIMARY KEY ASC,"
    "splittime INTEGER UNSIGNED NOT NULL DEFAULT 0,"
    "finishtime INTEGER UNSIGNED NOT NULL DEFAULT 0,"
    "flag INTEGER UNSIGNED NOT NULL DEFAULT 0,"
    "legacynum INTEGER UNSIGNED NOT NULL DEFAULT 0,"
    "blocknum INTEGER UNSIGNED NOT NULL DEFAULT 0,"
    "dirnum INTEGER UNSIGNED NOT NULL DEFAULT 0,"
    "filenum INTEGER UNSIGNED NOT NULL DEFAULT 0,"
    "sizeorigin BIGINT UNSIGNED NOT NULL DEFAULT 0,"
    "sizereal BIGINT UNSIGNED NOT NULL DEFAULT 0,"
    "tag VARCHAR(255) NOT NULL DEFAULT '')";

// The column macro ends in a comma, so a constraint or column must follow it. SQLite does not
// enforce the 64 in VARCHAR(64); the limit holds only if the writer keeps to it.
const char* const kCreateVdd0 =
    "create table if not exists vdd0("
    "begintime INTEGER UNSIGNED NOT NULL DEFAULT 0," ZRV_LEGACY_COLUMNS("64")
    "CONSTRAINT kvdt UNIQUE (begintime DESC, taskid ASC, scheduletime DESC))";

#undef ZRV_LEGACY_COLUMNS

// A row belongs in table filehash % 89: filehash 1000 goes to t21. All tables can reuse the
// constraint name kfile, because SQLite does not require constraint names to be unique within a
// file.
const char* const kCreateFileTable =
    "create table if not exists t%u("
    "filehash BIGINT NOT NULL DEFAULT 0,"
    "namehash BIGINT NOT NULL DEFAULT 0,"
    "name VARCHAR(255) NOT NULL DEFAULT '',"
    "fstate TINYINT NOT NULL DEFAULT 0,"
    "errcode INTEGER NOT NULL DEFAULT 0,"
    "backuptime INTEGER UNSIGNED NOT NULL DEFAULT 0,"
    "filesize BIGINT UNSIGNED NOT NULL DEFAULT 0,"
    "scansize BIGINT UNSIGNED NOT NULL DEFAULT 0,"
    "changesize BIGINT UNSIGNED NOT NULL DEFAULT 0,"
    "transize BIGINT UNSIGNED NOT NULL DEFAULT 0,"
    "ctime BIGINT UNSIGNED NOT NULL DEFAULT 0,"
    "atime BIGINT UNSIGNED NOT NULL DEFAULT 0,"
    "mtime BIGINT UNSIGNED NOT NULL DEFAULT 0,"
    "fmod SMALLINT NOT NULL DEFAULT 0,"
    "filetype TINYINT NOT NULL DEFAULT 0,"
    "acl VARCHAR(255) NOT NULL DEFAULT '',"
    "CONSTRAINT kfile UNIQUE (filehash ASC, backuptime DESC, filesize DESC))";

// Index names, unlike constraint names, must be unique within a file, hence the number in both
// places. Without "if not exists" a second run fails, so this belongs only in the transaction that
// creates the file.
const char* const kCreateFileNameIndex = "create index kfilename%u on t%u(namehash ASC, backuptime DESC)";

const char* const kCreateDirTable =
    "create table if not exists t%u("
    "dirhash BIGINT NOT NULL DEFAULT 0,"
    "backuptime INTEGER UNSIGNED NOT NULL DEFAULT 0,"
    "filehash BIGINT NOT NULL DEFAULT 0,"
    "CONSTRAINT kdirfile UNIQUE (dirhash ASC, backuptime DESC, filehash ASC))";

// Both fb files hold all 127 tables. The low bit of filehash picks the file and filehash % 127 the
// table: 1000 goes to t111 of fb0. The constraint's index also yields the blocks of one version in
// blockseq order.
const char* const kCreateFileBlockTable =
    "create table if not exists t%u("
    "filehash BIGINT NOT NULL DEFAULT 0,"
    "backuptime INTEGER UNSIGNED NOT NULL DEFAULT 0,"
    "blockseq INTEGER UNSIGNED NOT NULL DEFAULT 0,"
    "blockhash BLOB(20) NOT NULL DEFAULT '',"
    "CONSTRAINT kfileblock UNIQUE (filehash ASC, backuptime DESC, blockseq ASC))";

// The closing parenthesis is left out so that each text below can end the list or add a column
// first. blockhash has no default, so an insert must supply it, and a table holds each hash once.
#define ZERVA_BLOCK_TABLE_COLUMNS            \
  "create table if not exists t%u("          \
  "blockhash BLOB(20) NOT NULL UNIQUE,"      \
  "blocksize INTEGER NOT NULL DEFAULT 0,"    \
  "originbsize INTEGER NOT NULL DEFAULT 0,"  \
  "flag BIGINT NOT NULL DEFAULT 0,"          \
  "storageid BIGINT NOT NULL DEFAULT 0,"     \
  "storageoffset BIGINT NOT NULL DEFAULT 0"
const char* const kCreateBlockTable = ZERVA_BLOCK_TABLE_COLUMNS ")";
// The same table as kAddR5Blocks leaves it.
const char* const kCreateBlockTableR5 = ZERVA_BLOCK_TABLE_COLUMNS ",r5blocks BLOB(240) NOT NULL DEFAULT '')";
#undef ZERVA_BLOCK_TABLE_COLUMNS

// ALTER has no "if not exists" and fails on a column already present, which is why add_r5blocks
// asks has_r5blocks first. SQLite accepts a NOT NULL column here only with a non-null default,
// which existing rows then show.
const char* const kAddR5Blocks = "alter table t%u add column r5blocks BLOB(240) NOT NULL DEFAULT ''";

// wub0 is made with file m, wub1 by enable_cloud5_locked. The implicit rowid identifies an entry,
// and the same hash may be queued more than once.
const char* const kCreateQueueTable = "create table if not exists wub%u(blockhash BLOB(20) NOT NULL)";

// The order must match TaskStatement: a swapped entry would still prepare, then run under the
// wrong name. Parameters are numbered by first appearance, so in ST_SET_VALUE $key is 1 and $val
// is 2; moving a name or a selected column shifts the positions callers use. In "limit
// $offset,$tasknum" the offset comes first.
const char* const kTaskStatementSql[kTaskStatementCount] = {
    "insert into t0(servertaskid,ttype,createtime,taskname,backuppath,strategy,stype,tistate,filter,"
    "instance,host,port,username,password,backuplimit,description) values($servertaskid,$ttype,"
    "$createtime,$taskname,$backuppath,$strategy,$stype,$tistate,$filter,$instance,$host,$port,"
    "$username,$password,$backuplimit,$description)",
    "select servertaskid,ttype,createtime,taskname,backuppath,strategy,stype,tistate,filter,instance,"
    "host,port,username,password,backuplimit,description from t0 where taskid=$taskid",
    "update t0 set taskname=$taskname,backuppath=$backuppath,strategy=$strategy,stype=$stype,"
    "tistate=$tistate,filter=$filter,instance=$instance,host=$host,port=$port,username=$username,"
    "password=$password,backuplimit=$backuplimit,description=$description where taskid=$taskid",
    "select max(taskid) from t0",
    "select taskid,createtime,taskname,backuppath,strategy,stype,tistate,filter,instance,host,port,"
    "username,password,backuplimit,description from t0 where servertaskid=$servertaskid and "
    "ttype=$ttype",
    "select taskid,servertaskid,ttype,createtime,taskname,backuppath,strategy,stype,tistate,filter,"
    "instance,host,port,username,password,backuplimit,description from t0 limit $offset,$tasknum",
    "select count(*) from tf0 where taskid=$taskid and addtime=$addtime",
    "select max(addtime) from tf0 where taskid=$taskid and addtime<=$addtime",
    "select fpath from tf0 where taskid=$taskid and addtime=$addtime limit $offset,$filenum",
    "select count(*) from tl0 where taskid=$taskid and tstate>=$startstate and tstate<=$endstate",
    "insert into tr0(taskid,restoretime,backuptime,restorepath) values($taskid,$restoretime,"
    "$backuptime,$restorepath)",
    "select restoreid,backuptime,restorepath from tr0 where taskid=$taskid and "
    "restoretime=$restoretime",
    "select max(restoreid) from tr0",
    "insert into rf0(restoreid,file) values($restoreid, $file)",
    "select taskid,tstate,priority,scheduletime from tl0 where tstate=2 or tstate=22 order by "
    "priority desc,scheduletime asc limit 1",
    "insert or replace into tl0(taskid,tstate,errcode,errmsg,priority,scheduletime,starttime,"
    "finishtime,totalsize,scansize,changesize,transize,totalfilenum,changefilenum,tranfilenum,flag,"
    "dbsize,tag) values($taskid,$tstate,$errcode,$errmsg,$priority,$scheduletime,$starttime,"
    "$finishtime,$totalsize,$scansize,$changesize,$transize,$totalfilenum,$changefilenum,"
    "$tranfilenum,$flag,$dbsize,$tag)",
    "select tstate,errcode,errmsg,priority,starttime,finishtime,totalsize,scansize,changesize,"
    "transize,totalfilenum,changefilenum,tranfilenum,flag,dbsize,tag from tl0 where taskid=$taskid "
    "and scheduletime=$scheduletime",
    "select tstate,errcode,errmsg,priority,scheduletime,starttime,finishtime,totalsize,scansize,"
    "changesize,transize,totalfilenum,changefilenum,tranfilenum,flag,dbsize,tag from tl0 where "
    "taskid=$taskid and scheduletime>=$fromtime and scheduletime<$totime and "
    "tstate>=$startstate and tstate<=$endstate order by scheduletime desc limit $offset,$tasknum",
    "select distinct scheduletime from tl0 where taskid=$taskid order by scheduletime desc limit "
    "$offset,$vnum",
    "select max(scheduletime) from tl0 where taskid=$taskid and tstate>=$startstate and "
    "tstate<=$endstate",
    "insert or replace into v0(key,val) values($key,$val)",
    "select val from v0 where key=$key",
};

// Entries follow QueueStatement. The read pages by rowid: with rows 1 to 5 and $num 2, $rowid 0
// gives 1 and 2, then $rowid 2 gives 3 and 4. Deleting by rowid leaves another entry with the same
// hash queued.
const char* const kQueueStatementSql[kQueueStatementCount] = {
    "insert into wub0 values($blockhash)",
    "select rowid,blockhash from wub0 where rowid>$rowid limit $num",
    "delete from wub0 where rowid=$rowid",
};

// text must not be null. A text without "%u" comes back unchanged, and any other "%" is left
// alone, as this is plain replacement and not printf formatting.
std::string numbered_sql(const char* text, unsigned n) {
  std::string out(text);
  const std::string num = std::to_string(n);
  // The search resumes after the inserted digits, whose count differs from the two characters
  // replaced when n is below 10 or above 99.
  for (size_t p = out.find("%u"); p != std::string::npos; p = out.find("%u", p + num.size())) {
    out.replace(p, 2, num);
  }
  return out;
}

// Bytes 1, 2, 3 give 1, then 35, then 1158: even, so file b0, and 1158 % 89 = 1, so table t1. With
// n 0 the result is 0.
uint32_t block_hash32(const uint8_t* blockhash, size_t n) {
  uint32_t h = 0;
  // The product wraps modulo 2^32, which is well defined for uint32_t; a signed h could overflow.
  for (size_t i = 0; i < n; ++i) h = h * 33u + blockhash[i];
  return h;
}

}  // namespace vantorel::taskstore
