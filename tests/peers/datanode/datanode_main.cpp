// datanode: the simulated data node as a program.
//   datanode --dir PATH [--port N] [--control-port N] [--port-file PATH] [--record PATH]
// Commands: see datanode.h (one per line on the control port).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/peers/datanode/datanode.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: datanode --dir PATH [--port N] [--control-port N] [--port-file PATH] [--record PATH]\n");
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
  peers::DataNodeOptions opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--port") {
      if (!port_arg(argv[++i], &opt.port)) return usage();
    } else if (a == "--control-port") {
      if (!port_arg(argv[++i], &opt.control_port)) return usage();
    } else if (a == "--port-file") {
      opt.port_file = argv[++i];
    } else if (a == "--record") {
      opt.record_file = argv[++i];
    } else if (a == "--dir") {
      opt.dir = argv[++i];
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
