/*
 * Takes one framed request apart in a single pass over the caller's buffer.
 * LocalCtrlRequest::parse reads the headers first, then cuts the target out of the request line,
 * and fills the parameters last, from the query and then from a form body. The header values and
 * the authority are copied into strings, so they stay valid once the buffer is reused.
 */
#include "client/console/localctrlrequest.h"

#include <strings.h>

#include "lib/common/httpframe.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

namespace {

bool is_visible(char c) { return c > 0x20 && c < 0x7F; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// False when the head holds a malformed line of that name.
bool read_header(std::string_view head, const char* name, HeaderText* out) {
  const int rc = find_header_value(head, name, &out->text);
  // A missing header is no error: it is marked absent and the head still counts as well formed.
  // Any other failure code makes the head malformed.
  out->present = rc == 0;
  if (!out->present) out->text.clear();
  return rc == 0 || rc == plat::err::kCrtNoEntry;
}

// The host[:port] of "http://host[:port]/...", up to the first '/' or '?'.
std::string authority_of(std::string_view target) {
  std::string_view rest = target.substr(7);
  size_t end = rest.find_first_of("/?");
  return std::string(rest.substr(0, end));
}

}  // namespace

int find_header_value(std::string_view head, std::string_view name, std::string* value) {
  const char* v = nullptr;
  uint32_t len = 0;
  const int rc = http_find_header(head.data(), static_cast<uint32_t>(head.size()), name.data(),
                                  static_cast<uint32_t>(name.size()), &v, &len);
  if (rc != 0) return rc;
  while (len > 0 && is_blank(v[len - 1])) --len;
  value->assign(v, len);
  return 0;
}

int LocalCtrlRequest::parse(const char* buf, int32_t head_len, int32_t body_len, uint8_t http_kind) {
  method = http_kind == HTTP_KIND_POST || http_kind == HTTP_KIND_POST_CHUNKED ? static_cast<uint8_t>(http_kind)
                                                                          : static_cast<uint8_t>(LC_METHOD_GET);
  std::string_view head(buf, static_cast<size_t>(head_len));
  bool well_formed = read_header(head, "Host", &host);
  // The &= does not short-circuit, so the remaining headers are still read after a malformed one
  // and none keeps a value from an earlier parse.
  well_formed &= read_header(head, "Cookie", &cookie);
  well_formed &= read_header(head, "Content-Type", &content_type);
  well_formed &= read_header(head, "Origin", &origin);
  well_formed &= read_header(head, "Referer", &referer);
  well_formed &= read_header(head, "Sec-Fetch-Site", &sec_fetch_site);

  size_t p = 0;
  while (p < head.size() && is_visible(head[p])) ++p;  // the method token
  while (p < head.size() && is_blank(head[p])) ++p;
  // For "GET /a HTTP/1.1" the target starts at offset 4 and the scan stops at 6, giving "/a".
  size_t start = p;
  while (p < head.size() && is_visible(head[p])) ++p;
  std::string_view target = head.substr(start, p - start);
  absolute = target.size() >= 7 && strncasecmp(target.data(), "http://", 7) == 0;
  authority = absolute ? authority_of(target) : std::string();
  // A header the check reads that is not a header (a blank before its
  // ':') refuses the request, as the framing refuses such a length.
  if (target.empty() || !well_formed) {
    // Cleared so that a reused object does not show the previous request's parameters after this
    // failure.
    params.clear();
    return plat::err::kCrtProtocol;
  }
  int rc = params.parse_target(target.data(), static_cast<uint32_t>(target.size()));
  if (rc != 0) return rc;
  // Only the first 33 characters, the length of the media type, are compared, so a trailing ";
  // charset=UTF-8" is accepted. The body starts right behind the head.
  if (is_post() && body_len > 0 && content_type.present &&
      content_type.text.compare(0, 33, "application/x-www-form-urlencoded") == 0) {
    params.parse_form(buf + head_len, static_cast<uint32_t>(body_len));
  }
  return 0;
}

}  // namespace vantorel
