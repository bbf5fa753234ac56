/*
 * Runs ActOnRunResult, which turns the result of a finished client run into an exit code and, for
 * some results, a fresh start of the root executable. The fixture holds what goes into a
 * RunResultContext: the identity, the initial arguments, the dead man's switch and the system
 * settings. Effects are read back from outside: the arguments a started process received, the
 * recorded UI items, the telemetry events and the log. The last two tests leave the fixture, one
 * for restarts that end the process and one for calling RunRelease directly.
 */
#include "kClient/RunResultAction.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/TelemetryEventContext.h"
#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"
#include "kClient/update/VersionLauncher.h"
#include "kClient/tests/RecordingRoot.h"
#include "platform/UiRecorder.h"
#include "services/tests/TelemetryDoubles.h"

namespace Kest::Client {
namespace {

namespace fs = std::filesystem;

// The recording root and the system settings of a run.
class RestartTest : public Testing::RecordingRoot {
 protected:
  // The base set-up comes first. The two trees differ in kind: noProducts_ has the "products" key
  // with an empty collection, which is not the same input as a tree that lacks the key, and the
  // exit code test passes both.
  void SetUp() override {
    RecordingRoot::SetUp();
    products_["products"][0]["id"] = "vantor_saga";
    products_["products"][1]["id"] = "second";
    noProducts_["products"].MakeCollection();
  }

  // Builds a context outside legacy mode and leaves telemetry, headless and arguments at their
  // defaults. Tests that need those fields build their own context.
  int Act(int32_t code, const std::string& text, const BindingProperty& system) {
    RunResultContext context{identity_, initial_, false, switch_, system};
    return ActOnRunResult(RunResult{code, text}, context);
  }

