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
// that run's copy holds everything written before t.
#pragma once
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

// The first and the last moment that some chain of ascending covers; false
// when no chain covers any. Moments between chains may still be uncovered:
// covering_version tells.
bool covered_span(const std::vector<taskstore::TaskLegacyRecord>& ascending, uint64_t* first, uint64_t* last);

// What the full run that begins the chain of ascending[i] noted about its
// dump (for example the events it could not hold); empty when nothing.
std::string dump_note(const std::vector<taskstore::TaskLegacyRecord>& ascending, size_t i);

// The successful binary-log versions of a task, oldest name first: 0 or the
// catalogue's code.
int read_chain_versions(uint64_t taskid, std::vector<taskstore::TaskLegacyRecord>* ascending);

// The version a restore of taskid to the requested time t takes: the first
// successful version at or after t (else the newest), and for a binary-log
// version the version of the chain that covers t, t read as `how` says. 0;
// kFileNotFound when the task has no successful version (*why empty) or no
// chain covers t (*why says so); or the catalogue's code (*why empty).
int version_for_time(uint64_t taskid, uint64_t t, TimeIs how, taskstore::TaskLegacyRecord* chosen,
                     std::string* why);

}  // namespace vantorel::rtchain
