// The generated schemas: registered file names, the exact descriptor sizes
// that pin every name, number, label and type, and the proto2 encodings the
// peers depend on.
#include <gtest/gtest.h>
#include <google/protobuf/descriptor.pb.h>

#include <string>

#include "protobuf/common.pb.h"
#include "protobuf/ctrlnode.pb.h"
#include "protobuf/datanode.pb.h"

namespace vantorel {
namespace {

size_t descriptor_size(const google::protobuf::Descriptor* d, std::string* name) {
  google::protobuf::FileDescriptorProto proto;
  d->file()->CopyTo(&proto);
  *name = proto.name();
  return proto.ByteSizeLong();
}

TEST(WireSchema, FilesRegisterWithoutDirectoryAndHaveTheirSizes) {
  std::string name;
  EXPECT_EQ(descriptor_size(Authorize::descriptor(), &name), 132u);
  EXPECT_EQ(name, "common.proto");
  EXPECT_EQ(descriptor_size(KeepAlive::descriptor(), &name), 1801u);
  EXPECT_EQ(name, "ctrlnode.proto");
  EXPECT_EQ(descriptor_size(SaveFile::descriptor(), &name), 1425u);
  EXPECT_EQ(name, "datanode.proto");
}

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Peers decode by field number and wire type; these encodings are the contract
// and are not pinned by the descriptor sizes (a swap of two numbers keeps them).
TEST(WireSchema, EncodingsThatPeersDependOn) {
  AuthorizeResp refused;
  refused.set_ret(-1);  // int32: a negative value takes a ten-byte varint
  EXPECT_EQ(refused.SerializeAsString(),
            bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));

  SaveFileResp saved;  // tasktype is field 2 and taskid field 3 here only
  saved.set_ret(0);
  saved.set_tasktype(7);
  saved.set_taskid(9);
  saved.set_filename("A");
  EXPECT_EQ(saved.SerializeAsString(), bytes({0x08, 0x00, 0x10, 0x07, 0x18, 0x09, 0x22, 0x01, 'A'}));

  GetFileResp got;
  got.set_ret(0);
  got.set_taskid(9);
  got.set_tasktype(7);
  got.set_filename("A");
  got.set_content_len(0xffffffffu);  // uint32: never more than five bytes
  EXPECT_EQ(got.SerializeAsString(), bytes({0x08, 0x00, 0x10, 0x09, 0x18, 0x07, 0x22, 0x01, 'A', 0x28,
                                            0xff, 0xff, 0xff, 0xff, 0x0f}));

  UpdateTaskProgress progress;  // only the striping figures set: fields 15 to 17
  progress.set_c1_size(1);
  progress.set_c2_size(2);
  progress.set_c3_size(3);
  EXPECT_EQ(progress.SerializePartialAsString(), bytes({0x78, 0x01, 0x80, 0x01, 0x02, 0x88, 0x01, 0x03}));

  BatDelIndex del;  // hashnode unpacked: one key per value, in order
  del.set_taskid(1);
  del.set_tasktype(2);
  del.set_version(3);
  del.add_hashnode(5);
  del.add_hashnode(300);
  EXPECT_EQ(del.SerializeAsString(),
            bytes({0x08, 0x01, 0x10, 0x02, 0x18, 0x03, 0x20, 0x05, 0x20, 0xac, 0x02}));

  QueryResourceResp nodes;
  nodes.set_ret(0);
  nodes.set_userid(1);
  nodes.set_taskid(0);
  QueryResourceResp::Resource* r = nodes.add_host();
  r->set_addr("h");
  r->set_port(80);
  EXPECT_EQ(nodes.SerializeAsString(),
            bytes({0x08, 0x00, 0x10, 0x01, 0x18, 0x00, 0x22, 0x05, 0x0a, 0x01, 'h', 0x10, 0x50}));
}

TEST(WireSchema, ParsingOptionalRepeatedAndUnknownFields) {
  // Empty batches have no required field: zero bytes, and valid.
  BatDelData none;
  EXPECT_TRUE(none.IsInitialized());
  EXPECT_EQ(none.ByteSizeLong(), 0u);
  BatSubData sub;
  EXPECT_TRUE(sub.ParseFromString(""));

  // The packed form of hashnode is accepted too.
  BatDelIndex packed;
  ASSERT_TRUE(packed.ParseFromString(bytes({0x08, 0x01, 0x10, 0x02, 0x18, 0x03, 0x22, 0x03, 0x05, 0xac, 0x02})));
  ASSERT_EQ(packed.hashnode_size(), 2);
  EXPECT_EQ(packed.hashnode(1), 300u);

  // Presence of optional texts: absent, and present but empty.
  AuthorizeResp ok;
  ASSERT_TRUE(ok.ParseFromString(bytes({0x08, 0x00})));
  EXPECT_FALSE(ok.has_errmsg());
  KeepAliveResp keep;
  ASSERT_TRUE(keep.ParseFromString(bytes({0x08, 0x00, 0x10, 0x1e, 0x1a, 0x00})));
  EXPECT_TRUE(keep.has_token());
  EXPECT_TRUE(keep.token().empty());
  EXPECT_EQ(keep.expiretime(), 30);

  // A restore command with none of its optional parts; an undeclared field 9 is skipped.
  TaskCmd cmd;
  ASSERT_TRUE(cmd.ParseFromString(bytes({0x08, 0x01, 0x10, 0x05, 0x18, 0x00, 0x48, 0x07})));
  EXPECT_EQ(cmd.cmd(), 1u);
  EXPECT_EQ(cmd.target_size(), 0);
  EXPECT_FALSE(cmd.has_version());
  EXPECT_FALSE(cmd.has_destdir());
}

}  // namespace
}  // namespace vantorel
