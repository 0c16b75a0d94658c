#include "client/console/localctrlrequest.h"

#include <strings.h>

#include "lib/common/httpframe.h"

namespace vantorel {

namespace {

bool is_visible(char c) { return c > 0x20 && c < 0x7F; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

void read_header(std::string_view head, const char* name, HeaderText* out) {
  out->present = find_header_value(head, name, &out->text);
  if (!out->present) out->text.clear();
}

// The host[:port] of "http://host[:port]/...", up to the first '/' or '?'.
std::string authority_of(std::string_view target) {
  std::string_view rest = target.substr(7);
  size_t end = rest.find_first_of("/?");
  return std::string(rest.substr(0, end));
}

}  // namespace

bool find_header_value(std::string_view head, std::string_view name, std::string* value) {
  size_t line = head.find('\n');  // the request line is no header
  while (line != std::string_view::npos && line + 1 < head.size()) {
    size_t start = line + 1;
    size_t next = head.find('\n', start);
    std::string_view text = head.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.size() > name.size() && text[name.size()] == ':' &&
        strncasecmp(text.data(), name.data(), name.size()) == 0) {
      std::string_view v = text.substr(name.size() + 1);
      while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
      while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
      value->assign(v.data(), v.size());
      return true;
    }
    line = next;
  }
  return false;
}

int LocalCtrlRequest::parse(const char* buf, int32_t head_len, int32_t body_len, uint8_t http_kind) {
  method = http_kind == HTTP_KIND_POST || http_kind == HTTP_KIND_POST_CHUNKED ? static_cast<uint8_t>(http_kind)
                                                                          : static_cast<uint8_t>(LC_METHOD_GET);
  std::string_view head(buf, static_cast<size_t>(head_len));
  read_header(head, "Host", &host);
  read_header(head, "Cookie", &cookie);
  read_header(head, "Content-Type", &content_type);
  read_header(head, "Origin", &origin);
  read_header(head, "Referer", &referer);
  read_header(head, "Sec-Fetch-Site", &sec_fetch_site);

  size_t p = 0;
  while (p < head.size() && is_visible(head[p])) ++p;  // the method token
  while (p < head.size() && is_blank(head[p])) ++p;
  size_t start = p;
  while (p < head.size() && is_visible(head[p])) ++p;
  std::string_view target = head.substr(start, p - start);
  absolute = target.size() >= 7 && strncasecmp(target.data(), "http://", 7) == 0;
  authority = absolute ? authority_of(target) : std::string();
  if (target.empty()) {
    params.clear();
    return 134;
  }
  int rc = params.parse_target(target.data(), static_cast<uint32_t>(target.size()));
  if (rc != 0) return rc;
  if (is_post() && body_len > 0 && content_type.present &&
      content_type.text.compare(0, 33, "application/x-www-form-urlencoded") == 0) {
    params.parse_form(buf + head_len, static_cast<uint32_t>(body_len));
  }
  return 0;
}

}  // namespace vantorel
