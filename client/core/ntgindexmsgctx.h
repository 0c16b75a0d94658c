// The context of the transmitters' index requests. It sits below the
// backup layer because the requesters (the directory and file processors,
// the rebuild) build it themselves, while only the transmitter reads it.
#pragma once
#include <cstdint>
#include <string>

#include "lib/asyncpp/msgcontext.h"

namespace vantorel {

// MSG_TYPE_NTG_PUT_FILE_INDEX, _PUT_DIR_INDEX, _GET_FILE_INDEX and
// _GET_DIR_INDEX (185, 187, 193, 195). Everything the transmitter sends or
// logs travels here by value: a requester frees its entries when a run ends,
// and a request may wait in a queue, go out again after a reconnect, or be
// answered after that. The answer carries cookie as its ctx and the
// request's ctx_extra (a run generation); the transmitter never reads
// through cookie.
class NetTransmitterGroupIndexMsgCtx : public asyncpp::MsgContext {
 public:
  uint64_t servertaskid = 0;
  int32_t tasktype = 0;
  uint64_t backuptime = 0;  // the version
  uint64_t filehash = 0;
  std::string text;  // puts: the index object as it is to be stored
  std::string path;  // for the log lines
  void* cookie = nullptr;
};

}  // namespace vantorel
