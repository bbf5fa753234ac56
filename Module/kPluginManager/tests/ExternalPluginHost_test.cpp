#include "Module/kPluginManager/ExternalPluginHost.h"

#include <gtest/gtest.h>

#include "Module/kPluginManager/tests/PluginTestSupport.h"
#include "remoting/binding/JsonReader.h"

namespace Kest::Client {
namespace {

using TestSupport::PluginLines;

TEST(ExternalPluginDefinitions, ParsesAndRejects) {
  struct Case {
    std::vector<std::string> definitions;
    bool ok;
    // plugin -> "password|uri" of the valid tables; the error line otherwise.
    std::map<std::string, std::string> table;
    std::string line;
  } cases[] = {
      {{"kpf-be-ext:secret:https://127.0.0.1:8443"}, true,
       {{"kpf-be-ext", "secret|https://127.0.0.1:8443"}}, ""},
      {{"kpf-be-ext::https://h"}, true, {{"kpf-be-ext", "|https://h"}}, ""},
      {{"kpf-be-a:p:https://h", "kpf-be-b:q:https://h", "kpf-be-a:r:https://g:1/x"}, true,
       {{"kpf-be-a", "r|https://g:1/x"}, {"kpf-be-b", "q|https://h"}}, ""},
      {{"kpf-be-ext:secret"}, false, {},
       "ERROR Invalid external plugin definition: kpf-be-ext:<redacted>"},
      {{"kpf-be-ext:"}, false, {}, "ERROR Invalid external plugin definition: kpf-be-ext:<redacted>"},
      {{"kpf-be-ext"}, false, {}, "ERROR Invalid external plugin definition: kpf-be-ext"},
      {{""}, false, {}, "ERROR Invalid external plugin definition: "},
      {{"kpf-be-ext:pw:http://127.0.0.1:1"}, false, {},
       "ERROR Invalid external plugin definition URI: http://127.0.0.1:1"},
      {{"kpf-be-ext:pw:HTTPS://h"}, false, {},
       "ERROR Invalid external plugin definition URI: HTTPS://h"},
      {{"kpf-be-a:p:https://h", "bad"}, false, {},
       "ERROR Invalid external plugin definition: bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definitions.back());
    CapturedLog log;
    std::unordered_map<std::string, ExternalPluginDefinition> table;
    EXPECT_EQ(ParseExternalPluginDefinitions(c.definitions, table), c.ok);
    std::map<std::string, std::string> got;
    for (const auto& [plugin, definition] : table) {
      EXPECT_EQ(plugin, definition.plugin);
      got[plugin] = definition.password + "|" + definition.uri;
    }
    EXPECT_EQ(got, c.table);
    const auto lines = PluginLines(log);
    if (c.ok) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
  }
}

TEST(ExternalPluginDefinitions, HostHeaders) {
  ExternalPluginHost host;
  host.uri = "https://127.0.0.1:5";
  host.password = "secret";
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(BuildExternalHostHeaders(host),
            (Headers{{"origin", "https://127.0.0.1:5"},
                     {"authorization", "Basic a2VzdDpzZWNyZXQ="}}));
  host.password.clear();
  EXPECT_EQ(BuildExternalHostHeaders(host), (Headers{{"origin", "https://127.0.0.1:5"}}));
}

std::unique_ptr<ExternalPluginHost> HostWithDocument(const char* json) {
  auto host = std::make_unique<ExternalPluginHost>();
  BindingResult parsed = ParseJson(json);
  EXPECT_TRUE(parsed.Succeeded()) << parsed.GetErrorMessage();
  host->apiDocument = parsed.value;
  BuildExternalHostTypes(*host);
  return host;
}

constexpr char kSchemas[] = R"({"components":{"schemas":{
  "Color":{"description":"a color","enum":["red","green",3]},
  "Thing":{"description":"a thing","properties":{
    "name":{"type":"string","description":"its name"},
    "color":{"$ref":"#/components/schemas/Color"},
    "parts":{"type":"array","items":{"$ref":"#/components/schemas/Thing"}}}},
  "a/b~c d":{"properties":{}}
}}})";

