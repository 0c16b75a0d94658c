#include "client/catalogue/gatheringvfs.h"

#include "client/catalogue/sqlitedb.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

namespace vantorel::taskstore {

namespace {

constexpr size_t kGatherLimit = 1u << 20;
// The default VFS writes at most 128 KiB less one byte per call (it masks
// the length and reports a full disk for the rest), so gathered bytes go
// out in pieces below that.
constexpr size_t kWritePiece = 120u * 1024u;
// The first bytes of a journal header; a write of them at offset 0 begins
// the journal of a new transaction.
constexpr unsigned char kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr char kJournalSuffix[] = "-journal";

sqlite3_vfs* g_base = nullptr;

// One open file. The default VFS's own file object follows it in the same
// allocation (szOsFile covers both). A database file and its journal point
// at each other while both are open; both are used under the one mutex of
// their pager, so neither pointer needs a lock of its own.
struct GatherFile {
  sqlite3_file base;
  sqlite3_file* real;
  GatherFile* partner;
  std::string* name;     // database files: the key in the registry
  std::string* pending;  // journals whose database is known: gathered bytes
  sqlite3_int64 pending_at;
  // Journals: the file's size as this VFS wrote it, or -1 when unknown.
  // Known only while the database holds a reserved lock or more, so that
  // no one else can have written the journal since it was last asked.
  sqlite3_int64 size;
  int lock;              // database files: the lock level held
  bool gathering;        // from a new header until something else happens
};

static_assert(sizeof(GatherFile) % 8 == 0, "the default VFS's file object follows, aligned");

// Open database files by name. A name opened twice (two connections
// without a shared cache) is ambiguous: its journals are not gathered.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::pair<GatherFile*, int>> files;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: files may close at exit
  return *r;
}

void register_db(GatherFile* f, const char* name) {
  f->name = new (std::nothrow) std::string(name);
  if (f->name == nullptr) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto& slot = r.files[*f->name];
  slot.first = slot.second == 0 ? f : nullptr;
  ++slot.second;
}

void unregister_db(GatherFile* f) {
  if (f->name == nullptr) return;
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.files.find(*f->name);
    if (it != r.files.end() && --it->second.second == 0) r.files.erase(it);
  }
  delete f->name;
  f->name = nullptr;
}

GatherFile* find_db(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.files.find(name);
  return it == r.files.end() ? nullptr : it->second.first;
}

GatherFile* gf(sqlite3_file* f) { return reinterpret_cast<GatherFile*>(f); }

bool journal_held(const GatherFile* j) { return j->partner != nullptr && j->partner->lock >= SQLITE_LOCK_RESERVED; }

// Follows the journal's size through one of its writes or truncations.
void note_size(GatherFile* j, int rc, sqlite3_int64 end, bool truncated) {
  if (rc != SQLITE_OK || !journal_held(j)) {
    j->size = -1;
  } else if (j->size >= 0) {
    j->size = truncated ? end : std::max(j->size, end);
  }
}

int journal_write(GatherFile* j, const void* p, int n, sqlite3_int64 off) {
  int rc = j->real->pMethods->xWrite(j->real, p, n, off);
  note_size(j, rc, off + n, false);
  return rc;
}

// Writes what the journal gathered; keep says whether gathering goes on.
// SQLite was told those bytes were written, so a write that fails (a full
// disk) drops none of them: what did not reach the file stays gathered at
// its offset, every later operation on the journal tries it again first,
// and the database file is not written until it went out. The pager may
// ignore the error of a hint, never the one of a database write.
int flush(GatherFile* j, bool keep = false) {
  if (!keep) j->gathering = false;
  if (j->pending == nullptr || j->pending->empty()) return SQLITE_OK;
  int rc = SQLITE_OK;
  size_t done = 0;
  while (done < j->pending->size()) {
    const size_t n = std::min(kWritePiece, j->pending->size() - done);
    rc = journal_write(j, j->pending->data() + done, static_cast<int>(n),
                       j->pending_at + static_cast<sqlite3_int64>(done));
    if (rc != SQLITE_OK) break;
    done += n;
  }
  j->pending->erase(0, done);
  j->pending_at += static_cast<sqlite3_int64>(done);
  if (rc != SQLITE_OK) j->gathering = false;
  return rc;
}

int flush_partner(GatherFile* db) { return db->partner != nullptr ? flush(db->partner) : SQLITE_OK; }

// ---- database files (and every other file): the journal goes first

