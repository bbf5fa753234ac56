// The API documents of a running test host, fetched with curl the way an
// outside consumer reads them, checked by the outside validators and for the
// tags, parameters and schema references of the host's test types.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "remoting/binding/BindingResult.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/JsonWriter.h"
#include "tests/PeerProcess.h"
#include "tests/TestHost.h"

namespace Kest {
namespace {

using Testing::ProcessRun;
using Testing::RunProcess;
using Testing::TestHost;

// StartHost passes this to the host and Fetch sends it as the password; the two have to agree.
constexpr const char* kToken = "docs-token";
// Ends in a slash because the tests append names such as "v2/swagger.json" directly.
constexpr const char* kDocs = "/swagger/";

// Percent-encodes every byte but the unreserved ones of a URL.
std::string EncodeSegment(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values and the shift
  // below needs an index from 0 to 15.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high half of the byte comes first: a slash, 0x2F, becomes %2F.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Gives one text for a whole value, so a comparison covers every member at once. The expected
// texts in the tests list members alphabetically, as this output does.
std::string Json(const BindingProperty& value) { return WriteJson(value, nullptr, nullptr); }

// Every "$ref" below value that does not name a member of schemas, as
// "path: reference".
void CollectDanglingReferences(const BindingProperty& value, const std::string& prefix,
                               const BindingProperty& schemas, const std::string& where,
                               std::vector<std::string>& dangling) {
  // Walks structures and collections to any depth and extends where by a member name or an index
  // at each step, so a finding shows where it was. Plain values end the descent.
  if (value.IsStructure()) {
    for (const auto& [name, member] : *value.Members()) {
      const std::string key = name->text;
      // A member called "$ref" that is not a string is no reference; it is searched like any other
      // member.
      if (key == "$ref" && member.IsString()) {
        const std::string& reference = member.AsString();
        // rfind with position 0 tests only the start of the text. "#/definitions/TestFolder"
        // leaves "TestFolder", which must be a member of schemas; a reference with another prefix
        // counts as dangling.
        if (reference.rfind(prefix, 0) != 0 ||
            !schemas.HasMember(reference.substr(prefix.size()))) {
          dangling.push_back(where + ": " + reference);
        }
      } else {
        CollectDanglingReferences(member, prefix, schemas, where + "/" + key, dangling);
      }
    }
  } else if (value.IsCollection()) {
    for (size_t i = 0; i < value.Size(); ++i) {
      CollectDanglingReferences(value.GetElement(i), prefix, schemas,
                                where + "/" + std::to_string(i), dangling);
    }
  }
}

class ApiDocumentsEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kest-docs-e2e-XXXXXX";
    // mkdtemp writes the chosen name into pattern, which is why it is an array and not a literal.
    // When this fails, googletest skips the test body but still calls TearDown.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }

  void TearDown() override {
    // Skipped when the host did not start or the test has already stopped it. An exit status other
    // than 0 fails the test even after its own checks have passed.
    if (started_) {
      EXPECT_EQ(host_.Stop(), 0);
    }
    std::filesystem::remove_all(folder_);
  }

  // Takes the options by value because it adds the token to them. started_ is set only after a
  // successful start, so TearDown does not stop a host that never ran.
  void StartHost(std::vector<std::string> options) {
    options.push_back(std::string("--token=") + kToken);
    ASSERT_TRUE(host_.Start(options));
    started_ = true;
  }

  std::string FileFor(const std::string& name) const { return (folder_ / name).string(); }

  // GETs path with the host's credentials into the file name of the temp
  // folder; the HTTP status, or 0 when curl failed.
  int Fetch(const std::string& path, const std::string& name) {
    // The body goes to the file and -w prints only the status code, so the output can be read as a
    // number. With -sS curl shows no progress but still reports errors.
    const ProcessRun result = RunProcess(
        {"/usr/bin/curl", "-sS", "--max-time", "10", "-u", std::string("kest:") + kToken, "-o",
         FileFor(name), "-w", "%{http_code}",
         "http://127.0.0.1:" + std::to_string(host_.Port()) + path},
        20000);
    // Without --fail curl exits with 0 for answers such as 404 too. A nonzero status therefore
    // means that no complete answer arrived.
    if (result.status != 0) {
      ADD_FAILURE() << "curl " << path << ": " << result.output;
      return 0;
    }
    return std::atoi(result.output.c_str());
  }

  // Fetch, expecting 200 and a JSON document; the parsed document.
  BindingProperty FetchDocument(const std::string& path, const std::string& name) {
    // Uses EXPECT throughout because the function returns a value. After a failure it still
    // returns whatever was parsed, and the body is in the message so that an error answer can be
    // read.
    const int status = Fetch(path, name);
    std::ifstream file(FileFor(name));
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(status, 200) << path << ": " << text.str();
    const BindingResult parsed = ParseJson(text.str());
    EXPECT_TRUE(parsed.Succeeded()) << path << ": " << parsed.GetErrorMessage();
    return parsed.value;
  }

  TestHost host_;
  bool started_ = false;
  std::filesystem::path folder_;
};

// The listing, every declaration it lists, the 2.0 and the 3.0 document pass
// the published schemas (python3-jsonschema) and swagger-cli.
TEST_F(ApiDocumentsEndToEndTest, FetchedDocumentsPassTheValidators) {
  StartHost({std::string("--docs-path=") + kDocs});
  const std::string docs = kDocs;
  const BindingProperty listing = FetchDocument(docs + "v1/api-docs", "listing.json");
  const BindingProperty& apis = listing.GetMember("apis");
  // With an empty listing the loop below would check nothing and pass.
  ASSERT_GT(apis.Size(), 0u) << Json(listing);

  std::vector<std::string> declarations;
  std::vector<std::string> resources;
  for (size_t i = 0; i < apis.Size(); ++i) {
    const std::string& path = apis.GetElement(i).GetMember("path").AsString();
    ASSERT_EQ(path.front(), '/') << path;
    // The listing gives "/data-store" while the declaration is asked for as "data-store". The name
    // is encoded as a single path segment.
    const std::string resource = path.substr(1);
    // Numbered instead of named after the resource, whose name might hold characters unfit for a
    // file name.
    const std::string name = "declaration-" + std::to_string(i) + ".json";
    const BindingProperty declaration =
        FetchDocument(docs + "v1/api-docs/" + EncodeSegment(resource), name);
    // A declaration has to repeat the path under which the listing announced it.
    EXPECT_EQ(declaration.GetMember("resourcePath").AsString(), path);
    EXPECT_GT(declaration.GetMember("apis").Size(), 0u) << resource;
    resources.push_back(resource);
    declarations.push_back(FileFor(name));
  }
  // These resources must be present; others may be listed as well.
  for (const char* expected : {"Palette", "base", "data-store", "test"}) {
    EXPECT_NE(std::find(resources.begin(), resources.end(), expected), resources.end())
        << expected;
  }
  FetchDocument(docs + "v2/swagger.json", "swagger.json");
  FetchDocument(docs + "v3/openapi.json", "openapi.json");

  // The fetches and checks above need only curl and have run by now; what follows depends on
  // outside packages.
  if (!std::filesystem::exists("/usr/share/openapi-specification/schemas")) {
    GTEST_SKIP() << "openapi-specification is not installed";
  }
  struct Case {
    const char* kind;
    std::vector<std::string> files;
  };
  // kind is the first argument of the validator script and tells it what to expect. The
  // declarations are passed together in one run.
  const Case cases[] = {
      {"listing", {FileFor("listing.json")}},
      {"declaration", declarations},
      {"swagger2", {FileFor("swagger.json")}},
      {"openapi3", {FileFor("openapi.json")}},
  };
  const std::string script = std::string(KEST_SOURCE_DIR) + "/scripts/validate_api_docs.py";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<std::string> args = {"/usr/bin/python3", script, c.kind};
    args.insert(args.end(), c.files.begin(), c.files.end());
    const ProcessRun result = RunProcess(args, 120000);
    EXPECT_EQ(result.status, 0) << result.output;
  }
  // test.sh installs the pinned swagger-cli with npm ci.
  const std::string cli = std::string(KEST_SOURCE_DIR) + "/tests/npm/node_modules/.bin/swagger-cli";
  if (!std::filesystem::exists(cli)) {
    GTEST_SKIP() << "swagger-cli is not installed (npm ci in tests/npm)";
  }
  // swagger-cli gets only the 2.0 and 3.0 documents; the listing and its declarations are checked
  // by the script alone.
  for (const char* name : {"swagger.json", "openapi.json"}) {
    SCOPED_TRACE(name);
    const ProcessRun result = RunProcess({cli, "validate", FileFor(name)}, 120000);
    EXPECT_EQ(result.status, 0) << result.output;
  }
}

TEST_F(ApiDocumentsEndToEndTest, TagsParametersAndSchemaReferences) {
  StartHost({std::string("--docs-path=") + kDocs});
  const std::string docs = kDocs;
  // Both versions describe the same functions, so one set of expectations serves them, with
  // differences only where the formats place things differently.
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    const BindingProperty document =
        version == 2 ? FetchDocument(docs + "v2/swagger.json", "swagger.json")
                     : FetchDocument(docs + "v3/openapi.json", "openapi.json");
    const BindingProperty& paths = document.GetMember("paths");
    // prefix and schemas have to match: the prefix is the written form of the place where schemas
    // is found in the document.
    const std::string prefix = version == 2 ? "#/definitions/" : "#/components/schemas/";
    const BindingProperty& schemas = version == 2
                                         ? document.GetMember("definitions")
                                         : document.GetMember("components").GetMember("schemas");

    struct TagCase {
      const char* path;
      const char* method;
      const char* tags;
    };
    // tags is the exact JSON text of the list, so the order counts, as in docs before points.
    const TagCase tagCases[] = {
        // A rest-of-path route of a function without tags: its first segment.
        {"/data-store/v1/system-settings/{path}", "get", R"(["data-store"])"},
        {"/Palette", "get", R"(["root"])"},
        {"/test/v1/trees", "post", R"(["docs"])"},
        {"/test/v1/points/{id}", "put", R"(["docs","points"])"},
        // No route and no tags: a POST of its name.
        {"/GetTestSampleFolder", "post", R"(["default"])"},
        {"/test/v1/ping", "get", R"(["test"])"},
        {"/swagger/v2/swagger.json", "get", R"(["builtin"])"},
    };
    for (const TagCase& c : tagCases) {
      SCOPED_TRACE(c.path);
      const BindingProperty& operation = paths.GetMember(c.path).GetMember(c.method);
      // Stops here when the operation is absent and prints what the path does hold.
      ASSERT_TRUE(operation.IsStructure()) << Json(paths.GetMember(c.path));
      EXPECT_EQ(Json(operation.GetMember("tags")), c.tags);
    }
    const BindingProperty& setting =
        paths.GetMember("/data-store/v1/system-settings/{path}").GetMember("get");
    // The id is built from the method and the path: get, data-store, v1 and system-settings are
    // joined in capitalized form, and the parameter {path} becomes ByPath.
    EXPECT_EQ(setting.GetMember("operationId").AsString(), "GetDataStoreV1SystemSettingsByPath");
    EXPECT_EQ(setting.GetMember("summary").AsString(), "Reads a system setting.");

    // Parameters by location; version 3 keeps their types in "schema" and
    // takes forms and bodies as request bodies.
    const BindingProperty& points = paths.GetMember("/test/v1/points/{id}").GetMember("put");
    const BindingProperty& trees = paths.GetMember("/test/v1/trees").GetMember("post");
    if (version == 2) {
      EXPECT_EQ(Json(setting.GetMember("parameters")),
                R"([{"description":"Setting path; may hold slashes","in":"path","name":"path",)"
                R"("required":true,"type":"string"}])");
      // Covers four places at once: path, form, query and header. Only the path and form
      // parameters are required here.
      EXPECT_EQ(Json(points.GetMember("parameters")),
                R"([{"description":"Which point","format":"int32","in":"path","name":"id",)"
                R"("required":true,"type":"integer"},)"
                R"({"description":"Where it is","in":"formData","name":"point","required":true,)"
                R"("type":"string"},)"
                R"({"description":"Overrides the point's shade","enum":["Light","Medium","Dark"],)"
                R"("in":"query","name":"shade","required":false,"type":"string"},)"
                R"({"description":"Unit of the coordinates","in":"header","name":"unit",)"
                R"("required":false,"type":"string"}])");
      EXPECT_EQ(Json(trees.GetMember("parameters")),
                R"([{"description":"The whole tree","in":"body","name":"tree","required":true,)"
                R"("schema":{"$ref":"#/definitions/TestTreeNode"}}])");
    } else {
      EXPECT_EQ(Json(setting.GetMember("parameters")),
                R"([{"description":"Setting path; may hold slashes","in":"path","name":"path",)"
                R"("required":true,"schema":{"type":"string"}}])");
      // The form parameter "point" is missing from this list on purpose: version 3 has no
      // parameters in forms, and the request body checked next stands for it.
      EXPECT_EQ(Json(points.GetMember("parameters")),
                R"([{"description":"Which point","in":"path","name":"id","required":true,)"
                R"("schema":{"format":"int32","type":"integer"}},)"
                R"({"description":"Overrides the point's shade","in":"query","name":"shade",)"
                R"("required":false,"schema":{"enum":["Light","Medium","Dark"],"type":"string"}},)"
                R"({"description":"Unit of the coordinates","in":"header","name":"unit",)"
                R"("required":false,"schema":{"type":"string"}}])");
      EXPECT_EQ(Json(points.GetMember("requestBody")),
                R"({"content":{"application/x-www-form-urlencoded":{}}})");
      // The tree was the only parameter, so nothing is left once it has become the request body.
      EXPECT_EQ(trees.GetMember("parameters").Size(), 0u);
      EXPECT_EQ(Json(trees.GetMember("requestBody")),
                R"({"content":{"application/json":{"schema":)"
                R"({"$ref":"#/components/schemas/TestTreeNode"}}}})");
    }

    // A structure answered by reference.
    const BindingProperty& folderAnswer =
        paths.GetMember("/GetTestSampleFolder").GetMember("post").GetMember("responses").GetMember(
            "200");
    // Version 2 puts the schema directly into the answer, version 3 below the media type.
    const BindingProperty& folderSchema =
        version == 2 ? folderAnswer.GetMember("schema")
                     : folderAnswer.GetMember("content").GetMember("application/json").GetMember(
                           "schema");
    EXPECT_EQ(folderSchema.GetMember("$ref").AsString(), prefix + "TestFolder");

    // Types that hold themselves or each other refer by name.
    struct SchemaCase {
      const char* type;
      std::string schema;
    };
    // TestTreeNode holds itself, and TestFolder and TestDocument hold each other, so writing them
    // out in place would never end. TestShade has a schema of its own, although the query
    // parameter "shade" above lists its values in place.
    const SchemaCase schemaCases[] = {
        {"TestTreeNode",
         R"({"description":"A node of a tree.","properties":{"children":{"description":)"
         R"("Nodes below this one","items":{"$ref":")" + prefix + R"(TestTreeNode"},)"
         R"("type":"array"},"name":{"type":"string"}},"type":"object"})"},
        {"TestFolder",
         R"({"description":"A folder of documents.","properties":{"documents":{"items":)"
         R"({"$ref":")" + prefix + R"(TestDocument"},"type":"array"},"name":{"type":"string"}},)"
         R"("type":"object"})"},
        {"TestDocument",
         R"({"description":"A filed document.","properties":{"folders":{"description":)"
         R"("Folders it is filed in","items":{"$ref":")" + prefix + R"(TestFolder"},)"
         R"("type":"array"},"title":{"type":"string"}},"type":"object"})"},
        {"TestPoint",
         R"({"description":"A point on a plane.","properties":{"shade":{"$ref":")" + prefix +
             R"(TestShade"},"x":{"description":"Across","format":"int32","type":"integer"},)"
             R"("y":{"description":"Down","format":"int32","type":"integer"}},"type":"object"})"},
        {"TestShade",
         R"({"description":"How dark a point is.","enum":["Light","Medium","Dark"],)"
         R"("type":"string"})"},
    };
    for (const SchemaCase& c : schemaCases) {
      SCOPED_TRACE(c.type);
      EXPECT_EQ(Json(schemas.GetMember(c.type)), c.schema);
    }

