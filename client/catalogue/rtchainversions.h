// The catalogue's side of the chains of a real-time MySQL task
// (client/core/realtimechain.h judges them): which versions hold binary
// logs, and which version a restore to a moment takes. Called by the
// scheduler's restores and by the console's pages on their own threads;
// every read goes to the live task store.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/core/realtimechain.h"
#include "client/core/tasklegacyrecord.h"

namespace vantorel::rtchain {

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
