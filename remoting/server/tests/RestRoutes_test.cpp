/*
 * Checks how REST routes get their names and how the route table picks one for a request. The
 * fixture collects functions, routes and redirects, builds the table from them, and then asks it
 * for a method and a path; the result stays in a shared query object for closer checks. Sources
 * must be complete before the table is built. Separate tests cover the text conversions and the
 * lookup of a function by a call's method text, which need no table.
 */
#include "remoting/server/RestRoutes.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Kest {
namespace {

TEST(RestFunctionName, FollowsMethodAndPath) {
  struct Case {
    const char* name;
    HttpMethod method;
    const char* path;
    const char* expected;
  };
  // A separator is dropped and upper-cases the next letter, and an opening brace adds "By" and
  // does the same. "/a_b.c/{x}" with DELETE thus becomes Delete, A, B, C, By, X. A closing brace
  // neither sets nor clears the pending upper-casing, which is why "{b}c" gives "Bc" but "{}c"
  // gives "C".
  const Case cases[] = {
      {"word breaks and braces", HttpMethod::Delete, "/a_b.c/{x}", "DeleteABCByX"},
      {"plain path", HttpMethod::Get, "/kestclient/app-port", "GetKestclientAppPort"},
      {"named parameter", HttpMethod::Delete, "/kestclient/v1/auth-tokens/{authToken}",
       "DeleteKestclientV1AuthTokensByAuthToken"},
      {"rest of path", HttpMethod::Get, "/data-store/v1/system-settings/{+path}",
       "GetDataStoreV1SystemSettingsByPath"},
      {"no method", HttpMethod::None, "help/me", "HelpMe"},
      {"custom method has no name", HttpMethod::Other, "/x", "X"},
      {"closing brace leaves the case alone", HttpMethod::Post, "/a/{b}c", "PostAByBc"},
      {"empty braces keep the pending upper-casing", HttpMethod::Post, "/a/{}c", "PostAByC"},
      {"bang breaks words", HttpMethod::Put, "/x!y", "PutXY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MakeRestFunctionName(c.method, c.path), c.expected);
  }
}

TEST(HttpMethodText, ParsesAnyCaseAndNamesCodes) {
  EXPECT_EQ(ParseHttpMethod("get"), HttpMethod::Get);
  EXPECT_EQ(ParseHttpMethod("Options"), HttpMethod::Options);
  EXPECT_EQ(ParseHttpMethod("PURGE"), HttpMethod::None);
  EXPECT_EQ(ParseHttpMethod(""), HttpMethod::None);
  EXPECT_EQ(HttpMethodName(HttpMethod::Patch), "PATCH");
  EXPECT_EQ(HttpMethodName(HttpMethod::None), "");
  EXPECT_EQ(HttpMethodName(HttpMethod::Other), "");
  // A value outside the enumeration must give an empty name too.
  EXPECT_EQ(HttpMethodName(static_cast<HttpMethod>(42)), "");
}

TEST(SerializedFormatText, ExactNamesOnly) {
  EXPECT_EQ(ParseSerializedFormat("json"), RemotingSerializedFormat::JSON);
  EXPECT_EQ(ParseSerializedFormat("yaml"), RemotingSerializedFormat::YAML);
  EXPECT_EQ(ParseSerializedFormat("msgpack"), RemotingSerializedFormat::MsgPack);
  EXPECT_EQ(ParseSerializedFormat("JSON"), RemotingSerializedFormat::None);
  EXPECT_EQ(SerializedFormatToName(3), "msgpack");
  EXPECT_EQ(SerializedFormatToName(0), "");
  EXPECT_EQ(SerializedFormatToName(9), "");
}

TEST(PathParameterDecoding, DecodesPlusAndEscapes) {
  EXPECT_EQ(DecodePathParameter("a%20b+c"), "a b c");
  // An escape cut short by the end of the text loses only its percent sign, so "a%2" becomes "a2".
  // Two following characters that are not hex digits leave the escape as it is.
  EXPECT_EQ(DecodePathParameter("a%2"), "a2");
  EXPECT_EQ(DecodePathParameter("a%"), "a");
  EXPECT_EQ(DecodePathParameter("%2F%2f"), "//");
  EXPECT_EQ(DecodePathParameter("%zz"), "%zz");
}

// Functions, routes and a table built from them.
class RouteTableTest : public ::testing::Test {
 protected:
  // Adds a function without a route. The source pushed here is the one Route() completes through
  // sources_.back(), so nothing may be pushed between the two.
  FunctionDescription* Function(const std::string& name) {
    functions_.emplace_back();
    functions_.back().name = name;
    sources_.push_back(RestRouteSource{&functions_.back(), nullptr, {}});
    return &functions_.back();
  }

  // The custom method text is appended to the name because HttpMethod::Other contributes no
  // prefix: "/cache" with "PURGE" is named "CachePURGE".
  RestRoute* Route(HttpMethod method, const std::string& path, const std::string& custom = {}) {
    FunctionDescription* function = Function(MakeRestFunctionName(method, path) + custom);
    routes_.push_back(std::make_unique<RestRoute>(function));
    RestRoute* route = routes_.back().get();
    route->fields.path = path;
    route->fields.method = method;
    route->fields.customMethod = custom;
    sources_.back().route = route;
    sources_.back().fields = route->fields;
    return route;
  }

  void Build(const std::string& basePath = "/") { table_.Build(basePath, redirects_, sources_); }

  // The matched function's name, or "" when nothing matched.
  std::string Match(HttpMethod method, const std::string& path, bool anyMethod = false,
                    const std::string& methodText = {}) {
    // A fresh query keeps parameters, score or redirect location of an earlier match from showing
    // up in this one.
    query_ = RouteMatch{};
    query_.method = method;
    query_.methodText = methodText;
    query_.path = path;
    if (!table_.Match(query_, anyMethod)) return {};
    // A match without a function is a redirect; its target is then in query_.redirectLocation.
    return query_.function != nullptr ? query_.function->name : "redirect";
  }

  std::string Allowed(const std::string& path) {
    std::string joined;
    for (const std::string& method : table_.AllowedMethods(path)) {
      if (!joined.empty()) joined += ", ";
      joined += method;
    }
    return joined;
  }

  // Sources and routes hold pointers to these elements. A deque keeps their addresses when it
  // grows at the end, which a vector would not.
  std::deque<FunctionDescription> functions_;
  std::vector<std::unique_ptr<RestRoute>> routes_;
  std::vector<RestRouteSource> sources_;
  std::map<std::string, std::string> redirects_;
  RestRouteTable table_;
  RouteMatch query_;
};

TEST_F(RouteTableTest, LiteralRouteMatchesItsMethodOnly) {
  Route(HttpMethod::Get, "/kestclient/app-port");
  Build();
  EXPECT_EQ(Match(HttpMethod::Get, "/kestclient/app-port"), "GetKestclientAppPort");
  EXPECT_TRUE(query_.pathParameters.empty());
  EXPECT_EQ(Match(HttpMethod::Post, "/kestclient/app-port"), "");
  // With anyMethod set, the path alone decides, so POST finds the GET route.
  EXPECT_EQ(Match(HttpMethod::Post, "/kestclient/app-port", true), "GetKestclientAppPort");
  EXPECT_EQ(Allowed("/kestclient/app-port"), "GET, OPTIONS");
  EXPECT_EQ(Match(HttpMethod::Get, "/kestclient/app-port/x"), "");
  // OPTIONS is listed even for a path that no entry matches.
  EXPECT_EQ(Allowed("/nowhere"), "OPTIONS");
}

TEST_F(RouteTableTest, TieBreaks) {
  struct Case {
    const char* name;
    std::vector<const char*> templates;  // GET routes, in insertion order
    const char* path;
    const char* winner;
  };
  // Among matching templates the one that captures least wins. For "/a/b/c", "{+rest}" captures
  // the three characters "b/c" while "{x}/{y}" captures two, so the later entry wins. For
  // "/items/abc" both templates capture three, and insertion order decides. A plain parameter ends
  // at a slash, one with a plus sign runs across slashes, and one with a hash sign needs that mark
  // in the path.
  const Case cases[] = {
      {"equal captures: first inserted wins", {"/items/{id}", "/items/{+rest}"}, "/items/abc",
       "GetItemsById"},
      {"equal captures, other order", {"/items/{+rest}", "/items/{id}"}, "/items/abc",
       "GetItemsByRest"},
      {"longer key examined first", {"/{+path}", "/files/{name}"}, "/files/x",
       "GetFilesByName"},
      {"catch-all is the last resort", {"/{+path}", "/files/{name}"}, "/other/x", "GetByPath"},
      {"shorter capture wins over earlier entry", {"/a/{+rest}", "/a/{x}/{y}"}, "/a/b/c",
       "GetAByXByY"},
      {"literal wins at once", {"/a/{x}", "/a/b"}, "/a/b", "GetAB"},
      {"segment stops at slash", {"/a/{x}"}, "/a/b/c", ""},
      {"text after a parameter", {"/a/{x}.json"}, "/a/b.json", "GetAByXJson"},
      {"fragment parameter", {"/doc/{#part}"}, "/doc/#intro", "GetDocBy#part"},
      {"fragment needs its mark", {"/doc/{#part}"}, "/doc/intro", ""},
      {"keys end at a slash", {"/doc{#part}"}, "/doc#intro", ""},
      {"empty capture", {"/a/{x}"}, "/a/", "GetAByX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sources point into the other two containers, so all three are emptied together, and the
    // table is rebuilt before it is asked again.
    routes_.clear();
    sources_.clear();
    functions_.clear();
    for (const char* path : c.templates) Route(HttpMethod::Get, path);
    Build();
    EXPECT_EQ(Match(HttpMethod::Get, c.path), c.winner);
  }
}

TEST_F(RouteTableTest, CapturesAreDecodedIntoParameters) {
  Route(HttpMethod::Get, "/files/{name}");
  Route(HttpMethod::Get, "/tree/{a}/{+rest}");
  Build();
  // ASSERT rather than EXPECT, because at() throws when the parameter is missing.
  ASSERT_EQ(Match(HttpMethod::Get, "/files/a%20b+c"), "GetFilesByName");
  EXPECT_EQ(query_.pathParameters.at("name"), "a b c");
  // The score is the length of the decoded capture "a b c", five, and not the seven characters of
  // its escaped form.
  EXPECT_EQ(query_.score, 5u);
  ASSERT_EQ(Match(HttpMethod::Get, "/files/a%2"), "GetFilesByName");
  EXPECT_EQ(query_.pathParameters.at("name"), "a2");
  ASSERT_EQ(Match(HttpMethod::Get, "/tree/x/y/z"), "GetTreeByAByRest");
  EXPECT_EQ(query_.pathParameters.at("a"), "x");
  EXPECT_EQ(query_.pathParameters.at("rest"), "y/z");
}

// A function without a route is reached under its own name, and the method does not matter, not
// even an unknown one such as "BREW".
TEST_F(RouteTableTest, FunctionWithoutRouteIsReachedByNameWithAnyMethod) {
  Function("Help");
  Build();
  EXPECT_EQ(Match(HttpMethod::Post, "/Help"), "Help");
  EXPECT_EQ(Match(HttpMethod::Other, "/Help", false, "BREW"), "Help");
  EXPECT_EQ(Allowed("/Help"), "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
}

TEST_F(RouteTableTest, BasePathPrefixesEveryEntry) {
  Route(HttpMethod::Get, "/kestclient/app-port");
  Function("Help");
  Build("/api/");
  EXPECT_EQ(Match(HttpMethod::Get, "/api/kestclient/app-port"), "GetKestclientAppPort");
  EXPECT_EQ(Match(HttpMethod::Get, "/api/Help"), "Help");
  // The path without the base path must no longer match once a base path is set.
  EXPECT_EQ(Match(HttpMethod::Get, "/kestclient/app-port"), "");
}

TEST_F(RouteTableTest, RedirectsAnswerOnlyGetAndHead) {
  redirects_["/docs"] = "/docs/index.html";
  Build();
  EXPECT_EQ(Match(HttpMethod::Get, "/docs"), "redirect");
  EXPECT_EQ(query_.redirectLocation, "/docs/index.html");
  EXPECT_EQ(Match(HttpMethod::Head, "/docs"), "redirect");
  EXPECT_EQ(Match(HttpMethod::Post, "/docs"), "");
}

TEST_F(RouteTableTest, CustomMethodMatchesItsTextExactly) {
  Route(HttpMethod::Other, "/cache", "PURGE");
  Build();
  EXPECT_EQ(Match(HttpMethod::Other, "/cache", false, "PURGE"), "CachePURGE");
  // Custom method texts are compared with their case, unlike the standard names, which
  // ParseHttpMethod() takes in either case.
  EXPECT_EQ(Match(HttpMethod::Other, "/cache", false, "purge"), "");
  EXPECT_EQ(Match(HttpMethod::Get, "/cache"), "");
  EXPECT_EQ(Allowed("/cache"), "OPTIONS, PURGE");
}

TEST_F(RouteTableTest, LongPathsDoNotExhaustTheMatcher) {
  Route(HttpMethod::Get, "/{+path}");
  Route(HttpMethod::Get, "/a/{x}/{y}/{+z}");
  Build();
  const std::string longPath = "/a/" + std::string(200000, 'x');
  // The three-parameter template needs two more slashes after "/a/", finds none in the 200000
  // letters and fails, so the catch-all gets the path. A matcher that recursed for each character
  // could run out of stack here.
  EXPECT_EQ(Match(HttpMethod::Get, longPath), "GetByPath");
  // x and y capture nothing, as each meets a slash at once, and z takes the remaining 19998
  // slashes. The catch-all would capture 20002 characters and so loses.
  EXPECT_EQ(Match(HttpMethod::Get, "/a/" + std::string(20000, '/')), "GetAByXByYByZ");
}

TEST(RestNameMatch, MethodTextsOfCalls) {
  FunctionDescription appPort;
  appPort.name = "GetKestclientAppPort";
  RestRoute route(&appPort);
  route.fields.path = "/kestclient/app-port";
  route.fields.method = HttpMethod::Get;
  FunctionDescription help;
  help.name = "Help";
  const std::vector<RestRouteSource> sources = {{&appPort, &route, route.fields},
                                                {&help, nullptr, {}}};

  RestNameMatch match;
  ASSERT_TRUE(MatchRestFunctionName(sources, "GET /kestclient/app-port", match));
  EXPECT_EQ(match.function, &appPort);
  EXPECT_EQ(match.route, &route);

  match = {};
  // The path exists, but a method text that names another method must not find it.
  EXPECT_FALSE(MatchRestFunctionName(sources, "POST /kestclient/app-port", match));

  match = {};
  ASSERT_TRUE(MatchRestFunctionName(sources, "Help", match));
  EXPECT_EQ(match.function, &help);
  EXPECT_EQ(match.route, nullptr);

  match = {};
  EXPECT_FALSE(MatchRestFunctionName(sources, "BREW /kestclient/app-port", match));
  // A failed lookup still reports the method it read: an unknown one as Other, together with its
  // text.
  EXPECT_EQ(match.method, HttpMethod::Other);
  EXPECT_EQ(match.methodText, "BREW");
}

}  // namespace
}  // namespace Kest
