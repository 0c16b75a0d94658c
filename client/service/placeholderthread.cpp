/*
 * Stands in for a worker by logging alone: one line at init, then each message's type and route,
 * with no reply and no state change.
 */
#include "client/service/placeholderthread.h"

#include "lib/common/logger.h"

namespace vantorel {

void PlaceholderThread::init() { LOG_INFO("%s is not built yet: a placeholder stands in its place", name_.c_str()); }

void PlaceholderThread::process_msg(ThreadMsg* msg) {
  LOG_TRACE("msg_type:%d, from %hu:%hu, to %hu:%hu", static_cast<int>(msg->type), msg->from_group, msg->from_thread,
            msg->to_group, msg->to_thread);
  LOG_INFO("%s: message %u not handled yet", name_.c_str(), msg->type);
}

}  // namespace vantorel
