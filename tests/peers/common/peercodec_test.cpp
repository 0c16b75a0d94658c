// The peers' codec against bytes worked out by hand from the format, so it
// can serve as the independent side in the service's tests.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/peers/common/peerframe.h"
#include "tests/peers/common/peerproto.h"
#include "tests/peers/common/peersocket.h"
#include "tests/support/boundedwait.h"

namespace {

// Checks the codec from the bottom up. The frame tests compare encoded packages with literal byte
// lists and feed cut_frame partial, whole and broken input; the proto tests do the same with the
// writer and the parser, and the socket tests send packages over a loopback connection. bytes()
// builds the expected strings from integers, so that they can hold zero bytes, at which a plain
// literal would end.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// The pointer is good only while the string lives and stays unchanged, so callers pass named
// strings and no temporaries.
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(PeerFrame, EncodesHeaderBodyHeadMessageAndRaw) {
  // The length field is 9: 6 bytes of body head, 2 of message and 1 raw. Command 130 is 0x82, and
  // the sequence 0x01020304 shows that the lowest byte goes first.
  EXPECT_EQ(peers::encode_frame(0x01020304, 130, "\x08\x01", "R"),
            bytes({0x01, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 0x09, 0, 0, 0, 0x82, 0x00, 0x02, 0, 0, 0, 0x08, 0x01, 'R'}));
}

TEST(PeerFrame, CutsWholePackagesAndAsksForTheRest) {
  // The package takes 12 + 6 + 2 + 3 = 23 bytes; "next" plays the start of a following package and
  // must show up neither in needed nor in raw.
  const std::string pkg = peers::encode_frame(5, 4, "ab", "xyz") + "next";
  size_t needed = 0;
  peers::Frame f;
  std::string why;
  // With 11 bytes the length field is incomplete, so only the 12 of the header can be asked for.
  // One byte more makes the length, 11, readable, and needed rises to 23.
  EXPECT_EQ(peers::cut_frame(u8(pkg), 11, &needed, &f, &why), peers::Cut::kNeedMore);
  EXPECT_EQ(needed, 12u);
  EXPECT_EQ(peers::cut_frame(u8(pkg), 12, &needed, &f, &why), peers::Cut::kNeedMore);
  EXPECT_EQ(needed, 23u);
  ASSERT_EQ(peers::cut_frame(u8(pkg), pkg.size(), &needed, &f, &why), peers::Cut::kFrame);
  EXPECT_EQ(needed, 23u);
  EXPECT_EQ(f.seq, 5u);
  EXPECT_EQ(f.cmd, 4);
  EXPECT_EQ(f.message, "ab");
  EXPECT_EQ(f.raw, "xyz");

  // A body of length 6 with message length 0 is a whole, empty package.
  const std::string empty = peers::encode_frame(0, 1, "");
  ASSERT_EQ(peers::cut_frame(u8(empty), empty.size(), &needed, &f, &why), peers::Cut::kFrame);
  EXPECT_EQ(needed, 18u);
  EXPECT_TRUE(f.message.empty());
}

TEST(PeerFrame, RefusesBrokenHeaders) {
  struct Case {
    uint32_t length;
    uint32_t msg_len;
    peers::Cut want;
  };
  // Every package below is 20 bytes long: 12 of header, 6 of body head and "mm". A length of 8
  // fits that exactly, while the limit itself passes the check and then waits for bytes that are
  // not there.
  const Case cases[] = {
      {104857600, 0, peers::Cut::kNeedMore},  // the limit itself is taken
      {104857601, 0, peers::Cut::kBad},
      {0x80000000u, 0, peers::Cut::kBad},
      {5, 0, peers::Cut::kBad},
      {3, 0, peers::Cut::kBad},
      {8, 3, peers::Cut::kBad},  // message runs past the package
      {8, 2, peers::Cut::kFrame},
  };
  for (const Case& c : cases) {
    std::string pkg = peers::encode_header(1, 0, c.length);
    peers::put_u16(&pkg, 0);
    peers::put_u32(&pkg, c.msg_len);
    pkg += "mm";
    size_t needed = 0;
    peers::Frame f;
    std::string why;
    EXPECT_EQ(peers::cut_frame(u8(pkg), pkg.size(), &needed, &f, &why), c.want) << "length " << c.length;
  }
}

TEST(PeerProto, WritesVarintsStringsAndWideKeys) {
  peers::ProtoWriter w;
  w.u64(1, 300).bytes(2, "d").bytes(3, "t");
  // The low seven bits of 300 are 0x2c and go first with the top bit set, as 0xac; the rest is 2.
  // Keys are field * 8 + wire type, hence 0x08, 0x12 and 0x1a.
  EXPECT_EQ(w.data(), bytes({0x08, 0xac, 0x02, 0x12, 0x01, 'd', 0x1a, 0x01, 't'}));

  peers::ProtoWriter neg;
  neg.i32(1, -1);
  // Widened to 64 bits, -1 is all ones: nine groups of seven cover 63 bits, and the last bit takes
  // a tenth byte, 0x01.
  EXPECT_EQ(neg.data(), bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));

