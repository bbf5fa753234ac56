// The OpenAPI 3.0 document of the registered API, and the builders it
// shares with the Swagger 2.0 document: the paths object with its
// operations, the schema of a type identifier and the schema of a registered
// type. version is 2 for Swagger 2.0 and 3 for OpenAPI 3.0.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/Registry.h"
#include "remoting/server/HelpGenerator.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRoutes.h"

namespace Kest {

// The JSON type word of a kind (1 "boolean"; 2 to 9 and 18 "integer"; 10
// and 11 "number"; 12, 13, 14 and 16 "string"; 15 "array"; 19 "map") and
// its format ("int32", "int64", "float", "double", "byte"); null when none.
const char* JsonTypeOfKind(BindingTypeKind kind);
const char* JsonFormatOfKind(BindingTypeKind kind);

// "query", "path", formWord, "header" or "body".
const char* ParameterLocationWord(ArgumentLocation location, const char* formWord);

// A route with its fields as read once.
struct RouteEntry {
  const RestRoute* route;
  RestRouteFields fields;
};

// The routes with a path, ordered by path, then by function name.
std::vector<RouteEntry> SortedRoutes(const RestRouteLookup& routes);

// The function's short description, followed by "[requirements]" when the
// route requires identities.
std::string OperationSummary(const FunctionDescription& function, const RestRoute* route);

// "#/definitions/" (version 2) or "#/components/schemas/" (version 3)
// followed by the type name escaped as a JSON pointer token in a URI fragment.
std::string SchemaReference(const std::string& typeName, int version);

void BuildSchema(BindingProperty& target, const TypeIdentifier& type, int version);
void BuildTypeSchema(BindingProperty& target, const TypeDescription& type, int version);

// One operation; route may be null (then path is empty).
void BuildOperation(BindingProperty& operation, const FunctionDescription& function,
                    const RestRoute* route, std::string_view path, int version);

// Routed functions under their route paths, the others as "post" under
// "/" + name.
void BuildPaths(BindingProperty& paths, std::span<FunctionDescription* const> functions,
                const RestRouteLookup& routes, int version);

void BuildOpenApiDocument(BindingProperty& result, std::span<FunctionDescription* const> functions,
                          const RestRouteLookup& routes, const TypeTable& types,
                          const RemotingApiInfo& info);

// Copies every annotation into target under its name; a structure is merged
// into a structure already there (a type's "properties" annotation adds to
// its fields' schemas). A body parameter's annotations go into its schema.
void CopyAnnotations(BindingProperty& target, const BindingAnnotations& annotations);

}  // namespace Kest
