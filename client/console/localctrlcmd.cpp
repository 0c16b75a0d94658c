#include "client/console/localctrlcmd.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/console/localctrlparams.h"
#include "lib/asyncpp/netbasethread.h"
#include "lib/common/base64.h"
#include "lib/common/strconv.h"

namespace vantorel {

const char* const kLcMsgSuccess = "操作成功.";
const char* const kLcMsgParamError = "请求参数错误!";
const char* const kLcMsgTimeout = "操作失败，服务器响应超时!";
const char* const kLcMsgBadAnswer = "内部错误， 响应格式异常!";
const char* const kLcMsgSendFail = "内部错误， 发送线程消息失败.";

namespace {
// Appended to a scrambled password that cannot be unscrambled; the console
// pages know it, and no Base64 text ends with it.
constexpr char kScrambleSuffix[] = "~#~";
}  // namespace

int32_t LocalCtrlCmd::parse_url(LocalCtrlParams& params) {
  v = params.get_param_int("v");
  return 0;
}

int32_t LocalCtrlCmd::process(LocalCtrlThread&, asyncpp::NetConnect&) { return 0; }

void LocalCtrlCmd::to_json(JsonWriter* w) {
  json_begin_object(w);
  json_write_key_int(w, "code", code);
  json_end_object(w);
}

void LocalCtrlCommonCmd::to_json(JsonWriter* w) { write_common_reply(w, code, msg); }

void write_common_reply(JsonWriter* w, int32_t code, const std::string& msg) {
  json_begin_object(w);
  json_write_key_int(w, "code", code);
  json_write_key_string(w, "msg", msg.data(), static_cast<uint32_t>(msg.size()));
  json_write_key(w, "data", 4);
  json_begin_object(w);
  json_end_object(w);
  json_end_object(w);
}

LocalCtrlMsgCtx::LocalCtrlMsgCtx(const asyncpp::NetConnect& conn)
    : conn_sock(conn.sock), conn_serial(conn.serial), method(conn.http_kind == 0 ? 1 : conn.http_kind) {}

// The console sends B[d..d+2], 2d as two hex digits, B[0..d-1], B[d+3..] for
// the Base64 text B of a password and an offset d it chose.
std::string unscramble_password_param(const std::string& s) {
  const size_t n = s.size();
  if (n == 0) return std::string();
  if (n < 5) return s + kScrambleSuffix;
  size_t d = 0;
  for (size_t i = 3; i < 5; ++i) {
    int h = hex_digit_value(s[i]);
    if (h < 0) break;
    d = d * 16 + static_cast<size_t>(h);
  }
  d /= 2;
  if (n < d + 5) return s + kScrambleSuffix;
  std::string b = s.substr(5, d) + s.substr(0, 3) + s.substr(5 + d);
  std::vector<uint8_t> out(3 * ((b.size() + 3) / 4) + 3);
  int len = base64_decode(b.c_str(), static_cast<int32_t>(b.size()), out.data());
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(len > 0 ? len : 0));
}

std::string base64_encode_string(const std::string& text) {
  if (text.empty()) return std::string();
  std::vector<char> out(4 * ((text.size() + 2) / 3) + 1);
  int len = base64_encode(text.data(), text.size(), out.data());
  return std::string(out.data(), static_cast<size_t>(len));
}

bool limit_text_is_zero(const std::string& text) {
  size_t bar = text.find('|');
  if (bar == std::string::npos) return false;
  std::string number = text.substr(0, bar);
  char* end = nullptr;
  double value = strtod(number.c_str(), &end);
  // Anything that is not a number before the '|' is no zero limit.
  if (end == number.c_str()) return false;
  return value == 0.0;
}

}  // namespace vantorel
