/*
 * Builds OpenAPI 3, Swagger 2 and Swagger 1.2 documents from one small in-memory API and compares
 * parts of them with exact JSON text. The fixture fills the functions, routes, types and info that
 * the builders read, and its helpers build a fresh document on each call, so a test can change
 * info_ and build again. A separate test uses names that need escaping and follows the references
 * back to their schema. The last two tests write documents to a temporary folder and run external
 * validators over them, or skip when these are not installed.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "remoting/binding/JsonReader.h"
#include "remoting/binding/JsonWriter.h"
#include "remoting/server/OpenApi.h"
#include "remoting/server/Swagger.h"
#include "remoting/server/tests/DocsFixture.h"

namespace Kest {
namespace {

using Testing::DocsApi;

// The expected texts in these tests rely on compact output with object members sorted by name, for
// example "format" before "in" before "name".
std::string Json(const BindingProperty& value) { return WriteJson(value, nullptr, nullptr); }

// An API with every parameter location, routed and unrouted functions, a
// rest-of-path route and a single-segment route.
class ApiDocumentsTest : public ::testing::Test {
 protected:
  ApiDocumentsTest() {
    const TypeIdentifier text = DocsApi::Scalar(BindingTypeKind::String);
    FunctionDescription& getPoint =
        api_.AddFunction("GetPoint", {{"id", DocsApi::Scalar(BindingTypeKind::UInt32), false, "Which"}},
                         DocsApi::Of(*api_.point), {"points", "$internal"}, "Reads a point");
    RestRoute& pointRoute = api_.AddRoute(getPoint, "/points/{id}", HttpMethod::Get);
    // The outer list holds alternatives and each inner list holds identities needed together, so
    // this means admin, or both ops and audit. The summary test expects it as "[admin OR (ops AND
    // audit)]".
    pointRoute.requiredIdentities = {{"admin"}, {"ops", "audit"}};

    FunctionDescription& setting = api_.AddFunction(
        "PutSetting", {{"path", text}, {"value", text}}, {}, {}, "Stores a setting");
    // The "+" marks the argument that takes the rest of the path. The documents are expected to
    // drop it and show the path as ".../{path}".
    RestRoute& settingRoute =
        api_.AddRoute(setting, "/data-store/v1/system-settings/{+path}", HttpMethod::Put);
    // The locations follow the argument order: the first entry belongs to path, the second to
    // value.
    settingRoute.fields.argumentLocations = {ArgumentLocation::Path, ArgumentLocation::Body};

    FunctionDescription& ping = api_.AddFunction("Ping", {}, {}, {}, "Answers");
    api_.AddRoute(ping, "/Ping", HttpMethod::Get);

    // Help, Draw and Counts get no route. The tests expect such functions as POST operations under
    // their own name, here "/Help".
    FunctionDescription& help =
        api_.AddFunction("Help", {{"target", text, true}, {"format", DocsApi::Of(*api_.color), true}},
                         DocsApi::Scalar(BindingTypeKind::Object), {"$builtin"}, "Returns help");
    help.usage = "With no arguments, lists everything.";

    // The arguments cover a structure, a vector, a number and a blob, because without a route the
    // type of an argument decides where it travels. Only shape lacks the optional flag.
    api_.AddFunction("Draw",
                     {{"shape", DocsApi::Of(*api_.point)},
                      {"colors", DocsApi::VectorOf(DocsApi::Of(*api_.color)), true},
                      {"scale", DocsApi::Scalar(BindingTypeKind::Double), true},
                      {"data", DocsApi::Scalar(BindingTypeKind::Blob), true}},
                     DocsApi::VectorOf(DocsApi::Of(*api_.point)));
    api_.AddFunction("Counts", {}, DocsApi::MapOf(DocsApi::Scalar(BindingTypeKind::Int32)),
                     {"$hidden"});
    // Taken after the last AddFunction so that the list covers all six functions.
    functions_ = api_.FunctionList();
    info_.title = "Test API";
    info_.description = "Functions of the test host";
    info_.serverUrl = "http://127.0.0.1:8080";
  }

  BindingProperty OpenApi() {
    BindingProperty document;
    BuildOpenApiDocument(document, functions_, api_.routes, api_.types, info_);
    return document;
  }
  BindingProperty Swagger2() {
    BindingProperty document;
    BuildSwagger2Document(document, functions_, api_.routes, api_.types, info_);
    return document;
  }
  // The resource is named without its slash: "points" gives a declaration whose resourcePath is
  // "/points".
  BindingProperty Declaration(std::string_view resource) {
    BindingProperty document;
    BuildSwaggerApiDeclaration(document, resource, functions_, api_.routes, api_.types, info_);
    return document;
  }

  // functions_ holds raw pointers obtained from api_, so api_ has to live as long. Declared first,
  // it is destroyed last.
  DocsApi api_;
  std::vector<FunctionDescription*> functions_;
  RemotingApiInfo info_;
};

TEST_F(ApiDocumentsTest, PathsTagsAndOperationIds) {
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    const BindingProperty document = version == 2 ? Swagger2() : OpenApi();
    const BindingProperty& paths = document.GetMember("paths");
    struct Case {
      const char* path;
      const char* method;
      const char* tags;
    };
    // The expected tags cover each source of a tag. GetPoint keeps "points" and loses "$internal",
    // "$builtin" turns into "builtin", and "$hidden" leaves an empty list. Without tags, a longer
    // route gives its first segment, the single-segment "/Ping" gives "root", and a function with
    // no route gives "default".
    const Case cases[] = {
        {"/points/{id}", "get", R"(["points"])"},
        {"/data-store/v1/system-settings/{path}", "put", R"(["data-store"])"},
        {"/Ping", "get", R"(["root"])"},
        {"/Help", "post", R"(["builtin"])"},
        {"/Draw", "post", R"(["default"])"},
        {"/Counts", "post", "[]"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      const BindingProperty& operation = paths.GetMember(c.path).GetMember(c.method);
      ASSERT_TRUE(operation.IsStructure());
      EXPECT_EQ(Json(operation.GetMember("tags")), c.tags);
    }
    const BindingProperty& get = paths.GetMember("/points/{id}").GetMember("get");
    EXPECT_EQ(get.GetMember("operationId").AsString(), "GetPoint");
    EXPECT_EQ(get.GetMember("summary").AsString(), "Reads a point [admin OR (ops AND audit)]");
    // The usage text of a function ends up as the description of its operation, while its own
    // description becomes the summary.
    EXPECT_EQ(paths.GetMember("/Help").GetMember("post").GetMember("description").AsString(),
              "With no arguments, lists everything.");
    // Counts has neither a description nor required identities, so the member must be absent and
    // not an empty string.
    EXPECT_FALSE(paths.GetMember("/Counts").GetMember("post").HasMember("summary"));
  }
}

TEST_F(ApiDocumentsTest, ParametersByVersion) {
  // The document needs a name of its own because draw2 and put2 refer to nodes inside it.
  const BindingProperty v2 = Swagger2();
  const BindingProperty& draw2 =
      v2.GetMember("paths").GetMember("/Draw").GetMember("post").GetMember("parameters");
  // The structure and the vector become form fields, the double and the blob go to the query. A
  // Swagger 2 form field cannot refer to a schema, so the Point argument appears as a plain
  // string, and the enum values of colors are written in place.
  EXPECT_EQ(Json(draw2),
            R"([{"in":"formData","name":"shape","required":true,"type":"string"},)"
            R"({"in":"formData","items":{"enum":["Green","Blue","Red"],"type":"string"},)"
            R"("name":"colors","required":false,"type":"array"},)"
            R"({"format":"double","in":"query","name":"scale","required":false,"type":"number"},)"
            R"({"format":"byte","in":"query","name":"data","required":false,"type":"string"}])");
  const BindingProperty& put2 = v2.GetMember("paths")
                                    .GetMember("/data-store/v1/system-settings/{path}")
                                    .GetMember("put")
                                    .GetMember("parameters");
  // In Swagger 2 the body is one of the parameters, and it carries a "schema" where the path
  // parameter carries a bare "type".
  EXPECT_EQ(Json(put2),
            R"([{"in":"path","name":"path","required":true,"type":"string"},)"
            R"({"in":"body","name":"value","required":true,"schema":{"type":"string"}}])");

  const BindingProperty v3 = OpenApi();
  const BindingProperty& draw3 = v3.GetMember("paths").GetMember("/Draw").GetMember("post");
  // Form arguments become a form body; the others keep their type in "schema".
  EXPECT_EQ(Json(draw3.GetMember("parameters")),
            R"([{"in":"query","name":"scale","required":false,"schema":{"format":"double",)"
            R"("type":"number"}},{"in":"query","name":"data","required":false,"schema":)"
            R"({"format":"byte","type":"string"}}])");
  EXPECT_EQ(Json(draw3.GetMember("requestBody")),
            R"({"content":{"application/x-www-form-urlencoded":{}}})");
  const BindingProperty& put3 =
      v3.GetMember("paths").GetMember("/data-store/v1/system-settings/{path}").GetMember("put");
  EXPECT_EQ(Json(put3.GetMember("requestBody")),
            R"({"content":{"application/json":{"schema":{"type":"string"}}}})");
  // Only path is left as a parameter, since value has moved to requestBody.
  EXPECT_EQ(put3.GetMember("parameters").Size(), 1u);
}

TEST_F(ApiDocumentsTest, ResponsesAndSchemas) {
  const BindingProperty v3 = OpenApi();
  const BindingProperty& paths = v3.GetMember("paths");
  // Ping has no result, so its one response is 204 without content, where functions with a result
  // answer 200.
  EXPECT_EQ(Json(paths.GetMember("/Ping").GetMember("get").GetMember("responses")),
            R"({"204":{"description":"No content"}})");
  // A map becomes an object whose "additionalProperties" is the schema of its values, here int32.
  EXPECT_EQ(Json(paths.GetMember("/Counts").GetMember("post").GetMember("responses")),
            R"({"200":{"content":{"application/json":{"schema":{"additionalProperties":)"
            R"({"format":"int32","type":"integer"},"type":"object"}}},)"
            R"("description":"Successful response"}})");
  // A result of kind Object has no known members, so "additionalProperties" is true and admits any
  // value.
  EXPECT_EQ(Json(paths.GetMember("/Help").GetMember("post").GetMember("responses")),
            R"({"200":{"content":{"application/json":{"schema":{"additionalProperties":true,)"
            R"("type":"object"}}},"description":"Successful response"}})");

  const BindingProperty v2 = Swagger2();
  // Swagger 2 puts the schema directly in the response. OpenAPI 3 wraps it in "content" under a
  // media type, as the texts above show.
  EXPECT_EQ(Json(v2.GetMember("paths").GetMember("/points/{id}").GetMember("get").GetMember(
                "responses")),
            R"({"200":{"description":"Successful response","schema":{"$ref":"#/definitions/Point"}}})");
  // Node contains itself through next and children. Its schema must therefore refer to types by
  // "$ref", as writing them out in place would never end.
  EXPECT_EQ(Json(v2.GetMember("definitions").GetMember("Node")),
            R"({"properties":{"children":{"items":{"$ref":"#/definitions/Node"},"type":"array"},)"
            R"("next":{"$ref":"#/definitions/Node"},"value":{"$ref":"#/definitions/Point"}},)"
            R"("type":"object"})");
  EXPECT_EQ(Json(v3.GetMember("components").GetMember("schemas").GetMember("Color")),
            R"({"description":"A colour.","enum":["Green","Blue","Red"],"type":"string"})");
  // These sizes pin the number of media types offered for requests and responses, so adding or
  // removing one means changing them here.
  EXPECT_EQ(v2.GetMember("consumes").Size(), 7u);
  EXPECT_EQ(v2.GetMember("produces").Size(), 3u);
}

TEST_F(ApiDocumentsTest, SwaggerResourcesAndDeclarations) {
  BindingProperty listing;
  BuildSwaggerResourceListing(listing, functions_, api_.routes, info_);
  // Routes are grouped by their first path segment, and the functions without a route share
  // "/base". The order is by byte value, which puts the capital P of "/Ping" before "/base".
  EXPECT_EQ(Json(listing.GetMember("apis")),
            R"([{"path":"/Ping"},{"path":"/base"},{"path":"/data-store"},{"path":"/points"}])");

  const BindingProperty points = Declaration("points");
  EXPECT_EQ(points.GetMember("basePath").AsString(), "http://127.0.0.1:8080");
  EXPECT_EQ(points.GetMember("resourcePath").AsString(), "/points");
  const BindingProperty& get =
      points.GetMember("apis").GetElement(0).GetMember("operations").GetElement(0);
  EXPECT_EQ(points.GetMember("apis").GetElement(0).GetMember("path").AsString(), "/points/{id}");
  EXPECT_EQ(get.GetMember("method").AsString(), "GET");
  EXPECT_EQ(get.GetMember("type").AsString(), "Point");
  // The declaration gives the type twice, as "dataType" and as "type". The UInt32 argument is
  // described as an integer of format int32.
  EXPECT_EQ(Json(get.GetMember("parameters")),
            R"([{"dataType":"integer","description":"Which","format":"int32","name":"id",)"
            R"("paramType":"path","required":true,"type":"integer"}])");
  EXPECT_EQ(Json(get.GetMember("responseMessages")),
            R"([{"code":200,"message":"Ok","responseModel":"Point"}])");

  const BindingProperty base = Declaration("base");
  const BindingProperty& apis = base.GetMember("apis");
  // The element accesses below depend on this count. The three entries are the functions without a
  // route. Draw was added before Counts but comes after it here, so the order is by path and not
  // by insertion.
  ASSERT_EQ(apis.Size(), 3u);
  EXPECT_EQ(apis.GetElement(1).GetMember("path").AsString(), "/Draw");
  const BindingProperty& draw = apis.GetElement(1).GetMember("operations").GetElement(0);
  EXPECT_EQ(draw.GetMember("method").AsString(), "POST");
  // The form arguments of Draw make it consume multipart data here, while the OpenAPI 3 document
  // lists the same arguments under the URL-encoded form type.
  EXPECT_EQ(Json(draw.GetMember("consumes")), R"(["multipart/form-data"])");
  // The result is an array and not a single model, so there is no "responseModel". The element
  // type is found in "items" instead.
  EXPECT_EQ(Json(draw.GetMember("responseMessages")), R"([{"code":200,"message":"Ok"}])");
  EXPECT_EQ(draw.GetMember("type").AsString(), "array");
  EXPECT_EQ(Json(draw.GetMember("items")), R"({"$ref":"Point"})");
  const BindingProperty& counts = apis.GetElement(0).GetMember("operations").GetElement(0);
  EXPECT_EQ(counts.GetMember("nickname").AsString(), "Counts");

  // An unknown resource is not an error: it gives an empty but present "apis" array. The models do
  // not depend on the resource. Point is listed as a structure, while the enum Color is not a
  // model.
  const BindingProperty unknown = Declaration("nothing");
  EXPECT_EQ(unknown.GetMember("apis").Size(), 0u);
  EXPECT_TRUE(unknown.GetMember("apis").IsCollection());
  EXPECT_TRUE(unknown.GetMember("models").HasMember("Point"));
  EXPECT_FALSE(unknown.GetMember("models").HasMember("Color"));

  // Without a server URL the base path falls back to the default. Clearing info_ does not disturb
  // other tests, because gtest creates a new fixture object for each one.
  info_.serverUrl.clear();
  EXPECT_EQ(Declaration("points").GetMember("basePath").AsString(), kDefaultSwaggerBaseUrl);
}

// Names with characters that JSON and URLs escape, kept apart from the
// validated documents (such names break the name patterns of 1.2 and 3.0):
// the texts come back intact, and every reference finds its schema.
TEST(ApiDocumentsEscapingTest, NamesNeedingEscapingSurviveAndReferencesResolve) {
  DocsApi api;
  // The name holds a literal "~1", which a JSON pointer must write as "~01", since a bare "~1"
  // would be read back as "/". For example, "Odd/Name ~1" becomes "Odd~1Name%20~01" in a
  // reference. The last two bytes are one UTF-8 letter and need percent-encoding there too.
  const std::string odd = "Odd/Name ~1 \"q\" 100%\\ caf\xC3\xA9";
  TypeDescription& type = api.AddStruct(odd, "Quote \" backslash \\ tab \t end");
  // The type refers to itself, once directly and once as a vector element, so references to the
  // odd name appear inside its own schema.
  DocsApi::AddField(type, "self/\"field\"", DocsApi::Of(type), "Line\nbreak");
  DocsApi::AddField(type, "list", DocsApi::VectorOf(DocsApi::Of(type)));
  const std::string functionName = "Say \"Hi\"\\";
  // The argument description starts with the control character 0x01, which JSON strings may hold
  // only in escaped form.
  FunctionDescription& function =
      api.AddFunction(functionName, {{"the id", DocsApi::Of(type), false, "\x01 control"}},
                      DocsApi::Of(type));
  const std::string path = "/odd path%/\"x\"/{id}";
  api.AddRoute(function, path, HttpMethod::Put);
  const std::vector<FunctionDescription*> functions = api.FunctionList();
  RemotingApiInfo info;
  info.title = "Title \"quoted\"";

  // Resolves "#/a~1b/%20c" in document: percent-decoding, then the pointer.
  auto resolve = [](const BindingProperty& document, const std::string& reference) {
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix "#/". It is an EXPECT because gtest's ASSERT macros need a function that returns
    // void, and this lambda returns a bool.
    EXPECT_EQ(reference.rfind("#/", 0), 0u) << reference;
    std::string pointer;
    // Starts at 1 to leave out the "#", so the pointer begins with "/".
    for (size_t i = 1; i < reference.size(); ++i) {
      // A "%" counts as an escape only when two hex digits follow. Otherwise it is copied as it
      // is, and the lookup then works with the literal character.
      if (reference[i] == '%' && i + 2 < reference.size() && std::isxdigit(reference[i + 1]) &&
          std::isxdigit(reference[i + 2])) {
        pointer += static_cast<char>(std::stoi(reference.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        pointer += reference[i];
      }
    }
    const BindingProperty* node = &document;
    // Skips the leading "/". Each round then reads one token up to the next slash.
    size_t start = 1;
    // The comparison includes the size so that an empty last token is still looked up: in "/a/"
    // the second round starts at 3, equal to the size, and yields "".
    while (start <= pointer.size()) {
      size_t end = pointer.find('/', start);
      if (end == std::string::npos) end = pointer.size();
      // "~1" is "/" and "~0" is "~".
      std::string token;
      // Both escapes are undone in a single pass. For "~01" the first two characters give "~" and
      // the "1" is copied, which yields "~1". Replacing "~0" first and "~1" afterwards would
      // wrongly end in "/".
      for (size_t i = start; i < end; ++i) {
        if (pointer[i] == '~' && i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
          token += pointer[++i] == '1' ? '/' : '~';
        } else {
          token += pointer[i];
        }
      }
      // A missing member ends the walk, so a dangling reference shows up as false.
      if (!node->HasMember(token)) return false;
      node = &node->GetMember(token);
      start = end + 1;
    }
    return node->IsStructure();
  };

  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    BindingProperty built;
    if (version == 2) {
      BuildSwagger2Document(built, functions, api.routes, api.types, info);
    } else {
      BuildOpenApiDocument(built, functions, api.routes, api.types, info);
    }
    // The checks run on the parsed text and not on the built tree, so they also cover the escaping
    // done when the JSON is written.
    const BindingResult parsed = ParseJson(Json(built));
    ASSERT_TRUE(parsed.Succeeded()) << parsed.GetErrorMessage();
    const BindingProperty& document = parsed.value;
    EXPECT_EQ(document.GetMember("info").GetMember("title").AsString(), info.title);
    const BindingProperty& schemas = version == 2
                                         ? document.GetMember("definitions")
                                         : document.GetMember("components").GetMember("schemas");
    const BindingProperty& schema = schemas.GetMember(odd);
    ASSERT_TRUE(schema.IsStructure());
    EXPECT_EQ(schema.GetMember("description").AsString(), type.description);
    const BindingProperty& self = schema.GetMember("properties").GetMember("self/\"field\"");
    EXPECT_EQ(self.GetMember("description").AsString(), "Line\nbreak");
    const BindingProperty& operation =
        document.GetMember("paths").GetMember(path).GetMember("put");
    ASSERT_TRUE(operation.IsStructure());
    EXPECT_EQ(operation.GetMember("operationId").AsString(), functionName);

    const std::string answer =
        version == 2
            ? operation.GetMember("responses").GetMember("200").GetMember("schema").GetMember(
                  "$ref").AsString()
            : operation.GetMember("responses").GetMember("200").GetMember("content").GetMember(
                  "application/json").GetMember("schema").GetMember("$ref").AsString();
    // References are produced in three places: a field, the elements of a vector and the response
    // of an operation. All of them must lead to the schema with the odd name.
    const std::string references[] = {
        self.GetMember("$ref").AsString(),
        schema.GetMember("properties").GetMember("list").GetMember("items").GetMember("$ref")
            .AsString(),
        answer,
    };
    for (const std::string& reference : references) {
      SCOPED_TRACE(reference);
      EXPECT_TRUE(resolve(document, reference));
      // A URI fragment holds no blank, quote, backslash, bare "%" or non-ASCII byte.
      EXPECT_EQ(reference.find_first_of(" \"\\"), std::string::npos);
      // Goes through the bytes one by one: each must be ASCII, and each "%" must start a complete
      // escape such as "%20".
      for (size_t i = 0; i < reference.size(); ++i) {
        EXPECT_LT(static_cast<unsigned char>(reference[i]), 0x80);
        if (reference[i] == '%') {
          EXPECT_TRUE(i + 2 < reference.size() && std::isxdigit(reference[i + 1]) &&
                      std::isxdigit(reference[i + 2]));
        }
      }
    }
  }

  // Swagger 1.2 refers to models by their id: the name as it is.
  BindingProperty declaration;
  // The resource is the first segment of the path as it was registered, with its blank and percent
  // sign unescaped.
  BuildSwaggerApiDeclaration(declaration, "odd path%", functions, api.routes, api.types, info);
  const BindingResult parsed = ParseJson(Json(declaration));
  ASSERT_TRUE(parsed.Succeeded()) << parsed.GetErrorMessage();
  const BindingProperty& operation =
      parsed.value.GetMember("apis").GetElement(0).GetMember("operations").GetElement(0);
  EXPECT_EQ(operation.GetMember("nickname").AsString(), functionName);
  EXPECT_EQ(operation.GetMember("type").AsString(), odd);
  const BindingProperty& model = parsed.value.GetMember("models").GetMember(odd);
  EXPECT_EQ(model.GetMember("id").AsString(), odd);
  EXPECT_EQ(model.GetMember("properties").GetMember("list").GetMember("items").GetMember("$ref")
                .AsString(),
            odd);
}

// Runs command through the shell; "" on success, else its output.
std::string RunCommand(const std::string& command) {
  // Error output is merged into the pipe, so the messages of a validator become part of the text
  // that a failing test prints.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "cannot run " + command;
  std::string output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // pclose gives the exit status of the command, and 0 means success. The "failed: " prefix keeps
  // a command that fails without printing anything distinct from success, because callers compare
  // the result with "".
  return pclose(pipe) == 0 ? std::string() : "failed: " + output;
}

// The documents pass the published schemas (checked by python3-jsonschema).
TEST_F(ApiDocumentsTest, DocumentsValidateAgainstPublishedSchemas) {
  if (!std::filesystem::exists("/usr/share/openapi-specification/schemas")) {
    GTEST_SKIP() << "openapi-specification is not installed";
  }
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable array.
  // After the call it holds the name of the new folder.
  char pattern[] = "/tmp/kest-apidocs-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path folder = pattern;
  auto save = [&](const std::string& name, const BindingProperty& document) {
    const std::filesystem::path path = folder / name;
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before a validator opens it.
    std::ofstream(path) << Json(document);
    return path.string();
  };
  BindingProperty listing;
  BuildSwaggerResourceListing(listing, functions_, api_.routes, info_);
  std::string declarations;
  // Four names are resources from the listing. "unknown" matches nothing, which puts a declaration
  // with an empty "apis" array before the validator as well.
  for (const char* resource : {"base", "points", "data-store", "Ping", "unknown"}) {
    // The blank before each path separates the arguments, so one run of the script checks all five
    // files.
    declarations += " " + save(std::string("declaration-") + resource + ".json", Declaration(resource));
  }
  const std::string script = std::string(KEST_SOURCE_DIR) + "/scripts/validate_api_docs.py";
  struct Case {
    const char* name;
    std::string files;
  };
  // The name of a case is also the first argument of the script, so it cannot be reworded freely.
  const Case cases[] = {
      {"listing", save("listing.json", listing)},
      {"declaration", declarations},
      {"swagger2", save("swagger.json", Swagger2())},
      {"openapi3", save("openapi.json", OpenApi())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunCommand("/usr/bin/python3 " + script + " " + c.name + " " + c.files), "");
  }
  // The loop uses EXPECT, so a document that fails does not end the test before the folder is
  // removed.
  std::filesystem::remove_all(folder);
}

// The documents pass the npm validator that test.sh installs.
TEST_F(ApiDocumentsTest, DocumentsPassTheNpmValidator) {
  const std::string cli = std::string(KEST_SOURCE_DIR) + "/tests/npm/node_modules/.bin/swagger-cli";
  if (!std::filesystem::exists(cli)) {
    GTEST_SKIP() << "swagger-cli is not installed (test.sh installs it with npm ci)";
  }
  char pattern[] = "/tmp/kest-apidocs-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path folder = pattern;
  const std::pair<const char*, BindingProperty> documents[] = {{"swagger.json", Swagger2()},
                                                               {"openapi.json", OpenApi()}};
  for (const auto& [name, document] : documents) {
    SCOPED_TRACE(name);
    const std::filesystem::path path = folder / name;
    // As above, the temporary stream closes here, before the validator reads the file.
    std::ofstream(path) << Json(document);
    EXPECT_EQ(RunCommand(cli + " validate " + path.string()), "");
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace Kest
