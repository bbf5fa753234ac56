#include "kClient/JsonApiEvent.h"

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

}  // namespace
}  // namespace Kest::Client