int db_close(sqlite3_file* f) {
  GatherFile* g = gf(f);
  int rc = flush_partner(g);
  if (g->partner != nullptr) g->partner->partner = nullptr;
  unregister_db(g);
  int crc = g->real->pMethods->xClose(g->real);
  return rc != SQLITE_OK ? rc : crc;
}
int db_read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
  return gf(f)->real->pMethods->xRead(gf(f)->real, p, n, off);
}
int db_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  int rc = flush_partner(gf(f));
  return rc != SQLITE_OK ? rc : gf(f)->real->pMethods->xWrite(gf(f)->real, p, n, off);
}
int db_truncate(sqlite3_file* f, sqlite3_int64 size) {
  int rc = flush_partner(gf(f));
  return rc != SQLITE_OK ? rc : gf(f)->real->pMethods->xTruncate(gf(f)->real, size);
}
int db_sync(sqlite3_file* f, int flags) {
  int rc = flush_partner(gf(f));
  return rc != SQLITE_OK ? rc : gf(f)->real->pMethods->xSync(gf(f)->real, flags);
}
int db_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return gf(f)->real->pMethods->xFileSize(gf(f)->real, size);
}
int db_lock(sqlite3_file* f, int level) {
  int rc = gf(f)->real->pMethods->xLock(gf(f)->real, level);
  if (rc == SQLITE_OK) gf(f)->lock = std::max(gf(f)->lock, level);
  return rc;
}
int db_unlock(sqlite3_file* f, int level) {
  GatherFile* g = gf(f);
  // Whatever is still gathered goes out before another process may look.
  int rc = flush_partner(g);
  int urc = g->real->pMethods->xUnlock(g->real, level);
  g->lock = std::min(g->lock, level);
  if (g->partner != nullptr && level < SQLITE_LOCK_RESERVED) g->partner->size = -1;
  return rc != SQLITE_OK ? rc : urc;
}
int db_check_reserved(sqlite3_file* f, int* out) {
  return gf(f)->real->pMethods->xCheckReservedLock(gf(f)->real, out);
}
int db_file_control(sqlite3_file* f, int op, void* arg) {
  return gf(f)->real->pMethods->xFileControl(gf(f)->real, op, arg);
}
int db_sector_size(sqlite3_file* f) { return gf(f)->real->pMethods->xSectorSize(gf(f)->real); }
int db_device(sqlite3_file* f) { return gf(f)->real->pMethods->xDeviceCharacteristics(gf(f)->real); }

// ---- journals

int j_close(sqlite3_file* f) {
  GatherFile* g = gf(f);
  int rc = flush(g);
  if (g->partner != nullptr) g->partner->partner = nullptr;
  delete g->pending;
  g->pending = nullptr;
  int crc = g->real->pMethods->xClose(g->real);
  return rc != SQLITE_OK ? rc : crc;
}
int j_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  GatherFile* g = gf(f);
  const size_t len = static_cast<size_t>(n);
  if (g->pending != nullptr && g->gathering &&
      off == g->pending_at + static_cast<sqlite3_int64>(g->pending->size())) {
    if (g->pending->size() + len > kGatherLimit) {
      int rc = flush(g, true);
      if (rc != SQLITE_OK) return rc;
    }
    g->pending->append(static_cast<const char*>(p), len);
    return SQLITE_OK;
  }
  int rc = flush(g);
  if (rc != SQLITE_OK) return rc;
  if (g->pending != nullptr && g->partner != nullptr && off == 0 && len >= sizeof kJournalMagic &&
      std::memcmp(p, kJournalMagic, sizeof kJournalMagic) == 0) {
    g->gathering = true;
    g->pending_at = 0;
    g->pending->append(static_cast<const char*>(p), len);
    return SQLITE_OK;
  }
  return journal_write(g, p, n, off);
}
int j_read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
  int rc = flush(gf(f));
  return rc != SQLITE_OK ? rc : gf(f)->real->pMethods->xRead(gf(f)->real, p, n, off);
}
int j_truncate(sqlite3_file* f, sqlite3_int64 size) {
  GatherFile* g = gf(f);
  int rc = flush(g);
  if (rc != SQLITE_OK) return rc;
  rc = g->real->pMethods->xTruncate(g->real, size);
  note_size(g, rc, size, true);
  return rc;
}
int j_sync(sqlite3_file* f, int flags) {
  int rc = flush(gf(f));
  return rc != SQLITE_OK ? rc : gf(f)->real->pMethods->xSync(gf(f)->real, flags);
}
// The pager asks for the journal's size after every commit (for the
// journal size limit); while the lock is held the answer is known here.
int j_file_size(sqlite3_file* f, sqlite3_int64* size) {
  GatherFile* g = gf(f);
  int rc = flush(g);
  if (rc != SQLITE_OK) return rc;
  if (g->size >= 0 && journal_held(g)) {
    *size = g->size;
    return SQLITE_OK;
  }
  rc = g->real->pMethods->xFileSize(g->real, size);
  g->size = rc == SQLITE_OK && journal_held(g) ? *size : -1;
  return rc;
}
int j_lock(sqlite3_file* f, int level) {
  int rc = flush(gf(f));
  return rc != SQLITE_OK ? rc : gf(f)->real->pMethods->xLock(gf(f)->real, level);
}
int j_unlock(sqlite3_file* f, int level) {
  int rc = flush(gf(f));
  return rc != SQLITE_OK ? rc : gf(f)->real->pMethods->xUnlock(gf(f)->real, level);
}
int j_check_reserved(sqlite3_file* f, int* out) {
  int rc = flush(gf(f));
  return rc != SQLITE_OK ? rc : gf(f)->real->pMethods->xCheckReservedLock(gf(f)->real, out);
}
int j_file_control(sqlite3_file* f, int op, void* arg) {
  int rc = flush(gf(f));
  gf(f)->size = -1;  // a size hint or chunk size may grow the file
  return rc != SQLITE_OK ? rc : gf(f)->real->pMethods->xFileControl(gf(f)->real, op, arg);
}

