// Reaching the network share that a database task's dump directory lies on
// ("//server/share/..."), for the scheduler's SQL Server runs. The share is
// made reachable with the task's share credentials and answers the local
// directory at which its root is then found; the runs create and walk the
// dump directory below that one.
//
// This system has no built-in way to connect a network share for a service:
// the built-in mounter answers what the backup-path check answers for a
// network path (50, mount it on this machine and give its local path). A
// mounter that can connect one is installed with set_share_mounter. The
// share password is handed over in memory only: it never goes into a log
// line or onto a command line.
//
// Only the scheduler thread calls share_mounter(); set_share_mounter is
// called while no run is in progress.
#pragma once
#include <string>

#include "client/database/dbpcontext.h"

namespace vantorel {

class ShareMounter {
 public:
  virtual ~ShareMounter() = default;
  // Makes share ("//server/share/", ending in '/') reachable with the
  // credentials: (0, "") with *local_dir the directory that stands for it
  // here, else the reason.
  virtual DbResult mount(const std::string& share, const std::string& user, const std::string& password,
                         std::string* local_dir) = 0;
};

ShareMounter& share_mounter();
// nullptr puts the built-in mounter back; the caller keeps ownership.
void set_share_mounter(ShareMounter* mounter);

// "//name..." or "\\name...": a path on another machine.
bool is_network_path(const std::string& path);

// What a log line shows of a secret: "" when there is none, else "******".
const char* masked_secret(const std::string& secret);

}  // namespace vantorel
