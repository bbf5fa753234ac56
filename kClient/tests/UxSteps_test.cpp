/*
 * Runs an Application with the steps that InstallUxSteps provides and checks how quits and
 * restarts come out as run results. The fixture's Application is headless, so Run passes through
 * the main loop and the UX stop without starting a UX process. A handler on the process-control
 * topic gathers the published statuses, which show the order of the run's phases. The last two
 * tests build Applications of their own, to check the launch settings and the opening of the
 * browser.
 */
#include "kClient/UxSteps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "kClient/core/JsonApiEvent.h"
#include "foundation/tests/AllLevelsLog.h"
#include "platform/BrowserOpener.h"
#include "platform/UiRecorder.h"
#include "services/Tracing.h"
#include "services/tests/WorkingDirectory.h"

namespace Kest::Client {
namespace {

const auto* const kEnvironment =
    Kest::Testing::InstallWorkingDirectory("kest-uxsteps");

// An Application needs a Tracing, but no test here reads a trace, so it is switched off.
TracingSettings QuietTracing() {
  TracingSettings settings;
  settings.enabled = false;
  settings.fileNameStem = "kestclient";
  settings.buildInfo = "{}";
  return settings;
}

// A headless Application whose run uses the real main loop and process
// state; the other steps keep their stand-ins.
class UxStepsTest : public ::testing::Test {
 protected:
  UxStepsTest() : tracing_(QuietTracing()) {
    options_.applicationName = "kestclient";
    options_.version = "1.2.3";
    options_.arguments = {"--headless"};
    Application::Seams seams;
    // The steps have to be filled in before the seams are moved into the Application below.
    InstallUxSteps(seams);
    app_ = std::make_unique<Application>(options_, nullptr, nullptr, tracing_, std::move(seams));
    app_->Server().RegisterBuiltins();
    DeclareHostResourceEvents(app_->Server());
    const std::string topic = MakeJsonApiEventName("/process-control/v1/process");
    app_->Server().SetEventHandler(topic, 1, [this](const BindingProperty& payload) {
      // The handler and the test body share statuses_, and a run involves more than one thread, so
      // both take the lock.
      std::lock_guard<std::mutex> guard(lock_);
      statuses_.push_back(payload.GetMember("data").GetMember("status").AsString());
    });
  }

  AllLevelsLog log_;
  Tracing tracing_;
  ApplicationOptions options_;
  std::unique_ptr<Application> app_;
  std::mutex lock_;
  std::vector<std::string> statuses_;
};

TEST_F(UxStepsTest, QuitFromAnotherThreadEndsTheRunThroughTheUxStop) {
  // Run keeps the test's thread until the loop ends, so the quit has to come from another one. It
  // waits up to 5 seconds for the status "Running" and then 100 ms more, to reach a run that is
  // under way.
  std::thread quitter([this] {
    for (int i = 0; i < 500 && app_->UxControl().GetProcessState().status != "Running"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    app_->RequestQuit();
  });
  RunResult result;
  app_->Run(result);
  // Joined before any check, so the thread is finished with app_ and a failing assertion cannot
  // leave it running.
  quitter.join();
  EXPECT_EQ(result.code, kRunQuit);
  EXPECT_EQ(app_->ExitAction(), kExitQuit);
  EXPECT_TRUE(log_.Holds("Quitting."));
  EXPECT_TRUE(log_.Holds("The UX process is never launched when running in headless mode."));
  EXPECT_EQ(app_->UxControl().GetUxState(), "Quit");
  std::lock_guard<std::mutex> guard(lock_);
  EXPECT_EQ(statuses_, (std::vector<std::string>{"Running", "Stopping"}));
}

TEST_F(UxStepsTest, RestartKindsBecomeTheRunResult) {
  // Asked for before the run with a delay of 0, so Run finds the decision already made and hands
  // back the restart code with the address as its text.
  app_->UxControl().RestartToUpdate(0, "https://update.invalid/client");
  RunResult result;
  app_->Run(result);
  EXPECT_EQ(result.code, kRunRestart);
  EXPECT_EQ(result.text, "https://update.invalid/client");
  // An update names no version; the value for the latest one has all four bytes at 255.
  EXPECT_EQ(app_->RestartVersion(), "255.255.255.255");
  EXPECT_TRUE(log_.Holds("Restarting to latest version."));
}

TEST_F(UxStepsTest, LaunchSettingsComeFromTheOptions) {
  ApplicationOptions options;
  options.uxName = "Ux";
  options.installRoot = "/opt/k";
  options.memoryMonitorIntervalSeconds = 9;
  options.arguments = {"--moxa", "--login.userId=7", "--extra"};
  Application app(options, nullptr, nullptr, tracing_);
  // The settings are made from the parsed options, so parsing comes first.
  app.ParseHostOptions();
  const UxLaunchSettings settings = MakeUxLaunchSettings(app);
  EXPECT_EQ(settings.uxName, "Ux");
  EXPECT_EQ(settings.installDirectory, "/opt/k");
  EXPECT_EQ(settings.memoryMonitorInterval, 9);
  // The host's arguments are carried over whole, login value included. Leaving that value out is
  // the work of BuildUxArguments, which the loop at the end checks; "--moxa" is what removes the
  // respawn arguments there.
  EXPECT_EQ(settings.hostArguments, options.arguments);
  EXPECT_EQ(settings.authToken, app.AuthToken());
  EXPECT_FALSE(settings.authToken.empty());
  const std::vector<std::string> arguments = BuildUxArguments(settings);
  EXPECT_EQ(std::count(arguments.begin(), arguments.end(), "--extra"), 1);
  for (const std::string& argument : arguments) {
    EXPECT_EQ(argument.find("--login."), std::string::npos) << argument;
    EXPECT_EQ(argument.find("--respawn-"), std::string::npos) << argument;
  }
}

TEST_F(UxStepsTest, ShowSwaggerOpensTheBrowserOnlyWhenEnabled) {
  // The recorder is shared by the whole program, so items from earlier tests have to go before any
  // are counted.
  Platform::ClearRecordedUiItems();
  // A program that does nothing and succeeds takes the browser's place, so no window opens.
  Platform::SetBrowserOpener("/bin/true");
  for (const bool enabled : {false, true}) {
    ApplicationOptions options;
    options.enableSwagger = enabled;
    Application app(options, nullptr, nullptr, tracing_);
    app.UxControl().ShowSwagger(4321);
  }
  Platform::SetBrowserOpener("");
  const std::vector<Platform::UiItem> items = Platform::RecordedUiItems();
  // A single item for two calls means that the Application with Swagger disabled opened nothing.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, "browser");
  EXPECT_EQ(items[0].Get("url"), "https://127.0.0.1:4321/");
}

}  // namespace
}  // namespace Kest::Client
