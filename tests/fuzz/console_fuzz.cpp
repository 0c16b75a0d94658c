// Feeds arbitrary bytes to the local control port's request path as a
// connection would deliver them: framing with the port's head cap, request
// parsing, the access check (as a trusted and as an untrusted peer), route
// lookup, the parameter getters and the static-file path rules.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/console/localctrlaccess.h"
#include "client/console/localctrlcmd.h"
#include "client/console/localctrlfiles.h"
#include "client/console/localctrlreply.h"
#include "client/console/localctrlrequest.h"
#include "client/console/localctrlroutes.h"
#include "lib/common/httpframe.h"

namespace {

void handle(const char* buf, int32_t head_len, int32_t body_len, uint8_t kind, bool trusted) {
  vantorel::LocalCtrlRequest req;
  if (req.parse(buf, head_len, body_len, kind) != 0) return;
  vantorel::AccessFacts facts;
  facts.peer = trusted ? "127.0.0.1" : "10.0.0.5";
  facts.white_list = {"127.0.0.1", "192.168.1.10"};
  facts.local_addrs = {"127.0.0.1", "192.168.1.20"};
  const std::string path = req.params.path();
  const int32_t route = vantorel::find_route(path);
  if (route >= vantorel::kRouteCount) abort();
  const vantorel::Access access = vantorel::check_access(req, route, facts);
  // An untrusted peer never reaches key.txt or a closed route.
  if (!trusted && access == vantorel::Access::kAllow && !vantorel::authentication(route >= 0, path.c_str())) abort();
  if (route < 0 && vantorel::static_path_ok(path) && (path.find("..") != std::string::npos || path[0] == '/')) {
    abort();
  }
  for (const char* name : {"taskId", "nver", "deviceID", "key", "password", "callback"}) {
    std::string v = req.params.get_param_string(name);
    if (v.find('\0') != std::string::npos) abort();
    req.params.get_param_int(name);
  }
  vantorel::unscramble_password_param(req.params.get_param_raw(vantorel::param_hash("password")));
  std::string cb = req.params.get_param_raw(vantorel::param_hash("callback"));
  vantorel::JsonReplyFrame f = vantorel::json_reply_frame(10, cb, req.method, {}, 0);
  if (!vantorel::jsonp_callback_ok(cb) && !f.suffix.empty()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool trusted = (data[0] & 1) != 0;
  ++data;
  --size;
  std::vector<char> buf(data, data + size);
  buf.resize(size + 32, '\0');
  HttpFrameState st;
  st.buf = buf.data();
  st.recv_len = static_cast<int32_t>(size);
  st.body_cap = 1024 * 1024;
  while (st.recv_len > 0) {
    if (st.head_len == 0 && static_cast<uint32_t>(st.recv_len) >= vantorel::kLocalCtrlHeadCap &&
        http_header_length(st.buf, vantorel::kLocalCtrlHeadCap) == 0) {
      return 0;
    }
    int32_t c = http_frame(st);
    if (c <= 0 || c > st.recv_len) return 0;
    if (st.http_kind != HTTP_KIND_UNKNOWN) handle(st.buf, st.head_len, st.body_len, st.http_kind, trusted);
    memmove(st.buf, st.buf + c, static_cast<size_t>(st.recv_len - c));
    st.recv_len -= c;
    st.head_len = 0;
    st.body_len = 0;
    st.head_scanned = 0;
    st.http_kind = HTTP_KIND_UNKNOWN;
  }
  return 0;
}
