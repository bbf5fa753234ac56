/*
 * Checks what happens when the client finds its data corrupt: a telemetry event, an error line in
 * the log, a message box unless headless, and in legacy mode a relaunch of the root program for a
 * soft repair. Nothing here reaches the real system. The box goes to a recorder, the events go to
 * a recording sender, and the started program leaves its arguments where the test can read them.
 * The death tests at the end cover missing texts and a relaunch that fails.
 */
#include "kClient/update/CorruptDataReport.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KUPS/Common/KupsErrors.h"
#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"
#include "platform/UiRecorder.h"
#include "services/TelemetrySender.h"
#include "services/tests/TelemetryDoubles.h"
#include "kClient/tests/RecordingRoot.h"

namespace Kest::Client {
namespace {

namespace fs = std::filesystem;
using TelemetryTesting::Member;
using TelemetryTesting::RecordedBatches;
using TelemetryTesting::RecordingSender;

// The recording root, a switch folder and a sender whose batches are
// recorded.
class CorruptDataReportTest : public Testing::RecordingRoot {
 protected:
  void SetUp() override {
    RecordingRoot::SetUp();
    // The folder lies inside the test's own directory, and the marker files of a soft repair are
    // looked for there.
    switch_.tagDirectory = dir_.MakeDir("KUPS/solutions/vantor_client_sln/releases/0.0.0.3");
    TelemetrySenderOptions options;
    options.eventSender = std::make_unique<RecordingSender>(record_);
    sender_ = std::make_unique<TelemetrySender>("VantorClient", "1.0.0.1", "machine",
                                                "kest__kclient__", "", 0, std::move(options));
    Platform::ClearRecordedUiItems();
  }
  // The locale is shared by the whole process and one case switches it to German, so it is set
  // back for the tests that follow.
  void TearDown() override { KUPS::SetKupsErrorLocale("en_US"); }

  // Uses the common data of sender_, so it cannot be called any more once SentEvents has run.
  void Report(bool legacyMode, const char* eventName, bool headless) {
    ReportCorruptData(&sender_->CommonData(), legacyMode, eventName, headless, identity_,
                      arguments_, switch_);
  }

  std::vector<CollectedEvent> SentEvents() {
    // The sender is destroyed before its events are read. The record is shared with it and stays
    // alive through record_.
    sender_.reset();
    return record_->AllEvents();
  }