TEST(ExternalHostTypes, BuildsEnumerationsAndStructures) {
  const auto owned = HostWithDocument(kSchemas);
  const ExternalPluginHost& host = *owned;
  ASSERT_EQ(host.types.size(), 3u);
  const TypeDescription* color = host.typesByName.at("Color");
  EXPECT_TRUE(color->isEnum);
  EXPECT_EQ(color->description, "a color");
  ASSERT_EQ(color->values.size(), 3u);
  for (const auto& [text, value] : color->values) {
    EXPECT_EQ(value.value, 0) << text;
    EXPECT_EQ(value.name, text);
    EXPECT_TRUE(value.description.empty());
  }
  EXPECT_TRUE(color->values.contains("red"));
  EXPECT_TRUE(color->values.contains("3"));
  const TypeDescription* thing = host.typesByName.at("Thing");
  EXPECT_FALSE(thing->isEnum);
  EXPECT_EQ(thing->description, "a thing");
  ASSERT_EQ(thing->fields.size(), 3u);
  std::map<std::string, const FieldDescription*> fields;
  for (const FieldDescription& field : thing->fields) fields[field.name] = &field;
  EXPECT_EQ(fields.at("name")->description, "its name");
  EXPECT_EQ(fields.at("name")->nameHash, BindingTextHash("name"));
  EXPECT_EQ(BindingTextHash(""), 0x811C9DC5u);
  EXPECT_EQ(fields.at("name")->type.kind, BindingTypeKind::String);
  EXPECT_EQ(fields.at("color")->type, (TypeIdentifier{BindingTypeKind::Enum, {}, color}));
  EXPECT_EQ(fields.at("parts")->type,
            (TypeIdentifier{BindingTypeKind::Vector, BindingTypeKind::Struct, thing}));
  EXPECT_TRUE(host.typesByName.contains("a/b~c d"));
}

TEST(ExternalHostTypes, DocumentsWithoutSchemas) {
  for (const char* json : {"{}", "[]", "7", R"({"components":[]})",
                           R"({"components":{"schemas":{"X":[],"Y":{"properties":3}}}})"}) {
    SCOPED_TRACE(json);
    const auto host = HostWithDocument(json);
    for (const auto& type : host->types) EXPECT_TRUE(type->fields.empty());
  }
}

