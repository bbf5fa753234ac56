// Request paths and method texts from peers against a route table of every
// template form, and "authorization" header values through the Basic parser.
// A match must hold a function or a redirect, and the allowed methods always
// include OPTIONS.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "remoting/server/Authorization.h"
#include "remoting/server/RestRoutes.h"

namespace {

struct Table {
  Table() {
    const char* templates[] = {"/{+path}",        "/files/{name}",   "/files/{name}/raw",
                               "/a/{x}/{y}/{+z}", "/doc/{#part}",    "/items/{id}.json",
                               "/kestclient/app-port"};
    for (const char* path : templates) {
      functions.emplace_back();
      functions.back().name = Kest::MakeRestFunctionName(Kest::HttpMethod::Get, path);
      routes.push_back(std::make_unique<Kest::RestRoute>(&functions.back()));
      routes.back()->fields.path = path;
      routes.back()->fields.method = Kest::HttpMethod::Get;
      sources.push_back({&functions.back(), routes.back().get(), routes.back()->fields});
    }
    functions.emplace_back();
    functions.back().name = "Help";
    sources.push_back({&functions.back(), nullptr, {}});
    table.Build("/", {{"/docs", "/docs/"}}, sources);
  }

  std::deque<Kest::FunctionDescription> functions;
  std::vector<std::unique_ptr<Kest::RestRoute>> routes;
  std::vector<Kest::RestRouteSource> sources;
  Kest::RestRouteTable table;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Table routes;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bool anyMethod : {false, true}) {
    Kest::RouteMatch query;
    query.method = Kest::HttpMethod::Get;
    query.path = text;
    if (routes.table.Match(query, anyMethod) && query.function == nullptr &&
        query.redirectLocation.empty()) {
      std::abort();
    }
  }
  if (routes.table.AllowedMethods(text).empty()) std::abort();
  Kest::RestNameMatch byName;
  Kest::MatchRestFunctionName(routes.sources, text, byName);
  Kest::ParseBasicAuthorization(text);
  Kest::DecodePathParameter(text);
  return 0;
}
