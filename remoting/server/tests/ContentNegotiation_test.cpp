/*
 * Checks how an Accept header picks the answer's format and how formats and media types map to
 * each other, using 1 for JSON, 2 for YAML, 3 for MessagePack and 0 for no match.
 */
#include "remoting/server/ContentNegotiation.h"

#include <gtest/gtest.h>

namespace Kest {
namespace {

TEST(ContentNegotiationTest, ResponseFormatFromAccept) {
  struct Case {
    const char* name;
    const char* accept;
    int32_t format;
  };
  const Case cases[] = {
      {"empty value", "", 0},
      {"yaml preferred", "application/x-yaml, application/json;q=0.9", 2},
      {"json wins a tie with the any range", "application/json;q=0.5, */*", 1},
      {"text range", "text/*", 2},
      {"application range", "application/*", 1},
      {"octet stream", "application/octet-stream", 1},
      {"msgpack over text", "application/x-msgpack;q=0.8, text/*;q=0.5", 3},
      {"vnd json", "application/vnd.api+json", 1},
      {"capitals", "Application/JSON", 1},
      {"prefix rule", "application/json-patch+json", 1},
      {"html alone", "text/html", 0},
      {"any at zero", "*/*;q=0", 0},
      {"any at low q", "text/html, */*;q=0.1", 1},
      {"most preferred item decides its slot", "application/json;q=0.2, */*;q=0.9", 1},
      {"msgpack alone", "application/x-msgpack", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResponseFormatForAccept(c.accept), c.format);
  }
}

TEST(ContentNegotiationTest, MediaTypesAndContentTypes) {
  EXPECT_EQ(FormatOfMediaType("application/x-msgpack"), 3);
  EXPECT_EQ(FormatOfMediaType("APPLICATION/X-YAML; charset=utf-8"), 2);
  // Too short for the application/json prefix, so it has no format.
  EXPECT_EQ(FormatOfMediaType("application/js"), 0);
  EXPECT_EQ(FormatOfMediaType("text/plain"), 0);
  EXPECT_EQ(ContentTypeForFormat(1), "application/json");
  EXPECT_EQ(ContentTypeForFormat(2), "application/x-yaml");
  EXPECT_EQ(ContentTypeForFormat(3), "application/x-msgpack");
  // Numbers without a format of their own fall back to plain bytes.
  EXPECT_EQ(ContentTypeForFormat(0), "application/octet-stream");
  EXPECT_EQ(ContentTypeForFormat(9), "application/octet-stream");
}

}  // namespace
}  // namespace Kest
