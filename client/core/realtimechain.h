// Which moments of a real-time MySQL task can be given back, and from which
// version: one rule for the scheduler's point-in-time restore and for the
// console's pages that offer those moments, so that what the console offers
// is what the restore does. Read on the caller's thread from the catalogue.
//
// A chain is a full run of the real-time mode (its dump) and the runs after
// it up to the next full run, each copying the binary logs written since
// the one before. A moment t is covered by the chain whose full run had
// finished by t (its dump was made some time before its finish, at a second
// the catalogue does not keep) and one of whose runs began at or after t:
// that run's copy holds everything written before t. Between two chains
// lies a gap: from the older chain's last copy to the newer one's dump
// (a few seconds when the older chain was carried up to it; longer when
// binary logs were purged before they were copied, or a full run was cut
// off during its dump). The functions here judge a list of versions; the
// catalogue's reads of them are in client/catalogue/rtchainversions.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/core/tasklegacyrecord.h"

namespace vantorel::rtchain {

// A version that holds binary logs (a run of the real-time mode).
bool holds_binlogs(const taskstore::TaskLegacyRecord& v);

// How a requested time is read: kVersion lets a version's own name stand for
// that version as it was saved (the console's list of versions); kMoment
// takes every time as a moment, a version's name too (a point-in-time
// restore: a name may lie before the run's dump or copy).
enum class TimeIs { kVersion, kMoment };

// Of ascending (successful binary-log versions, oldest name first), the
// index of the version a time t is restored from: the first version at or
// after t of the chain that covers t; with kVersion a version named t is
// that version. -1 with *why saying so when no chain covers t.
int covering_version(const std::vector<taskstore::TaskLegacyRecord>& ascending, uint64_t t, TimeIs how,
                     std::string* why);

// Moments [first, last], both ends included.
struct CoveredRange {
  uint64_t first = 0;
  uint64_t last = 0;
};

// The ranges of moments ascending covers, oldest first, apart from each
// other: what lies between two of them no version gives back. Empty when
// no chain covers any moment.
std::vector<CoveredRange> covered_ranges(const std::vector<taskstore::TaskLegacyRecord>& ascending);

// The moment in UTC as the texts about chains write it.
std::string moment_text(uint64_t t);

// How the note of a full run that begins a chain after a broken one goes
// on (why the chain before ended, and the moments lost); dump_note leaves
// it out.
inline constexpr char kNewChainNote[] = "a new chain of binary logs begins with this full backup: ";

// What the full run that begins the chain of ascending[i] noted about its
// dump (for example the events it could not hold); empty when nothing.
std::string dump_note(const std::vector<taskstore::TaskLegacyRecord>& ascending, size_t i);

}  // namespace vantorel::rtchain
