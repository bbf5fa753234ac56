/*
 * Builds an OpenAPI description of functions and types as a tree of BindingProperty values.
 * BuildOpenApiDocument writes the version 3 document: BuildPaths groups the sorted routes by path
 * and has BuildOperation describe each function, then BuildTypeSchema writes the named types that
 * the operations point to through SchemaReference. The builders below it take a version, because
 * version 2 and later ones place bodies, forms and parameter types differently. CopyAnnotations
 * runs last on each object it extends, so that registered annotations add to or replace the
 * generated members.
 */
#include "remoting/server/OpenApi.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <vector>

#include "remoting/server/Authorization.h"

namespace Kest {

namespace {

// The names stand in the order of their numbers, as EnumValuesByNumber returns them. The
// collection is made before the loop, so that an enumeration without values still gets an "enum"
// list.
void WriteEnumNames(BindingProperty& target, const TypeDescription& type) {
  BindingProperty& names = target["enum"];
  names.MakeCollection();
  for (const EnumValueDescription* value : EnumValuesByNumber(type)) names.Append() = value->name;
}

// The type members of a parameter that is not a body: structures and
// objects travel as text, enumerations as their names.
void WriteParameterType(BindingProperty& target, const TypeIdentifier& type, int version) {
  // The element kind counts as well, so a vector of structures becomes one plain "string" and not
  // an array.
  const bool textual = type.kind == BindingTypeKind::Struct ||
                       type.kind == BindingTypeKind::Object ||
                       type.elementKind == BindingTypeKind::Struct ||
                       type.elementKind == BindingTypeKind::Object;
  if (textual) {
    target["type"] = "string";
  } else if (type.kind == BindingTypeKind::Enum && type.type != nullptr) {
    target["type"] = "string";
    WriteEnumNames(target, *type.type);
  } else if (version == 2 && type.kind == BindingTypeKind::Vector &&
             type.elementKind == BindingTypeKind::Enum && type.type != nullptr) {
    // Version 2 items of a non-body parameter cannot refer to a definition.
    target["type"] = "array";
    target["items"]["type"] = "string";
    WriteEnumNames(target["items"], *type.type);
  } else {
    // An enumeration without its type description also ends here, and BuildSchema gives it
    // "string" without names.
    BuildSchema(target, type, version);
  }
}

// The path's first segment, or "root" for a path of a single segment.
std::string PathTag(std::string_view path) {
  // The search starts at 1 to pass the leading slash: "/api/v1/list" has its next slash at 4, so
  // substr(1, 3) gives "api". "/status" has no second slash and falls to "root", as do "/" and an
  // empty path.
  if (path.size() > 1) {
    const size_t slash = path.find('/', 1);
    if (slash != std::string_view::npos) return std::string(path.substr(1, slash - 1));
  }
  return "root";
}

// "{+path}" and "{#path}" become "{path}".
std::string PathKey(std::string_view path) {
  std::string key;
  for (size_t i = 0; i < path.size(); ++i) {
    key += path[i];
    if (path[i] == '{' && i + 1 < path.size()) {
      const char next = path[i + 1];
      const bool letter = (next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z');
      // For "{+path}" this moves i onto the '+', and the loop's own increment then passes it, so
      // that 'p' is the next character copied.
      if (!letter) ++i;
    }
  }
  return key;
}

// Methods without a case, HttpMethod::Other among them, answer "post"; BuildPaths therefore takes
// the custom method's own text before it would call this.
const char* OperationMember(HttpMethod method) {
  switch (method) {
    case HttpMethod::Delete:
      return "delete";
    case HttpMethod::Get:
      return "get";
    case HttpMethod::Head:
      return "head";
    case HttpMethod::Options:
      return "options";
    case HttpMethod::Patch:
      return "patch";
    case HttpMethod::Put:
      return "put";
    default:
      return "post";
  }
}

}  // namespace

// Null means the kind has no JSON type word, as for structures. BuildSchema handles objects,
// vectors, maps and enumerations itself, so the words given here for those kinds do not reach its
// output.
const char* JsonTypeOfKind(BindingTypeKind kind) {
  switch (kind) {
    case BindingTypeKind::Bool:
      return "boolean";
    case BindingTypeKind::Int8:
    case BindingTypeKind::UInt8:
    case BindingTypeKind::Int16:
    case BindingTypeKind::UInt16:
    case BindingTypeKind::Int32:
    case BindingTypeKind::UInt32:
    case BindingTypeKind::Int64:
    case BindingTypeKind::UInt64:
    case BindingTypeKind::Callback:
      return "integer";
    case BindingTypeKind::Float:
    case BindingTypeKind::Double:
      return "number";
    case BindingTypeKind::String:
    case BindingTypeKind::Object:
    case BindingTypeKind::Blob:
    case BindingTypeKind::Enum:
      return "string";
    case BindingTypeKind::Vector:
      return "array";
    case BindingTypeKind::Map:
      return "map";
    default:
      return nullptr;
  }
}

// The format refines the type word of JsonTypeOfKind. Null leaves it out, as for 8-bit and 16-bit
// integers; unsigned integers share the format of the signed ones of their width.
const char* JsonFormatOfKind(BindingTypeKind kind) {
  switch (kind) {
    case BindingTypeKind::Int32:
    case BindingTypeKind::UInt32:
      return "int32";
    case BindingTypeKind::Int64:
    case BindingTypeKind::UInt64:
      return "int64";
    case BindingTypeKind::Float:
      return "float";
    case BindingTypeKind::Double:
      return "double";
    case BindingTypeKind::Blob:
      return "byte";
    default:
      return nullptr;
  }
}

// The caller passes the word for form arguments, as that word depends on what it writes. Locations
// without a case count as "query".
const char* ParameterLocationWord(ArgumentLocation location, const char* formWord) {
  switch (location) {
    case ArgumentLocation::Path:
      return "path";
    case ArgumentLocation::Form:
      return formWord;
    case ArgumentLocation::Header:
      return "header";
    case ArgumentLocation::Body:
      return "body";
    default:
      return "query";
  }
}

// Routes that are null or have no path are left out. The fields are read once per route, so that
// the sort compares the same values the caller receives.
std::vector<RouteEntry> SortedRoutes(const RestRouteLookup& routes) {
  std::vector<RouteEntry> list;
  for (const auto& [function, route] : routes) {
    if (route == nullptr) continue;
    RestRouteFields fields = route->Snapshot();
    if (!fields.path.empty()) list.push_back({route, std::move(fields)});
  }
  // Within one path the function name decides. BuildPaths keeps the first route of a path and
  // method, so this order, not that of the lookup, picks the documented one when the names differ.
  // Each route listed must have a function.
  std::sort(list.begin(), list.end(), [](const RouteEntry& a, const RouteEntry& b) {
    if (a.fields.path != b.fields.path) return a.fields.path < b.fields.path;
    return a.route->function->name < b.route->function->name;
  });
  return list;
}

std::string OperationSummary(const FunctionDescription& function, const RestRoute* route) {
  std::string summary = function.description;
  if (route != nullptr && !route->requiredIdentities.empty()) {
    // The space is added only after a description, so that a summary made of identities alone
    // starts with its bracket.
    if (!summary.empty()) summary += ' ';
    summary.append("[").append(FormatIdentityExpression(route->requiredIdentities)).append("]");
  }
  return summary;
}

// Version 3 turns the name "A/B<C>" into "#/components/schemas/A~1B%3CC%3E". Only the reference is
// escaped; BuildOpenApiDocument stores the schema under the plain name.
std::string SchemaReference(const std::string& typeName, int version) {
  // The name is one JSON pointer token ("~" and "/" take their pointer
  // escapes) inside a URI fragment (bytes a fragment may not hold are
  // percent-encoded).
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kFragmentMarks = "-._~!$&'()*+,;=:@/?";
  std::string reference = version == 2 ? "#/definitions/" : "#/components/schemas/";
  for (const char c : typeName) {
    // std::isalnum is undefined for negative values other than EOF, and the shift below needs a
    // value from 0 to 255, so a char that may be signed is converted first.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '~') {
      reference += "~0";
    } else if (c == '/') {
      reference += "~1";
    } else if (std::isalnum(byte) || kFragmentMarks.find(c) != std::string_view::npos) {
      reference += c;
    } else {
      // The high four bits come first: '<' is 0x3C, which gives digits 3 and 12, written "%3C". A
      // '%' in the name comes here too and becomes "%25".
      reference += '%';
      reference += kHex[byte >> 4];
      reference += kHex[byte & 15];
    }
  }
  return reference;
}

// Recurses through element types, but refers to a named type instead of expanding it, so a
// structure that contains itself does not recurse without end.
void BuildSchema(BindingProperty& target, const TypeIdentifier& type, int version) {
  switch (type.kind) {
    case BindingTypeKind::Object:
      target["type"] = "object";
      if (type.elementKind == BindingTypeKind::None) {
        target["additionalProperties"] = true;
      } else {
        BuildSchema(target["additionalProperties"], type.GetElementType(), version);
      }
      return;
    case BindingTypeKind::Vector:
      target["type"] = "array";
      BuildSchema(target["items"], type.GetElementType(), version);
      // An element kind without a JSON type has nothing written for it; this still makes "items"
      // an object, and an empty schema accepts any value.
      target["items"].MakeStructure();
      return;
    case BindingTypeKind::Enum:
    case BindingTypeKind::Struct:
      // Without a type description there is no name to refer to, so only the general JSON type is
      // written.
      if (type.type != nullptr) {
        target["$ref"] = SchemaReference(type.type->name, version);
      } else if (type.kind == BindingTypeKind::Enum) {
        target["type"] = "string";
      } else {
        target["type"] = "object";
      }
      return;
    case BindingTypeKind::Map:
      target["type"] = "object";
      BuildSchema(target["additionalProperties"], type.GetElementType(), version);
      target["additionalProperties"].MakeStructure();
      return;
    default:
      if (const char* json = JsonTypeOfKind(type.kind)) target["type"] = json;
      if (const char* format = JsonFormatOfKind(type.kind)) target["format"] = format;
      return;
  }
}

// Writes the definition that the references of BuildSchema lead to. Fields of named types become
// references again, so each type is written out one level deep.
void BuildTypeSchema(BindingProperty& target, const TypeDescription& type, int version) {
  target.MakeStructure();
  if (!type.description.empty()) target["description"] = type.description;
  if (type.isEnum) {
    target["type"] = "string";
    WriteEnumNames(target, type);
  } else {
    target["type"] = "object";
    BindingProperty& properties = target["properties"];
    properties.MakeStructure();
    for (const FieldDescription& field : type.fields) {
      BindingProperty& property = properties[field.name];
      // Made a structure before its schema is built, so that a field whose kind has no JSON type
      // still appears, as an empty object.
      property.MakeStructure();
      if (!field.description.empty()) property["description"] = field.description;
      BuildSchema(property, field.type, version);
    }
  }
  // Comes after the fields are written, so that a "properties" annotation finds their schemas and
  // merges into them.
  CopyAnnotations(target, type.annotations);
}

// A function without a route is passed with a null route and an empty path; the path then also
// selects how tags are chosen.
void BuildOperation(BindingProperty& operation, const FunctionDescription& function,
                    const RestRoute* route, std::string_view path, int version) {
  operation.MakeStructure();
  BindingProperty& tags = operation["tags"];
  tags.MakeCollection();
  // Tested first, because the next branch drops tags that start with '$' and would lose this one.
  if (std::find(function.tags.begin(), function.tags.end(), "$builtin") != function.tags.end()) {
    tags.Append() = "builtin";
  } else if (!path.empty()) {
    for (const std::string& tag : function.tags) {
      if (!tag.starts_with('$')) tags.Append() = tag;
    }
    // With only '$' tags, or none, the path supplies the group: "/api/items" gives "api".
    if (tags.Size() == 0) tags.Append() = PathTag(path);
  } else if (function.tags.empty()) {
    tags.Append() = "default";
  }
  if (!function.description.empty()) operation["summary"] = OperationSummary(function, route);
  if (!function.usage.empty()) operation["description"] = function.usage;
  operation["operationId"] = function.name;

  // The copy lives until the function returns, since DeclaredLocation is handed a pointer into it
  // for each argument.
  std::optional<RestRouteFields> fields;
  if (route != nullptr) fields = route->Snapshot();
  BindingProperty& parameters = operation["parameters"];
  parameters.MakeCollection();
  bool takesForm = false;
  // Both pointers are used after the loop, so what they point to must outlive the iteration that
  // sets them. Should several arguments be bodies, the last one is kept.
  const TypeIdentifier* bodyType = nullptr;
  const BindingAnnotations* bodyAnnotations = nullptr;
  for (size_t i = 0; i < function.arguments.size(); ++i) {
    const ArgumentDescription& argument = function.arguments[i];
    const TypeIdentifier& type = EffectiveArgumentType(argument);
    const ArgumentLocation location = ArgumentLocationFor(
        argument, type, path, DeclaredLocation(fields ? &*fields : nullptr, i));
    // Version 3 has no form or body parameters: both leave the parameter list here and are written
    // as the request body after the loop.
    if (version != 2 && location == ArgumentLocation::Form) {
      takesForm = true;
      continue;
    }
    if (version != 2 && location == ArgumentLocation::Body) {
      bodyType = &type;
      bodyAnnotations = &argument.annotations;
      continue;
    }
    BindingProperty& parameter = parameters.Append();
    parameter["name"] = argument.name;
    parameter["in"] = ParameterLocationWord(location, "formData");
    if (!argument.description.empty()) parameter["description"] = argument.description;
    parameter["required"] = !argument.optional;
    // Only version 2 gets here with a body, which carries a schema in place of the type members
    // other parameters have.
    if (location == ArgumentLocation::Body) {
      BindingProperty& schema = parameter["schema"];
      BuildSchema(schema, type, version);
      schema.MakeStructure();
      // A body's annotations (maxItems, ...) describe its value.
      CopyAnnotations(schema, argument.annotations);
      continue;
    }
    if (version == 2) {
      WriteParameterType(parameter, type, version);
    } else {
      // Version 3 keeps a parameter's type in its schema object.
      BindingProperty& schema = parameter["schema"];
      schema.MakeStructure();
      WriteParameterType(schema, type, version);
    }
    CopyAnnotations(parameter, argument.annotations);
  }
  if (version != 2) {
    // A form takes precedence: when a function has both form and body arguments, only the form's
    // content type is written.
    if (takesForm) {
      operation["requestBody"]["content"]["application/x-www-form-urlencoded"].MakeStructure();
    } else if (bodyType != nullptr) {
      BindingProperty& schema = operation["requestBody"]["content"]["application/json"]["schema"];
      schema.MakeStructure();
      BuildSchema(schema, *bodyType, version);
      CopyAnnotations(schema, *bodyAnnotations);
    }
  }

  BindingProperty& responses = operation["responses"];
  if (function.returnType.kind != BindingTypeKind::None) {
    BindingProperty& ok = responses["200"];
    ok["description"] = "Successful response";
    BindingProperty& schema =
        version == 2 ? ok["schema"] : ok["content"]["application/json"]["schema"];
    schema.MakeStructure();
    BuildSchema(schema, function.returnType, version);
  } else {
    responses["204"]["description"] = "No content";
  }
  CopyAnnotations(operation, function.annotations);
}

void BuildPaths(BindingProperty& paths, std::span<FunctionDescription* const> functions,
                const RestRouteLookup& routes, int version) {
  paths.MakeStructure();
  std::map<std::string, std::vector<RouteEntry>> byPath;
  for (RouteEntry& entry : SortedRoutes(routes)) {
    // The map copies the path as its key before push_back moves the entry, so moving the fields
    // does not disturb the key.
    byPath[entry.fields.path].push_back(std::move(entry));
  }
  std::vector<const FunctionDescription*> covered;
  for (const auto& [path, entries] : byPath) {
    // "{+path}" and "{path}" give the same key, so two groups can share one item; the HasMember
    // test below covers that case too.
    BindingProperty& item = paths[PathKey(path)];
    item.MakeStructure();
    for (const RouteEntry& entry : entries) {
      const std::string member = entry.fields.method == HttpMethod::Other
                                     ? entry.fields.customMethod
                                     : OperationMember(entry.fields.method);
      // Recorded before the duplicate test, so that a function whose route is passed over is not
      // documented a second time under "/" and its name.
      covered.push_back(entry.route->function);
      // Another route of the same path and method (the built-ins of a second
      // HTTP factory) is never reached: the first one is documented.
      if (item.HasMember(member)) continue;
      // Takes the path as registered, not the shortened key, so that the argument locations are
      // worked out from the route's real text.
      BuildOperation(item[member], *entry.route->function, entry.route, path, version);
    }
  }
  // Functions no route covered are documented as a POST to "/" and their name. This loop alone
  // reads functions: routed ones come from the lookup, whether listed there or not.
  for (const FunctionDescription* function : functions) {
    if (std::find(covered.begin(), covered.end(), function) != covered.end()) continue;
    BuildOperation(paths["/" + function->name]["post"], *function, nullptr, {}, version);
  }
}

void BuildOpenApiDocument(BindingProperty& result, std::span<FunctionDescription* const> functions,
                          const RestRouteLookup& routes, const TypeTable& types,
                          const RemotingApiInfo& info) {
  result["openapi"] = "3.0.0";
  BindingProperty& infoOut = result["info"];
  infoOut["title"] = info.title;
  infoOut["version"] = info.version;
  if (!info.description.empty()) infoOut["description"] = info.description;
  BuildPaths(result["paths"], functions, routes, 3);
  BindingProperty& schemas = result["components"]["schemas"];
  schemas.MakeStructure();
  // Uses the same names as SchemaReference, so types must hold each type the operations and fields
  // refer to, or a reference leads nowhere.
  for (const TypeDescription* type : TypesByName(types)) {
    BuildTypeSchema(schemas[type->name], *type, 3);
  }
}

namespace {

// A structure goes into a structure member by member, so that a type's
// "properties" annotation adds to the schemas of its fields; anything else
// replaces what is there. Annotations come from registrations, not from
// outside: their depth is the registration's.
void MergeAnnotation(BindingProperty& target, const BindingProperty& value) {
  // If "size" holds {"type": "integer"} and the annotation holds {"minimum": 1}, both members
  // remain. Lists are not joined: an "enum" annotation replaces the whole generated list.
  if (!value.IsStructure() || !target.IsStructure()) {
    target.Assign(value);
    return;
  }
  for (const auto& [name, member] : *value.Members()) MergeAnnotation(target[name->text], member);
}

}  // namespace

// Naming a missing member creates it, and as it is no structure yet, the value is simply assigned.
// Call this after the generated members are written, or they would overwrite the annotations.
void CopyAnnotations(BindingProperty& target, const BindingAnnotations& annotations) {
  for (const auto& [name, value] : annotations) MergeAnnotation(target[name], value);
}

}  // namespace Kest
