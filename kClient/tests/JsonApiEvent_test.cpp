#include "kClient/core/JsonApiEvent.h"

#include <gtest/gtest.h>

#include <string>

namespace Kest::Client {
namespace {

TEST(JsonApiEventNameTest, KeepsTheLeadingSegments) {
  struct Case {
    std::string uri;
    std::string topic;
  };
  const Case cases[] = {
      {"/a/b/c/d", "OnJsonApiEvent_a_b_c"},
      {"/vsg-platform-config/v1/a/b/c/d", "OnJsonApiEvent_vsg-platform-config_v1_a_b_c"},
      {"/a/vsg-platform-config/b/c", "OnJsonApiEvent_a_vsg-platform-config_b"},
      {"a//b", "OnJsonApiEvent_a_b"},
      {"", "OnJsonApiEvent"},
      {"///", "OnJsonApiEvent"},
      {"/kestclient/region-locale/request", "OnJsonApiEvent_kestclient_region-locale_request"},
      {"/kestclient/v1/bugsplat/platform-id", "OnJsonApiEvent_kestclient_v1_bugsplat"},
      {"/a/b/", "OnJsonApiEvent_a_b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(MakeJsonApiEventName(c.uri), c.topic);
  }
}

TEST(JsonApiEventNameTest, HugeInputs) {
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "/s";
  EXPECT_EQ(MakeJsonApiEventName(many), "OnJsonApiEvent_s_s_s");
  const std::string long_segment(1 << 20, 'x');
  EXPECT_EQ(MakeJsonApiEventName(long_segment).size(), std::string("OnJsonApiEvent_").size() + (1u << 20));
}

TEST(ResourcePatternTest, StarTakesOneSegment) {
  struct Case {
    const char* pattern;
    const char* uri;
    bool matches;
  };
  const Case cases[] = {
      {"/a/*", "/a/b", true},      {"/a/*", "/a/bcd", true},   {"/a/*", "/a/", false},
      {"/a/*", "/a/b/c", false},   {"/a/*/c", "/a/b/c", true}, {"/a/*/c", "/a/b/d", false},
      {"/a/b", "/a/b", true},      {"/a/b", "/a/bc", false},   {"/a/bc", "/a/b", false},
      {"*", "", false},            {"", "", true},             {"/a/*/", "/a//", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.uri);
    EXPECT_EQ(MatchResourcePattern(c.pattern, c.uri), c.matches);
  }
}

TEST(ResourceEventTypeNameTest, NamesAndUnknown) {
  EXPECT_STREQ(ResourceEventTypeName(0), "Create");
  EXPECT_STREQ(ResourceEventTypeName(1), "Update");
  EXPECT_STREQ(ResourceEventTypeName(2), "Delete");
  EXPECT_STREQ(ResourceEventTypeName(3), "Unknown");
  EXPECT_STREQ(ResourceEventTypeName(-1), "Unknown");
}

}  // namespace
}  // namespace Kest::Client
