#include "apps/host/ClientMain.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"
#include "platform/FileSystem.h"

namespace Kest::Host {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSystemYaml =
    "app:\n"
    "  app_name: VantorClient\n"
    "  local_settings_file: Install.yaml\n"
    "  log_dir: VantorClient\n"
    "default_region: EU\n"
    "region_data:\n"
    "  EU:\n"
    "    default_locale: en_GB\n"
    "    available_locales: [en_GB]\n"
    "    ksn_platform_id: EU1\n"
    "products:\n"
    "  - id: vantor_saga\n";

// An installation six folders below a root, whose executable is
// VantorClient.exe; the test process pretends to be that executable.
class ClientMainTest : public ::testing::Test, public Platform::FileSystem {
 protected:
  void SetUp() override {
    previousDirectory_ = fs::current_path();
    install_ = root_.MakeDir("1/2/3/4/5/6");
    root_.Write("1/2/3/4/5/6/system.yaml", kSystemYaml);
    root_.Write("1/2/3/4/5/6/VantorClient.exe", "");
    previous_ = Platform::SetFileSystem(this);
  }
  void TearDown() override {
    Platform::SetFileSystem(previous_);
    fs::current_path(previousDirectory_);
  }
  bool GetExecutablePath(std::string* out) override {
    *out = install_ + "/VantorClient.exe";
    return true;
  }

  // Runs the start-up up to the options record and keeps what it built.
  int Start(std::vector<std::string> arguments) {
    ClientMainSeams seams;
    seams.commandLine = std::move(arguments);
    seams.afterOptions = [this](StartupState& state) -> std::optional<int> {
      arguments_ = state.arguments;
      localSettingsPath_ = state.localSettingsPath;
      legacyMode_ = state.legacyMode;
      crashReportAppId_ = state.crashReportAppId;
      options_ = state.options;
      tracing_ = MakeTracingSettings(state);
      reachedOptions_ = true;
      return 0;
    };
    reachedOptions_ = false;
    return ClientMain(seams);
  }

  void WriteLocalSettings(const std::string& relative, const std::string& yaml) {
    root_.Write(relative, yaml);
  }
  void RemoveLocalSettings() {
    fs::remove(root_ / "Install.yaml");
    fs::remove(install_ + "/Install.yaml");
  }

