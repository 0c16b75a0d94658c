// A chunk deletion whose connection was lost before a node answered it, as
// the catalogue keeps it: the node may still carry out what it received, so
// the uploads of its chunks wait until a node accepts a later send, and a
// restart must not forget that. The transmitter stores one when its send is
// lost, removes it when a node accepts it, and start-up takes up what is
// left (catalogue: file m, table ud0, next to the upload queue, as neither
// belongs in the task database copy the nodes keep).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vantorel::taskstore {

struct UnsettledDeletion {
  int64_t id = 0;          // the row; 0 before it is stored
  uint32_t storage = 0;    // the node index it goes to (0, or a striping storage)
  int64_t lost_sec = 0;    // when its send was first lost (Unix seconds)
  // What it still asks the node to delete, and the ids taken out of it
  // since because the catalogue references them again: the lost send named
  // those too (40 upper-case hexadecimal digits each).
  std::vector<std::string> ids;
  std::vector<std::string> referenced_again;
  // Whether a send of it may still be pending on a node: set before each
  // send, cleared when a node refuses it (a refusal means the node took
  // nothing). Rows of an earlier build count as sent.
  bool on_wire = true;
};

}  // namespace vantorel::taskstore
