/*
 * Checks the help generator against the small API of DocsApi, from single pieces up to the whole
 * document. Usage lines and type names are compared as text; descriptions are written into a
 * BindingProperty and compared as JSON or member by member. Every test builds its own DocsApi, so
 * types and functions added in one do not appear in another. The points that recur are the
 * sorting, which empty parts are left out and where nested types stop expanding.
 */
#include "remoting/server/HelpGenerator.h"

#include <gtest/gtest.h>

#include "remoting/binding/JsonWriter.h"
#include "remoting/server/tests/DocsFixture.h"

namespace Kest {
namespace {

using Testing::ArgumentSpec;
using Testing::DocsApi;

// Comparing whole texts also catches members that should not be there. The expected texts list
// members alphabetically, whatever order they were set in.
std::string Json(const BindingProperty& value) { return WriteJson(value, nullptr, nullptr); }

// Boolean arguments move to the front and are written as [name] even when required. The others
// keep their order as <name>, with brackets around them when optional.
TEST(HelpGeneratorTest, UsageLinePutsFlagsFirstAndBracketsOptionalArguments) {
  DocsApi api;
  const TypeIdentifier text = DocsApi::Scalar(BindingTypeKind::String);
  const TypeIdentifier flag = DocsApi::Scalar(BindingTypeKind::Bool);
  struct Case {
    const char* name;
    std::vector<ArgumentSpec> arguments;
    const char* expected;
  };
  // In Mixed the arguments are a, b, c, but the flag b is printed first: "Mixed [b] <a> [<c>]". An
  // enumeration, as in Help, is treated like any other value and not like a flag.
  const Case cases[] = {
      {"Help", {{"target", text, true}, {"format", DocsApi::Of(*api.color), true}},
       "Help [<target>] [<format>]"},
      {"Toggle", {{"on", flag}}, "Toggle [on]"},
      {"Mixed", {{"a", text}, {"b", flag, true}, {"c", text, true}}, "Mixed [b] <a> [<c>]"},
      {"Bare", {}, "Bare"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UsageLine(api.AddFunction(c.name, c.arguments)), c.expected);
  }
}

TEST(HelpGeneratorTest, TypeTextNamesContainersAndRegisteredTypes) {
  DocsApi api;
  struct Case {
    const char* name;
    TypeIdentifier type;
    const char* expected;
  };
  // A type description supplies the name if there is one; without it the text falls back to the
  // kind, such as "enum". No type at all gives an empty text.
  const Case cases[] = {
      {"scalar", DocsApi::Scalar(BindingTypeKind::UInt64), "uint64"},
      {"none", {}, ""},
      {"struct", DocsApi::Of(*api.point), "Point"},
      {"unnamed enum", DocsApi::Scalar(BindingTypeKind::Enum), "enum"},
      {"unnamed struct", DocsApi::Scalar(BindingTypeKind::Struct), "struct"},
      {"vector of struct", DocsApi::VectorOf(DocsApi::Of(*api.point)), "vector of Point"},
      {"map", DocsApi::MapOf(DocsApi::Scalar(BindingTypeKind::Int32)), "map of int32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TypeText(c.type), c.expected);
  }
}

// Enumeration values are sorted by number. Color was added as Red 3, Green 1, Blue 2 and must come
// out as Green, Blue, Red, which is neither the order of adding nor the order of names.
TEST(HelpGeneratorTest, ConsoleTypeSortsValuesAndExpandsNestedTypes) {
  DocsApi api;
  BindingProperty colors;
  DescribeTypeConsole(colors, DocsApi::Of(*api.color));
  EXPECT_EQ(Json(colors),
            R"({"Color":{"description":"A colour.","values":[{"name":"Green","value":1},)"
            R"({"name":"Blue","value":2},{"name":"Red","value":3}]}})");

  BindingProperty point;
  DescribeTypeConsole(point, DocsApi::Of(*api.point));
  // Fields are a list of objects with one member each, keyed by the field's name, so they keep the
  // order in which they were declared.
  const BindingProperty& fields = point.GetMember("Point").GetMember("fields");
  ASSERT_EQ(fields.Size(), 3u);
  // An empty description is still written.
  EXPECT_EQ(Json(fields.GetElement(1)),
            R"({"y":{"description":"","offset":4,"optional":false,"type":"int32"}})");
  // The type of a field is itself an expanded object when it is a registered type, and a plain
  // text such as "int32" otherwise.
  EXPECT_TRUE(fields.GetElement(2).GetMember("color").GetMember("type").HasMember("Color"));

  BindingProperty vector;
  DescribeTypeConsole(vector, DocsApi::VectorOf(DocsApi::Of(*api.point)));
  // Containers are not expanded, even at the top: the result is a text and not an object.
  EXPECT_EQ(Json(vector), R"("vector of Point")");
}

// Expansion has to stop at a type that is already being written, or it would never end. Inside
// Node, value expands to Point as usual, while next is cut to the name "Node".
TEST(HelpGeneratorTest, SelfReferencingStructureStopsAtItsName) {
  DocsApi api;
  BindingProperty node;
  DescribeTypeConsole(node, DocsApi::Of(*api.node));
  const BindingProperty& fields = node.GetMember("Node").GetMember("fields");
  ASSERT_EQ(fields.Size(), 3u);
  EXPECT_TRUE(fields.GetElement(0).GetMember("value").GetMember("type").HasMember("Point"));
  EXPECT_EQ(fields.GetElement(1).GetMember("next").GetMember("type").AsString(), "Node");
  EXPECT_EQ(fields.GetElement(2).GetMember("children").GetMember("type").AsString(),
            "vector of Node");

  // Two structures that hold each other expand once each.
  TypeDescription& a = api.AddStruct("A", "");
  TypeDescription& b = api.AddStruct("B", "");
  DocsApi::AddField(a, "b", DocsApi::Of(b));
  DocsApi::AddField(b, "a", DocsApi::Of(a));
  BindingProperty pair;
  // Traced from A: field b expands B, whose field a meets A again and writes just "A".
  DescribeTypeConsole(pair, DocsApi::Of(a));
  EXPECT_EQ(Json(pair),
            R"({"A":{"fields":[{"b":{"description":"","offset":0,"optional":false,)"
            R"("type":{"B":{"fields":[{"a":{"description":"","offset":0,"optional":false,)"
            R"("type":"A"}}]}}}}]}})");
}

// Starts with the barest function and then adds parts, to show which members appear when. The list
// of arguments is written even when empty, but the empty description and the missing return type
// of Bare are left out.
TEST(HelpGeneratorTest, ConsoleFunctionWithRouteAndWithout) {
  DocsApi api;
  FunctionDescription& bare = api.AddFunction("Bare", {});
  BindingProperty out;
  DescribeFunctionConsole(out, bare, nullptr);
  EXPECT_EQ(Json(out), R"({"Bare":{"arguments":[]}})");

  FunctionDescription& get = api.AddFunction(
      "GetPoint", {{"id", DocsApi::Scalar(BindingTypeKind::UInt32), true, "Which one"}},
      DocsApi::Of(*api.point), {}, "Reads a point");
  // Usage is a text of its own and appears as "help", apart from the description given above.
  get.usage = "Reads one point.";
  // No method is passed, so it is HttpMethod::None: the url is written, but http_method is left
  // out, as are privilege and auth while they are unset.
  RestRoute& plain = api.AddRoute(get, "/points/{id}");
  BindingProperty unrouted;
  DescribeFunctionConsole(unrouted, get, &plain);
  const BindingProperty& f = unrouted.GetMember("GetPoint");
  EXPECT_EQ(f.GetMember("url").AsString(), "/points/{id}");
  EXPECT_FALSE(f.HasMember("http_method"));
  EXPECT_FALSE(f.HasMember("privilege"));
  EXPECT_FALSE(f.HasMember("auth"));
  EXPECT_EQ(f.GetMember("help").AsString(), "Reads one point.");
  EXPECT_TRUE(f.GetMember("returns").HasMember("Point"));
  EXPECT_EQ(Json(f.GetMember("arguments")),
            R"([{"id":{"description":"Which one","optional":true,"type":"uint32"}}])");

  // With Other, the text in customMethod is written in place of a method name. The same route
  // object is changed and described again, so the differences come from these fields alone.
  plain.fields.method = HttpMethod::Other;
  plain.fields.customMethod = "PURGE";
  plain.privilege = 127;
  plain.requiredIdentities = {{"a", "b"}, {"c"}};
  BindingProperty routed;
  DescribeFunctionConsole(routed, get, &plain);
  const BindingProperty& g = routed.GetMember("GetPoint");
  EXPECT_EQ(g.GetMember("http_method").AsString(), "PURGE");
  EXPECT_EQ(g.GetMember("privilege").AsUInt64(), 127u);
  // The grouping is kept: two names in the first inner list, one in the second.
  EXPECT_EQ(Json(g.GetMember("auth")), R"([["a","b"],["c"]])");
}

// An asynchronous function gets three event names made of On, its own name and the outcome. The
// return type is described inside the async member.
TEST(HelpGeneratorTest, AsyncFunctionNamesItsCompletionEvents) {
  DocsApi api;
  FunctionDescription& run = api.AddFunction("RunJob", {}, DocsApi::Of(*api.color));
  run.async = true;
  BindingProperty out;
  DescribeFunctionConsole(out, run, nullptr);
  const BindingProperty& async = out.GetMember("RunJob").GetMember("async");
  EXPECT_EQ(async.GetMember("success").AsString(), "OnRunJobSuccess");
  EXPECT_EQ(async.GetMember("failure").AsString(), "OnRunJobFailure");
  EXPECT_EQ(async.GetMember("cancel").AsString(), "OnRunJobCancel");
  EXPECT_TRUE(async.GetMember("type").HasMember("Color"));
}

TEST(HelpGeneratorTest, WholeApiInBriefAndConsole) {
  DocsApi api;
  // Added in reverse alphabetical order, so Alpha coming first in the result shows sorting at
  // work.
  api.AddFunction("Zeta", {}, {}, {}, "Last");
  api.AddFunction("Alpha", {}, {}, {}, "First");
  api.AddEvent("OnMoved", api.point, "Moved");
  const std::vector<FunctionDescription*> functions = api.FunctionList();

  // Brief maps each name to its description and nothing more. Node appears with an empty text, so
  // types without a description are not skipped.
  BindingProperty brief;
  DescribeApiHelp(brief, functions, api.routes, api.types, api.events, RemotingHelpFormat::Brief);
  EXPECT_EQ(Json(brief),
            R"({"events":{"OnMoved":"Moved"},"functions":{"Alpha":"First","Zeta":"Last"},)"
            R"("types":{"Color":"A colour.","Node":"","Point":"A point."}})");

  BindingProperty console;
  DescribeApiHelp(console, functions, api.routes, api.types, api.events,
                  RemotingHelpFormat::Console);
  EXPECT_EQ(Json(console.GetMember("functions").GetMember("Alpha")),
            R"({"arguments":[],"description":"First"})");
  // The description sits directly under the type's name here and is not wrapped in the name a
  // second time.
  EXPECT_TRUE(console.GetMember("types").GetMember("Node").HasMember("fields"));
  const BindingProperty& moved = console.GetMember("events").GetMember("OnMoved");
  EXPECT_EQ(moved.GetMember("description").AsString(), "Moved");
  EXPECT_TRUE(moved.GetMember("type").HasMember("Point"));

  // These two calls write nothing for the formats given, so one output can serve both and must
  // still be empty.
  BindingProperty full;
  DescribeType(full, *api.color, RemotingHelpFormat::Full);
  DescribeEvent(full, *api.events["OnMoved"], RemotingHelpFormat::Epytext);
  EXPECT_TRUE(full.IsEmpty());
}

// The order of the rule: a declared location wins, then a placeholder {id} in the path, then the
// type. Structures, vectors and maps go to the form, the rest to the query.
TEST(HelpGeneratorTest, ArgumentLocationRule) {
  DocsApi api;
  struct Case {
    const char* name;
    TypeIdentifier type;
    const char* path;
    ArgumentLocation declared;
    ArgumentLocation expected;
  };
  const TypeIdentifier text = DocsApi::Scalar(BindingTypeKind::String);
  // The "in path" case uses a structure on purpose, as it would go to the form if the path were
  // not looked at first. "{identity}" starts with the same letters as "{id}" but must not match,
  // so the closing brace counts.
  const Case cases[] = {
      {"declared wins", text, "/a/{id}", ArgumentLocation::Header, ArgumentLocation::Header},
      {"in path", DocsApi::Of(*api.point), "/a/{id}", ArgumentLocation::Automatic,
       ArgumentLocation::Path},
      {"name is only a prefix", text, "/a/{identity}", ArgumentLocation::Automatic,
       ArgumentLocation::Query},
      {"rest of path is not a plain parameter", text, "/a/{+id}", ArgumentLocation::Automatic,
       ArgumentLocation::Query},
      {"structure", DocsApi::Of(*api.point), "/a", ArgumentLocation::Automatic,
       ArgumentLocation::Form},
      {"vector", DocsApi::VectorOf(text), "", ArgumentLocation::Automatic, ArgumentLocation::Form},
      {"map", DocsApi::MapOf(text), "", ArgumentLocation::Automatic, ArgumentLocation::Form},
      {"enumeration", DocsApi::Of(*api.color), "", ArgumentLocation::Automatic,
       ArgumentLocation::Query},
  };
  // One argument named id serves all cases. Its own type stays unset because the rule takes the
  // type as a separate parameter.
  ArgumentDescription argument;
  argument.name = "id";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ArgumentLocationFor(argument, c.type, c.path, c.declared), c.expected);
  }
}

}  // namespace
}  // namespace Kest
