// A full disk on demand for catalogue tests: a VFS over SQLite's default
// one that lets writes through until the armed one, then fails that write
// and every later one with a full disk (errno ENOSPC, as the kernel reports
// it) until the disk is freed. A failed write leaves the file untouched.
// It also fails the reads of chosen files as a failing disk does (errno
// EIO), until they are let through again.
//
// install() registers it as SQLite's default VFS, so the gathering VFS and
// plain connections both write through it; it must run before the first
// catalogue file opens in the process (a test file's static initialiser).
#pragma once
#include <cstdint>

namespace testsupport::faultvfs {

// 0, or the SQLite code of the registration.
int install();
// Writes n-1 more writes through, then fails from the n-th on (n >= 1).
void fill_at(int64_t n);
// As fill_at, but the disk has room again right after the n-th write
// failed (another program freed space).
void fail_once(int64_t n);
// The disk has room again; returns the writes counted since fill_at.
int64_t free_space();
// Whether a write failed since fill_at.
bool hit();
// Every read of a file whose name (the last component) begins with
// `prefix` fails from now on; an empty prefix lets every read through
// again. Pages a connection holds in its cache are not read.
void fail_reads(const char* prefix);

}  // namespace testsupport::faultvfs
