// The vehicle of the plugin callback and HTTP bridge tests: a headless
// Application run in process (real scheduler, dispatchers and local API
// port), tracing into "Logs/<test name>/" of the working directory, and the
// plugin manager over a plugin root with three backends: "kpf-be-harness"
// (declares a dependency on "kpf-be-dep"), "kpf-be-dep" and "kpf-be-other".
// The test code acts as the plugins: the body given to RunHost runs on the
// main thread once the plugins are started, and runs plugin code as jobs on
// a plugin's queue through OnPlugin, calling the slots of its filled table.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "Module/kPluginManager/PluginHostCallbacks.h"
#include "Module/kPluginManager/PluginManagerAppModule.h"
#include "Module/kPluginManager/tests/PluginTestSupport.h"
#include "foundation/tests/FilesTestSupport.h"
#include "kClient/Application.h"
#include "services/Tracing.h"
#include "services/tests/WorkingDirectory.h"

namespace Kest::Client::TestSupport {

inline constexpr char kHarnessToken[] = "harness-token";

// The scheduler of the host RunHost runs, for plugin functions that have no
// context to find it; null outside a run.
inline AppScheduler*& CurrentTestScheduler() {
  static AppScheduler* scheduler = nullptr;
  return scheduler;
}

class PluginHarnessHost : public DefaultProviderTest {
 protected:
  void SetUp() override {
    DefaultProviderTest::SetUp();
    testName_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_.Write("root/plugin-manifest.json",
               "{\"id\":1,\"preloaded_plugins\":[],\"plugins\":[" + Entry("kpf-be-dep") + "," +
                   Entry("kpf-be-harness") + "," + Entry("kpf-be-other") + "]}");
    Describe("kpf-be-harness", R"({"kpf-be-dep":"1.0.0"})");
    Describe("kpf-be-dep", "{}");
    Describe("kpf-be-other", "{}");
  }

  // Runs the host; body runs on the main thread with every binding's table
  // filled and the harness's apiVersion set to apiVersion. The host quits
  // when body returns; tracing is flushed when RunHost returns.
  void RunHost(const std::function<void()>& body, const char* apiVersion = "17.1.0") {
    TracingSettings tracing;
    tracing.logDirectoryName = testName_;
    tracing.fileNameStem = "kestclient";
    tracing.buildInfo = "{}";
    Tracing traces(tracing);
    ApplicationOptions options;
    options.applicationName = "kestclient";
    options.installRoot = dir_.path();
    options.arguments = {"--headless", "--allow-multiple-clients",
                         std::string("--remoting-auth-token=") + kHarnessToken};
    Application::Seams seams;
    seams.MainLoop = [&](Application& app) {
      app_ = &app;
      CurrentTestScheduler() = &app.Scheduler();
      for (auto& binding : module_->Bindings()) {
        FillHostCallbacks(*module_, *binding);
        // As the plugin's initialization would set it.
        binding->pluginInterface.pluginId = binding->description.schedulerQueueId;
      }
      harness_ = Binding("kpf-be-harness");
      EXPECT_TRUE(harness_->apiVersion.Parse(apiVersion));
      body();
      app.SetExitAction(kExitQuit);
    };
    {
      Application app(options, nullptr, nullptr, traces, std::move(seams));
      PluginManagerOptions pluginOptions;
      pluginOptions.pluginsPath = dir_ / "root";
      PluginManagerAppModule::Seams pluginSeams;
      pluginSeams.withoutLibraries = true;  // the test code acts as the plugins
      module_ = std::make_unique<PluginManagerAppModule>(app, nullptr, pluginOptions, pluginSeams);
      app.AddModule(module_.get());
      RunResult result;
      app.Run(result);
      EXPECT_EQ(result.code, kRunQuit) << result.text;
      module_.reset();
      CurrentTestScheduler() = nullptr;
      app_ = nullptr;
      harness_ = nullptr;
    }
  }

  PluginBinding* Binding(const std::string& fullName) const {
    return module_->FindPlugin(PluginName(fullName));
  }
  PluginHostCallbacks* Table(const std::string& fullName = "kpf-be-harness") const {
    return &Binding(fullName)->hostCallbacks;
  }

  // Pumps the main-thread queue until done() holds; false after timeoutMs.
  template <typename Predicate>
  bool PumpUntil(Predicate done, int timeoutMs = 20000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      app_->Scheduler().PumpMainThreadJobs();
      app_->Scheduler().WaitForMainThreadJobs(1);
    }
    return true;
  }

  // Runs code as the job jobName on the plugin's queue and waits for it
  // (pumping main-thread jobs); false when it was not queued or did not end
  // within 20 s.
  bool OnPlugin(const std::function<void()>& code, const std::string& shortName = "harness",
                const std::string& jobName = "test job") {
    auto done = std::make_shared<std::atomic<bool>>(false);
    const int32_t id = app_->Scheduler().QueueJob(
        shortName, "test", jobName,
        [code, done] {
          struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag = true; }
          } mark{*done};
          code();
        },
        AppScheduler::Now());
    if (id == 0) return false;
    return PumpUntil([&] { return done->load(); });
  }

  // The local API's CA file and origin.
  std::string CaFile() const { return dir_ / "localapi/ca.pem"; }
  std::string Port() const { return std::to_string(app_->Port().value_or(0)); }

  // The trace file of the test's run, whole; empty when none.
  std::string TraceFileText() const {
    const std::string folder = WorkingDirectoryLogs() + testName_;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      if (entry.path().string().ends_with("-tracing.json")) {
        std::ifstream in(entry.path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    return {};
  }

  Kest::TestSupport::TempDir dir_;
  std::string testName_;
  std::unique_ptr<PluginManagerAppModule> module_;
  Application* app_ = nullptr;
  PluginBinding* harness_ = nullptr;

 private:
  static std::string Entry(const std::string& name) {
    return "{\"name\":\"" + name + "\",\"version\":\"1.0.0\"}";
  }
  void Describe(const std::string& name, const std::string& dependencies) {
    dir_.Write("root/" + name + "/description.json",
               "{\"name\":\"" + name +
                   R"(","version":"1.0.0","kestMeta":{"type":"backend"},"pluginDependencies":)" +
                   dependencies + "}");
  }
  static std::string WorkingDirectoryLogs() {
    return Kest::Testing::WorkingDirectory::Path() + "/Logs/";
  }
};

}  // namespace Kest::Client::TestSupport