  TestSupport::TempDir root_;
  std::string install_;
  fs::path previousDirectory_;
  Platform::FileSystem* previous_ = nullptr;
  CapturedLog log_;
  std::vector<std::string> arguments_;
  std::string localSettingsPath_;
  std::string crashReportAppId_;
  Client::ApplicationOptions options_;
  TracingSettings tracing_;
  bool legacyMode_ = true;
  bool reachedOptions_ = false;
};

TEST_F(ClientMainTest, OptionsThatAddOptions) {
  struct Case {
    const char* name;
    std::vector<std::string> given;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"databuild adds all three", {"--use-databuild"},
       {"--use-databuild", "--no-kups", "--disable-patching", "--disable-self-update"}},
      {"databuild adds only what is missing", {"--use-databuild", "--disable-patching"},
       {"--use-databuild", "--disable-patching", "--no-kups", "--disable-self-update"}},
      {"moxa implies no-kups", {"--moxa"}, {"--moxa", "--no-kups"}},
      {"moxa with no-kups adds nothing", {"--moxa", "--no-kups"}, {"--moxa", "--no-kups"}},
      {"regional token implies no-kups", {"--sorvik-plus-token=t"},
       {"--sorvik-plus-token=t", "--no-kups"}},
      {"no-kups alone", {"--no-kups", "--headless"}, {"--no-kups", "--headless"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveLocalSettings();
    EXPECT_EQ(Start(c.given), 0);
    ASSERT_TRUE(reachedOptions_);
    EXPECT_EQ(arguments_, c.expected);
    EXPECT_FALSE(legacyMode_);
    EXPECT_EQ(fs::current_path(), fs::path(install_));
  }
}

TEST_F(ClientMainTest, LocalSettingsPath) {
  const std::string here = install_ + "/Install.yaml";
  const std::string up = install_ + "/../../../../../../Install.yaml";
  const std::string named = root_ / "named.yaml";
  struct Case {
    const char* name;
    bool inWorkingDirectory;
    bool sixLevelsUp;
    std::vector<std::string> extra;
    std::string expected;
  };
  const Case cases[] = {
      {"in the working directory", true, true, {}, here},
      {"six levels up", false, true, {}, up},
      {"neither: the working directory", false, false, {}, here},
      {"the option wins", true, true, {"--local-settings-file-path=" + named}, named},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveLocalSettings();
    if (c.inWorkingDirectory) WriteLocalSettings("1/2/3/4/5/6/Install.yaml", "install: {}\n");
    if (c.sixLevelsUp) WriteLocalSettings("Install.yaml", "install: {}\n");
    std::vector<std::string> arguments = {"--no-kups"};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(Start(arguments), 0);
    EXPECT_EQ(localSettingsPath_, c.expected);
  }
}

TEST_F(ClientMainTest, BranchesThatAreNotBuiltFailTheirStep) {
  struct Case {
    const char* name;
    std::string localSettings;
    std::vector<std::string> arguments;
    int exitCode;
    const char* logged;  // null: reaches the options record
  };
  const Case cases[] = {
      {"legacy mode", "", {}, 1, "Legacy mode is not available yet."},
      {"self-update", "", {"--no-kups", "--self-update-url=https://u"}, 1,
       "Self-update: not available"},
      {"migration", "install: {patcher: {client_patcher_available: true}}\n", {}, 1,
       "Migration: not available"},
      {"migrated client", 
       "install: {patcher: {client_patcher_available: true, client_migrated: true}}\n", {}, 0,
       nullptr},
      {"migration skipped", "install: {patcher: {client_patcher_available: true}}\n",
       {"--allow-multiple-clients"}, 0, nullptr},
      {"self-repair", "install: {patcher: {client_patcher_available: true}}\n",
       {"--repair=vantor_saga"}, 1, "Self-repair: not available"},
      {"game repair", "install: {patcher: {game_patcher_available: true}}\n",
       {"--no-kups", "--repair=vantor_saga"}, 1, "Repair: not available"},
      {"repair without patchers goes on", "", {"--no-kups", "--repair=x"}, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveLocalSettings();
    if (!c.localSettings.empty()) WriteLocalSettings("1/2/3/4/5/6/Install.yaml", c.localSettings);
    CapturedLog log;
    EXPECT_EQ(Start(c.arguments), c.exitCode);
    EXPECT_EQ(reachedOptions_, c.logged == nullptr);
    if (c.logged == nullptr) continue;
    CapturedLog::Line line;
    ASSERT_TRUE(log.Find(c.logged, &line));
    EXPECT_EQ(line.level, kLogError);
  }
}

TEST_F(ClientMainTest, FirstLogLines) {
  EXPECT_EQ(Start({"--no-kups", "--login.sessionKey=secret", "--sorvik-plus-token=secret"}), 0);
  CapturedLog::Line line;
  ASSERT_TRUE(log_.Find("Running in Standard Mode from cwd '" + install_ + "'.", &line));
  EXPECT_EQ(line.level, kLogOkay);
  ASSERT_TRUE(log_.Find("Application Version:1.0.", &line));
  EXPECT_EQ(line.level, kLogAlways);
  EXPECT_TRUE(log_.Find("--login.sessionKey=<redacted>", &line));
  EXPECT_TRUE(log_.Find("--sorvik-plus-token=<redacted>", &line));
  EXPECT_FALSE(log_.Find("secret", &line));
}

TEST_F(ClientMainTest, WorkingDirectoryOption) {
  const std::string other = root_.MakeDir("elsewhere");
  // A missing folder is logged and the start-up goes on in the install.
  EXPECT_EQ(Start({"--no-kups", "--working-directory=" + other + "/missing"}), 0);
  CapturedLog::Line line;
  ASSERT_TRUE(log_.Find("Failed to set working directory to '" + other + "/missing'", &line));
  EXPECT_EQ(line.level, kLogError);
  EXPECT_EQ(fs::current_path(), fs::path(install_));
}

TEST_F(ClientMainTest, CrashReportIdentifierTakesTheParentClient) {
  EXPECT_EQ(Start({"--no-kups"}), 0);
  EXPECT_EQ(crashReportAppId_, "EU1");
  EXPECT_EQ(Start({"--no-kups", "--parent-client=launcher"}), 0);
  EXPECT_EQ(crashReportAppId_, "EU1_launcher");
  EXPECT_EQ(AppendParentClient("", "launcher"), "launcher");
  EXPECT_EQ(AppendParentClient("", ""), "");
}

TEST_F(ClientMainTest, OptionsRecordFromSystemSettings) {
  EXPECT_EQ(Start({"--no-kups", "--ignore-plugin-versions", "--log-subdir=sub"}), 0);
  EXPECT_EQ(options_.applicationName, "VantorClient");
  EXPECT_EQ(options_.installRoot, install_);
  EXPECT_EQ(options_.logDirectory, "VantorClient");  // without the subfolder
  EXPECT_EQ(tracing_.logDirectoryName, "VantorClient/sub");
  EXPECT_TRUE(options_.ignorePluginVersions);
  EXPECT_FALSE(options_.mockBackendPlugins);
  EXPECT_TRUE(options_.launchUx);
  EXPECT_EQ(options_.arguments, arguments_);
  // No memory_monitor nor vantor_client_tracing: the defaults.
  EXPECT_TRUE(options_.memoryMonitorEnabled);
  EXPECT_EQ(options_.memoryMonitorIntervalSeconds, 5);
  EXPECT_EQ(options_.regionCountDeltaThreshold, 10);
  EXPECT_TRUE(tracing_.enabled);
  EXPECT_EQ(tracing_.maxTraceFileCount, 10);

  root_.Write("1/2/3/4/5/6/system.yaml",
              "app: {app_name: VantorClient, local_settings_file: Install.yaml}\n"
                  "default_region: EU\n"
                  "launch_ux: false\n"
                  "use_http: true\n"
                  "region_data:\n"
                  "  EU:\n"
                  "    default_locale: en_GB\n"
                  "    available_locales: [en_GB]\n"
                  "    memory_monitor: {enabled: false, memory_delta_threshold_in_mibs: 64}\n"
                  "    vantor_client_tracing: {enabled: false}\n");
  EXPECT_EQ(Start({"--no-kups"}), 0);
  EXPECT_FALSE(options_.launchUx);
  EXPECT_TRUE(options_.useHttp);
  EXPECT_FALSE(options_.memoryMonitorEnabled);
  EXPECT_EQ(options_.memoryDeltaThresholdMiB, 64);
  EXPECT_EQ(options_.memoryMonitorIntervalSeconds, 5);  // key absent
  EXPECT_FALSE(tracing_.enabled);
  EXPECT_EQ(tracing_.maxTraceFileCount, 10);
}

TEST_F(ClientMainTest, HugeCommandLinesDoNotCrash) {
  std::vector<std::string> many(10000, "--x");
  many.push_back("--no-kups");
  EXPECT_EQ(Start(many), 0);
  EXPECT_EQ(Start({"--no-kups", "--" + std::string(1 << 20, 'a')}), 0);
}

}  // namespace
}  // namespace Kest::Host
