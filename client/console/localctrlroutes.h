// The route table of the local control API: the 52 paths the console and
// the update service may call, in the order the system numbers them, with
// the steps the dispatcher runs for each and the command that serves it.
// Lookup is by the exact path text: no prefix, no letter case folding, no
// trailing '/'. A path that is no route is a static file.
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>

#include "client/console/localctrlcmd.h"

namespace vantorel {

constexpr int32_t kRouteCount = 52;

enum class RouteSteps : uint8_t {
  kParseProcessJson = 0,   // parse_url, process, to_json
  kTaskIdProcessJson = 1,  // "taskId" read without refusing, process, to_json
  kProcessJson = 2,        // process, to_json
  kJsonOnly = 3,           // to_json
  kParseProcess = 4,       // parse_url, process; no reply object of its own
};

struct LocalCtrlRoute {
  const char* path;
  RouteSteps steps;
  // Makes the route's command; null while the command is not available in
  // this build (the request is then answered as a parameter error).
  std::unique_ptr<LocalCtrlCmd> (*make)();
};

// The table in the system's order (the index is the route id).
const LocalCtrlRoute* local_ctrl_routes();
// The route id of a path, or -1.
int32_t find_route(std::string_view path);

}  // namespace vantorel
