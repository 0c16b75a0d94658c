// The gathering VFS: SQLite's default file layer with one change. The
// rollback journal of a transaction is written as a header and then, per
// changed page, three small writes (page number, page, checksum); on this
// system every write is a system call of its own, and a commit of one
// block row made ten of them. Here the journal's appends, from a new
// header on, are gathered in memory and written with one call as soon as
// anything else happens: before any write, truncation or sync of the
// database file itself, before any other operation on the journal, and
// when 1 MiB has gathered. So the kernel holds the whole journal before
// the first page of the database changes, exactly as without gathering,
// and a kill at any moment leaves the same files; the write that ends a
// transaction (the zeroed header) is never held back. While the database
// holds a reserved lock or more, no one else can write its journal, so the
// journal's size, which the pager asks for after every commit, is answered
// from what this VFS wrote instead of with a system call.
//
// A journal gathers only when its database file was opened through this
// VFS by the same connection (or the same shared cache); otherwise it is
// written as it comes.
#pragma once

namespace vantorel::taskstore {

constexpr const char* kGatheringVfsName = "zerva-gather";

// Registers the VFS once (any thread); returns its name for
// sqlite3_open_v2, or nullptr when it could not be registered (the default
// VFS serves then).
const char* gathering_vfs();

}  // namespace vantorel::taskstore
