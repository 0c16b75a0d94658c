// datanode: the simulated data node as a program.
//   datanode --dir PATH [--port N] [--control-port N] [--port-file PATH] [--record PATH]
// Commands: see datanode.h (one per line on the control port).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/peers/common/peerargs.h"
#include "tests/peers/datanode/datanode.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: datanode --dir PATH [--port N] [--control-port N] [--port-file PATH] [--record PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  peers::DataNodeOptions opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const peers::ArgResult taken = peers::listen_option(a, argv[++i], &opt);
    if (taken == peers::ArgResult::kBad) return usage();
    if (taken == peers::ArgResult::kTaken) continue;
    if (a == "--dir") {
      opt.dir = argv[i];
    } else {
      return usage();
    }
  }
  if (opt.dir.empty()) return usage();
  peers::DataNodeServer node(opt);
  if (node.open() != 0) return 1;
  node.run();
  return 0;
}
