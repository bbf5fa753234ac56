#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/UiRecorder.h"
#include "platform/WindowHelpers.h"

namespace Kest::Platform {
namespace {

TEST(WindowHelpers, RaisingRecordsThePidAndFindsNoWindow) {
  ClearUiRecords();
  EXPECT_FALSE(BringProcessWindowToFront(4242));
  EXPECT_FALSE(BringProcessWindowToFront(0));
  const std::vector<UiRecord> records = GetUiRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, "window-to-front");
  EXPECT_EQ(records[0].line, "{\"kind\":\"window-to-front\",\"pid\":4242}");
  EXPECT_EQ(records[1].line, "{\"kind\":\"window-to-front\",\"pid\":0}");
  ClearUiRecords();
  EXPECT_TRUE(GetUiRecords().empty());
}

TEST(WindowHelpers, TheQueueIsEmptyAndTheFilterNeverRuns) {
  int calls = 0;
  EXPECT_TRUE(PumpWindowMessages());
  EXPECT_TRUE(PumpWindowMessages([&calls](void*, uint32_t, uintptr_t, intptr_t) {
    ++calls;
    return 1;
  }));
  EXPECT_EQ(calls, 0);
  AllowAnyProcessToTakeForeground();
  ClearUiRecords();
  AllowAnyProcessToTakeForeground();
  EXPECT_TRUE(GetUiRecords().empty());
}

TEST(UiRecorder, AppendsLinesToTheNamedFolder) {
  char folder[] = "/tmp/kest-ui-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  ASSERT_EQ(::setenv("KEST_UI_RECORD", folder, 1), 0);
  RecordUiItem("message-box", "\"text\":" + JsonQuote("a \"b\"\n\x01"));
  BringProcessWindowToFront(7);
  ::unsetenv("KEST_UI_RECORD");
  BringProcessWindowToFront(8);  // no longer written to the file
  std::ifstream in(std::string(folder) + "/ui.jsonl");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "{\"kind\":\"message-box\",\"text\":\"a \\\"b\\\"\\n\\u0001\"}\n"
            "{\"kind\":\"window-to-front\",\"pid\":7}\n");
  std::filesystem::remove_all(folder);
  ClearUiRecords();
}

}  // namespace
}  // namespace Kest::Platform
