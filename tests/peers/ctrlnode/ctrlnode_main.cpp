// ctrlnode: the simulated control node as a program.
//   ctrlnode [--port N] [--control-port N] [--port-file PATH] [--record PATH]
//            [--expire SECONDS] [--nodes ADDR:PORT[:LABEL],...] [--no-stdin]
// Commands: see ctrlnode.h (one per line on standard input or the control port).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/peers/ctrlnode/ctrlnode.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ctrlnode [--port N] [--control-port N] [--port-file PATH] [--record PATH]\n"
               "                [--expire SECONDS] [--nodes ADDR:PORT[:LABEL],...] [--no-stdin]\n");
  return 2;
}

bool port_arg(const char* text, uint16_t* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*text == 0 || *end != 0 || v < 0 || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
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
    } else if (a == "--port") {
      if (!port_arg(argv[++i], &opt.port)) return usage();
    } else if (a == "--control-port") {
      if (!port_arg(argv[++i], &opt.control_port)) return usage();
    } else if (a == "--port-file") {
      opt.port_file = argv[++i];
    } else if (a == "--record") {
      opt.record_file = argv[++i];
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
