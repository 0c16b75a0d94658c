/*
 * Lists a server's scheduled events before and after a restore and turns those that vanished into
 * a note. EventsAround::before keeps either the sorted list or the reason it could not be read;
 * after reads a second list and compares the two through events_removed_note. before must run
 * first: without it both the list and the reason are empty, and after would report nothing gone.
 */
#include "client/database/mysqlevents.h"

#include <algorithm>
#include <iterator>

#include "client/database/mysqlclient.h"
#include "client/database/mysqldumpobjects.h"
#include "client/database/mysqltool.h"
#include "lib/common/logger.h"

namespace vantorel {

namespace {

// At most this many events are named in a note; the rest are counted.
constexpr size_t kNamedEventsMax = 10;

}  // namespace

DbResult read_server_events(const std::string& host, uint16_t port, const std::string& user,
                            const std::string& password, std::vector<std::string>* events) {
  events->clear();
  MysqlClient client(user, password, "", host, "", port, kMysqlCharset, "");
  int32_t rc = client.connect();
  MysqlResult res;
  // Skipped when the connection failed, so both failures leave through the one return below.
  if (rc == 0 && client.query_rows("SELECT EVENT_SCHEMA, EVENT_NAME FROM information_schema.EVENTS", &res) < 0) {
    rc = client.errno_() != 0 ? client.errno_() : -1;
  }
  if (rc != 0) return DbResult{rc, "cannot list the scheduled events: " + client.error()};
  while (res.fetch_row() == 0) {
    events->push_back(quoted_mysql_name(res.get_field(0)) + "." + quoted_mysql_name(res.get_field(1)));
  }
  // set_difference needs both lists sorted, and the query asks for no order.
  std::sort(events->begin(), events->end());
  return DbResult{};
}

std::string events_removed_note(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::vector<std::string> gone;
  // With a, b, c before and a, c, d after, only b is left; an event that is new afterwards is
  // ignored.
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
  if (gone.empty()) return std::string();
  std::string names;
  for (size_t i = 0; i < gone.size() && i < kNamedEventsMax; ++i) names += (i == 0 ? "" : ", ") + gone[i];
  // With 13 events gone, ten are named and " and 3 more" follows.
  if (gone.size() > kNamedEventsMax) names += " and " + std::to_string(gone.size() - kNamedEventsMax) + " more";
  return "scheduled events the server held before the restore are gone after it: " + names;
}

EventsAround::EventsAround(const std::string& host, uint16_t port, const std::string& user,
                           const std::string& password)
    : host_(host), port_(port), user_(user), password_(password) {}

void EventsAround::before() {
  const DbResult read = read_server_events(host_, port_, user_, password_, &before_);
  // A non-empty text is also the failure flag that after tests; the message of a failed read has a
  // fixed beginning, so it is never empty.
  unread_ = read.code == 0 ? std::string() : read.message;
  if (!unread_.empty()) LOG_WARN("before the restore: %s", unread_.c_str());
}

std::string EventsAround::after() const {
  if (!unread_.empty()) {
    return "whether the restore removed scheduled events is unknown (" + unread_ + " before it)";
  }
  std::vector<std::string> now;
  const DbResult read = read_server_events(host_, port_, user_, password_, &now);
  if (read.code != 0) {
    return "whether the restore removed scheduled events is unknown (" + read.message + " after it)";
  }
  const std::string note = events_removed_note(before_, now);
  if (!note.empty()) LOG_WARN("%s", note.c_str());
  return note;
}

}  // namespace vantorel