  peers::ProtoWriter wide;
  wide.u64(16, 1).u64(17, 2);
  // Field 16 is the first whose key needs two bytes, since 16 * 8 = 128 no longer fits in seven
  // bits.
  EXPECT_EQ(wide.data(), bytes({0x80, 0x01, 0x01, 0x88, 0x01, 0x02}));
}

TEST(PeerProto, ReadsNestedRepeatedAndNegativeFields) {
  peers::ProtoWriter host1, host2, resp;
  host1.bytes(1, "127.0.0.1").i32(2, 40000).bytes(3, "n1");
  host2.bytes(1, "10.0.0.2").i32(2, 1280);
  // Field 4 is written twice and must come back as two entries in order; host2 leaves out field 3,
  // so absence has to show in a nested message too.
  resp.i32(1, -7).u64(2, 9).message(4, host1).message(4, host2);

  peers::ProtoMessage m;
  ASSERT_TRUE(m.parse(resp.data()));
  EXPECT_EQ(m.i32(1), -7);
  EXPECT_EQ(m.u64(2), 9u);
  EXPECT_FALSE(m.has(5));
  const auto hosts = m.all_messages(4);
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].str(1), "127.0.0.1");
  EXPECT_EQ(hosts[0].i32(2), 40000);
  EXPECT_EQ(hosts[1].str(1), "10.0.0.2");
  EXPECT_FALSE(hosts[1].has(3));
  EXPECT_EQ(m.wire_type(4), 2);
}

TEST(PeerProto, RefusesBrokenEncodings) {
  // 0x0b is field 1 with wire type 3. In the 11-byte varint the tenth byte still has its top bit
  // set, which is where read_varint gives up.
  const std::string broken[] = {
      bytes({0x0a, 0x05, 'a'}),                                                       // length past the end
      bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),  // 11-byte varint
      bytes({0x0b}),                                                                  // group start
      bytes({0x08}),                                                                  // key without value
      bytes({0x00, 0x01}),                                                            // field number 0
  };
  for (const std::string& b : broken) {
    peers::ProtoMessage m;
    EXPECT_FALSE(m.parse(b)) << testing::PrintToString(b);
  }
}

TEST(PeerSocket, CarriesPackagesSplitOverWritesAndSeesTheClose) {
  peers::PeerListener listener;
  // Port 0 lets the system choose a free port, so tests running side by side do not collide;
  // port() then tells the client where to connect.
  ASSERT_EQ(listener.open(0), 0);
  ASSERT_NE(listener.port(), 0);
  peers::PeerConn client;
  ASSERT_EQ(client.connect_loopback(listener.port(), 5000), 0);
  peers::PeerConn server;
  ASSERT_EQ(listener.accept(&server, 5000), 0);

  const std::string pkg = peers::encode_frame(3, 129, "\x08\x00");
  // Seven bytes end inside the header, so the first read can only time out. They must stay in the
  // server's buffer for the second read to find a whole package.
  ASSERT_EQ(client.send_all(pkg.substr(0, 7)), 0);
  peers::Frame f;
  EXPECT_EQ(server.read_frame(&f, 50), peers::PeerConn::Read::kTimeout);
  ASSERT_EQ(client.send_all(pkg.substr(7)), 0);
  ASSERT_EQ(server.read_frame(&f, 5000), peers::PeerConn::Read::kFrame);
  EXPECT_EQ(f.seq, 3u);
  EXPECT_EQ(f.cmd, 129);

  client.close();
  EXPECT_EQ(server.read_frame(&f, 5000), peers::PeerConn::Read::kClosed);
}

// The nodes poll and then read with a zero time-out: it must still take what
// has arrived, and see the close.
TEST(PeerSocket, ZeroTimeOutReadsWhatHasArrived) {
  peers::PeerListener listener;
  ASSERT_EQ(listener.open(0), 0);
  peers::PeerConn client;
  ASSERT_EQ(client.connect_loopback(listener.port(), 5000), 0);
  peers::PeerConn server;
  ASSERT_EQ(listener.accept(&server, 5000), 0);

  ASSERT_EQ(client.send_all(peers::encode_frame(5, 1, "")), 0);
  peers::Frame f;
  // Delivery over loopback may take a moment, and a read that does not wait can come too early,
  // hence the retries.
  ASSERT_TRUE(testsupport::wait_until([&] { return server.read_frame(&f, 0) == peers::PeerConn::Read::kFrame; }));
  EXPECT_EQ(f.seq, 5u);
  // The buffer is empty again but the client is still connected, so this has to be a time-out and
  // not a close.
  EXPECT_EQ(server.read_frame(&f, 0), peers::PeerConn::Read::kTimeout);

  client.close();
  EXPECT_TRUE(testsupport::wait_until([&] { return server.read_frame(&f, 0) == peers::PeerConn::Read::kClosed; }));
}

}  // namespace
