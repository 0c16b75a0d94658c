// Message ids and contexts of the runtime library's connection and name
// resolution messages. The application's ids start at 102 and live with the service.
#pragma once
#include <cstdint>

#include "lib/asyncpp/msgcontext.h"

namespace asyncpp {

enum : uint32_t {
  NET_CONNECT_HOST = 2,       // host text (delete[]), AddConnectorCtx -> a network thread
  NET_CONNECT_HOST_RESP = 3,  // the same payload and context, result and conn_id filled
  NET_LISTEN_HOST = 4,        // "0.0.0.0" (delete[]), AddListenerCtx -> a network thread
  NET_LISTEN_HOST_RESP = 5,   // no payload, the same context
  NET_ADD_CONN = 6,           // an accepted socket in ctx (kind 0) -> the listener's target;
                              // ctx_extra 1 when it counts against the target's cap
  NET_ADD_CONN_RESP = 7,      // not used
  NET_QUERY_DNS = 8,          // host text, QueryDnsCtx or AddConnectorCtx -> the resolver
  NET_QUERY_DNS_RESP = 9,     // the same payload and context, result and addr filled
};

}  // namespace asyncpp

namespace asyncpp {

// Context of a name query (message 8) and of its answer (9). The resolver
// writes result and addr; req_group/req_thread are filled by a network
// thread that resolves on behalf of a connect request.
class QueryDnsCtx : public MsgContext {
 public:
  int32_t result = 0;
  int32_t tag = 0;
  uint16_t req_group = 0xFFFF;
  uint16_t req_thread = 0xFFFF;
  uint16_t port = 0;
  char addr[40] = {};
};

// Context of a connect request (message 2) and its answer (3).
class AddConnectorCtx : public QueryDnsCtx {
 public:
  int32_t conn_id = -1;
};

// Context of a listen request (message 4) and its answer (5).
class AddListenerCtx : public MsgContext {
 public:
  int32_t result = 0;
  int32_t tag = 0;
  int32_t conn_id = -1;
  uint16_t target_group = 0;
  uint16_t target_thread = 0;
  uint16_t port = 0;
  int32_t max_conns = 0;  // cap of the target's connections from listeners; 0 none
};

}  // namespace asyncpp
