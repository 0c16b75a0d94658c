// The boundary checks that keep hostile request values away from the
// database tools and statements.
#include "client/database/dbrequestcheck.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vantorel;

TEST(DbRequestCheck, HostsArePlainNamesOrAddresses) {
  for (const char* good : {"db.example.com", "127.0.0.1", "[::1]", "fe80::1", "my_host-2"}) {
    EXPECT_TRUE(db_host_valid(good)) << good;
  }
  for (const std::string& bad : {std::string(""), std::string("db host"), std::string("h;rm"), std::string("h'"),
                                 std::string("h\n"), std::string(254, 'a'), std::string("h/x")}) {
    EXPECT_FALSE(db_host_valid(bad)) << bad;
  }
  EXPECT_TRUE(db_host_valid(std::string(253, 'a')));
}

TEST(DbRequestCheck, FirstBadFieldIsNamedNotShown) {
  struct Case {
    const char* field;
    void (*spoil)(DbPContext*);
  } cases[] = {
      {"host", [](DbPContext* c) { c->host = "a host"; }},
      {"instance", [](DbPContext* c) { c->instance = "x\\y'"; }},
      {"user", [](DbPContext* c) { c->user = "o'brien"; }},
      {"password", [](DbPContext* c) { c->password = "pw\"x"; }},
      {"rpcPassword", [](DbPContext* c) { c->rpc_password = std::string("p\0w", 3); }},
      {"rpcPath", [](DbPContext* c) { c->rpc_path = "D:\\bak\r\n"; }},
      {"localMapPath", [](DbPContext* c) { c->local_map_path = "/"; }},
      {"localMapPath", [](DbPContext* c) { c->local_map_path = "bak/3/"; }},
      {"localMapPath", [](DbPContext* c) { c->local_map_path = "/bak/../etc/"; }},
      {"databases", [](DbPContext* c) { c->databases = {"sales", "x\x7f"}; }},
      {"databases", [](DbPContext* c) { c->databases = {""}; }},
  };
  DbPContext fine;
  fine.host = "127.0.0.1";
  fine.instance = ".\\SQLEXPRESS";
  fine.user = "sa";
  fine.password = "p w$;x#\\";
  fine.local_map_path = "/var/bak/3/";
  fine.rpc_path = "D:\\dbbak\\3\\";
  fine.databases = {"sales", "库 存", "a]b"};
  std::string field;
  EXPECT_EQ(0, check_db_request_fields(fine, &field)) << field;
  EXPECT_EQ(0, check_db_request_fields(DbPContext{}, &field)) << "empty means the local server, no path";
  for (const Case& c : cases) {
    DbPContext ctx = fine;
    c.spoil(&ctx);
    field.clear();
    EXPECT_EQ(kDbParamError, check_db_request_fields(ctx, &field)) << c.field;
    EXPECT_EQ(c.field, field);
  }
}

}  // namespace
