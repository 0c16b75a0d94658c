/*
 * Puts a SQLite VFS in front of the default one and makes writes or reads fail on command. Each
 * file opened through it is a wrapper that hands calls on to the default VFS's own file object,
 * after f_write has asked disk_full() and f_read has asked read_fails(). The switches are globals
 * shared by all files opened this way. install() has to come first, since v_open and the other VFS
 * methods call through g_base.
 */
#include "tests/support/faultvfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "client/catalogue/sqlitedb.h"

namespace testsupport::faultvfs {

namespace {

sqlite3_vfs* g_base = nullptr;
std::atomic<int64_t> g_left{-1};    // writes still allowed; -1: no limit
std::atomic<int64_t> g_counted{0};
std::atomic<bool> g_hit{false};
std::atomic<bool> g_once{false};
std::mutex g_read_mutex;
std::string g_failing_reads;  // the prefix of the names whose reads fail; empty: none

struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;
  const char* name;  // SQLite keeps it until the file closes; null for a temporary file
};
static_assert(sizeof(FaultFile) % 8 == 0, "the default VFS's file object follows, aligned");

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

// True when this write finds the disk full.
bool disk_full() {
  if (g_left.load() < 0) return false;
  g_counted.fetch_add(1);
  // fetch_sub returns the value before the decrement. After fill_at(3) the limit is 2: two writes
  // see 2 and 1 and pass, the third sees 0 and fails.
  if (g_left.fetch_sub(1) > 0) return false;
  // A limit of 0 makes the next write fail as well; -1 lifts the limit, which is how fail_once
  // ends.
  g_left.store(g_once.load() ? -1 : 0);
  g_hit.store(true);
  return true;
}

int f_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
// True when reads of this file fail now.
bool read_fails(sqlite3_file* f) {
  const char* name = reinterpret_cast<FaultFile*>(f)->name;
  if (name == nullptr) return false;
  const char* slash = std::strrchr(name, '/');
  const char* last = slash != nullptr ? slash + 1 : name;
  std::lock_guard<std::mutex> lock(g_read_mutex);
  // An empty prefix would match every name in strncmp, so it is ruled out first. The prefix cat
  // matches /a/cat.db and also /a/cat.db-wal.
  return !g_failing_reads.empty() && std::strncmp(last, g_failing_reads.c_str(), g_failing_reads.size()) == 0;
}

int f_read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
  if (read_fails(f)) {
    errno = EIO;
    return SQLITE_IOERR_READ;
  }
  return real(f)->pMethods->xRead(real(f), p, n, off);
}
int f_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  if (disk_full()) {
    errno = ENOSPC;
    return SQLITE_FULL;
  }
  return real(f)->pMethods->xWrite(real(f), p, n, off);
}
// Only f_write uses up the limit; truncating and syncing are still passed on while the disk counts
// as full.
int f_truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int f_sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int f_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int f_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int f_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int f_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int f_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int f_sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int f_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }

// Version 1 has no shared-memory or mapping methods, hence the null entries. SQLite therefore
// reads through f_read instead of a mapping, and can use WAL only in exclusive locking mode.
const sqlite3_io_methods kMethods = {1,       f_close,    f_read,    f_write,  f_truncate, f_sync, f_size,
                                     f_lock,  f_unlock,   f_reserved, f_control, f_sector, f_device, nullptr,
                                     nullptr, nullptr,    nullptr,   nullptr,  nullptr};

int v_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  FaultFile* f = reinterpret_cast<FaultFile*>(file);
  // SQLite calls xClose only when pMethods is set, so it stays null until the real open has
  // succeeded.
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->name = name;
  int rc = g_base->xOpen(g_base, name, f->real, flags, out_flags);
  if (rc == SQLITE_OK) f->base.pMethods = &kMethods;
  return rc;
}
int v_delete(sqlite3_vfs*, const char* n, int sync) { return g_base->xDelete(g_base, n, sync); }
int v_access(sqlite3_vfs*, const char* n, int flags, int* out) { return g_base->xAccess(g_base, n, flags, out); }
int v_full(sqlite3_vfs*, const char* n, int size, char* out) { return g_base->xFullPathname(g_base, n, size, out); }
void* v_dlopen(sqlite3_vfs*, const char* n) { return g_base->xDlOpen(g_base, n); }
void v_dlerror(sqlite3_vfs*, int n, char* msg) { g_base->xDlError(g_base, n, msg); }
void (*v_dlsym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_base->xDlSym(g_base, h, sym); }
void v_dlclose(sqlite3_vfs*, void* h) { g_base->xDlClose(g_base, h); }
int v_random(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int v_sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int v_time(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int v_last_error(sqlite3_vfs*, int n, char* out) { return g_base->xGetLastError(g_base, n, out); }
int v_time64(sqlite3_vfs*, sqlite3_int64* out) { return g_base->xCurrentTimeInt64(g_base, out); }

}  // namespace

int install() {
  // SQLite keeps the pointer, so the structure must outlive install().
  static sqlite3_vfs vfs;
  if (g_base != nullptr) return SQLITE_OK;
  vantorel::taskstore::configure_sqlite();
  // Looked up before the registration below, which makes this VFS the default; afterwards the
  // lookup would return this VFS and its calls would end up in themselves.
  g_base = sqlite3_vfs_find(nullptr);
  if (g_base == nullptr) return SQLITE_ERROR;
  vfs.iVersion = 2;
  // SQLite allocates this many bytes per file: the wrapper and, behind it, the default VFS's
  // object.
  vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + g_base->szOsFile;
  vfs.mxPathname = g_base->mxPathname;
  vfs.zName = "zerva-test-full-disk";
  vfs.xOpen = v_open;
  vfs.xDelete = v_delete;
  vfs.xAccess = v_access;
  vfs.xFullPathname = v_full;
  vfs.xDlOpen = v_dlopen;
  vfs.xDlError = v_dlerror;
  vfs.xDlSym = v_dlsym;
  vfs.xDlClose = v_dlclose;
  vfs.xRandomness = v_random;
  vfs.xSleep = v_sleep;
  vfs.xCurrentTime = v_time;
  vfs.xGetLastError = v_last_error;
  vfs.xCurrentTimeInt64 = v_time64;
  return sqlite3_vfs_register(&vfs, 1);
}

void fill_at(int64_t n) {
  g_once.store(false);
  g_counted.store(0);
  g_hit.store(false);
  // Set last, so the counters are already reset when counting starts; n = 1 gives 0, and the very
  // next write fails.
  g_left.store(n - 1);
}

void fail_once(int64_t n) {
  fill_at(n);
  g_once.store(true);
}

int64_t free_space() {
  g_left.store(-1);
  return g_counted.load();
}

bool hit() { return g_hit.load(); }

void fail_reads(const char* prefix) {
  std::lock_guard<std::mutex> lock(g_read_mutex);
  g_failing_reads = prefix;
}

}  // namespace testsupport::faultvfs
