#include "lib/common/httpframe.h"
#include "tests/support/workratio.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A receive buffer as a connection holds it, framed after each arrival.
// (A string rather than a vector: GCC 12 at -O3 takes the vector's insert
// into an empty buffer for an overflow.)
struct Conn {
  std::string buf;
  HttpFrameState st;

  explicit Conn(uint32_t body_cap = kHttpBodyCapDefault) { st.body_cap = body_cap; }
  int32_t add(const std::string& bytes) {
    buf.resize(static_cast<size_t>(st.recv_len));
    buf += bytes;
    buf.append(32, '\0');
    st.buf = &buf[0];
    st.recv_len += static_cast<int32_t>(bytes.size());
    return http_frame(st);
  }
  std::string text(int32_t from, int32_t len) const { return std::string(buf.data() + from, static_cast<size_t>(len)); }
};

const std::string kGet = "GET /sysinfo/get?nver=1 HTTP/1.1\r\nHost: 127.0.0.1:40000\r\n\r\n";

TEST(HttpFrame, CompleteMessagesHaveTheirExactLength) {
  struct Case {
    const char* name;
    std::string bytes;
    int32_t want;
    uint8_t kind;
  };
  const std::string post = "POST /a HTTP/1.1\r\nContent-Length: 5\r\nHost: xy\r\n\r\n";
  const std::string bare = "POST /a HTTP/1.1\r\nHost: 127.0.0.1:40000\r\n\r\n";
  const std::string head = "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string gzip = "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\nHost: 127.0.0.1\r\n\r\nabc";
  auto len = [](const std::string& s) { return static_cast<int32_t>(s.size()); };
  const Case cases[] = {
      {"get", kGet, len(kGet), HTTP_KIND_GET},
      {"shortest get", "GET / HTTP/1.0\r\n\r\n", 18, HTTP_KIND_GET},
      {"shortest post", "POST / HTTP/1.0\r\n\r\n", 19, HTTP_KIND_POST},
      {"get then more", kGet + "GET /x", len(kGet), HTTP_KIND_GET},
      {"post with length", post + "helloGET", len(post) + 5, HTTP_KIND_POST},
      {"post without length has no body", bare + "zz", len(bare), HTTP_KIND_POST},
      {"head request is opaque", head, len(head), HTTP_KIND_UNKNOWN},
      {"binary is opaque", std::string("\x01\x02\x00\x04\x05", 5), 5, HTTP_KIND_UNKNOWN},
      {"unknown transfer coding is opaque", gzip, len(gzip), HTTP_KIND_POST},
  };
  for (const Case& c : cases) {
    Conn conn;
    EXPECT_EQ(conn.add(c.bytes), c.want) << c.name;
    EXPECT_EQ(conn.st.http_kind, c.kind) << c.name;
  }
}

TEST(HttpFrame, IncompleteMessagesAskForMoreRoom) {
  Conn shorty;
  EXPECT_EQ(shorty.add("GE"), 4);

  Conn post;
  std::string head = "POST /cmd HTTP/1.1\r\nHost: 127.0.0.1:40000\r\nContent-Length: 5\r\n\r\n";
  int32_t h = static_cast<int32_t>(head.size());
  EXPECT_EQ(post.add(head + "abc"), h + 5);
  EXPECT_EQ(post.st.head_len, h);
  EXPECT_EQ(post.add("de"), h + 5);
  EXPECT_EQ(post.st.recv_len, h + 5);
}

TEST(HttpFrame, ChunkedBodyIsJoinedInPlaceWhateverTheArrival) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nServer: t\r\n\r\n";
  const std::string body = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  const std::string next = "HTTP/1.1 200 OK";
  const int32_t h = static_cast<int32_t>(head.size());
  // Whole, and then one byte at a time: the result must not depend on how
  // the bytes were cut by the network.
  for (size_t step : {head.size() + body.size() + next.size(), static_cast<size_t>(1), static_cast<size_t>(3)}) {
    Conn conn;
    std::string all = head + body + next;
    int32_t c = 0;
    for (size_t pos = 0; pos < all.size(); pos += step) {
      c = conn.add(all.substr(pos, step));
      if (c > 0 && c <= conn.st.recv_len) break;
    }
    ASSERT_GE(c, h + 11) << "step " << step;
    EXPECT_EQ(conn.st.http_kind, HTTP_KIND_RESPONSE_CHUNKED);
    EXPECT_EQ(conn.st.body_len, 11);
    EXPECT_EQ(conn.text(h, 11), "hello world");
    // What is left of the framing is cut with the message; what follows
    // begins right behind it, unmoved.
    EXPECT_EQ(conn.text(c, conn.st.recv_len - c), next.substr(0, static_cast<size_t>(conn.st.recv_len - c)));
  }
}

TEST(HttpFrame, ChunkedPostWaitsForTheClosingLine) {
  Conn conn;
  std::string head = "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: 1\r\n\r\n";
  int32_t h = static_cast<int32_t>(head.size());
  EXPECT_GT(conn.add(head + "3\r\nabc\r\n0\r\n"), conn.st.recv_len);
  EXPECT_EQ(conn.st.http_kind, HTTP_KIND_POST_CHUNKED);
  EXPECT_EQ(conn.add("\r\n"), conn.st.recv_len);
  EXPECT_EQ(conn.st.body_len, 3);
  EXPECT_EQ(conn.text(h, 3), "abc");
}

