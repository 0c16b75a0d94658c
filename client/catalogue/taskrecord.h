// TaskRecord: one task of the catalogue (a row of t0), as the local control
// commands, the scheduler and the catalogue tools read and write it. The
// password is plain text here; TaskStore turns it into its stored form.
#pragma once
#include <cstdint>
#include <string>

namespace vantorel::taskstore {

struct TaskRecord {
  uint64_t taskid = 0;        // rowid of t0
  uint64_t servertaskid = 0;  // the control node's id; (ttype, servertaskid) is unique
  int32_t ttype = 0;
  uint64_t createtime = 0;    // Unix seconds
  std::string taskname;
  std::string backuppath;     // for a database task, the dump directory
  std::string strategy;       // schedule data as its writers format it
  int32_t stype = 0;          // schedule type
  int32_t tistate = 0;
  std::string filter;
  std::string instance;       // database instance
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::string password;       // plain
  std::string rpcusername;    // remote dump path credentials, packed into the instance column
  std::string rpcpassword;
  std::string rpcpath;        // empty when the dumps stay local
  std::string backuplimit;
  std::string description;
};

}  // namespace vantorel::taskstore
