// Swagger documents of the registered API: the 1.2 resource listing, the
// 1.2 declaration of one resource, and the 2.0 document (whose paths and
// schemas come from the builders of OpenApi.h with version 2).
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/Registry.h"
#include "remoting/server/HelpGenerator.h"
#include "remoting/server/RemotingServer.h"

namespace Kest {

// One operation of a resource.
struct SwaggerOperationEntry {
  const FunctionDescription* function = nullptr;
  // Null for a function without route.
  const RestRoute* route = nullptr;
  std::string fullPath;
  std::string method;
};

// Resources by name: the first segment of each route path; functions
// without a route go to "base" as POST at the base path plus their name.
std::map<std::string, std::vector<SwaggerOperationEntry>> GroupRoutesByResource(
    std::span<FunctionDescription* const> functions, const RestRouteLookup& routes,
    const RemotingApiInfo& info);

// Writes the data type of type under key ("dataType" or "type"), with
// "format", "items" and "enum" as the type needs.
void SwaggerDataType(BindingProperty& target, const char* key, const TypeIdentifier& type);

void BuildSwaggerResourceListing(BindingProperty& result,
                                 std::span<FunctionDescription* const> functions,
                                 const RestRouteLookup& routes, const RemotingApiInfo& info);

void BuildSwaggerApiDeclaration(BindingProperty& result, std::string_view resource,
                                std::span<FunctionDescription* const> functions,
                                const RestRouteLookup& routes, const TypeTable& types,
                                const RemotingApiInfo& info);

void BuildSwagger2Document(BindingProperty& result, std::span<FunctionDescription* const> functions,
                           const RestRouteLookup& routes, const TypeTable& types,
                           const RemotingApiInfo& info);

// Base URL of a 1.2 declaration when the API information has none.
inline constexpr const char* kDefaultSwaggerBaseUrl = "http://localhost:80";

}  // namespace Kest