TEST(HttpFrame, HostileLengthsMakeTheDataUnframeable) {
  const std::string pre = "POST /a HTTP/1.1\r\nHost: 127.0.0.1:40000\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"negative length", pre + "Content-Length: -5\r\n\r\n"},
      {"huge length", pre + "Content-Length: 2000000000\r\n\r\n"},
      {"non-numeric length", pre + "Content-Length: 12ab\r\n\r\n"},
      {"empty length", pre + "Content-Length: \r\n\r\n"},
      {"length over the cap", pre + "Content-Length: 1048577\r\n\r\n"},
      {"chunk size overflow", pre + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF1\r\n"},
      {"chunk size over the cap", pre + "Transfer-Encoding: chunked\r\n\r\n100001\r\n"},
      {"chunk size not hex", pre + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"chunk data overruns its size", pre + "Transfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n"},
      {"response body without length over the cap", "HTTP/1.1 200 OK\r\nServer: abcdefghijklmnopqrstu\r\n\r\n" +
                                                        std::string(1048577, 'x')},
  };
  for (const Case& c : cases) {
    Conn conn;
    EXPECT_LE(conn.add(c.bytes), 0) << c.name;
  }
}

TEST(HttpFrame, OversizedHeadIsRefusedAtTheCap) {
  Conn conn;
  std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
  int32_t c = conn.add("GET / HTTP/1.1\r\n");
  while (c > conn.st.recv_len && conn.st.recv_len < 100 * 1024) {
    ASSERT_LE(c, static_cast<int32_t>(kHttpHeadCap));  // never asks for more room than the cap
    c = conn.add(line);
  }
  EXPECT_LE(c, 0);
  EXPECT_LT(conn.st.recv_len, static_cast<int32_t>(kHttpHeadCap + line.size()));
}

TEST(HttpFrame, BodyCapIsTheOwnersChoice) {
  std::string msg = "POST /a HTTP/1.1\r\nHost: 127.0.0.1:40000\r\nContent-Length: 2000\r\n\r\n";
  Conn small(1000);
  EXPECT_LE(small.add(msg), 0);
  Conn large(4000);
  EXPECT_EQ(large.add(msg), static_cast<int32_t>(msg.size()) + 2000);
}

// A peer chooses how its body is cut into chunks. A chunked POST of the
// console's whole body cap in 1-byte chunks ("1\r\na\r\n", 6 bytes each) as one
// read leaves it: removing each chunk line must not move the rest of the
// buffer every time, or one local account's 16 connections hold the console
// thread for minutes (sysinfo/get unanswered past the watchdog's 30 s).
// Sixteen times the chunks may cost about sixteen times the work, not 256.
TEST(HttpFrame, ManyTinyChunksAreJoinedInLinearWork) {
  for (uint8_t kind : {HTTP_KIND_POST, HTTP_KIND_RESPONSE}) {
    auto seconds = [&](size_t chunks) {
      std::string msg = kind == HTTP_KIND_POST ? "POST /user/login HTTP/1.1\r\nHost: 127.0.0.1:40000\r\n"
                                               : "HTTP/1.1 200 OK\r\nServer: t\r\n";
      msg += "Transfer-Encoding: chunked\r\n\r\n";
      msg.reserve(msg.size() + chunks * 6 + 64);
      for (size_t i = 0; i < chunks; ++i) msg += "1\r\na\r\n";
      return testsupport::least_thread_seconds(
          3, [&] { return msg; },
          [&](std::string& buf) {
            HttpFrameState st;
            st.buf = &buf[0];
            st.recv_len = static_cast<int32_t>(buf.size());
            EXPECT_GT(http_frame(st), st.recv_len) << "the closing chunk has not come";
            EXPECT_EQ(st.body_len, static_cast<int32_t>(chunks));
          });
    };
    const size_t chunks = kHttpBodyCapDefault / 6;
    const double all_s = seconds(chunks);
    const double part_s = seconds(chunks / 16);
    EXPECT_LE(all_s, 64 * part_s) << "framing " << chunks << " one-byte chunks took " << all_s
                                  << " s of processor time, a sixteenth of them " << part_s << " s";
  }
}

