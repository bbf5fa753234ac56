/*
 * Checks the helpers that turn a raw HTTP request target into what routing needs. A target is
 * split into path and query, the query is then parsed into fields, and the path is tested against
 * a normalized base path. The remaining checks cover redirect templates, the headers of an OPTIONS
 * answer and the conversion of method codes.
 */
#include "remoting/server/RestRequestTarget.h"

#include <gtest/gtest.h>

namespace Kest {
namespace {

TEST(RestRequestTargetTest, TargetsSplitIntoPathAndQuery) {
  struct Case {
    const char* name;
    const char* target;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"absolute form", "http://127.0.0.1:5000/kestclient/app-port?x=1", "/kestclient/app-port",
       "x=1"},
      {"final slash dropped", "/a/b/", "/a/b", ""},
      {"root stays", "/", "/", ""},
      {"only one slash dropped", "/a//", "/a/", ""},
      {"query after a final slash", "/a/?q=1?2", "/a", "q=1?2"},
      {"authority without path", "http://host", "http://host", ""},
      {"asterisk form", "*", "*", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // query starts non-empty so that the cases without a question mark prove the split clears it.
    std::string path, query = "stale";
    SplitRequestTarget(c.target, path, query);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
  }
}

TEST(RestRequestTargetTest, BasePaths) {
  EXPECT_EQ(NormalizeBasePath("api"), "/api/");
  EXPECT_EQ(NormalizeBasePath("/api/"), "/api/");
  EXPECT_EQ(NormalizeBasePath(""), "/");
  // A normalized base path ends in a slash, so the bare "/api" is not within "/api/".
  EXPECT_FALSE(IsWithinBasePath("/api", "/api/"));
  EXPECT_TRUE(IsWithinBasePath("/api/Help", "/api/"));
  EXPECT_TRUE(IsWithinBasePath("/anything", "/"));
}

TEST(RestRequestTargetTest, QueryStrings) {
  HttpFieldMap query;
  // Six pairs give five entries: the second a replaces the first, b gets an empty value, and only
  // the first equals sign splits, so d holds "e=f".
  ParseQueryString(query, "a=1&a=2&b&c=x%20y+z&=v&d=e=f");
  EXPECT_EQ(query.size(), 5u);
  EXPECT_EQ(query["a"], "2");
  EXPECT_EQ(query["b"], "");
  EXPECT_EQ(query["c"], "x y z");
  EXPECT_EQ(query[""], "v");
  EXPECT_EQ(query["d"], "e=f");
  HttpFieldMap empty;
  ParseQueryString(empty, "");
  EXPECT_TRUE(empty.empty());
}

TEST(RestRequestTargetTest, RedirectsAndOptions) {
  EXPECT_EQ(ExpandRedirect("/ui/{page}/{page}", {{"page", "x"}}), "/ui/x/x");
  // A placeholder without a matching parameter stays in the text, braces included.
  EXPECT_EQ(ExpandRedirect("/ui/{other}", {{"page", "x"}}), "/ui/{other}");

  HttpFieldMap headers =
      OptionsAnswerHeaders({"GET", "OPTIONS"}, {{"access-control-request-headers", "x-a"}});
  EXPECT_EQ(headers["allow"], "GET, OPTIONS");
  EXPECT_EQ(headers["access-control-allow-methods"], "GET, OPTIONS");
  EXPECT_EQ(headers["access-control-allow-headers"], "x-a");
  EXPECT_EQ(headers["accept-charset"], "utf-8");
  EXPECT_EQ(headers["accept-encoding"], "gzip, deflate");
  HttpFieldMap none = OptionsAnswerHeaders({}, {});
  EXPECT_EQ(none["allow"], "");
  EXPECT_EQ(none.count("access-control-allow-headers"), 0u);

  EXPECT_EQ(HttpMethodFromCode(8), 8u);
  EXPECT_EQ(HttpMethodFromCode(9), 0u);
}

}  // namespace
}  // namespace Kest