  CapturedLog log_;
  DeadMansSwitch switch_;
  BindingProperty products_;
  BindingProperty noProducts_;
  TelemetryTesting::RecordingSink sink_;
  TelemetryEventContext sinkContext_{sink_, "kest__kclient__", "common"};
  // Each entry has a job: two start with "--release" and must vanish on a repair, one holds a
  // space and must arrive as a single argument, and one carries quotes that the spawn strips.
  std::vector<std::string> initial_ = {"--headless", "--release=1.2.3.4",
                                       "--release-that-triggered-restore=1.2.3.3",
                                       "two words", "\"quoted\""};
};

TEST_F(RestartTest, ExitCodesOfEveryResult) {
  struct Case {
    const char* name;
    int32_t code;
    const BindingProperty* system;
    int exitCode;
  };
  // A restart with empty text has no URL to pass on, so it gives 0 and starts nothing. A repair
  // has to name a product, so an empty list and a missing key both give 1. A code without a
  // meaning of its own, here 4, ends like a quit.
  const Case cases[] = {
      {"start-up failure", kRunStartupFailed, &products_, 0},
      {"quit", kRunQuit, &products_, 0},
      {"restart without URL", kRunRestart, &products_, 0},
      {"repair without products", kRunRestartToRepair, &noProducts_, 1},
      {"repair without a products key", kRunRestartToRepair, &BindingProperty::EmptyValue(), 1},
      {"corrupt data", kRunCorruptData, &products_, 1},
      {"bad data", kRunBadData, &products_, 1},
      {"lockfile refused", kRunLockfileRefused, &products_, 1},
      {"unknown code", 4, &products_, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Act(c.code, "", *c.system), c.exitCode);
  }
  // A started process leaves its trace some time after the call returns, so checking at once could
  // pass although something had been started.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(Started());
}

TEST_F(RestartTest, SelfUpdateStartsTheRootExecutableWithTheUrl) {
  EXPECT_EQ(Act(kRunRestart, "https://example.invalid/u?a=1 b", products_), 0);
  // Unlike a repair, a self-update keeps the "--release" arguments. The URL goes last and stays
  // one argument despite its space.
  std::vector<std::string> expected(initial_.begin(), initial_.end());
  expected.back() = "quoted";  // the spawn drops an argument's surrounding quotes
  expected.push_back("--self-update-url=https://example.invalid/u?a=1 b");
  EXPECT_EQ(StartedArguments(), expected);
}

TEST_F(RestartTest, RepairDropsReleaseArgumentsAndNamesTheFirstProduct) {
  EXPECT_EQ(Act(kRunRestartToRepair, "", products_), 0);
  const std::vector<std::string> expected = {"--headless", "two words", "quoted",
                                             "--repair=vantor_saga"};
  EXPECT_EQ(StartedArguments(), expected);
}

TEST_F(RestartTest, QuitRemovesTheTagOnlyWhenArmed) {
  const std::string tag = dir_.Write("RestoreBackup", "");
  // Setting the directory alone must not delete anything: the first quit runs unarmed and the tag
  // survives it.
  switch_.tagDirectory = dir_.path();
  EXPECT_EQ(Act(kRunQuit, "", products_), 0);
  EXPECT_TRUE(fs::exists(tag));
  switch_.armed = true;
  EXPECT_EQ(Act(kRunQuit, "", products_), 0);
  EXPECT_FALSE(fs::exists(tag));
  EXPECT_EQ(Act(kRunQuit, "", products_), 0);  // already gone: no harm
}

// Results 5 and 6 send one report each; headless shows no box, and outside
// legacy mode nothing is started.
TEST_F(RestartTest, CorruptAndBadDataAreReported) {
  struct Case {
    const char* name;
    int32_t code;
    bool headless;
    const char* eventName;
    int exitCode;
  };
  const Case cases[] = {
      {"corrupt data", kRunCorruptData, false, "app_run", 1},
      {"bad data", kRunBadData, false, "plugin_validation", 1},
      {"corrupt data, headless", kRunCorruptData, true, "app_run", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder is global and keeps items from earlier cases; without this reset the second
    // case would count two boxes instead of one. The sink is left to collect on purpose, as its
    // events are checked after the loop.
    Platform::ClearRecordedUiItems();
    RunResultContext context{identity_, initial_, false, switch_, products_};
    context.telemetry = &sinkContext_;
    context.headless = c.headless;
    EXPECT_EQ(ActOnRunResult(RunResult{c.code, "module text"}, context), c.exitCode);
    EXPECT_EQ(Platform::RecordedUiItems().size(), c.headless ? 0u : 1u);
  }
  // Stops here on a wrong count, because the loop below uses the event index to pick the case as
  // well.
  ASSERT_EQ(sink_.events.size(), std::size(cases));
  for (size_t i = 0; i < sink_.events.size(); ++i) {
    // Both kinds of damage share one event name, and the "event_name" field tells them apart. The
    // module text is not part of the event data.
    EXPECT_EQ(sink_.events[i].first, "kest__kclient__corrupt_data");
    EXPECT_EQ(sink_.events[i].second, (TelemetryEventData{{"event_name", cases[i].eventName}}));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(Started());
}

// A legacy restart whose release has lost its executable: one "launch"
// report, then the root starts for a soft repair with the arguments less
// "--release*".
TEST_F(RestartTest, LegacyRestartThatCannotLaunchIsReported) {
  // The release folder exists with its contents in place apart from the program, so the restart
  // finds a release but cannot launch it.
  const std::string release = dir_ / "KUPS/projects/vantor/releases/0.0.0.1";
  fs::create_directories(release + "/deploy");  // its VantorClient.exe deleted
  std::ofstream(release + "/S_OK").close();
  identity_.solutionName = identity_.projectName = "vantor";
  // Kept different from initial_ so that the start shows which list was used: the expected result
  // has "--x" and lacks "two words".
  std::vector<std::string> arguments = {"--headless", "--release=0.0.0.1", "--x"};
  RunResultContext context{identity_, initial_, true, switch_, products_, "0.0.0.1"};
  context.telemetry = &sinkContext_;
  context.headless = true;
  context.arguments = arguments;
  EXPECT_EQ(ActOnRunResult(RunResult{kRunRestart, ""}, context), 0);
  ASSERT_EQ(sink_.events.size(), 1u);
  EXPECT_EQ(sink_.events[0].second, (TelemetryEventData{{"event_name", "launch"}}));
  EXPECT_EQ(StartedArguments(), (std::vector<std::string>{"--headless", "--x"}));
  CapturedLog::Line line;
  EXPECT_TRUE(log_.Find("Corrupt data found: launch", &line));
}

TEST(RestartDeathTest, FailedRestartsAreFatal) {
  // The threadsafe style runs the binary anew for each death test instead of continuing from a
  // bare fork, which matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestSupport::TempDir empty;
  ProductIdentity identity;
  identity.executableName = "VantorClient.exe";
  identity.installRoot = empty.path();
  DeadMansSwitch none;
  BindingProperty system;
  system["products"][0]["id"] = "p";
  RunResultContext context{identity, {}, false, none, system};
  // The install root is an empty folder, so there is no executable to start. EXPECT_DEATH runs the
  // call in a child process, which lets this test go on to the repair; that one dies with a
  // different code.
  EXPECT_DEATH(ActOnRunResult(RunResult{kRunRestart, "https://u"}, context),
               "ALE-288833B9[^\n]*\n*Description: Kest::Client::`anonymous-namespace'::RunRelease: "
               "kClient/VersionLauncher\\(180\\): Cannot run latest release because file");
  EXPECT_DEATH(ActOnRunResult(RunResult{kRunRestartToRepair, ""}, context), "ALE-288833B8");
}

TEST(RunReleaseTest, MissingAndUnstartableFiles) {
  TestSupport::TempDir dir;
  ProductIdentity identity;
  identity.executableName = "Ovex.exe";
  auto missing = RunRelease(identity, dir.path(), {});
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->code, kLaunchFileMissing);
  dir.Write("Ovex.exe", "not a program");
  // Without an execute bit the file passes the check for existence and fails at the start, even
  // for root. That separates kLaunchStartFailed from kLaunchFileMissing.
  fs::permissions(dir / "Ovex.exe", fs::perms::owner_read | fs::perms::owner_write);
  auto unstartable = RunRelease(identity, dir.path(), {});
  ASSERT_NE(unstartable, nullptr);
  EXPECT_EQ(unstartable->code, kLaunchStartFailed);
  EXPECT_NE(unstartable->Message().find("Failed to run latest release (path=\""),
            std::string::npos);
}

}  // namespace
}  // namespace Kest::Client
