/*
 * Checks the table of status phrases and what a lookup returns for codes that it lacks.
 */
#include "remoting/server/HttpReasonPhrases.h"

#include <gtest/gtest.h>

namespace Kest {
namespace {

TEST(HttpReasonPhrasesTest, TableHoldsFortySevenCodes) {
  EXPECT_EQ(HttpReasonPhrases().size(), 47u);
  EXPECT_EQ(HttpReasonPhrases().count(306), 0u);
  EXPECT_EQ(HttpReasonPhrases().count(426), 0u);
}

TEST(HttpReasonPhrasesTest, LookupFallsBackToTheHundredThenTo500) {
  struct Case {
    const char* name;
    int32_t status;
    std::string_view phrase;
  };
  // A missing code takes the phrase of its hundred: 299 reads as 200 and 418 as 400. Where that
  // hundred is missing too, as for 600, 0 or -1, the phrase of 500 is used, so a lookup still
  // yields text.
  const Case cases[] = {
      {"exact", 413, "Request Entity Too Large"},
      {"exact added code", 507, "Insufficient Storage"},
      {"too many header fields", 431, "Request Header Fields Too Large"},
      {"hundred of 299", 299, "OK"},
      {"hundred of 418", 418, "Bad Request"},
      {"hundred of 308", 308, "Multiple Choices"},
      {"no hundred", 600, "Internal Server Error"},
      {"negative", -1, "Internal Server Error"},
      {"zero", 0, "Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReasonPhrase(c.status), c.phrase);
  }
}

}  // namespace
}  // namespace Kest
