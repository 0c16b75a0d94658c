/*
 * Answers host name queries from a cache or, on a miss, by a blocking resolver call, and sends the
 * query's own payload and context back as the reply. process_msg passes queries to answer_query,
 * which stores each successful result with a timer, and on_timer erases the entry when that timer
 * fires. The cache has no lock, because messages and timers are handled on the one owning thread.
 */
#include "lib/asyncpp/dnsthread.h"

#include <cstring>

#include "lib/asyncpp/asyncframe.h"
#include "lib/asyncpp/netmsgtypes.h"
#include "lib/asyncpp/threadgroup.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_socket.h"

namespace asyncpp {

uint64_t DnsThread::cache_key(const char* host, size_t len) {
  // FNV-1a: the key only spreads names over the map; equality of the name
  // itself decides a hit.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < len; ++i) {
    h ^= static_cast<uint8_t>(host[i]);
    h *= 0x100000001b3ULL;
  }
  return h;
}

int dns_query(const char* host, char addr[40]) {
  plat::ResolveError err;
  int rc = plat::resolve_ipv4(host, addr, &err);
  if (rc != 0) {
    LOG_ERROR("getaddrinfo of %s fail:%d[%s], errno:%d[%s], result: %p", host, rc, err.text.c_str(), err.sys_code,
              err.sys_text.c_str(), static_cast<void*>(nullptr));
  }
  return rc;
}

void DnsThread::answer_query(ThreadMsg* msg) {
  QueryDnsCtx* ctx = nullptr;
  // The ownership kind is tested before the cast: dynamic_cast needs a real MsgContext behind the
  // untyped pointer.
  if (msg->ctx != nullptr && msg->ctx_kind == MSG_OWN_VIRTUAL) {
    ctx = dynamic_cast<QueryDnsCtx*>(static_cast<MsgContext*>(msg->ctx));
  }
  if (ctx == nullptr) {
    LOG_WARN("dns query without context, from %hu:%hu", msg->from_group, msg->from_thread);
    return;
  }
  size_t len = msg->data != nullptr && msg->data_len > 0
                   ? strnlen(reinterpret_cast<const char*>(msg->data), static_cast<size_t>(msg->data_len))
                   : 0;
  std::string host(reinterpret_cast<const char*>(msg->data), len);
  uint64_t key = cache_key(host.data(), host.size());
  auto it = cache.find(key);
  if (it != cache.end() && it->second.host == host) {
    ctx->result = 0;
    snprintf(ctx->addr, sizeof ctx->addr, "%s", it->second.addr.c_str());
  } else {
    ctx->addr[0] = '\0';
    ctx->result = dns_query(host.c_str(), ctx->addr);
    if (ctx->result == 0) {
      // The old entry's timer must go, or it would fire early and erase the entry that now takes
      // over this key.
      if (it != cache.end()) del_timer(it->second.timer_id);  // another name with the same key
      DnsCacheEntry& entry = cache[key];
      entry.host = host;
      entry.addr = ctx->addr;
      // The key travels in two halves: 0x1122334455667788 gives data 0x55667788 and value
      // 0x11223344, which on_timer joins again.
      entry.timer_id = add_timer(kDnsCacheSeconds, 0, key & 0xFFFFFFFFu, static_cast<uint32_t>(key >> 32));
    }
  }
  frame()->send_resp_msg(NET_QUERY_DNS_RESP, msg->data, msg->data_len, msg->data_kind, msg->ctx_kind, *msg, this,
                         msg->ctx, msg->ctx_extra);
  // Payload and context now belong to the reply; clearing the pointers keeps the message slot from
  // releasing them a second time.
  msg->data = nullptr;
  msg->ctx = nullptr;
}

void DnsThread::process_msg(ThreadMsg* msg) {
  LOG_TRACE("msg_type:%d, from %hu:%hu, to %hu:%hu", static_cast<int>(msg->type), msg->from_group,
            msg->from_thread, msg->to_group, msg->to_thread);
  if (msg->type == NET_QUERY_DNS) {
    answer_query(msg);
    return;
  }
  LOG_WARN("dns thread recv error msg type:%u, from %hu:%hu, to %hu:%hu", msg->type, msg->from_group,
           msg->from_thread, msg->to_group, msg->to_thread);
}

void DnsThread::on_timer(uint32_t, int32_t, uint64_t data, uint32_t value) {
  cache.erase((data & 0xFFFFFFFFu) | (static_cast<uint64_t>(value) << 32));
}

uint16_t create_dns_thread(AsyncFrame& frame) {
  auto* thread = new DnsThread;
  thread->thread_name = "dns";
  return frame.group(0)->add_thread(thread);
}

}  // namespace asyncpp
