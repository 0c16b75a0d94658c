// ScriptedSqlSession: a SqlServerSession that answers from a script and
// records what it was asked, so the SQL Server engines can be driven
// through their statement sequences without a server.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "client/database/sqlserversession.h"

namespace testsupport {

class ScriptedSqlSession : public vantorel::SqlServerSession {
 public:
  struct Reply {
    vantorel::SqlStatus status;
    vantorel::SqlRows rows;
  };

  vantorel::SqlStatus create() override { return create_status; }
  vantorel::SqlStatus open(const std::string& server, const std::string& user,
                           const std::string& password) override {
    calls.push_back("open " + server + " " + user);
    opened_password = password;
    open_ = open_status.ok();
    return open_status;
  }
  int32_t connection_timeout() const override { return 15; }
  int32_t command_timeout() const override { return timeout; }
  void set_command_timeout(int32_t seconds) override { timeout = seconds; }
  vantorel::SqlStatus query(const std::string& sql, vantorel::SqlRows* rows) override {
    const Reply& r = reply(sql);
    *rows = r.rows;
    return r.status;
  }
  vantorel::SqlStatus execute(const std::string& sql) override { return reply(sql).status; }
  bool is_open() const override { return open_; }
  void close() override { open_ = false; }

  // The answer to one statement text; anything unscripted succeeds with no rows.
  void on(const std::string& sql, vantorel::SqlStatus status, vantorel::SqlRows rows = {}) {
    script[sql] = Reply{std::move(status), std::move(rows)};
  }
  // The statements run, in order (the log-on as "open <server> <user>").
  std::vector<std::string> statements() const {
    std::vector<std::string> out;
    for (const std::string& c : calls) {
      if (c.compare(0, 5, "open ") != 0) out.push_back(c);
    }
    return out;
  }

  vantorel::SqlStatus create_status;
  vantorel::SqlStatus open_status;
  int32_t timeout = 30;
  std::string opened_password;
  std::vector<std::string> calls;
  std::map<std::string, Reply> script;

 private:
  const Reply& reply(const std::string& sql) {
    calls.push_back(sql);
    auto it = script.find(sql);
    return it == script.end() ? ok_ : it->second;
  }

  Reply ok_;
  bool open_ = false;
};

}  // namespace testsupport
