/*
 * Builds the Swagger 1.2 and 2.0 descriptions of the registered functions as BindingProperty
 * trees, written into a result the caller passes in. For 1.2, routes and unrouted functions are
 * first grouped by resource; the listing publishes the group names, and a declaration picks one
 * group, merges its entries by path and writes an operation for each. For 2.0, paths and schemas
 * are left to the shared builders, and only the surrounding document is made here. No state is
 * kept between calls, so listing and declaration each repeat the grouping and agree only when
 * given the same functions, routes and info.
 */
#include "remoting/server/Swagger.h"

#include <algorithm>
#include <optional>

#include "remoting/server/OpenApi.h"

namespace Kest {

namespace {

// The type word of a kind; a structure's registered name.
std::string SwaggerTypeWord(const TypeIdentifier& type) {
  if (type.kind == BindingTypeKind::Struct) {
    // An empty result tells WriteDataType to leave the key out, which covers a structure that has
    // no type description attached.
    return type.type != nullptr ? type.type->name : std::string();
  }
  const char* word = JsonTypeOfKind(type.kind);
  // The null check must stay, because building a std::string from a null pointer is undefined.
  return word != nullptr ? word : std::string();
}

// Recurses into the element type, one "items" level per nesting, and stops at a type whose
// elementKind is None.
void WriteDataType(BindingProperty& target, const char* key, const TypeIdentifier& type) {
  const std::string word = SwaggerTypeWord(type);
  if (!word.empty()) target[key] = word;
  if (const char* format = JsonFormatOfKind(type.kind)) target["format"] = format;
  if (type.elementKind != BindingTypeKind::None) {
    const TypeIdentifier element = type.GetElementType();
    BindingProperty& items = target["items"];
    items.MakeStructure();
    // A list of a structure named Point gets items with "$ref": "Point", while other elements put
    // their type word under "type".
    WriteDataType(items, element.kind == BindingTypeKind::Struct ? "$ref" : "type", element);
  }
}

// Guarantees one joining slash, so callers can append a path without its own: "" gives "/", "/api"
// gives "/api/", and "/api/" stays as it is. The empty test must come first, since back() on an
// empty string is undefined.
std::string BasePathWithSlash(const RemotingApiInfo& info) {
  std::string base = info.basePath;
  if (base.empty() || base.back() != '/') base += '/';
  return base;
}

// Needs a non-null entry.function; a null entry.route is fine and means that no argument has a
// declared location.
void BuildSwaggerOperation(BindingProperty& operation, const SwaggerOperationEntry& entry) {
  const FunctionDescription& function = *entry.function;
  operation["method"] = entry.method;
  operation["nickname"] = function.name;
  operation["summary"] = OperationSummary(function, entry.route);
  if (!function.usage.empty()) operation["notes"] = function.usage;
  // Every 1.2 operation names the data type it returns.
  if (function.returnType.kind == BindingTypeKind::None) {
    operation["type"] = "void";
  } else {
    SwaggerDataType(operation, "type", function.returnType);
  }

  // One snapshot serves all arguments, so they are placed by the same route state. It lives
  // outside the loop because DeclaredLocation is handed a pointer to it.
  std::optional<RestRouteFields> fields;
  if (entry.route != nullptr) fields = entry.route->Snapshot();
  BindingProperty& parameters = operation["parameters"];
  parameters.MakeCollection();
  bool takesForm = false;
  for (size_t i = 0; i < function.arguments.size(); ++i) {
    const ArgumentDescription& argument = function.arguments[i];
    const TypeIdentifier& type = EffectiveArgumentType(argument);
    const ArgumentLocation location = ArgumentLocationFor(
        argument, type, entry.fullPath, DeclaredLocation(fields ? &*fields : nullptr, i));
    // Remembers across the loop whether some argument landed in the form; a single one is enough
    // to make the operation announce multipart input below.
    takesForm = takesForm || location == ArgumentLocation::Form;
    BindingProperty& parameter = parameters.Append();
    parameter["paramType"] = ParameterLocationWord(location, "form");
    parameter["name"] = argument.name;
    if (!argument.description.empty()) parameter["description"] = argument.description;
    SwaggerDataType(parameter, "dataType", type);
    // The 1.2 data type fields also require "type".
    if (parameter.HasMember("dataType")) parameter["type"].Assign(parameter.GetMember("dataType"));
    parameter["required"] = !argument.optional;
  }
  if (takesForm) operation["consumes"].Append() = "multipart/form-data";
  BindingProperty& response = operation["responseMessages"].Append();
  response["code"] = static_cast<int64_t>(200);
  response["message"] = "Ok";
  // The name written here is the key under which BuildSwaggerApiDeclaration files the structure in
  // "models", so the two must keep using the same name.
  if (function.returnType.kind == BindingTypeKind::Struct && function.returnType.type != nullptr) {
    response["responseModel"] = function.returnType.type->name;
  }
}

}  // namespace

std::map<std::string, std::vector<SwaggerOperationEntry>> GroupRoutesByResource(
    std::span<FunctionDescription* const> functions, const RestRouteLookup& routes,
    const RemotingApiInfo& info) {
  std::map<std::string, std::vector<SwaggerOperationEntry>> resources;
  const std::string base = BasePathWithSlash(info);
  std::vector<const FunctionDescription*> covered;
  for (const RouteEntry& entry : SortedRoutes(routes)) {
    const std::string_view path = entry.fields.path;
    // The search starts at 1 to step over the leading slash. For "/users/list" the slash is found
    // at 6 and the name is the 5 characters "users"; "/users" has no second slash, so the rest of
    // the path is taken. The path must not be empty, as substr(1) would throw std::out_of_range.
    const size_t slash = path.find('/', 1);
    const std::string name(path.substr(1, slash == std::string_view::npos ? path.npos : slash - 1));
    std::string method = entry.fields.method == HttpMethod::None ? "POST"
                                                                  : RouteMethodName(entry.fields);
    // The base already ends in a slash, so the route's first character is dropped: "/api/" and
    // "/users/list" give "/api/users/list".
    resources[name].push_back(
        {entry.route->function, entry.route, base + std::string(path.substr(1)), std::move(method)});
    // A function with several routes gets one entry per route, and being recorded here keeps it
    // out of "base".
    covered.push_back(entry.route->function);
  }
  for (const FunctionDescription* function : functions) {
    if (std::find(covered.begin(), covered.end(), function) != covered.end()) continue;
    // Routes whose first segment is "base" share this group with the unrouted functions.
    resources["base"].push_back({function, nullptr, base + function->name, "POST"});
  }
  return resources;
}

void SwaggerDataType(BindingProperty& target, const char* key, const TypeIdentifier& type) {
  WriteDataType(target, key, type);
  // Value names are added after the plain type fields, in the order of their numbers, for the type
  // itself and not for list elements.
  if (type.kind == BindingTypeKind::Enum && type.type != nullptr) {
    BindingProperty& names = target["enum"];
    names.MakeCollection();
    for (const EnumValueDescription* value : EnumValuesByNumber(*type.type)) {
      names.Append() = value->name;
    }
  }
}

void BuildSwaggerResourceListing(BindingProperty& result,
                                 std::span<FunctionDescription* const> functions,
                                 const RestRouteLookup& routes, const RemotingApiInfo& info) {
  result["swaggerVersion"] = "1.2";
  result["info"]["title"] = info.title;
  result["info"]["description"] = info.description;
  BindingProperty& apis = result["apis"];
  apis.MakeCollection();
  // The map is ordered by name, so the listing's order does not depend on registration order.
  for (const auto& [name, entries] : GroupRoutesByResource(functions, routes, info)) {
    apis.Append()["path"] = "/" + name;
  }
}

// Expects the resource name without its leading slash. An unknown name is no error: "apis" stays
// an empty collection and the models are still written.
void BuildSwaggerApiDeclaration(BindingProperty& result, std::string_view resource,
                                std::span<FunctionDescription* const> functions,
                                const RestRouteLookup& routes, const TypeTable& types,
                                const RemotingApiInfo& info) {
  result["swaggerVersion"] = "1.2";
  result["basePath"] = info.serverUrl.empty() ? std::string(kDefaultSwaggerBaseUrl) : info.serverUrl;
  result["resourcePath"] = std::string("/").append(resource);
  BindingProperty& apis = result["apis"];
  apis.MakeCollection();
  const auto resources = GroupRoutesByResource(functions, routes, info);
  const auto found = resources.find(std::string(resource));
  if (found != resources.end()) {
    // Operations with the same path but different methods must share one "apis" entry, so GET and
    // POST on "/api/users" become two operations of one item. The pointers refer into resources,
    // which has to outlive this map.
    std::map<std::string, std::vector<const SwaggerOperationEntry*>> byPath;
    for (const SwaggerOperationEntry& entry : found->second) byPath[entry.fullPath].push_back(&entry);
    for (const auto& [path, entries] : byPath) {
      BindingProperty& api = apis.Append();
      api["path"] = path;
      BindingProperty& operations = api["operations"];
      operations.MakeCollection();
      for (const SwaggerOperationEntry* entry : entries) {
        BuildSwaggerOperation(operations.Append(), *entry);
      }
    }
  }
  BindingProperty& models = result["models"];
  models.MakeStructure();
  // Models cover the whole type table, not just the types this resource uses.
  for (const TypeDescription* type : TypesByName(types)) {
    // Enums get no model, since SwaggerDataType writes their value names in place.
    if (type->isEnum) continue;
    BindingProperty& model = models[type->name];
    model["id"] = type->name;
    if (!type->description.empty()) model["description"] = type->description;
    BindingProperty& properties = model["properties"];
    properties.MakeStructure();
    for (const FieldDescription& field : type->fields) {
      BindingProperty& property = properties[field.name];
      property.MakeStructure();
      if (!field.description.empty()) property["description"] = field.description;
      SwaggerDataType(property, "type", field.type);
    }
  }
}

void BuildSwagger2Document(BindingProperty& result, std::span<FunctionDescription* const> functions,
                           const RestRouteLookup& routes, const TypeTable& types,
                           const RemotingApiInfo& info) {
  result["swagger"] = "2.0";
  BindingProperty& infoOut = result["info"];
  infoOut["title"] = info.title;
  infoOut["version"] = info.version;
  if (!info.description.empty()) infoOut["description"] = info.description;
  // The base path stands alone here, whereas the 1.2 grouping joins it to each operation's path.
  result["basePath"] = info.basePath;
  BindingProperty& consumes = result["consumes"];
  for (const char* type : {"application/json", "application/vnd.api+json", "application/x-yaml",
                           "application/x-msgpack", "application/octet-stream",
                           "application/x-www-form-urlencoded", "multipart/form-data"}) {
    consumes.Append() = type;
  }
  BindingProperty& produces = result["produces"];
  for (const char* type : {"application/json", "application/x-yaml", "application/x-msgpack"}) {
    produces.Append() = type;
  }
  BuildPaths(result["paths"], functions, routes, 2);
  BindingProperty& definitions = result["definitions"];
  definitions.MakeStructure();
  // Unlike the 1.2 models, enums are included and passed to the schema builder too.
  for (const TypeDescription* type : TypesByName(types)) {
    BuildTypeSchema(definitions[type->name], *type, 2);
  }
}

}  // namespace Kest
