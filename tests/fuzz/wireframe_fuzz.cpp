// Feeds arbitrary bytes as a receive buffer: cuts every package the way a
// network thread does, takes each apart and parses its message as the reply
// of its command on either kind of connection. Nothing may read outside the
// buffer, and a parsed message must rebuild into a package that cuts again.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "client/transfer/wireframe.h"
#include "lib/common/logger.h"
#include "protobuf/common.pb.h"
#include "protobuf/ctrlnode.pb.h"
#include "protobuf/datanode.pb.h"

namespace {

using google::protobuf::MessageLite;

std::unique_ptr<MessageLite> datanode_reply(uint16_t cmd) {
  switch (cmd) {
    case 128: return std::make_unique<vantorel::SaveFileResp>();
    case 129: return std::make_unique<vantorel::GetFileResp>();
    case 130: return std::make_unique<vantorel::SaveIndexResp>();
    case 131: return std::make_unique<vantorel::GetIndexResp>();
    case 132: return std::make_unique<vantorel::AuthorizeResp>();
    case 133: return std::make_unique<vantorel::SaveTaskMetaResp>();
    case 134: return std::make_unique<vantorel::GetTaskMetaResp>();
    case 135: return std::make_unique<vantorel::BatDelDataResp>();
    case 136: return std::make_unique<vantorel::BatDelIndexResp>();
    case 137: return std::make_unique<vantorel::BatSubDataResp>();
    default: return nullptr;
  }
}

std::unique_ptr<MessageLite> ctrlnode_message(uint16_t cmd) {
  switch (cmd) {
    case 4: return std::make_unique<vantorel::TaskCmd>();
    case 128: return std::make_unique<vantorel::AuthorizeResp>();
    case 129: return std::make_unique<vantorel::KeepAliveResp>();
    case 130: return std::make_unique<vantorel::QueryResourceResp>();
    case 131: return std::make_unique<vantorel::UpdateTaskProgressResp>();
    case 133: return std::make_unique<vantorel::TaskSendEmailResp>();
    case 134: return std::make_unique<vantorel::UserDelResultResp>();
    default: return nullptr;
  }
}

void check_message(const vantorel::WirePackage& pkg, MessageLite* msg) {
  if (!msg || vantorel::wire_parse_message(pkg, msg) != 0) return;
  vantorel::WireBuffer out;
  if (vantorel::wire_build_package(pkg.command, pkg.sequence, *msg, pkg.raw, pkg.raw_len,
                                   vantorel::WIRE_RAW_COPY, &out) != 0) {
    std::abort();
  }
  if (vantorel::wire_frame(out.data.get(), out.size, 0) != static_cast<int32_t>(out.size)) std::abort();
  vantorel::WirePackage again;
  if (vantorel::wire_read_package(out.data.get(), out.size, &again) != 0) std::abort();
  if (again.raw_len != pkg.raw_len || again.command != pkg.command) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger.level = LOG_LEVEL_NONE;
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Copy so the sanitizer sees the exact end of the "receive buffer".
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size ? size : 1]);
  for (size_t i = 0; i < size; ++i) buf[i] = data[i];
  size_t off = 0;
  for (;;) {
    uint32_t needed = 0;
    int32_t n = vantorel::wire_frame(buf.get() + off, size - off, 0, &needed);
    if (n < 0) break;
    if (n == 0) {
      if (needed <= size - off) std::abort();
      // The tail handed over at close must not be read as a package.
      vantorel::WirePackage tail;
      if (size > off && vantorel::wire_read_package(buf.get() + off, size - off, &tail) == 0) std::abort();
      break;
    }
    vantorel::WirePackage pkg;
    if (vantorel::wire_read_package(buf.get() + off, static_cast<size_t>(n), &pkg) != 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    check_message(pkg, datanode_reply(pkg.command).get());
    check_message(pkg, ctrlnode_message(pkg.command).get());
    off += static_cast<size_t>(n);
  }
  return 0;
}
