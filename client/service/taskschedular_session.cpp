// The scheduler's session with the control node and its reports.
#include "client/service/taskschedular.h"
#include "lib/common/logger.h"

namespace vantorel {

int32_t TaskSchedular::frame(asyncpp::NetConnect* conn) { return NetBaseThread::frame(conn); }

void TaskSchedular::on_close(asyncpp::NetConnect*) { LOG_DEBUG("control-node session not built yet: on_close"); }

void TaskSchedular::on_connect(asyncpp::NetConnect*) { LOG_DEBUG("control-node session not built yet: on_connect"); }

int32_t TaskSchedular::on_error(asyncpp::NetConnect*, int32_t error) {
  LOG_DEBUG("control-node session not built yet: on_error %d", error);
  return 0;
}

void TaskSchedular::process_net_msg(asyncpp::NetConnect*) {
  LOG_DEBUG("control-node session not built yet: process_net_msg");
}

void TaskSchedular::connect_ctrl_srv() { LOG_DEBUG("control-node session not built yet: connect_ctrl_srv"); }

void TaskSchedular::process_NET_CONNECT_HOST_RESP(ThreadMsg*) {
  LOG_DEBUG("control-node session not built yet: connect answer");
}

void TaskSchedular::keepalive() { LOG_DEBUG("control-node session not built yet: keepalive"); }

void TaskSchedular::keepalive_timeout() { LOG_DEBUG("control-node session not built yet: keepalive_timeout"); }

bool TaskSchedular::get_data_node_srv_addr(uint64_t, int32_t) {
  LOG_DEBUG("control-node session not built yet: get_data_node_srv_addr");
  return false;
}

void TaskSchedular::rc_task_ctrl_ack(int32_t, const std::string&, uint32_t, uint64_t, int32_t) {
  LOG_DEBUG("control-node session not built yet: rc_task_ctrl_ack");
}

void TaskSchedular::update_progress_to_ctrl_srv(ProgressTimerRecord* rec) {
  LOG_DEBUG("reports not built yet: progress");
  delete rec;
}

void TaskSchedular::update_mailinfo_to_ctrl_srv(ProgressTimerRecord* rec) {
  LOG_DEBUG("reports not built yet: mail");
  delete rec;
}

void TaskSchedular::send_deletion_info_to_ctrl_srv() { LOG_DEBUG("reports not built yet: deletion info"); }

void TaskSchedular::finish_task(uint64_t taskid, uint64_t scheduletime) {
  LOG_DEBUG("reports not built yet: finish_task %llu %llu", static_cast<unsigned long long>(taskid),
            static_cast<unsigned long long>(scheduletime));
}

}  // namespace vantorel