// A head that comes a byte at a time, up to the head cap, whether it ends
// there or is refused: each arrival searches on from where the one before
// stopped (the blank line may straddle two arrivals), never from the first
// byte again, which would read 2 GiB for 64 KiB of head. Either costs about
// sixteen times a head a sixteenth as long, not 256.
TEST(HttpFrame, HeadComingAByteAtATimeIsSearchedOnce) {
  auto head_of = [](size_t cap) {
    std::string head = "GET /x HTTP/1.1\r\n";
    const std::string line = "X-Filler: " + std::string(90, 'f') + "\r\n";
    while (head.size() + line.size() + 2 <= cap) head += line;
    return head + "\r\n";
  };
  auto seconds = [](const std::string& text, int32_t want) {
    std::string buf = text + "GET /y HTTP/1.1\r\n\r\n";
    buf.append(32, '\0');
    return testsupport::least_thread_seconds(
        3, [&] { return buf; },
        [&](std::string& b) {
          HttpFrameState st;
          st.buf = &b[0];
          int32_t c = 0;
          while (st.recv_len < static_cast<int32_t>(kHttpHeadCap) + 1) {
            ++st.recv_len;
            c = http_frame(st);
            if (c <= 0 || c <= st.recv_len) break;
          }
          if (want > 0) {
            EXPECT_EQ(c, want);
            EXPECT_EQ(st.head_len, want);
          } else {
            EXPECT_LE(c, 0);
            EXPECT_EQ(st.recv_len, static_cast<int32_t>(kHttpHeadCap));
          }
        });
  };
  const std::string head = head_of(kHttpHeadCap);
  const std::string part = head_of(kHttpHeadCap / 16);
  const double part_s = seconds(part, static_cast<int32_t>(part.size()));
  const double ends_s = seconds(head, static_cast<int32_t>(head.size()));
  const double refused_s = seconds(head.substr(0, head.size() - 2) + std::string(kHttpHeadCap, 'f'), 0);
  for (double s : {ends_s, refused_s}) {
    EXPECT_LE(s, 64 * part_s) << "a " << kHttpHeadCap << "-byte head a byte at a time took " << s
                              << " s of processor time, one of " << part.size() << " bytes " << part_s << " s";
  }
}

TEST(HttpHeader, LengthAndLookup) {
  EXPECT_EQ(http_header_length(kGet.data(), static_cast<uint32_t>(kGet.size())), kGet.size());
  // The search starts at the first byte: a blank line at once is a 4-byte head.
  EXPECT_EQ(http_header_length("GET / HTTP/1.0\r\n\r\n", 18), 18u);
  EXPECT_EQ(http_header_length("\r\n\r\nGET", 7), 4u);
  EXPECT_EQ(http_header_length("GET / HTTP/1.0\r\n\r", 17), 0u);
  EXPECT_EQ(http_header_length("\r\n\r", 3), 0u);

  std::string head = "GET / HTTP/1.1\r\nHostname: x\r\nBroken\r\ncOOKIE:  a=1\r\nHost: h\r\n\r\n";
  const char* v = nullptr;
  uint32_t n = 0;
  // Field names are compared whole and in any letter case.
  ASSERT_EQ(http_find_header(head.data(), static_cast<uint32_t>(head.size()), "Host", 4, &v, &n), 0);
  EXPECT_EQ(std::string(v, n), "h");
  ASSERT_EQ(http_find_header(head.data(), static_cast<uint32_t>(head.size()), "Cookie", 6, &v, &n), 0);
  EXPECT_EQ(std::string(v, n), "a=1");
  EXPECT_EQ(http_find_header(head.data(), static_cast<uint32_t>(head.size()), "Broken", 6, &v, &n), 134);
  ASSERT_EQ(http_find_header(head.data(), static_cast<uint32_t>(head.size()), "host", 4, &v, &n), 0);
  EXPECT_EQ(std::string(v, n), "h");
  EXPECT_EQ(http_find_header(head.data(), static_cast<uint32_t>(head.size()), "Hostn", 5, &v, &n), 2);

  // A body length in lower case is a body length.
  std::string post = "POST /a HTTP/1.1\r\ncontent-length: 3\r\n\r\nabcGET /b HTTP/1.1\r\n\r\n";
  HttpFrameState st;
  st.buf = &post[0];
  st.recv_len = static_cast<int32_t>(post.size());
  EXPECT_EQ(http_frame(st), static_cast<int32_t>(post.find("GET")));
  EXPECT_EQ(st.body_len, 3);

  // A blank before the ':' makes no header of that name, for the framing as
  // for every lookup: the message is refused rather than framed by a length
  // (or read for a host) that the other reader would not see.
  std::string spaced = "GET / HTTP/1.1\r\nHost : evil\r\nCookie\t: a=1\r\nLF-only: x\nHost: h\r\n\r\n";
  const uint32_t spaced_len = static_cast<uint32_t>(spaced.size());
  EXPECT_EQ(http_find_header(spaced.data(), spaced_len, "Host", 4, &v, &n), 134);
  EXPECT_EQ(http_find_header(spaced.data(), spaced_len, "Cookie", 6, &v, &n), 134);
  ASSERT_EQ(http_find_header(spaced.data(), spaced_len, "LF-only", 7, &v, &n), 0);
  EXPECT_EQ(std::string(v, n), "x");
  for (const char* bad : {"POST /a HTTP/1.1\r\nContent-Length : 3\r\n\r\nabcGET /b HTTP/1.1\r\n\r\n",
                          "POST /a HTTP/1.1\r\nTransfer-Encoding\t: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}) {
    std::string text = bad;
    HttpFrameState s2;
    s2.buf = &text[0];
    s2.recv_len = static_cast<int32_t>(text.size());
    EXPECT_LE(http_frame(s2), 0) << bad;
  }
}

}  // namespace
