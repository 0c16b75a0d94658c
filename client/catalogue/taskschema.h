// The catalogue's schema: the CREATE texts of the eight files, the texts of
// the prepared task-database and queue statements, and the choice of index
// table for a key. Used by TaskStore when it creates, upgrades and prepares
// its files, and by the index-table code to find the table of a row.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace vantorel::taskstore {

constexpr int kSchemaVersion = 3;

// Tables per index file.
constexpr unsigned kFileTables = 89;
constexpr unsigned kDirTables = 139;
constexpr unsigned kFileBlockTables = 127;
constexpr unsigned kBlockTables = 89;

// Task database (file t): each text creates one table or index.
extern const char* const kCreateV0;
extern const char* const kCreateT0;
extern const char* const kCreateTl0;
extern const char* const kCreateKtlsp;
extern const char* const kCreateTf0;
extern const char* const kCreateKtaskfile;
extern const char* const kCreateTr0;
extern const char* const kCreateRf0;
extern const char* const kCreateVdi0;
extern const char* const kCreateVdd0;

// Index files: printf texts taking the table number ("%u"); the file-name
// index takes it twice (index number, table number).
extern const char* const kCreateFileTable;
extern const char* const kCreateFileNameIndex;
extern const char* const kCreateDirTable;
extern const char* const kCreateFileBlockTable;
extern const char* const kCreateBlockTable;
extern const char* const kCreateBlockTableR5;  // with r5blocks, for cloud5
extern const char* const kAddR5Blocks;
extern const char* const kCreateQueueTable;

// The prepared statements of the task database, in their fixed order.
enum TaskStatement {
  ST_ADD_TASK,
  ST_GET_TASK,
  ST_UPDATE_TASK,
  ST_MAX_TASKID,
  ST_TASK_BY_SERVERTASKID,
  ST_GET_TASKS,
  ST_TASKFILE_NUM,
  ST_LATEST_TASKFILE_TIME,
  ST_GET_TASKFILE,
  ST_TASKLEGACY_NUM,
  ST_ADD_RESTORE,
  ST_GET_RESTORE,
  ST_MAX_RESTOREID,
  ST_ADD_RESTORE_FILE,
  ST_FIRST_WAITING,
  ST_ADD_TASKLEGACY,
  ST_GET_TASKLEGACY,
  ST_GET_TASKLEGACIES,
  ST_TASKLEGACY_TIMES,
  ST_LAST_TASKLEGACY_TIME,
  ST_SET_VALUE,
  ST_GET_VALUE,
  kTaskStatementCount
};
extern const char* const kTaskStatementSql[kTaskStatementCount];

// The prepared statements of the upload queue (file m).
enum QueueStatement { QS_INSERT, QS_READ_AFTER, QS_DELETE, kQueueStatementCount };
extern const char* const kQueueStatementSql[kQueueStatementCount];

// The kept statements of the index tables, one per kind and table.
enum IndexStatement : unsigned {
  IX_ADD_BLOCK,
  IX_ADD_BLOCK_R5,
  IX_UPDATE_BLOCK,
  IX_GET_BLOCK,
  IX_GET_BLOCK_R5,
  IX_DEL_BLOCK,
  IX_SCAN_BLOCKS,
  IX_ADD_FILE,
  IX_GET_FILE,
  IX_DEL_FILE,
  IX_REWRITE_FILE,
  IX_ADD_DIRFILE,
  IX_DIR_BACKUPTIME,
  IX_GET_DIRFILE,
  IX_DIRFILE_LISTS,
  IX_DEL_DIRFILE,
  IX_ADD_FILEINDEX,
  IX_FILEINDEX_BACKUPTIME,
  IX_GET_FILEINDEX,
  IX_DEL_FILEINDEX,
  IX_GET_VERSION_FILEINDEX,
  IX_GET_DIRFILE_PACKED,
  kIndexStatementCount
};

// A numbered CREATE/ALTER text: every "%u" of text replaced by n.
std::string numbered_sql(const char* text, unsigned n);

// Choice of table for a key. All arithmetic is unsigned.
inline unsigned file_table_of(uint64_t filehash) { return static_cast<unsigned>(filehash % kFileTables); }
inline unsigned dir_table_of(uint64_t dirhash) { return static_cast<unsigned>(dirhash % kDirTables); }
inline unsigned fileblock_file_of(uint64_t filehash) { return static_cast<unsigned>(filehash & 1u); }
inline unsigned fileblock_table_of(uint64_t filehash) {
  return static_cast<unsigned>(filehash % kFileBlockTables);
}
// The 32-bit x33 hash of a block id: h = h * 33 + byte over unsigned bytes.
uint32_t block_hash32(const uint8_t* blockhash, size_t n);
inline unsigned block_file_of(uint32_t h) { return h & 1u; }
inline unsigned block_table_of(uint32_t h) { return h % kBlockTables; }

}  // namespace vantorel::taskstore
