/*
 * Turns a host's OpenAPI document into the type and function descriptions with which its plugins
 * can be called, and handles the host's definition, credentials and shutdown. Definitions are
 * parsed into name, password and URI, and the last two later become the request headers. The
 * component schemas are built into types first, because operations resolve their "$ref" schemas by
 * name against that table and otherwise fall back to a plain object. Operations then take those
 * types for arguments and results, holding raw pointers into the host record, so the record must
 * outlive them. Both the version 2 and version 3 layouts of parameters, bodies and responses are
 * read.
 */
#include "Module/kPluginManager/ExternalPluginHost.h"

#include "Module/kPluginManager/PluginLog.h"
#include "foundation/Base64.h"
#include "foundation/CommandLineOptions.h"
#include "foundation/Format.h"

namespace Kest::Client {
namespace {

constexpr std::string_view kSchemaPrefix = "#/components/schemas/";

// Gives 0 to 15 for a hexadecimal digit of either case and -1 for anything else; the caller tests
// the sign before it combines two digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The schema name of a "$ref" token: "%XX" decoded (a '+' stays), then the
// JSON pointer escapes "~1" and "~0".
std::string SchemaNameFromReference(std::string_view token) {
  std::string decoded;
  decoded.reserve(token.size());
  for (size_t i = 0; i < token.size(); ++i) {
    // An escape needs two more characters, so a "%" among the last two, or one before a non-hex
    // character, is copied as it stands.
    if (token[i] == '%' && i + 2 < token.size()) {
      const int high = HexDigit(token[i + 1]);
      const int low = HexDigit(token[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    decoded += token[i];
  }
  // Pointer escapes are undone in a second pass because percent decoding can produce them:
  // "a%7E1b" becomes "a~1b" and then "a/b". Each escape is consumed whole, so "~01" gives "~1" and
  // is not decoded again into a slash.
  std::string name;
  name.reserve(decoded.size());
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '~' && i + 1 < decoded.size() && (decoded[i + 1] == '0' || decoded[i + 1] == '1')) {
      name += decoded[i + 1] == '1' ? '/' : '~';
      ++i;
      continue;
    }
    name += decoded[i];
  }
  return name;
}

}  // namespace

ExternalPluginHost::~ExternalPluginHost() { StopEventThread(); }

void ExternalPluginHost::StopEventThread() {
  // The order matters: the flag is set before the join so the thread can see it and end, and the
  // client is destroyed only after the join because the thread uses it until then. A second call
  // finds nothing to join, so the destructor may follow an explicit stop. It must not run on the
  // event thread, which cannot join itself.
  stopRequested.exchange(true);
  if (eventThread.joinable()) eventThread.join();
  remotingClient.reset();
}

bool ParseExternalPluginDefinitions(const std::vector<std::string>& definitions,
                                    std::unordered_map<std::string, ExternalPluginDefinition>& out) {
  // Results collect in a local table, so out keeps its former content when any definition is
  // refused.
  std::unordered_map<std::string, ExternalPluginDefinition> parsed;
  for (const std::string& definition : definitions) {
    const size_t first = definition.find(':');
    const size_t second =
        first == std::string::npos ? std::string::npos : definition.find(':', first + 1);
    if (definition.empty() || first == std::string::npos || first + 1 == definition.size() ||
        second == std::string::npos) {
      PluginLog(kLogError, "Invalid external plugin definition: %1",
                RedactExternalPluginDefinition(definition));
      return false;
    }
    ExternalPluginDefinition entry{definition.substr(0, first),
                                   definition.substr(first + 1, second - first - 1),
                                   definition.substr(second + 1)};
    if (!entry.uri.starts_with("https://")) {
      PluginLog(kLogError, "Invalid external plugin definition URI: %1", entry.uri);
      return false;
    }
    // The key is a separate copy because the entry moved into the table keeps its own plugin name.
    std::string plugin = entry.plugin;
    parsed.insert_or_assign(std::move(plugin), std::move(entry));
  }
  out = std::move(parsed);
  return true;
}

std::vector<std::pair<std::string, std::string>> BuildExternalHostHeaders(
    const ExternalPluginHost& host) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("origin", host.uri);
  if (!host.password.empty()) {
    // The user name is fixed to "kest"; only the password differs from host to host.
    headers.emplace_back("authorization",
                         Format("Basic %1", Base64Encode(Format("kest:%1", host.password))));
  }
  return headers;
}

TypeIdentifier SchemaToTypeIdentifier(
    const BindingProperty& schema,
    const std::unordered_map<std::string, TypeDescription*>& typesByName) {
  TypeIdentifier result;
  // A reference is settled before "type" is looked at. One that lies outside the component
  // schemas, or names a type not in the table, stays a plain Object with no type pointer.
  if (schema.HasMember("$ref")) {
    result.kind = BindingTypeKind::Object;
    const std::string& reference = schema.GetMember("$ref").AsString();
    if (std::string_view(reference).starts_with(kSchemaPrefix)) {
      const auto found = typesByName.find(
          SchemaNameFromReference(std::string_view(reference).substr(kSchemaPrefix.size())));
      if (found != typesByName.end()) {
        result.kind = found->second->isEnum ? BindingTypeKind::Enum : BindingTypeKind::Struct;
        result.type = found->second;
      }
    }
    return result;
  }
  const std::string& type = schema.GetMember("type").AsString();
  const std::string& format = schema.GetMember("format").AsString();
  if (type == "array") {
    // Only the kind and type of the items are kept. An array of arrays of integers thus becomes a
    // vector whose element kind is Vector, and the integer is lost; maps below behave the same
    // way.
    const TypeIdentifier items = SchemaToTypeIdentifier(schema.GetMember("items"), typesByName);
    result = {BindingTypeKind::Vector, items.kind, items.type};
  } else if (type == "object") {
    const BindingProperty& additional = schema.GetMember("additionalProperties");
    // An object that doesn't mention additionalProperties has no kind at all, a literal true means
    // free-form content, and a schema there describes the values of a map.
    if (!schema.HasMember("additionalProperties")) {
      result.kind = BindingTypeKind::None;
    } else if (additional.GetKind() == BindingPropertyKind::Bool && additional.AsBool()) {
      result.kind = BindingTypeKind::Object;
    } else {
      const TypeIdentifier element = SchemaToTypeIdentifier(additional, typesByName);
      result = {BindingTypeKind::Map, element.kind, element.type};
    }
  } else if (type == "boolean") {
    result.kind = BindingTypeKind::Bool;
  } else if (type == "integer") {
    // The wider type is the fallback: an integer is 64 bits unless its format is exactly "int32",
    // and a number is a double unless it is "float".
    result.kind = format == "int32" ? BindingTypeKind::Int32 : BindingTypeKind::Int64;
  } else if (type == "number") {
    result.kind = format == "float" ? BindingTypeKind::Float : BindingTypeKind::Double;
  } else if (type == "string") {
    result.kind = format == "byte" ? BindingTypeKind::Blob : BindingTypeKind::String;
  }
  return result;
}

// Works in two passes: the first enters every name, so that a field in the second finds the type
// it refers to wherever that stands in the document, itself included. The types are held by
// unique_ptr, which keeps the pointers in typesByName and the owner links valid while the vector
// grows. Call it once per host, since it appends to host.types and would add the fields of
// existing types again.
void BuildExternalHostTypes(ExternalPluginHost& host) {
  const BindingProperty& schemas = host.apiDocument.GetMember("components").GetMember("schemas");
  const BindingMembers* members = schemas.Members();
  if (members == nullptr) return;
  for (const auto& [key, schema] : *members) {
    auto type = std::make_unique<TypeDescription>();
    type->name = std::string(key->text);
    host.typesByName[type->name] = type.get();
    host.types.push_back(std::move(type));
  }
  for (const auto& type : host.types) {
    const BindingProperty& schema = schemas.GetMember(type->name);
    type->description = schema.GetMember("description").AsString();
    if (schema.HasMember("enum")) {
      type->isEnum = true;
      for (const BindingProperty& element : schema.GetMember("enum").Elements()) {
        std::string text = element.ToString();
        // Values are keyed by their text and all carry the number 0, so the text alone tells them
        // apart.
        type->values[text] = EnumValueDescription{0, text, {}, type.get()};
      }
      continue;
    }
    const BindingMembers* properties = schema.GetMember("properties").Members();
    if (properties == nullptr) continue;
    type->fields.reserve(properties->size());
    for (const auto& [name, property] : *properties) {
      FieldDescription& field = type->fields.emplace_back();
      field.owner = type.get();
      field.name = std::string(name->text);
      field.nameHash = BindingTextHash(field.name);
      field.description = property.GetMember("description").AsString();
      field.type = SchemaToTypeIdentifier(property, host.typesByName);
    }
  }
}

namespace {

// The number is the table position plus one: "delete" is 1, "get" is 2 and "put" is 7. The
// comparison is case-sensitive, so "GET" gives 8 and MakeOperation keeps its text as a custom
// method.
int32_t OperationMethod(std::string_view key) {
  static constexpr std::string_view kMethods[] = {"delete",  "get",  "head", "options",
                                                  "patch", "post", "put"};
  for (size_t i = 0; i < std::size(kMethods); ++i) {
    if (key == kMethods[i]) return static_cast<int32_t>(i + 1);
  }
  return 8;
}

// The table order must follow ExternalArgumentLocation, since position plus one is the enumerator:
// "query" is 1 and "body" is 5. A place not listed, such as "cookie", becomes
// kExternalArgumentOther.
int32_t ParameterLocation(const std::string& in) {
  static constexpr std::string_view kPlaces[] = {"query", "path", "form", "header", "body"};
  for (size_t i = 0; i < std::size(kPlaces); ++i) {
    if (in == kPlaces[i]) return static_cast<int32_t>(i + 1);
  }
  return kExternalArgumentOther;
}

// The schema of a version 3 "content" member's JSON entry, or null.
const BindingProperty* JsonContentSchema(const BindingProperty& holder) {
  const BindingProperty& json = holder.GetMember("content").GetMember("application/json");
  return json.HasMember("schema") ? &json.GetMember("schema") : nullptr;
}

ExternalOperation MakeOperation(const std::string& path, std::string_view key,
                                const BindingProperty& operation,
                                const std::unordered_map<std::string, TypeDescription*>& types) {
  ExternalOperation out;
  // The function lives on the heap because its arguments and the route hold its address, which
  // must stay the same when the operation is moved.
  out.function = std::make_unique<FunctionDescription>();
  FunctionDescription& function = *out.function;
  function.name = operation.GetMember("operationId").AsString();
  function.description = operation.GetMember("description").AsString();
  for (const BindingProperty& tag : operation.GetMember("tags").Elements()) {
    function.tags.push_back(tag.AsString());
  }
  // Appends one argument and one location together, which keeps locations parallel to
  // function.arguments. The description and the required flag come from described, the type from
  // schema, as these can be different nodes.
  auto addArgument = [&](const std::string& name, const BindingProperty& described,
                         const BindingProperty& schema, int32_t location) {
    ArgumentDescription& argument = function.arguments.emplace_back();
    argument.name = name;
    argument.nameHash = BindingTextHash(name);
    argument.description = described.GetMember("description").AsString();
    argument.optional = !described.GetMember("required").AsBool();
    argument.type = SchemaToTypeIdentifier(schema, types);
    argument.declaredType = argument.type;
    argument.owner = &function;
    out.locations.push_back(location);
  };
  for (const BindingProperty& parameter : operation.GetMember("parameters").Elements()) {
    const int32_t location = ParameterLocation(parameter.GetMember("in").AsString());
    // Version 3 parameters and body parameters hold their type under "schema"; other version 2
    // parameters carry "type" and "format" themselves, so the parameter node serves as its own
    // schema.
    const bool ownSchema = location == kExternalArgumentBody || parameter.HasMember("schema");
    addArgument(parameter.GetMember("name").AsString(), parameter,
                ownSchema ? parameter.GetMember("schema") : parameter, location);
  }
  const BindingProperty& requestBody = operation.GetMember("requestBody");
  if (const BindingProperty* schema = JsonContentSchema(requestBody)) {
    addArgument("body", requestBody, *schema, kExternalArgumentBody);
  }
  const BindingProperty& responses = operation.GetMember("responses");
  // Only a "200" response sets the return type. Version 2 puts the schema directly in the
  // response, version 3 below its JSON content.
  if (responses.HasMember("200")) {
    const BindingProperty& ok = responses.GetMember("200");
    const BindingProperty* schema = ok.HasMember("schema") ? &ok.GetMember("schema")
                                                           : JsonContentSchema(ok);
    if (schema != nullptr) function.returnType = SchemaToTypeIdentifier(*schema, types);
  }
  out.path = path;
  out.method = OperationMethod(key);
  if (out.method == 8) out.methodText = std::string(key);
  out.route = std::make_unique<RestRoute>(out.function.get());
  RestRouteFields& fields = out.route->fields;
  fields.path = out.path;
  // This cast and the one for the locations carry the numbers over unchanged, so the two lookup
  // tables must count in the same order as HttpMethod and ArgumentLocation.
  fields.method = static_cast<HttpMethod>(out.method);
  fields.customMethod = out.methodText;
  // In place of the automatic location the route starts with per argument.
  fields.argumentLocations.clear();
  fields.argumentLocations.reserve(out.locations.size());
  for (const int32_t location : out.locations) {
    fields.argumentLocations.push_back(static_cast<ArgumentLocation>(location));
  }
  return out;
}

}  // namespace

std::vector<ExternalOperation> ExternalPluginOperations(const ExternalPluginHost& host,
                                                        std::string_view shortName) {
  // The slashes on both sides make the match cover a whole segment: for "foo", the path "/foo/x"
  // belongs to the plugin and "/foobar/x" does not.
  const std::string prefix = Format("/%1/", std::string(shortName));
  // The ordered map does both jobs: its keys sort the result by operationId, and insert_or_assign
  // lets a later duplicate win.
  std::map<std::string, ExternalOperation> byId;
  const BindingMembers* paths = host.apiDocument.GetMember("paths").Members();
  if (paths != nullptr) {
    for (const auto& [key, item] : *paths) {
      const std::string path(key->text);
      if (!path.starts_with(prefix)) continue;
      const BindingMembers* operations = item.Members();
      if (operations == nullptr) continue;
      for (const auto& [method, operation] : *operations) {
        ExternalOperation made = MakeOperation(path, method->text, operation, host.typesByName);
        std::string id = made.function->name;
        byId.insert_or_assign(std::move(id), std::move(made));
      }
    }
  }
  std::vector<ExternalOperation> operations;
  operations.reserve(byId.size());
  for (auto& [id, operation] : byId) operations.push_back(std::move(operation));
  return operations;
}

PluginName PluginNameFromUri(std::string_view uri) {
  if (uri.empty()) return {};
  // The first character is dropped without being checked, so the URI is expected to begin with
  // "/": "/foo/assets/x" names "foo". With no further slash the whole rest is the name, and "//x"
  // yields an empty one.
  const std::string_view rest = uri.substr(1);
  const std::string_view segment = rest.substr(0, rest.find('/'));
  if (segment.empty()) return {};
  return PluginName(segment, BackendPluginType);
}

}  // namespace Kest::Client