    std::vector<std::string> dangling;
    // Starts at the root, so references in operations are checked along with those between
    // schemas.
    CollectDanglingReferences(document, prefix, schemas, "", dangling);
    EXPECT_TRUE(dangling.empty()) << ::testing::PrintToString(dangling);
  }
}

TEST_F(ApiDocumentsEndToEndTest, SwaggerDeclarationsOfTheTestResources) {
  StartHost({std::string("--docs-path=") + kDocs});
  const std::string docs = kDocs;
  const BindingProperty setting =
      FetchDocument(docs + "v1/api-docs/data-store", "data-store.json");
  const BindingProperty& settingApi = setting.GetMember("apis").GetElement(0);
  // The plus is the URI template mark for a value that may hold slashes. This form of the document
  // keeps it, while the 2.0 and 3.0 documents write {path}.
  EXPECT_EQ(settingApi.GetMember("path").AsString(), "/data-store/v1/system-settings/{+path}");
  const BindingProperty& read = settingApi.GetMember("operations").GetElement(0);
  EXPECT_EQ(read.GetMember("method").AsString(), "GET");
  // The same name as the operationId in the other two formats.
  EXPECT_EQ(read.GetMember("nickname").AsString(), "GetDataStoreV1SystemSettingsByPath");
  // The type appears twice, as dataType and as type, and both have to be present.
  EXPECT_EQ(Json(read.GetMember("parameters")),
            R"([{"dataType":"string","description":"Setting path; may hold slashes",)"
            R"("name":"path","paramType":"path","required":true,"type":"string"}])");
  // The resource name arrives percent-decoded.
  EXPECT_EQ(Json(FetchDocument(docs + "v1/api-docs/%64ata%2Dstore", "encoded.json")),
            Json(setting));

  const BindingProperty test = FetchDocument(docs + "v1/api-docs/test", "test.json");
  const BindingProperty& models = test.GetMember("models");
  // Models refer to each other by bare name, without the prefix of the later formats, and each
  // repeats its name as id.
  EXPECT_EQ(Json(models.GetMember("TestTreeNode")),
            R"({"description":"A node of a tree.","id":"TestTreeNode","properties":)"
            R"({"children":{"description":"Nodes below this one","items":{"$ref":"TestTreeNode"},)"
            R"("type":"array"},"name":{"type":"string"}}})");
  EXPECT_EQ(Json(models.GetMember("TestDocument").GetMember("properties").GetMember("folders")),
            R"({"description":"Folders it is filed in","items":{"$ref":"TestFolder"},)"
            R"("type":"array"})");
  // Enumerations do not become models here, unlike in the later formats, where TestShade has a
  // schema.
  EXPECT_FALSE(models.HasMember("TestShade"));

  const BindingProperty base = FetchDocument(docs + "v1/api-docs/base", "base.json");
  // The resource is searched because the position of the function in it is not assumed. The flag
  // makes a missing entry fail, since the loop alone would pass without it.
  bool found = false;
  const BindingProperty& apis = base.GetMember("apis");
  for (size_t i = 0; i < apis.Size(); ++i) {
    const BindingProperty& api = apis.GetElement(i);
    if (api.GetMember("path").AsString() != "/GetTestSampleFolder") continue;
    found = true;
    const BindingProperty& operation = api.GetMember("operations").GetElement(0);
    EXPECT_EQ(operation.GetMember("method").AsString(), "POST");
    EXPECT_EQ(operation.GetMember("type").AsString(), "TestFolder");
    // The structure is named twice, as the type of the operation and as the model of its 200
    // answer.
    EXPECT_EQ(Json(operation.GetMember("responseMessages")),
              R"([{"code":200,"message":"Ok","responseModel":"TestFolder"}])");
  }
  EXPECT_TRUE(found) << Json(apis);
}