  CapturedLog log_;
  DeadMansSwitch switch_;
  // The two release arguments must be gone after a relaunch, while the first and the last are
  // passed on in their order.
  std::vector<std::string> arguments_ = {"--headless", "--release=0.0.0.3",
                                         "--release-that-triggered-restore=0.0.0.2",
                                         "--locale=en_GB"};
  std::shared_ptr<RecordedBatches> record_ = std::make_shared<RecordedBatches>();
  std::unique_ptr<TelemetrySender> sender_;
};

TEST_F(CorruptDataReportTest, EventLogLineAndMessageOutsideLegacyMode) {
  const struct {
    const char* name;
    const char* eventName;
    bool headless;
  } cases[] = {
      {"windowed", "app_run", false},
      {"headless shows no box", "plugin_validation", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the number of boxes below belongs to this case alone.
    Platform::ClearRecordedUiItems();
    Report(false, c.eventName, c.headless);
    CapturedLog::Line line;
    ASSERT_TRUE(log_.Find(std::string("Corrupt data found: ") + c.eventName, &line));
    EXPECT_EQ(line.level, kLogError);
    const std::vector<Platform::UiItem> items = Platform::RecordedUiItems();
    ASSERT_EQ(items.size(), c.headless ? 0u : 1u);
    if (c.headless) continue;
    EXPECT_EQ(items[0].kind, "message-box");
    EXPECT_EQ(items[0].Get("owner"), "0");
    EXPECT_EQ(items[0].Get("buttons"), "0");
    EXPECT_EQ(items[0].Get("caption"), "Data is corrupt.");
    EXPECT_EQ(items[0].Get("text"), KUPS::GetKupsErrorText(static_cast<int>(0xE1E90007)));
  }
  // Read after the loop, because reading ends the sender. The two events come in the order of the
  // cases, so the headless one was sent as well.
  const std::vector<CollectedEvent> events = SentEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].messageType, "kest__kclient__corrupt_data");
  EXPECT_EQ(Member(events[0], "event_name"), "app_run");
  EXPECT_EQ(Member(events[1], "event_name"), "plugin_validation");
  // Outside legacy mode nothing is started and no repair is requested.
  EXPECT_FALSE(fs::exists(dir_ / "started.txt"));
  EXPECT_FALSE(fs::exists(*switch_.tagDirectory + "/SOFT_REPAIR"));
}

TEST_F(CorruptDataReportTest, LegacyModeRelaunchesTheRootForASoftRepair) {
  // Taken before the locale changes. The comparison further down needs it to show that the box
  // uses the German text and not merely the text of the same code.
  const std::string english = KUPS::GetKupsErrorText(static_cast<int>(0xE1E90008));
  KUPS::SetKupsErrorLocale("de_DE");
  Report(true, "kups_fs_init", false);
  // The --headless argument is passed on although this report itself is not headless: the relaunch
  // goes by the arguments, the box by the flag.
  const std::vector<std::string> expected = {"--headless", "--locale=en_GB"};
  EXPECT_EQ(StartedArguments(), expected);
  EXPECT_TRUE(fs::exists(*switch_.tagDirectory + "/SOFT_REPAIR"));
  EXPECT_TRUE(fs::exists(*switch_.tagDirectory + "/RestoreBackup"));
  const std::vector<Platform::UiItem> items = Platform::RecordedUiItems();
  ASSERT_EQ(items.size(), 1u);
  // The texts of the current locale.
  EXPECT_EQ(items[0].Get("caption"), KUPS::GetKupsErrorText(static_cast<int>(0xE1E90009)));
  EXPECT_EQ(items[0].Get("text"), KUPS::GetKupsErrorText(static_cast<int>(0xE1E90008)));
  EXPECT_NE(items[0].Get("text"), english);
  const std::vector<CollectedEvent> events = SentEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Member(events[0], "event_name"), "kups_fs_init");
}

// Without a switch folder only the root starts; headless shows nothing.
TEST_F(CorruptDataReportTest, LegacyModeWithoutSwitchFolder) {
  switch_.tagDirectory.reset();
  Report(true, "launch", true);
  const std::vector<std::string> expected = {"--headless", "--locale=en_GB"};
  EXPECT_EQ(StartedArguments(), expected);
  EXPECT_TRUE(Platform::RecordedUiItems().empty());
}

// Looks like the normal text lookup but has no text for the code of the caption. NoText below is
// its reverse, with only the caption present, so each missing text is tested by itself.
const char* NoCaption(int code) {
  return code == static_cast<int>(0xE1E90009) ? nullptr : "text";
}
const char* NoText(int code) { return code == static_cast<int>(0xE1E90009) ? "caption" : nullptr; }

TEST(CorruptDataReportDeathTest, MissingTextsAndAFailedRelaunchAreFatal) {
  // In this style the child process runs the test binary anew instead of going on from a fork,
  // which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ShowCorruptDataMessage(false, NoCaption), "ALE-36D9FF64");
  EXPECT_DEATH(ShowCorruptDataMessage(true, NoText), "ALE-36D9FF65");
  TestSupport::TempDir empty;
  ProductIdentity identity;
  identity.executableName = "VantorClient.exe";
  // The folder is empty, so the executable named above does not exist there and the relaunch has
  // to fail.
  identity.installRoot = empty.path();
  // Headless, so no box is shown on the way, and without common data for an event. What ends the
  // process is the failed start.
  EXPECT_DEATH(ReportCorruptData(nullptr, true, "app_run", true, identity, {}, DeadMansSwitch{}),
               "ALE-288833B8");
}

}  // namespace
}  // namespace Kest::Client
