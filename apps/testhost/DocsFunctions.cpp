// Types and endpoints that give the API documents something to show: an
// enumeration, a plain structure, a structure holding nodes of its own type,
// two structures holding each other, arguments in every location, a
// rest-of-path route of an untagged function and a single-segment route.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/testhost/TestFunctions.h"

namespace Kest {

enum class TestShade : int32_t { Light = 1, Medium = 2, Dark = 3 };

struct TestPoint {
  int32_t x = 0;
  int32_t y = 0;
  TestShade shade = TestShade::Medium;
};

// Each node holds nodes of its own type.
struct TestTreeNode {
  std::string name;
  std::vector<TestTreeNode> children;
};

// A folder holds documents; each document lists the folders it is filed in.
struct TestDocument;
struct TestFolder {
  std::string name;
  std::vector<TestDocument> documents;
};
struct TestDocument {
  std::string title;
  std::vector<TestFolder> folders;
};

// Ids of the test types (and of the vectors their fields hold).
#define KEST_TEST_TYPE_ID(Type, Id)     \
  template <>                           \
  struct StaticTypeId<Type> {           \
    static constexpr uint32_t kId = Id; \
  };
KEST_TEST_TYPE_ID(TestShade, 0x5D0C17A1)
KEST_TEST_TYPE_ID(TestPoint, 0x5D0C17A2)
KEST_TEST_TYPE_ID(TestTreeNode, 0x5D0C17A3)
KEST_TEST_TYPE_ID(std::vector<TestTreeNode>, 0x5D0C17A4)
KEST_TEST_TYPE_ID(TestFolder, 0x5D0C17A5)
KEST_TEST_TYPE_ID(std::vector<TestFolder>, 0x5D0C17A6)
KEST_TEST_TYPE_ID(TestDocument, 0x5D0C17A7)
KEST_TEST_TYPE_ID(std::vector<TestDocument>, 0x5D0C17A8)
#undef KEST_TEST_TYPE_ID

namespace {

template <typename T>
TypeBuilder AddTestType(RemotingServer& server, const char* name, bool isEnum,
                        const char* description) {
  TypeBuilder builder =
      server.AddType(static_cast<int32_t>(sizeof(T)), name, StaticType::Get<T>(), isEnum);
  if (!builder.AlreadyRegistered()) builder.SetDescription(description).AddTag("docs");
  return builder;
}

void RegisterDocsTypes(RemotingServer& server) {
  if (auto shade = AddTestType<TestShade>(server, "TestShade", true, "How dark a point is.");
      !shade.AlreadyRegistered()) {
    shade.AddEnumValue("Light", 1).AddEnumValue("Medium", 2).AddEnumValue("Dark", 3, "Darkest");
  }
  // The shade is registered first so that the point's field refers to it.
  if (auto point = AddTestType<TestPoint>(server, "TestPoint", false, "A point on a plane.");
      !point.AlreadyRegistered()) {
    point.AddMember("x", "Across", &TestPoint::x)
        .AddMember("y", "Down", &TestPoint::y)
        .AddMember("shade", "", &TestPoint::shade);
  }
  if (auto node = AddTestType<TestTreeNode>(server, "TestTreeNode", false, "A node of a tree.");
      !node.AlreadyRegistered()) {
    node.AddMember("name", "", &TestTreeNode::name)
        .AddMember("children", "Nodes below this one", &TestTreeNode::children);
  }
  // Both types are entered before either gets its fields, so that each
  // field finds the other type.
  auto folder = AddTestType<TestFolder>(server, "TestFolder", false, "A folder of documents.");
  auto document = AddTestType<TestDocument>(server, "TestDocument", false, "A filed document.");
  if (!folder.AlreadyRegistered()) {
    folder.AddMember("name", "", &TestFolder::name)
        .AddMember("documents", "", &TestFolder::documents);
  }
  if (!document.AlreadyRegistered()) {
    document.AddMember("title", "", &TestDocument::title)
        .AddMember("folders", "Folders it is filed in", &TestDocument::folders);
  }
}

size_t CountNodes(const TestTreeNode& node) {
  size_t count = 1;
  for (const TestTreeNode& child : node.children) count += CountNodes(child);
  return count;
}

}  // namespace

void RegisterDocsFunctions(RemotingServer& server) {
  RegisterDocsTypes(server);

  // No tags of its own: the documents tag it by its first path segment.
  AddTestRoute(server, HttpMethod::Get, "/data-store/v1/system-settings/{+path}",
               [](RemotingRequestContext*, const std::string& path) {
                 RemotingResult result;
                 result.status.value["path"] = path;
                 return result;
               })
      .PathParameter("path", "Setting path; may hold slashes")
      .Description("Reads a system setting.");

  // A single-segment route: tagged "root".
  AddTestRoute(server, HttpMethod::Get, "/Palette", [](RemotingRequestContext*) {
    RemotingResult result;
    BindingProperty& shades = result.status.value["shades"];
    for (const char* name : {"Light", "Medium", "Dark"}) {
      shades.Append() = name;
    }
    return result;
  }).Description("Lists the shades.");

  AddTestRoute(server, HttpMethod::Post, "/test/v1/trees",
               [](RemotingRequestContext*, const TestTreeNode& tree) {
                 RemotingResult result;
                 result.status.value["nodes"] = static_cast<uint64_t>(CountNodes(tree));
                 return result;
               })
      .BodyParameter("tree", "The whole tree")
      .Description("Counts the nodes of a tree.")
      .Tag("docs");

  // One argument in each location: path, form (a structure without a
  // declared location), query and header.
  AddTestRoute(server, HttpMethod::Put, "/test/v1/points/{id}",
               [](RemotingRequestContext*, uint32_t id, const TestPoint& point,
                  const TestShade* shade, const std::string* unit) {
                 RemotingResult result;
                 BindingProperty& value = result.status.value;
                 value["id"] = static_cast<uint64_t>(id);
                 value["x"] = static_cast<int64_t>(point.x);
                 value["y"] = static_cast<int64_t>(point.y);
                 value["shade"] = static_cast<int64_t>(shade ? *shade : point.shade);
                 if (unit != nullptr) value["unit"] = *unit;
                 return result;
               })
      .PathParameter("id", "Which point")
      .Parameter("point", "Where it is", ArgumentLocation::Automatic)
      .Parameter("shade", "Overrides the point's shade", ArgumentLocation::Query)
      .HeaderParameter("unit", "Unit of the coordinates")
      .Description("Stores a point.")
      .Tags("docs", "points");

  // No route and no tags: listed as a POST of its name, tagged "default",
  // answering a structure.
  server
      .AddNativeFunction("GetTestSampleFolder",
                         [] {
                           TestFolder folder;
                           folder.name = "inbox";
                           TestDocument& document = folder.documents.emplace_back();
                           document.title = "welcome";
                           document.folders.push_back(TestFolder{"archive", {}});
                           return folder;
                         })
      .SetDescription("Returns a sample folder.");
}

}  // namespace Kest
