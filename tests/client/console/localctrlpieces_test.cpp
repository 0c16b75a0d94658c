// The pure pieces of the local control port: request parsing and parameter
// getters, access rules, reply bytes, cookies and sessions, static-file path
// rules and the route table.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "client/console/localctrlaccess.h"
#include "client/console/localctrlcmd.h"
#include "client/console/localctrlfiles.h"
#include "client/console/localctrlreply.h"
#include "client/console/localctrlrequest.h"
#include "client/console/localctrlroutes.h"
#include "client/console/localctrlsession.h"
#include "lib/common/httpframe.h"
#include "lib/common/httprequest.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {
namespace {

// Parses a whole request text as the framing would hand it over.
int parse(LocalCtrlRequest& req, const std::string& text) {
  // The text is split where the headers end and all that follows is passed as the body, whatever a
  // Content-Length line says. Text that does not begin with POST is parsed as a GET.
  uint32_t head = http_header_length(text.data(), static_cast<uint32_t>(text.size()));
  uint8_t kind = text.compare(0, 4, "POST") == 0 ? HTTP_KIND_POST : HTTP_KIND_GET;
  return req.parse(text.data(), static_cast<int32_t>(head), static_cast<int32_t>(text.size() - head), kind);
}

// The getters are lenient: a missing, empty or wordy value gives "" or 0 and no error, and a
// number is read up to its first other character, so "12abc" is 12. Routes that need a strict id
// use get_task_id instead.
TEST(LocalCtrlRequestTest, TargetQueryAndFormParameters) {
  LocalCtrlRequest req;
  // "Hostile" begins with the letters of Host and comes after it, so a match on the beginning of a
  // name would take the wrong value.
  ASSERT_EQ(0, parse(req, "GET /task/get_info?a=1&a=2&lone&e=&taskId=12abc&neg=-5&bad=abc HTTP/1.1\r\n"
                          "HOST:  127.0.0.1:40000 \r\nHostile: x\r\n\r\n"));
  EXPECT_STREQ("task/get_info", req.params.path());
  // The hash is taken over the path without its leading '/' and without the query, 13 characters
  // here, which is the form the route table uses.
  EXPECT_EQ(http_hash33("task/get_info", 13), req.params.path_hash());
  EXPECT_EQ("1", req.params.get_param_string("a"));  // the first of a repeated name
  EXPECT_EQ("", req.params.get_param_string("lone"));
  EXPECT_EQ(0, req.params.get_param_int("lone"));
  EXPECT_EQ("", req.params.get_param_string("e"));
  EXPECT_EQ(12, req.params.get_param_int("taskId"));
  EXPECT_EQ(-5, req.params.get_param_int("neg"));
  EXPECT_EQ(0, req.params.get_param_int("bad"));
  EXPECT_EQ(0, req.params.get_param_int("absent"));
  EXPECT_TRUE(req.host.present);
  EXPECT_EQ("127.0.0.1:40000", req.host.text);  // any letter case, whole name, trimmed

  // Form body: parsed only for form content, query values win.
  LocalCtrlRequest post;
  // The charset after the content type must not keep the body from being read as a form. email
  // stands in both places and the query's q is kept; '+' in the body turns into a blank.
  ASSERT_EQ(0, parse(post, "POST /user/login?email=q HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded; "
                           "charset=UTF-8\r\nContent-Length: 21\r\n\r\nemail=b&password=a+b"));
  EXPECT_EQ("q", post.params.get_param_string("email"));
  EXPECT_EQ("a b", post.params.get_param_string("password"));
  // The body looks like a form, but the content type says JSON, so none of it becomes a parameter.
  LocalCtrlRequest json;
  ASSERT_EQ(0, parse(json, "POST /user/login HTTP/1.1\r\nContent-Type: application/json\r\n\r\nemail=b"));
  EXPECT_EQ("", json.params.get_param_string("email"));
}

// A number past the range of its type stays at the range's end instead of
// wrapping to a small one (a speed past 2^64 is no limit, not 512 KB/s).
TEST(LocalCtrlRequestTest, NumbersPastTheRangeStayAtItsEnds) {
  // Each getter stops at the limits of its own type: 2^32 + 512 fits 64 bits and is kept there,
  // while the 32-bit getter gives INT32_MAX and not 512. The ids in a migrate taskList behave
  // differently and do wrap.
  const struct {
    const char* text;
    int64_t want64;
    int32_t want32;
  } cases[] = {
      {"512", 512, 512},
      {"+7x", 7, 7},
      {"-5", -5, -5},
      {"-x", 0, 0},
      {"2147483648", 2147483648, INT32_MAX},
      {"4294967808", 4294967808, INT32_MAX},  // 2^32 + 512
      {"-2147483649", -2147483649, INT32_MIN},
      {"9223372036854775807", INT64_MAX, INT32_MAX},
      {"9223372036854775808", INT64_MAX, INT32_MAX},   // 2^63
      {"18446744073709552128", INT64_MAX, INT32_MAX},  // 2^64 + 512
      {"-9223372036854775808", INT64_MIN, INT32_MIN},
      {"-18446744073709551617", INT64_MIN, INT32_MIN},
  };
  for (const auto& c : cases) {
    LocalCtrlRequest req;
    ASSERT_EQ(0, parse(req, std::string("GET /task/get_info?to=") + c.text + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(c.want64, req.params.get_param_int64("to")) << c.text;
    EXPECT_EQ(c.want32, req.params.get_param_int("to")) << c.text;
  }
}

// A blank or tab before the colon, or no colon at all, fails the whole request. Merely skipping
// such a line would make its header look absent, and check_access lets a request without Host,
// Origin or Sec-Fetch-Site pass that part of its checks.
TEST(LocalCtrlRequestTest, MalformedHeaderLinesRefuseTheRequest) {
  LocalCtrlRequest req;
  ASSERT_EQ(0, parse(req, "GET /device/get HTTP/1.1\r\nhost:  localhost:40000 \r\n\r\n"));
  EXPECT_EQ("localhost:40000", req.host.text);
  for (const char* bad : {"GET /device/get HTTP/1.1\r\nHost : evil.example\r\n\r\n",
                          "GET /device/get HTTP/1.1\r\nOrigin\t: http://evil.example\r\n\r\n",
                          "GET /device/get HTTP/1.1\r\nSec-Fetch-Site\r\n\r\n"}) {
    EXPECT_EQ(plat::err::kCrtProtocol, parse(req, bad)) << bad;
  }
}

// An empty or absent id is not an error and gives 0, so a route that needs an id must test for 0
// itself. Other text than plain digits gives 100, and so does a number above 2147483647.
TEST(LocalCtrlRequestTest, TaskIdsAreDigitsWithinTheCataloguesRange) {
  LocalCtrlRequest req;
  ASSERT_EQ(0, parse(req, "GET /task/stop?a=7&b=2147483647&e=&w=4294967299&n=-3&x=12abc&p=%33&big=99999999999999999999"
                          " HTTP/1.1\r\n\r\n"));
  struct Case {
    const char* name;
    int32_t rc;
    int32_t id;
  };
  // w is 2^32 + 3, which cut to 32 bits would name task 3. p would decode to "3", but the raw text
  // is judged and '%' is no digit.
  for (const Case& c : std::vector<Case>{{"a", 0, 7}, {"b", 0, 2147483647}, {"e", 0, 0}, {"absent", 0, 0},
                                         {"w", 100, 0}, {"n", 100, 0}, {"x", 100, 0}, {"p", 100, 0},
                                         {"big", 100, 0}}) {
    // Starting from -1 shows that the getter writes 0 on refusal too and does not leave the
    // caller's old value standing.
    int32_t id = -1;
    EXPECT_EQ(c.rc, req.params.get_task_id(c.name, &id)) << c.name;
    EXPECT_EQ(c.id, id) << c.name;
  }
}

TEST(LocalCtrlRequestTest, AbsoluteTargetsAndDecoding) {
  LocalCtrlRequest req;
  // The authority is kept apart from the path, so that it can be checked like a Host header while
  // the route is looked up as usual.
  ASSERT_EQ(0, parse(req, "GET http://127.0.0.1:40000/sysinfo/get?nver=2.2 HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(req.absolute);
  EXPECT_EQ("127.0.0.1:40000", req.authority);
  EXPECT_STREQ("sysinfo/get", req.params.path());
  // An address with no path after it is refused, and so is the empty target below; neither is
  // turned into "/".
  EXPECT_EQ(plat::err::kCrtProtocol, parse(req, "GET http://127.0.0.1:40000 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(plat::err::kCrtProtocol, parse(req, "GET  \r\n\r\n"));

  // %41 becomes 'A', while %zz is no hex pair and stays as written.
  ASSERT_EQ(0, parse(req, "GET /x?id=ab%00c&ok=%41%zz HTTP/1.1\r\n\r\n"));
  EXPECT_EQ("A%zz", req.params.get_param_string("ok"));
  // nul_seen is raised by the getter that meets the %00, not by parse, so a caller has to read its
  // parameters first and ask afterwards. Until then the flag says nothing about values not yet
  // read.
  EXPECT_FALSE(req.params.nul_seen());
  EXPECT_EQ("", req.params.get_param_string("id"));
  EXPECT_TRUE(req.params.nul_seen());
  // The raw getter takes the name's hash and returns the text undecoded, so the %00 that empties
  // the decoded value can still be seen here.
  EXPECT_EQ("ab%00c", req.params.get_param_raw(param_hash("id")));
}

// The second request already lies in the buffer behind the first one's body. A parser that ended
// the body in place with a zero byte would overwrite the 'G' of the next GET.
TEST(LocalCtrlRequestTest, PipelinedRequestIsNotTouched) {
  std::string two =
      "POST /a HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\nx=1"
      "GET /b HTTP/1.1\r\n\r\n";
  const std::string copy = two;
  LocalCtrlRequest req;
  uint32_t head = http_header_length(two.data(), static_cast<uint32_t>(two.size()));
  // The body length 3 is given directly, because the parse helper above would count the second
  // request as part of the body.
  ASSERT_EQ(0, req.parse(two.data(), static_cast<int32_t>(head), 3, HTTP_KIND_POST));
  EXPECT_EQ("1", req.params.get_param_string("x"));
  EXPECT_EQ(copy, two);
}

// Two digits at positions 3-4 say how the Base64 text was turned. Without them the first sample
// reads Vjcc2mV0, and with "c2" moved to the front it is c2VjcmV0 again. Text that can't be turned
// back is returned whole with "~#~" added, and empty text stays empty.
TEST(LocalCtrlPasswordTest, Unscramble) {
  // "secret" is c2VjcmV0 in Base64; offset 2 -> "Vjc" "04" "c2" "mV0".
  EXPECT_EQ("secret", unscramble_password_param("Vjc04c2mV0"));
  EXPECT_EQ("", unscramble_password_param(""));
  // Three characters end before the place of the digits.
  EXPECT_EQ("abc~#~", unscramble_password_param("abc"));
  // Forty characters are long enough to hold the digits, so it is their value ff that makes this
  // one fail.
  const std::string forty(40, 'a');
  std::string ff = forty;
  ff[3] = 'f';
  ff[4] = 'f';
  EXPECT_EQ(ff + "~#~", unscramble_password_param(ff));
  // 00 at 3-4: B = characters 0-2 then 5-11.
  EXPECT_EQ("secret", unscramble_password_param("c2V00jcmV0"));
  EXPECT_EQ("", base64_encode_string(""));
  EXPECT_EQ("c2VjcmV0", base64_encode_string("secret"));
  // True needs both a '|' and a number equal to 0 before it; what follows the '|' is not looked
  // at. A lone "0" has no '|', and "x" is not taken for 0.
  EXPECT_TRUE(limit_text_is_zero("0|5"));
  EXPECT_TRUE(limit_text_is_zero("0.0|"));
  EXPECT_FALSE(limit_text_is_zero("0"));
  EXPECT_FALSE(limit_text_is_zero("3|0"));
  EXPECT_FALSE(limit_text_is_zero("x|0"));
}

// owner_ok: a loopback peer's socket belongs to root or the service's account.
// The machine holds 127.0.0.0/8 and 10.1.2.3, as the kernel would tell.
AccessFacts facts_for(const std::string& peer, bool owner_ok = true) {
  AccessFacts f;
  f.peer = peer;
  f.owner_ok = owner_ok;
  f.on_this_machine = peer.compare(0, 4, "127.") == 0 || peer == "10.1.2.3";
  f.port = 40000;
  // The blanks, the tab and the trailing spaces are there for split_white_list, which has to give
  // two entries and no empty ones.
  f.white_list = split_white_list(" 127.0.0.1\t192.168.1.10  ");
  f.local_addrs = {"127.0.0.1", "10.1.2.3"};
  return f;
}

TEST(LocalCtrlAccessTest, HostsAndWhiteList) {
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "192.168.1.10"}), facts_for("").white_list);
  EXPECT_EQ("127.0.0.1", listen_address_for(""));
  EXPECT_EQ("127.0.0.1", listen_address_for("127.0.0.1 127.0.0.2"));
  EXPECT_EQ("0.0.0.0", listen_address_for("127.0.0.1 192.168.1.10"));

  const AccessFacts f = facts_for("10.0.0.5");
  struct Case {
    const char* host;
    bool allowed;
  };
  // The name must match as a whole and in any letter case: localhost, a loopback form, one of the
  // machine's addresses or a white-listed one. A port may follow and need not be 40000, as :80
  // shows, but it has to be a number a port can have.
  for (const Case& c : std::vector<Case>{{"localhost", true},
                                         {"LOCALHOST:40000", true},
                                         {"127.0.0.1:40000", true},
                                         {"[::1]:40000", true},
                                         {"[::1]", true},
                                         {"10.1.2.3", true},
                                         {"192.168.1.10:80", true},
                                         {"192.168.1.1", false},
                                         {"evil.example", false},
                                         {"localhost.evil.example", false},
                                         {"127.0.0.1:abc", false},
                                         {"127.0.0.1:123456", false},
                                         {"[::1", false},
                                         {"", false}}) {
    EXPECT_EQ(c.allowed, host_allowed(c.host, f)) << c.host;
  }
  // A name of 260 characters that ends in localhost is refused as well.
  EXPECT_FALSE(host_allowed(std::string(250, 'a') + ".localhost", f));

  // A peer passes with a white-list entry or a session, but one on this machine must also own its
  // socket through an accepted account. The checks below change one fact at a time to keep the two
  // conditions apart.
  EXPECT_TRUE(verification_conn(facts_for("127.0.0.1")));
  // Another account of this machine is a stranger, at any loopback address.
  EXPECT_FALSE(verification_conn(facts_for("127.0.0.1", false)));
  // The list entry is added first, so the refusal can only come from the socket's owner; with
  // owner_ok turned on, the same facts pass.
  AccessFacts listed_stranger = facts_for("127.0.0.2", false);
  listed_stranger.white_list.push_back("127.0.0.2");
  EXPECT_FALSE(verification_conn(listed_stranger));
  listed_stranger.owner_ok = true;
  EXPECT_TRUE(verification_conn(listed_stranger));
  // So is one that connects from another of the machine's own addresses,
  // white-listed or not.
  AccessFacts own_address = facts_for("10.1.2.3", false);
  own_address.white_list.push_back("10.1.2.3");
  EXPECT_FALSE(verification_conn(own_address));
  own_address.owner_ok = true;
  EXPECT_TRUE(verification_conn(own_address));
  // Or from one on no list of the machine's addresses (added since, or one a
  // local route serves).
  AccessFacts added_since = facts_for("10.9.9.77", false);
  added_since.white_list.push_back("10.9.9.77");
  // on_this_machine is set while local_addrs lacks the address, so the decision has to rest on
  // this fact and not on a search of the list.
  added_since.on_this_machine = true;
  EXPECT_FALSE(verification_conn(added_since));
  // A loopback peer is this machine's whatever a lookup said.
  AccessFacts loopback_unplaced = facts_for("127.0.0.1", false);
  loopback_unplaced.on_this_machine = false;
  EXPECT_FALSE(verification_conn(loopback_unplaced));
  EXPECT_TRUE(verification_conn(facts_for("192.168.1.10")));
  EXPECT_FALSE(verification_conn(facts_for("192.168.1.1")));  // no substring match
  EXPECT_FALSE(verification_conn(facts_for("127.0.0.2")));
  // With no entries the list admits nobody; empty does not mean open to all.
  AccessFacts empty_list = facts_for("127.0.0.2");
  empty_list.white_list.clear();
  EXPECT_FALSE(verification_conn(empty_list));
  AccessFacts with_session = facts_for("10.0.0.5");
  with_session.session = true;
  EXPECT_TRUE(verification_conn(with_session));
}

// The peer and the route decide between kAllow and kUnauthenticated. The login route and the pages
// are open to any peer here, sysinfo/get to peers on this machine, and the rest, key.txt included,
// to verified peers. The header checks come on top and give kForbidden even to a verified peer.
TEST(LocalCtrlAccessTest, RequestChecks) {
  struct Case {
    const char* peer;
    const char* request;
    Access want;
    // Left out, the socket's owner counts as accepted; the cases that end in false play another
    // account of this machine.
    bool owner_ok = true;
  };
  // kUnauthenticated: the peer is not trusted with what it asked (the thread
  // logs it, counted); kForbidden: the request's own headers are refused.
  const std::vector<Case> cases = {
      // Another local account: the login routes, the pages and the watchdog's question.
      {"127.0.0.1", "GET /device/get HTTP/1.1\r\n\r\n", Access::kUnauthenticated, false},
      {"127.0.0.1", "GET /key.txt HTTP/1.1\r\n\r\n", Access::kUnauthenticated, false},
      {"127.0.0.1", "GET /user/getinfo?rqType=1 HTTP/1.1\r\n\r\n", Access::kUnauthenticated, false},
      {"127.0.0.1", "GET /sysinfo/get HTTP/1.1\r\n\r\n", Access::kAllow, false},
      {"127.0.0.3", "GET /sysinfo/get HTTP/1.1\r\n\r\n", Access::kAllow, false},
      {"10.1.2.3", "GET /sysinfo/get HTTP/1.1\r\n\r\n", Access::kAllow, false},
      {"10.1.2.3", "GET /setting/get HTTP/1.1\r\n\r\n", Access::kUnauthenticated, false},
      {"127.0.0.1", "GET /user/login?email=a HTTP/1.1\r\n\r\n", Access::kAllow, false},
      {"127.0.0.1", "GET /view/index.html HTTP/1.1\r\n\r\n", Access::kAllow, false},
      {"10.0.0.5", "GET /sysinfo/get HTTP/1.1\r\n\r\n", Access::kUnauthenticated},
      {"10.0.0.5", "GET /user/getinfo?rqType=1 HTTP/1.1\r\n\r\n", Access::kUnauthenticated},
      // Another port of this machine is another site.
      {"127.0.0.1", "GET /device/get HTTP/1.1\r\nOrigin: http://127.0.0.1:8080\r\n\r\n", Access::kForbidden},
      {"127.0.0.1", "GET /device/get HTTP/1.1\r\nReferer: http://localhost/x.html\r\n\r\n", Access::kForbidden},
      {"127.0.0.1", "GET /device/get HTTP/1.1\r\nOrigin: https://localhost:40000\r\n\r\n", Access::kAllow},
      {"10.0.0.5", "GET /user/login?email=a HTTP/1.1\r\nHost: 10.1.2.3\r\n\r\n", Access::kAllow},
      {"10.0.0.5", "GET /task/get_list HTTP/1.1\r\n\r\n", Access::kUnauthenticated},
      {"10.0.0.5", "GET /view/index.html HTTP/1.1\r\n\r\n", Access::kAllow},
      {"10.0.0.5", "GET /key.txt HTTP/1.1\r\n\r\n", Access::kUnauthenticated},
      {"127.0.0.1", "GET /key.txt HTTP/1.1\r\n\r\n", Access::kAllow},
      {"127.0.0.2", "GET /device/get HTTP/1.1\r\n\r\n", Access::kUnauthenticated},
      {"127.0.0.1", "GET /device/get HTTP/1.1\r\nHost: evil.example\r\n\r\n", Access::kForbidden},
      {"127.0.0.1", "GET http://evil.example/device/get HTTP/1.1\r\n\r\n", Access::kForbidden},
      {"127.0.0.1", "GET /device/get HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n\r\n", Access::kForbidden},
      {"127.0.0.1", "GET /device/get HTTP/1.1\r\nSec-Fetch-Site: same-site\r\n\r\n", Access::kForbidden},
      {"127.0.0.1", "GET /device/get HTTP/1.1\r\nSec-Fetch-Site: same-origin\r\n\r\n", Access::kAllow},
      {"127.0.0.1", "GET /device/get HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n", Access::kForbidden},
      {"127.0.0.1", "GET /device/get HTTP/1.1\r\nOrigin: null\r\n\r\n", Access::kForbidden},
      {"127.0.0.1", "GET /device/get HTTP/1.1\r\nReferer: http://evil.example/x\r\n\r\n", Access::kForbidden},
      {"127.0.0.1", "GET /device/get HTTP/1.1\r\nOrigin: http://localhost:40000\r\nReferer: "
                    "http://127.0.0.1:40000/view/index.html\r\n\r\n",
       Access::kAllow},
  };
  for (const Case& c : cases) {
    LocalCtrlRequest req;
    ASSERT_EQ(0, parse(req, c.request)) << c.request;
    // Pages and key.txt are not in the route table and give -1, so check_access has to tell them
    // apart by the path in req.
    const int32_t route = find_route(req.params.path());
    EXPECT_EQ(c.want, check_access(req, route, facts_for(c.peer, c.owner_ok))) << c.peer << " " << c.request;
  }
}

// The frame is sent around a body the caller already has: head, body, suffix. Only the body's
// length is passed in, and Content-Length must cover the callback text on both sides of it, or a
// keep-alive client would lose its place in the stream.
TEST(LocalCtrlReplyTest, JsonAndJsonpFrames) {
  const std::string json = "{\"code\":0}";
  // With no callback nothing is added, so Content-Length is the plain 10.
  JsonReplyFrame plain = json_reply_frame(10, "", 1, {"a=1"}, 1420452000);
  EXPECT_EQ(
      "HTTP/1.1 200 OK\r\nDate: Mon, 05 Jan 2015 10:00:00 GMT\r\nLast-Modified: Mon, 05 Jan 2015 10:00:00 GMT\r\n"
      "Server: vantorel\r\nConnection: keep-alive\r\nContent-Type: application/json;charset=UTF-8\r\n"
      "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\nSet-Cookie: a=1\r\nContent-Length: 10\r\n\r\n",
      plain.head);
  EXPECT_EQ("", plain.suffix);
  JsonReplyFrame get = json_reply_frame(10, "cb", 1, {}, 0);
  // "cb(" is 3, the body 10 and ")" 1, together 14.
  const std::string get_end = "Content-Length: 14\r\n\r\ncb(";
  EXPECT_EQ(get_end, get.head.substr(get.head.size() - get_end.size()));
  EXPECT_EQ(")", get.suffix);
  JsonReplyFrame post = json_reply_frame(10, "cb", 2, {}, 0);
  // The opening text up to "cb(" is 39 characters, the body 10 and ")</script>" 10, together 59.
  const std::string post_end = "Content-Length: 59\r\n\r\n<script>document.domain='localhost';cb(";
  EXPECT_EQ(post_end, post.head.substr(post.head.size() - post_end.size()));
  EXPECT_EQ(")</script>", post.suffix);

  // A name is 1 to 64 characters of letters, digits, '_', '$' and '.', and does not begin with a
  // digit. It is written into the answer as script, so brackets, blanks and line breaks must not
  // get through.
  for (const char* ok : {"cb", "_x", "$.a.b_1", "jQuery123_456"}) EXPECT_TRUE(jsonp_callback_ok(ok)) << ok;
  for (const char* bad : {"", "1cb", "alert(1)//", "a b", "a;b", "a\nb"}) EXPECT_FALSE(jsonp_callback_ok(bad)) << bad;
  EXPECT_TRUE(jsonp_callback_ok(std::string(64, 'a')));
  EXPECT_FALSE(jsonp_callback_ok(std::string(65, 'a')));
  // A callback with a bad name is dropped and the answer goes out as plain JSON; it is not turned
  // into an error.
  EXPECT_TRUE(json_reply_frame(10, "alert(1)//", 1, {}, 0).suffix.empty());

  JsonWriter w(16, 1);
  write_common_reply(&w, 100, kLcMsgParamError);
  EXPECT_EQ("{\"code\":100,\"msg\":\"\\u8bf7\\u6c42\\u53c2\\u6570\\u9519\\u8bef!\",\"data\":{}}", w.text());
}

TEST(LocalCtrlSessionTest, CookiesAndSignatures) {
  EXPECT_EQ("Thu, 01 Jan 1970 00:00:00 GMT", http_date(0));
  // The last second of a leap day, where a wrong day count would slip into March.
  EXPECT_EQ("Tue, 29 Feb 2028 23:59:59 GMT", http_date(1835481599));
  // 3600000 seconds are 41 days and 16 hours, which from time 0 leads to 11 February, 16:00. For
  // localhost the domain is left empty, and HttpOnly appears because the last argument asks for
  // it.
  EXPECT_EQ("sessionid=ab; domain=; max-age=3600000; path=/; expires=Wed, 11 Feb 1970 16:00:00 GMT; "
            "SameSite=Strict; HttpOnly",
            make_cookie("sessionid", "ab", "localhost", 0, true));
  // The 64-bit value is printed as a signed number, so ~0 appears as -1. A domain that is not
  // loopback gets 1800 seconds.
  EXPECT_EQ("userid=-1; domain=192.168.1.20; max-age=1800; path=/; expires=Thu, 01 Jan 1970 00:30:00 GMT; "
            "SameSite=Strict",
            make_cookie_u64("userid", ~0ull, "192.168.1.20", 0));
  EXPECT_EQ("email=; domain=127.0.0.1; max-age=3600000; path=/; expires=Wed, 11 Feb 1970 16:00:00 GMT; "
            "SameSite=Strict",
            make_cookie("email", "", "127.0.0.1", 0));
  // These characters would end the value early or begin a new attribute or header line, so no
  // cookie is made at all; nothing is escaped or cut.
  for (const char* bad : {"a b", "a;b", "a,b", "a\rb", "a\nb"}) {
    EXPECT_EQ("", make_cookie("email", bad, "localhost", 0)) << bad;
  }
  // The length is given because a string built from the bare literal would stop at the zero byte
  // and hold just "a".
  EXPECT_EQ("", make_cookie("email", std::string("a\0b", 3), "localhost", 0));

  // Each signer has a secret of its own, so a session is good only at the signer that issued it.
  SessionSigner signer;
  SessionSigner other;
  const int64_t now = 1700000000;
  const std::string sid = signer.issue("127.0.0.1", 7, now);
  EXPECT_TRUE(signer.check(sid, "127.0.0.1", 7, now + 100, 1800));
  EXPECT_FALSE(other.check(sid, "127.0.0.1", 7, now, 1800));  // another secret
  EXPECT_FALSE(signer.check(sid, "127.0.0.2", 7, now, 1800));
  EXPECT_FALSE(signer.check(sid, "127.0.0.1", 8, now, 1800));
  // One second past the permitted age. The next line covers the other end: a session that seems to
  // come from the future is refused too.
  EXPECT_FALSE(signer.check(sid, "127.0.0.1", 7, now + 1801, 1800));
  EXPECT_FALSE(signer.check(sid, "127.0.0.1", 7, now - 1, 1800));
  std::string forged = sid;
  // The id begins with its issue time, so 1700000000 becomes 2700000000. The check runs at exactly
  // that time with a wide age limit, so the age is fine and the signature alone can refuse it.
  forged[0] = forged[0] == '1' ? '2' : '1';  // another issue time
  EXPECT_FALSE(signer.check(forged, "127.0.0.1", 7, now + 1000000000, 2000000000));
  for (const char* junk : {"", ".", "x.y", "99999999999999999999.ab", "1700000000."}) {
    EXPECT_FALSE(signer.check(junk, "127.0.0.1", 7, now, 1800)) << junk;
  }
  // A session on this machine belongs to the account owning the socket; with
  // the account unknown there is none to issue or accept.
  const std::string root = session_holder("127.0.0.1", true, true, 0);
  const std::string nobody = session_holder("127.0.0.1", true, true, 65534);
  EXPECT_EQ("192.168.1.10", session_holder("192.168.1.10", false, false, 0));
  EXPECT_EQ("", session_holder("127.0.0.1", true, false, 0));
  const std::string root_sid = signer.issue(root, 7, now);
  EXPECT_TRUE(signer.check(root_sid, root, 7, now, 1800));
  EXPECT_FALSE(signer.check(root_sid, nobody, 7, now, 1800));
  EXPECT_FALSE(signer.check(root_sid, "127.0.0.1", 7, now, 1800));
  // An empty holder gets an empty id, and the check refuses that pair as well, so an unknown
  // account can't match another unknown one.
  EXPECT_EQ("", signer.issue("", 7, now));
  EXPECT_FALSE(signer.check(signer.issue("", 7, now), "", 7, now, 1800));
  // A session lasts by its peer, whatever Host a request names.
  EXPECT_EQ(3600000, session_max_age("127.0.0.1"));
  EXPECT_EQ(3600000, session_max_age("127.0.0.2"));
  EXPECT_EQ(1800, session_max_age("192.168.1.10"));
}

TEST(LocalCtrlFilesTest, PathRulesTypesAndRedirects) {
  // "view/x.." stands among the good ones but is expected to be refused: two dots in a row are
  // refused anywhere, even inside a name. Single dots within a name are fine.
  for (const char* ok : {"view/index.html", "a.b/c.js", "favicon.ico", "view/x..", "readme.txt"}) {
    bool expect = std::string(ok).find("..") == std::string::npos;
    EXPECT_EQ(expect, static_path_ok(ok)) << ok;
  }
  // A path must be relative, with no empty or "." part, no backslash and no control character.
  for (const char* bad : {"", "/etc/passwd", "../secret.txt", "view/../key.txt", "./key.txt", "view/./a.js",
                          "view//a.js", "view\\a.js", "a\x01.js", "view/."}) {
    EXPECT_FALSE(static_path_ok(bad)) << bad;
  }
  struct Case {
    const char* ext;
    const char* type;
  };
  // The extension is matched whole and in any letter case. One that is not known gives null and no
  // default type, as "jsx" and "svg" show below.
  for (const Case& c : std::vector<Case>{{"html", "text/html"},
                                         {"HTM", "text/html"},
                                         {"css", "text/css"},
                                         {"json", "application/json"},
                                         {"js", "text/javascript"},
                                         {"JPEG", "image/jpeg"},
                                         {"jpg", "image/jpeg"},
                                         {"ico", "image/x-icon"},
                                         {"gif", "image/gif"},
                                         {"png", "image/png"},
                                         {"TXT", "application/octet-stream"}}) {
    ASSERT_NE(nullptr, static_content_type(c.ext)) << c.ext;
    EXPECT_STREQ(c.type, static_content_type(c.ext)) << c.ext;
  }
  for (const char* none : {"xml", "jsx", "", "svg"}) EXPECT_EQ(nullptr, static_content_type(none)) << none;
  // The path comes without its leading '/', which the answer adds. Content-Length: 0 tells a
  // client on the kept-alive connection that nothing follows the headers.
  EXPECT_EQ("HTTP/1.1 302 Redirect\r\nContent-Length: 0\r\nConnection: keep-alive\r\nContent-Type: "
            "text/html;charset=UTF-8\r\nServer: vantorel\r\nLocation: /view/install/step.html\r\n\r\n",
            redirect_answer("view/install/step.html"));
}

// Routes are found by position, and code elsewhere may rely on the number, so adding or moving an
// entry means changing the counts and the fixed positions checked here.
TEST(LocalCtrlRoutesTest, FiftyTwoExactPaths) {
  std::set<std::string> paths;
  std::set<int32_t> hashes;
  for (int32_t i = 0; i < kRouteCount; ++i) {
    const char* p = local_ctrl_routes()[i].path;
    paths.insert(p);
    hashes.insert(http_hash33(p, static_cast<uint32_t>(strlen(p))));
    // Getting the entry's own index back shows that no earlier entry has the same path.
    EXPECT_EQ(i, find_route(p)) << p;
  }
  EXPECT_EQ(52u, paths.size());
  // As many hashes as paths means no two routes collide, so a hash is enough to tell the routes
  // apart; key.txt, which is no route, must not share one either.
  EXPECT_EQ(52u, hashes.size());
  EXPECT_EQ(0u, hashes.count(http_hash33("key.txt", 7)));
  EXPECT_EQ(3, find_route("sysinfo/get"));
  EXPECT_EQ(37, find_route("task/migrate"));
  EXPECT_EQ(38, find_route("task/migrate/stop"));
  // Letter case and a closing '/' count, and the beginning of a route's path is not enough.
  for (const char* none : {"task/get_list/", "TASK/GET_LIST", "task/migrate/", "", "sysinfo", "key.txt"}) {
    EXPECT_EQ(-1, find_route(none)) << none;
  }
}

}  // namespace
}  // namespace vantorel
