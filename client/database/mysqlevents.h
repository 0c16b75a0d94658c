// The scheduled events of a MySQL server around an in-place restore. A
// backup may lack some of them (the dump tool cannot dump the events of a
// database whose name holds a quote), and a restore that rebuilds the
// event table from its dump then removes them from the server: the
// restore's result must name what it removed. Called on the thread that
// runs the restore.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/database/dbpcontext.h"

namespace vantorel {

// The server's scheduled events as `db`.`name` texts, sorted: (0, "") or
// why they could not be read.
DbResult read_server_events(const std::string& host, uint16_t port, const std::string& user,
                            const std::string& password, std::vector<std::string>* events);

// Of the sorted lists before and after a restore, the note on the events
// that are gone ("" when none): at most a few are named, the rest counted.
std::string events_removed_note(const std::vector<std::string>& before, const std::vector<std::string>& after);

// Remembers the server's events before a restore and says afterwards which
// of them it removed. A list that could not be read says so instead: a
// restore never ends as if it had kept what it may have removed.
class EventsAround {
 public:
  EventsAround(const std::string& host, uint16_t port, const std::string& user, const std::string& password);
  // Reads the events before the restore touches the server.
  void before();
  // The note once the restore has ended ("" when nothing was removed).
  std::string after() const;

 private:
  std::string host_;
  uint16_t port_;
  std::string user_;
  std::string password_;
  std::vector<std::string> before_;
  std::string unread_;  // why the events before could not be read
};

}  // namespace vantorel
