// RouteExport: the server's REST routes as packed C function records of the
// plugin interface (kest_plugin_abi.h), so a plugin can read the REST API of
// the functions it is offered. One export owns every record, item and text
// it hands out; they stay valid until the next Export or its destruction.
//
// Runs on the caller's thread; route fields are read through Snapshot.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "remoting/binding/PluginValues.h"

namespace Kest {

struct RestRoute;

class RouteExport {
 public:
  struct Result {
    const PluginFunctionRecord* first = nullptr;
    uint32_t count = 0;
  };

  RouteExport() = default;
  RouteExport(const RouteExport&) = delete;
  RouteExport& operator=(const RouteExport&) = delete;

  // One record per route, in the given order, linked through `next` (null
  // after the last). Each starts as a copy of the description part (every
  // field before `handler`) of the first of the `count` records listed from
  // `records` whose name equals the route's function name, zeros when none
  // does; handler stays null. Then the route's argument locations (null when
  // it has no arguments), path, method code (1..8, else 0), privilege,
  // identity alternatives (null and 0 when none are required) and custom
  // method text.
  Result Export(std::span<const RestRoute* const> routes, const PluginFunctionRecord* records,
                uint32_t count);

 private:
  struct Names {
    std::vector<std::string> texts;
    std::vector<const char*> pointers;
  };
  struct Route {
    std::string path;
    std::string customMethod;
    std::vector<PluginArgumentLocation> locations;
    std::vector<Names> names;
    std::vector<PluginIdentityList> alternatives;
  };

  std::vector<PluginFunctionRecord> records_;
  std::vector<Route> routes_;
};

}  // namespace Kest
