#include "client/service/placeholderthread.h"

#include <cstring>

#include "lib/common/logger.h"

namespace vantorel {

void PlaceholderThread::init() { LOG_INFO("%s is not built yet: a placeholder stands in its place", name_.c_str()); }

void PlaceholderThread::process_msg(ThreadMsg* msg) {
  LOG_TRACE("msg_type:%d, from %hu:%hu, to %hu:%hu", static_cast<int>(msg->type), msg->from_group, msg->from_thread,
            msg->to_group, msg->to_thread);
  LOG_INFO("%s: message %u not handled yet", name_.c_str(), msg->type);
}

void PlaceholderHttpThread::process_msg(ThreadMsg* msg) {
  if (msg->type != asyncpp::NET_LISTEN_HOST_RESP) {
    MultiplexNetThread::process_msg(msg);
    return;
  }
  auto* ctx = msg->ctx != nullptr && msg->ctx_kind == MSG_OWN_VIRTUAL
                  ? dynamic_cast<asyncpp::AddListenerCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx))
                  : nullptr;
  if (ctx == nullptr) {
    LOG_WARN("listen answer without context, from %hu:%hu", msg->from_group, msg->from_thread);
    return;
  }
  if (on_listen_answer_) on_listen_answer_(ctx->result, ctx->port);
}

void PlaceholderHttpThread::process_net_msg(asyncpp::NetConnect* conn) {
  static const char kNotFound[] = "HTTP/1.1 404 Not found\r\nContent-Length: 0\r\nConnection: Close\r\n\r\n";
  const int32_t len = static_cast<int32_t>(sizeof kNotFound - 1);
  send(*conn, const_cast<char*>(kNotFound), len, MSG_OWN_NONE);
}

}  // namespace vantorel