// Version 1: no shared memory and no memory mapping, which a rollback
// journal in PERSIST mode does not use.
const sqlite3_io_methods kDbMethods = {
    1,          db_close,  db_read, db_write, db_truncate, db_sync, db_file_size, db_lock, db_unlock,
    db_check_reserved, db_file_control, db_sector_size, db_device, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr};
const sqlite3_io_methods kJournalMethods = {
    1,          j_close, j_read, j_write, j_truncate, j_sync, j_file_size, j_lock, j_unlock,
    j_check_reserved, j_file_control, db_sector_size, db_device, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr};

int vfs_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  GatherFile* g = gf(file);
  g->base.pMethods = nullptr;
  g->real = reinterpret_cast<sqlite3_file*>(g + 1);
  g->partner = nullptr;
  g->name = nullptr;
  g->pending = nullptr;
  g->pending_at = 0;
  g->size = -1;
  g->lock = SQLITE_LOCK_NONE;
  g->gathering = false;
  int rc = g_base->xOpen(g_base, name, g->real, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  if ((flags & SQLITE_OPEN_MAIN_JOURNAL) != 0 && name != nullptr) {
    std::string db_name(name);
    const size_t suffix = sizeof kJournalSuffix - 1;
    if (db_name.size() > suffix && db_name.compare(db_name.size() - suffix, suffix, kJournalSuffix) == 0) {
      db_name.resize(db_name.size() - suffix);
      GatherFile* db = find_db(db_name);
      if (db != nullptr && db->partner == nullptr) {
        g->pending = new (std::nothrow) std::string;
        if (g->pending != nullptr) {
          g->partner = db;
          db->partner = g;
        }
      }
    }
    g->base.pMethods = &kJournalMethods;
    return SQLITE_OK;
  }
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) register_db(g, name);
  g->base.pMethods = &kDbMethods;
  return SQLITE_OK;
}

// Everything but opening is the default VFS's, called with its own object.
int vfs_delete(sqlite3_vfs*, const char* n, int sync) { return g_base->xDelete(g_base, n, sync); }
int vfs_access(sqlite3_vfs*, const char* n, int flags, int* out) { return g_base->xAccess(g_base, n, flags, out); }
int vfs_full_pathname(sqlite3_vfs*, const char* n, int size, char* out) {
  return g_base->xFullPathname(g_base, n, size, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* n) { return g_base->xDlOpen(g_base, n); }
void vfs_dl_error(sqlite3_vfs*, int n, char* msg) { g_base->xDlError(g_base, n, msg); }
void (*vfs_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_base->xDlSym(g_base, h, sym); }
void vfs_dl_close(sqlite3_vfs*, void* h) { g_base->xDlClose(g_base, h); }
int vfs_randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int vfs_sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int vfs_current_time(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int vfs_last_error(sqlite3_vfs*, int n, char* out) { return g_base->xGetLastError(g_base, n, out); }
int vfs_current_time64(sqlite3_vfs*, sqlite3_int64* out) { return g_base->xCurrentTimeInt64(g_base, out); }

sqlite3_vfs* make_vfs() {
  configure_sqlite();
  g_base = sqlite3_vfs_find(nullptr);
  if (g_base == nullptr || g_base->iVersion < 2 || g_base->xCurrentTimeInt64 == nullptr) return nullptr;
  static sqlite3_vfs vfs;
  vfs.iVersion = 2;
  vfs.szOsFile = static_cast<int>(sizeof(GatherFile)) + g_base->szOsFile;
  vfs.mxPathname = g_base->mxPathname;
  vfs.zName = kGatheringVfsName;
  vfs.xOpen = vfs_open;
  vfs.xDelete = vfs_delete;
  vfs.xAccess = vfs_access;
  vfs.xFullPathname = vfs_full_pathname;
  vfs.xDlOpen = vfs_dl_open;
  vfs.xDlError = vfs_dl_error;
  vfs.xDlSym = vfs_dl_sym;
  vfs.xDlClose = vfs_dl_close;
  vfs.xRandomness = vfs_randomness;
  vfs.xSleep = vfs_sleep;
  vfs.xCurrentTime = vfs_current_time;
  vfs.xGetLastError = vfs_last_error;
  vfs.xCurrentTimeInt64 = vfs_current_time64;
  return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? &vfs : nullptr;
}

}  // namespace

const char* gathering_vfs() {
  static sqlite3_vfs* vfs = make_vfs();
  return vfs != nullptr ? vfs->zName : nullptr;
}

}  // namespace vantorel::taskstore
