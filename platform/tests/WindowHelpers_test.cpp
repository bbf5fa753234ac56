/*
 * Checks the window helpers where there are no real windows: a request to raise one is written to
 * the UI recorder and reports failure, and the message queue is empty. The recorder is shared by
 * the whole process, so tests clear it before they count.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/UiRecorder.h"
#include "platform/WindowHelpers.h"

namespace Kest::Platform {
namespace {

// The pid is recorded unchecked, so 0 gives a record like 4242.
TEST(WindowHelpers, RaisingRecordsThePidAndFindsNoWindow) {
  ClearRecordedUiItems();
  EXPECT_FALSE(BringProcessWindowToFront(4242));
  EXPECT_FALSE(BringProcessWindowToFront(0));
  const std::vector<UiItem> records = RecordedUiItems();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, "window");
  EXPECT_EQ(records[0].ToJson(), "{\"kind\":\"window\",\"action\":\"to-front\",\"pid\":4242}");
  EXPECT_EQ(records[1].Get("pid"), "0");
  ClearRecordedUiItems();
  EXPECT_TRUE(RecordedUiItems().empty());
}

// The pump still returns true, meaning no quit was seen. Allowing others to take the foreground
// leaves no record.
TEST(WindowHelpers, TheQueueIsEmptyAndTheFilterNeverRuns) {
  int calls = 0;
  EXPECT_TRUE(PumpWindowMessages());
  EXPECT_TRUE(PumpWindowMessages([&calls](void*, uint32_t, uintptr_t, intptr_t) {
    ++calls;
    return 1;
  }));
  EXPECT_EQ(calls, 0);
  AllowAnyProcessToTakeForeground();
  ClearRecordedUiItems();
  AllowAnyProcessToTakeForeground();
  EXPECT_TRUE(RecordedUiItems().empty());
}

}  // namespace
}  // namespace Kest::Platform
