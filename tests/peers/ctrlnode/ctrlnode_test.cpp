// The simulated control node as a process, driven by a hand-made client:
// it must answer and record exactly as the service's tests rely on.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/peers/common/peerframe.h"
#include "tests/peers/common/peerproto.h"
#include "tests/peers/common/peersocket.h"
#include "tests/support/boundedwait.h"
#include "tests/support/ctrlnodeprocess.h"
#include "tests/support/tempdir.h"

namespace {

using peers::Frame;
using peers::PeerConn;
using peers::ProtoMessage;
using peers::ProtoWriter;

Frame exchange(PeerConn& c, uint32_t seq, uint16_t cmd, const ProtoWriter& w) {
  EXPECT_EQ(c.send_all(peers::encode_frame(seq, cmd, w.data())), 0);
  Frame f;
  EXPECT_EQ(c.read_frame(&f, 10000), PeerConn::Read::kFrame);
  return f;
}

TEST(CtrlNode, AnswersRecordsAndPushesTaskCommands) {
  testsupport::TempDir dir;
  testsupport::CtrlNodeProcess node(dir.path(), {"--nodes", "10.0.0.1:40000:n1,10.0.0.2:40001", "--expire", "7"});
  ASSERT_TRUE(node.started()) << node.output();
  PeerConn c;
  ASSERT_EQ(c.connect_loopback(node.port(), 10000), 0);

  Frame f = exchange(c, 0, 0, ProtoWriter().u64(1, 42).bytes(2, "dev").bytes(3, "tok"));
  EXPECT_EQ(f.cmd, 128);
  EXPECT_EQ(f.seq, 0u);
  ProtoMessage m;
  ASSERT_TRUE(m.parse(f.message));
  EXPECT_EQ(m.i32(1, -1), 0);

  f = exchange(c, 1, 1, ProtoWriter().u64(1, 42).bytes(2, "dev"));
  EXPECT_EQ(f.cmd, 129);
  ASSERT_TRUE(m.parse(f.message));
  EXPECT_EQ(m.i32(2), 7);
  EXPECT_FALSE(m.has(3));

  f = exchange(c, 2, 2, ProtoWriter().u64(1, 42).u64(2, 0).i32(3, 0).bytes(4, "dev").i32(5, 0));
  EXPECT_EQ(f.cmd, 130);
  ASSERT_TRUE(m.parse(f.message));
  const auto hosts = m.all_messages(4);
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].str(1), "10.0.0.1");
  EXPECT_EQ(hosts[0].i32(2), 40000);
  EXPECT_EQ(hosts[0].str(3), "n1");
  EXPECT_FALSE(hosts[1].has(3));

  EXPECT_EQ(node.command("token fresh"), "ok");
  f = exchange(c, 3, 1, ProtoWriter().u64(1, 42).bytes(2, "dev"));
  ASSERT_TRUE(m.parse(f.message));
  EXPECT_EQ(m.str(3), "fresh");

  EXPECT_EQ(node.command("taskcmd cmd=1 taskid=9 tasktype=1 version=77 target=/a target=/b destdir=/r"), "ok conn=1");
  ASSERT_EQ(c.read_frame(&f, 10000), PeerConn::Read::kFrame);
  EXPECT_EQ(f.cmd, 4);
  ASSERT_TRUE(m.parse(f.message));
  EXPECT_EQ(m.u64(1), 1u);
  EXPECT_EQ(m.u64(2), 9u);
  EXPECT_EQ(m.u64(4), 77u);
  EXPECT_EQ(m.all(5), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(m.str(6), "/r");
  EXPECT_EQ(node.command("taskcmd cmd=x"), "err bad value of cmd");

  ASSERT_TRUE(node.wait_packages(1, 2));
  const auto pkgs = node.packages();
  ASSERT_EQ(pkgs.size(), 4u);
  EXPECT_EQ(pkgs[0].cmd, 0);
  EXPECT_EQ(pkgs[0].msg.str(3), "tok");
  EXPECT_EQ(pkgs[2].seq, 2u);
  EXPECT_EQ(pkgs[2].conn, 1u);

  // The record is read while the node appends to it: a line not yet ended
  // is left for a later read.
  std::ofstream(dir.sub("ctrlnode.record"), std::ios::app) << "1 conn=1 seq=4 cmd=3 ver=";
  EXPECT_EQ(node.packages().size(), 4u);
}

TEST(CtrlNode, MisbehavesOnRequest) {
  testsupport::TempDir dir;
  testsupport::CtrlNodeProcess node(dir.path());
  ASSERT_TRUE(node.started()) << node.output();
  PeerConn c;
  ASSERT_EQ(c.connect_loopback(node.port(), 10000), 0);

  EXPECT_EQ(node.command("auth 5 go-away"), "ok");
  Frame f = exchange(c, 0, 0, ProtoWriter().u64(1, 1).bytes(2, "d").bytes(3, "t"));
  ProtoMessage m;
  ASSERT_TRUE(m.parse(f.message));
  EXPECT_EQ(m.i32(1), 5);
  EXPECT_EQ(m.str(2), "go-away");

  // Oversized and short headers, a message length past the frame, a body
  // that does not parse: the client sees them raw.
  EXPECT_EQ(node.command("header 104857601"), "ok conn=1");
  ASSERT_TRUE(testsupport::wait_until([&] { return c.fill(20), c.pending().size() >= 12; }));
  EXPECT_EQ(peers::get_u32(reinterpret_cast<const uint8_t*>(c.pending().data()) + 8), 104857601u);
  c.buffer()->clear();
  EXPECT_EQ(node.command("garbage 129"), "ok conn=1");
  ASSERT_EQ(c.read_frame(&f, 10000), PeerConn::Read::kFrame);
  EXPECT_FALSE(m.parse(f.message));
  EXPECT_EQ(node.command("badmsglen"), "ok conn=1");
  std::string why;
  EXPECT_EQ(c.read_frame(&f, 10000, &why), PeerConn::Read::kBad) << why;

  // A client that sends a broken frame is recorded and cut off.
  ASSERT_EQ(c.send_all(peers::encode_header(1, 9, 3)), 0);
  ASSERT_TRUE(node.wait_events("bad", 1));
  c.buffer()->clear();
  EXPECT_EQ(c.read_frame(&f, 10000), PeerConn::Read::kClosed);

  // Refused while not listening, served again after "accept".
  EXPECT_EQ(node.command("refuse"), "ok");
  PeerConn d;
  EXPECT_NE(d.connect_loopback(node.port(), 10000), 0);
  EXPECT_EQ(node.command("accept"), "ok");
  EXPECT_EQ(d.connect_loopback(node.port(), 10000), 0);
  ASSERT_TRUE(node.wait_events("accept", 2));
  EXPECT_EQ(node.command("drop"), "ok");
  EXPECT_EQ(d.read_frame(&f, 10000), PeerConn::Read::kClosed);
}

}  // namespace