TEST(ExternalHostTypes, SchemaToTypeIdentifier) {
  const auto owned = HostWithDocument(kSchemas);
  const ExternalPluginHost& host = *owned;
  const TypeDescription* color = host.typesByName.at("Color");
  const TypeDescription* thing = host.typesByName.at("Thing");
  const TypeDescription* odd = host.typesByName.at("a/b~c d");
  using K = BindingTypeKind;
  struct Case {
    const char* schema;
    TypeIdentifier expected;
  } cases[] = {
      {R"({"$ref":"#/components/schemas/Color"})", {K::Enum, K::None, color}},
      {R"({"$ref":"#/components/schemas/Thing","type":"string"})", {K::Struct, K::None, thing}},
      {R"({"$ref":"#/components/schemas/a~1b~0c%20d"})", {K::Struct, K::None, odd}},
      {R"({"$ref":"#/components/schemas/Nothing"})", {K::Object, K::None, nullptr}},
      {R"({"$ref":"#/definitions/Thing"})", {K::Object, K::None, nullptr}},
      {R"({"$ref":"#/components/schemas/"})", {K::Object, K::None, nullptr}},
      {R"({"$ref":3})", {K::Object, K::None, nullptr}},
      {R"({"type":"array","items":{"type":"string"}})", {K::Vector, K::String, nullptr}},
      {R"({"type":"array","items":{"type":"array","items":{"type":"string"}}})",
       {K::Vector, K::Vector, nullptr}},
      {R"({"type":"array","items":{"$ref":"#/components/schemas/Color"}})",
       {K::Vector, K::Enum, color}},
      {R"({"type":"object","additionalProperties":true})", {K::Object, K::None, nullptr}},
      {R"({"type":"object"})", {K::None, K::None, nullptr}},
      {R"({"type":"object","additionalProperties":{"type":"integer","format":"int32"}})",
       {K::Map, K::Int32, nullptr}},
      {R"({"type":"object","additionalProperties":false})", {K::Map, K::None, nullptr}},
      {R"({"type":"boolean"})", {K::Bool, K::None, nullptr}},
      {R"({"type":"integer","format":"int32"})", {K::Int32, K::None, nullptr}},
      {R"({"type":"integer","format":"int64"})", {K::Int64, K::None, nullptr}},
      {R"({"type":"integer","format":"uint32"})", {K::Int64, K::None, nullptr}},
      {R"({"type":"integer"})", {K::Int64, K::None, nullptr}},
      {R"({"type":"number","format":"float"})", {K::Float, K::None, nullptr}},
      {R"({"type":"number","format":"double"})", {K::Double, K::None, nullptr}},
      {R"({"type":"number"})", {K::Double, K::None, nullptr}},
      {R"({"type":"string","format":"byte"})", {K::Blob, K::None, nullptr}},
      {R"({"type":"string","format":"date-time"})", {K::String, K::None, nullptr}},
      {R"({"type":"string","format":"Byte"})", {K::String, K::None, nullptr}},
      {R"({"type":"String"})", {K::None, K::None, nullptr}},
      {R"({"type":"null"})", {K::None, K::None, nullptr}},
      {R"({})", {K::None, K::None, nullptr}},
      {R"([])", {K::None, K::None, nullptr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    BindingResult parsed = ParseJson(c.schema);
    ASSERT_TRUE(parsed.Succeeded());
    EXPECT_EQ(SchemaToTypeIdentifier(parsed.value, host.typesByName), c.expected);
  }
}

TEST(ExternalHostTypes, DeepSchemasDoNotCrash) {
  std::string json;
  for (int i = 0; i < 900; ++i) json += R"({"type":"array","items":)";
  json += R"({"type":"string"})";
  json.append(900, '}');
  BindingResult parsed = ParseJson(json);
  ASSERT_TRUE(parsed.Succeeded()) << parsed.GetErrorMessage();
  EXPECT_EQ(SchemaToTypeIdentifier(parsed.value, {}),
            (TypeIdentifier{BindingTypeKind::Vector, BindingTypeKind::Vector, nullptr}));
}

TEST(ExternalPluginNames, FromUri) {
  struct Case {
    const char* uri;
    const char* fullName;
  } cases[] = {
      {"/ext/v1/thing", "kpf-be-ext"}, {"/ext", "kpf-be-ext"}, {"xext/v1", "kpf-be-ext"},
      {"ext/v1", "kpf-be-xt"},         {"", ""},               {"/", ""},
      {"//ext", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(PluginNameFromUri(c.uri).fullName, c.fullName);
  }
}

}  // namespace
}  // namespace Kest::Client

namespace Kest::Client {
namespace {

constexpr char kPaths[] = R"({"components":{"schemas":{"Thing":{"properties":{}}}},"paths":{
  "/ext/v1/thing":{
    "get":{"operationId":"GetThing","description":"reads","tags":["a","b"],
      "parameters":[{"name":"name","in":"query","type":"string","required":true},
                    {"name":"n","in":"header","schema":{"type":"integer","format":"int32"}},
                    {"name":"c","in":"cookie","type":"boolean"},
                    {"name":"t","in":"body","schema":{"$ref":"#/components/schemas/Thing"}}],
      "responses":{"200":{"schema":{"$ref":"#/components/schemas/Thing"}}}},
    "post":{"operationId":"PostThing",
      "requestBody":{"required":true,"content":{"application/json":{"schema":{"type":"string"}}}},
      "responses":{"200":{"content":{"application/json":{"schema":{"type":"number"}}}}}},
    "parameters":{"operationId":"Odd"},
    "summary":"not an object"},
  "/ext/v1/other":{"get":{"operationId":"GetThing","responses":{"404":{}}}},
  "/ext":{"get":{"operationId":"Bare"}},
  "/extra/v1":{"get":{"operationId":"Extra"}},
  "/EXT/v1":{"get":{"operationId":"Upper"}},
  "/ext/v1/form":{"put":{"operationId":"PutForm","requestBody":{"content":{"application/x-www-form-urlencoded":{}}}}}
}})";

TEST(ExternalPluginOperations, OperationsBecomeFunctions) {
  const auto host = HostWithDocument(kPaths);
  const std::vector<ExternalOperation> operations = ExternalPluginOperations(*host, "ext");
  std::map<std::string, const ExternalOperation*> byName;
  for (const ExternalOperation& operation : operations) {
    byName[operation.function->name] = &operation;
  }
  // Only "/ext/..." paths; the later "GetThing" replaces the earlier; the
  // "summary" member is an operation without an operationId.
  EXPECT_EQ(byName.size(), 5u);
  for (const char* name : {"GetThing", "PostThing", "Odd", "", "PutForm", "Extra"}) {
    EXPECT_EQ(byName.contains(name), std::string(name) != "Extra") << name;
  }
  EXPECT_EQ(byName.at("")->methodText, "summary");
  const ExternalOperation& get = *byName.at("GetThing");
  EXPECT_EQ(get.path, "/ext/v1/thing") << "the sorted paths visit /ext/v1/thing last";
  EXPECT_EQ(get.method, 2);
  EXPECT_EQ(get.function->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(get.function->description, "reads");
  EXPECT_EQ(get.locations, (std::vector<int32_t>{1, 4, 0, 5}));
  const auto& arguments = get.function->arguments;
  ASSERT_EQ(arguments.size(), 4u);
  EXPECT_FALSE(arguments[0].optional);
  EXPECT_TRUE(arguments[1].optional);
  EXPECT_EQ(arguments[0].nameHash, BindingTextHash("name"));
  EXPECT_EQ(arguments[0].type.kind, BindingTypeKind::String);
  EXPECT_EQ(arguments[1].type.kind, BindingTypeKind::Int32) << "the schema form";
  EXPECT_EQ(arguments[2].type.kind, BindingTypeKind::Bool) << "the parameter itself";
  EXPECT_EQ(arguments[3].type.kind, BindingTypeKind::Struct);
  EXPECT_EQ(get.function->returnType.kind, BindingTypeKind::Struct);

  const ExternalOperation& post = *byName.at("PostThing");
  EXPECT_EQ(post.method, 6);
  ASSERT_EQ(post.function->arguments.size(), 1u);
  EXPECT_EQ(post.function->arguments[0].name, "body");
  EXPECT_FALSE(post.function->arguments[0].optional);
  EXPECT_EQ(post.locations, std::vector<int32_t>{5});
  EXPECT_EQ(post.function->returnType.kind, BindingTypeKind::Double);

  EXPECT_EQ(byName.at("Odd")->method, 8);
  EXPECT_EQ(byName.at("Odd")->methodText, "parameters");
  const ExternalOperation& form = *byName.at("PutForm");
  EXPECT_EQ(form.method, 7);
  EXPECT_TRUE(form.function->arguments.empty()) << "a form body lists no fields";
  EXPECT_EQ(form.function->returnType.kind, BindingTypeKind::None);

  // Each route says what its operation says, one location per argument.
  for (const ExternalOperation& operation : operations) {
    SCOPED_TRACE(operation.function->name);
    ASSERT_NE(operation.route, nullptr);
    EXPECT_EQ(operation.route->function, operation.function.get());
    const RestRouteFields fields = operation.route->Snapshot();
    EXPECT_EQ(fields.path, operation.path);
    EXPECT_EQ(static_cast<int32_t>(fields.method), operation.method);
    EXPECT_EQ(fields.customMethod, operation.methodText);
    std::vector<int32_t> locations;
    for (const ArgumentLocation location : fields.argumentLocations) {
      locations.push_back(static_cast<int32_t>(location));
    }
    EXPECT_EQ(locations, operation.locations);
  }
}

TEST(ExternalPluginOperations, OddDocumentsGiveNoFunctions) {
  std::string many = R"({"paths":{)";
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) many += ",";
    many.append(R"("/ext/)").append(std::to_string(i)).append(R"(":{"get":7})");
  }
  many += "}}";
  for (const std::string& json : {std::string("{}"), std::string(R"({"paths":[]})"),
                                  std::string(R"({"paths":{"/ext/a":[1,2]}})"), many}) {
    const auto host = HostWithDocument(json.c_str());
    const auto operations = ExternalPluginOperations(*host, "ext");
    EXPECT_LE(operations.size(), 1u) << "every operation lacks its id";
  }
}

}  // namespace
}  // namespace Kest::Client
