// ctrlnode: the simulated control node as a program.
//   ctrlnode [--port N] [--control-port N] [--port-file PATH] [--record PATH]
//            [--expire SECONDS] [--nodes ADDR:PORT[:LABEL],...] [--no-stdin]
// Commands: see ctrlnode.h (one per line on standard input or the control port).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/peers/common/peerargs.h"
#include "tests/peers/ctrlnode/ctrlnode.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ctrlnode [--port N] [--control-port N] [--port-file PATH] [--record PATH]\n"
               "                [--expire SECONDS] [--nodes ADDR:PORT[:LABEL],...] [--no-stdin]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  peers::CtrlNodeOptions opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--no-stdin") {
      opt.read_stdin = false;
    } else if (!has_value) {
      return usage();
    } else if (const auto taken = peers::listen_option(a, argv[i + 1], &opt);
               taken != peers::ArgResult::kNotMine) {
      if (taken == peers::ArgResult::kBad) return usage();
      ++i;
    } else if (a == "--expire") {
      opt.expire = std::atoi(argv[++i]);
    } else if (a == "--nodes") {
      if (!peers::parse_node_list(argv[++i], &opt.nodes)) return usage();
    } else {
      return usage();
    }
  }
  peers::CtrlNode node(opt);
  const int rc = node.open();
  if (rc != 0) return 1;
  node.run();
  return 0;
}
