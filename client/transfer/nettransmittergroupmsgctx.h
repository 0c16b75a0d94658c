// Which messages are the transmitters' requests, and the message contexts
// of their small-file and deletion requests and of the small-file answers
// (the index requests' context is in client/core/ntgindexmsgctx.h).
// The requesters (the scheduler, the catalogue upkeep, the version deleter)
// build the request contexts with new and send them with ctx_kind 3; the
// transmitter builds the answer contexts the same way and the requester's
// message slot deletes them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/core/msgtypes.h"
#include "client/core/ntgindexmsgctx.h"
#include "lib/asyncpp/msgcontext.h"

namespace vantorel {

// The transmitters' put and get requests (not the deletions, nor the
// connection abort).
inline bool is_transmitter_request(uint32_t type) {
  switch (type) {
    case MSG_TYPE_NTG_PUT_CHUNK:
    case MSG_TYPE_NTG_GET_CHUNK:
    case MSG_TYPE_NTG_PUT_FILE_INDEX:
    case MSG_TYPE_NTG_PUT_DIR_INDEX:
    case MSG_TYPE_NTG_GET_FILE_INDEX:
    case MSG_TYPE_NTG_GET_DIR_INDEX:
    case MSG_TYPE_NTG_PUT_SMALL_FILE:
    case MSG_TYPE_NTG_GET_SMALL_FILE:
      return true;
    default:
      return false;
  }
}

// Whether an index request (185, 187, 193, 195) is for a file's index object;
// the others are for a directory's. The answer follows the request id.
inline bool is_file_index_request(uint32_t type) {
  return type == MSG_TYPE_NTG_PUT_FILE_INDEX || type == MSG_TYPE_NTG_GET_FILE_INDEX;
}

// MSG_TYPE_NTG_PUT_SMALL_FILE (189); the payload is the file as it is to be
// stored (enciphered by the sender).
class NetTransmitterGroupPutSmallFileMsgCtx : public asyncpp::MsgContext {
 public:
  uint64_t servertaskid = 0;
  uint64_t word = 0;  // the requester's own bookkeeping; not read by the transmitter
  std::string filename;
};

// MSG_TYPE_NTG_PUT_SMALL_FILE_RESP (190).
class NetTransmitterGroupPutSmallFileRespMsgCtx : public asyncpp::MsgContext {
 public:
  int32_t result = 0;  // 0 stored
  std::string filename;
};

// MSG_TYPE_NTG_GET_SMALL_FILE (197), no payload.
class NetTransmitterGroupGetSmallFileMsgCtx : public asyncpp::MsgContext {
 public:
  std::string deviceid;
  std::string filename;
};

// MSG_TYPE_NTG_GET_SMALL_FILE_RESP (198); with result 0 the payload is the
// file as stored (malloc'd, data_kind 1).
class NetTransmitterGroupGetSmallFileRespMsgCtx : public asyncpp::MsgContext {
 public:
  int32_t result = 0;  // 0 found
  // The node's own answer that it keeps no such file: result 2 for exactly
  // the device and name asked, with no bytes. No other answer says so.
  bool no_copy = false;
  std::string deviceid;
  std::string filename;
};

// MSG_TYPE_NTG_DEL_INDEX (203): the index objects of one version to delete.
// The receiver takes the list over (and sets the pointer to null).
class NetTransmitterGroupDelIndexMsgCtx : public asyncpp::MsgContext {
 public:
  ~NetTransmitterGroupDelIndexMsgCtx() override { delete filehashes; }
  uint64_t servertaskid = 0;
  int32_t tasktype = 0;
  uint64_t backuptime = 0;
  std::vector<uint64_t>* filehashes = nullptr;
};

// MSG_TYPE_NTG_DEL_CHUNK (202): chunk ids (40 upper-case hex digits) to delete.
class NetTransmitterGroupDelChunkMsgCtx : public asyncpp::MsgContext {
 public:
  ~NetTransmitterGroupDelChunkMsgCtx() override { delete chunk_ids; }
  std::vector<std::string>* chunk_ids = nullptr;
};

}  // namespace vantorel