// The document endpoints exist only under a documents path that is given
// and not empty; a path given without slashes gains them.
TEST_F(ApiDocumentsEndToEndTest, DocumentEndpointsFollowTheDocumentsPath) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* docs;
    int status;
  };
  // A host with no path and one with an empty path must both answer 404 under the usual path. The
  // third case gives "api/docs" and asks for it as "/api/docs/".
  const Case cases[] = {
      {"no documents path", {}, "/swagger/", 404},
      {"empty documents path", {"--docs-path="}, "/swagger/", 404},
      {"path without slashes", {"--docs-path=api/docs"}, "/api/docs/", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The host reads its options when it starts, so each case needs a new one.
    StartHost(c.options);
    // The host answers these credentials.
    EXPECT_EQ(Fetch("/Palette", "palette.json"), 200);
    const std::string docs = c.docs;
    // One endpoint of each kind is asked for. Only the status matters, so all of them write to the
    // same file.
    for (const std::string& path : {docs + "v1/api-docs", docs + "v1/api-docs/test",
                                    docs + "v2/swagger.json", docs + "v3/openapi.json"}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(Fetch(path, "document.json"), c.status);
    }
    EXPECT_EQ(host_.Stop(), 0);
    // The host has to be stopped before the next case starts it again. Clearing the flag keeps
    // TearDown from stopping it a second time.
    started_ = false;
  }
}

}  // namespace
}  // namespace Kest
