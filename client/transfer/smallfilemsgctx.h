// Contexts of the transmitters' small-file upload (189) and its answer (190).
// The scheduler builds the request for its task-database copy; the
// transmitter that stores the file answers the request's sender. Both travel
// with ctx_kind 3 and are deleted by their receiver.
#pragma once
#include <cstdint>
#include <string>

#include "lib/asyncpp/msgcontext.h"

namespace vantorel {

// The payload of 189 is the file as it is to be stored (enciphered by the
// sender), data_kind 1.
class NetTransmitterGroupPutSmallFileMsgCtx : public asyncpp::MsgContext {
 public:
  uint64_t servertaskid = 0;
  uint64_t is_db = 0;     // the scheduler's 0/1 database-task flag, widened with its sign
  std::string filename;   // "TASKDB.BAK" or "MASTERDB.BAK"
};

class NetTransmitterGroupPutSmallFileRespMsgCtx : public asyncpp::MsgContext {
 public:
  int32_t result = 0;     // 0 stored, else the error
  std::string filename;   // as named in the request
};

}  // namespace vantorel
