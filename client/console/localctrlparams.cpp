/*
 * Holds the parameters of one request and reads them as numbers, text or flags. parse_target
 * starts a request by dropping the previous one, and parse_form then adds the body's fields to the
 * same parameter set. Both parse a private copy of the text in place. The getters look a parameter
 * up by the hash of its name; the signed readers clamp what is out of range, while get_param_uint
 * refuses it.
 */
#include "client/console/localctrlparams.h"

#include <cstdint>
#include <cstring>

#include "lib/common/strconv.h"
#include "lib/common/urlcode.h"

namespace vantorel {

namespace {
// The in-place parsers write their end marks up to two bytes behind the text.
constexpr size_t kParseSlack = 4;

// A decimal value (leading blanks, a sign, digits up to the first other
// character; 0 without digits). A value beyond [low, high] reads as the end
// it passed, never as what its low bits wrap to: a huge speed is no limit,
// a huge upper bound no bound.
int64_t clamped_decimal(const HttpParam& p, int64_t low, int64_t high) {
  const char* c = p.value;
  const char* const end = p.value + p.value_len;
  while (c < end && (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\v' || *c == '\f' || *c == '\r')) ++c;
  // A minus counts only with a digit right behind it; otherwise the digit loop stops on it and the
  // result is 0.
  const bool negative = end - c >= 2 && c[0] == '-' && c[1] >= '0' && c[1] <= '9';
  if (negative || (c < end && *c == '+')) ++c;
  // Negating as unsigned gives the magnitude of low, 2147483648 for INT32_MIN, and works for
  // INT64_MIN too, where signed negation would overflow.
  const uint64_t limit = negative ? 0 - static_cast<uint64_t>(low) : static_cast<uint64_t>(high);
  uint64_t value = 0;
  for (; c < end && *c >= '0' && *c <= '9'; ++c) {
    const uint64_t digit = static_cast<uint64_t>(*c - '0');
    // The test runs before the multiplication, so nothing wraps. With limit 2147483647, value
    // 214748364 and digit 8, (limit - 8) / 10 is 214748363, so value becomes limit and stays there
    // for further digits.
    value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
  }
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

}  // namespace

int32_t param_hash(const char* name) { return http_hash33(name, static_cast<uint32_t>(strlen(name))); }

void LocalCtrlParams::clear() {
  target_.params.clear();
  target_.index.clear();
  target_.path = nullptr;
  target_.path_hash = 0;
  target_buf_.clear();
  body_buf_.clear();
  nul_seen_ = false;
}

int LocalCtrlParams::parse_target(const char* target, uint32_t len) {
  clear();
  target_buf_.assign(target, len);
  target_buf_.append(kParseSlack, '\0');
  int rc = http_parse_target(target_, &target_buf_[0], len);
  if (rc != 0) {
    target_.path = nullptr;
    target_.path_hash = 0;
    target_.params.clear();
    target_.index.clear();
  }
  return rc;
}

void LocalCtrlParams::parse_form(const char* body, uint32_t len) {
  // No clear() here: the target's parameters stay. The body must come after parse_target, which
  // would drop it.
  body_buf_.assign(body, len);
  body_buf_.append(kParseSlack, '\0');
  http_parse_query(target_, &body_buf_[0], len);
}

int32_t LocalCtrlParams::get_param_int(const char* name) const {
  const HttpParam* p = find(param_hash(name));
  return p != nullptr ? static_cast<int32_t>(clamped_decimal(*p, INT32_MIN, INT32_MAX)) : 0;
}

int64_t LocalCtrlParams::get_param_int64(const char* name) const {
  const HttpParam* p = find(param_hash(name));
  return p != nullptr ? clamped_decimal(*p, INT64_MIN, INT64_MAX) : 0;
}

int32_t LocalCtrlParams::get_param_uint(const char* name, uint64_t max, uint64_t* value) const {
  *value = 0;
  const HttpParam* p = find(param_hash(name));
  if (p == nullptr || p->value_len == 0) return 0;
  uint64_t n = 0;
  for (int32_t i = 0; i < p->value_len; ++i) {
    const char c = p->value[i];
    if (c < '0' || c > '9') return 100;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checking digit > max first keeps max - digit from wrapping. With max 255, "256" fails at its
    // last digit: 25 > (255 - 6) / 10 = 24.
    if (digit > max || n > (max - digit) / 10) return 100;
    n = n * 10 + digit;
  }
  *value = n;
  return 0;
}

int32_t LocalCtrlParams::get_task_id(const char* name, int32_t* id) const {
  uint64_t n = 0;
  // On refusal n is still 0, so the id is 0 and only the return code tells this from a missing
  // parameter.
  const int32_t rc = get_param_uint(name, static_cast<uint64_t>(kTaskIdMax), &n);
  *id = static_cast<int32_t>(n);
  return rc;
}

std::string LocalCtrlParams::get_param_string(const char* name) { return get_param_decoded(param_hash(name)); }

std::string LocalCtrlParams::get_param_decoded(int32_t name_hash) {
  const HttpParam* p = find(name_hash);
  if (p == nullptr) return std::string();
  std::string out = url_decode(std::string(p->value, static_cast<size_t>(p->value_len)));
  // Checked after decoding, since %00 becomes a NUL only there. The caller gets an empty string,
  // and nul_seen_ stays set until clear().
  if (out.find('\0') != std::string::npos) {
    nul_seen_ = true;
    return std::string();
  }
  return out;
}

std::string LocalCtrlParams::get_param_raw(int32_t name_hash) const {
  const HttpParam* p = find(name_hash);
  return p != nullptr ? std::string(p->value, static_cast<size_t>(p->value_len)) : std::string();
}

bool LocalCtrlParams::get_param_bool(int32_t name_hash) const {
  const HttpParam* p = find(name_hash);
  // Only the first character counts: "1" and "true" are true, "True" is false.
  return p != nullptr && (p->value[0] == '1' || p->value[0] == 't');
}

bool LocalCtrlParams::find_param_notify_mailbox(std::string* raw) const {
  // The return value tells a missing parameter from an empty one; raw is left alone when it is
  // missing and gets the undecoded text otherwise.
  const HttpParam* p = find(param_hash("notifyMailBox"));
  if (p == nullptr) return false;
  raw->assign(p->value, static_cast<size_t>(p->value_len));
  return true;
}

}  // namespace vantorel
