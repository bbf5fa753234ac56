#include "apps/host/ClientMain.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/UiRecorder.h"

#include "KUPS/Common/KupsErrors.h"
#include "apps/host/tests/HostProgram.h"
#include "apps/host/tests/MinimalSystemYaml.h"
#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"
#include "kClient/process/CrashReporter.h"
#include "kClient/process/ProcessSingleton.h"
#include "kClient/core/RemoteAppModule.h"
#include "kClient/settings/SettingsTree.h"
#include "platform/FileSystem.h"
#include "remoting/binding/YamlReader.h"

namespace Kest::Host {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSystemYaml = kMinimalSystemYaml;

// Runs `check` in a fresh copy of the test program (process-wide state,
// such as the headless flag or the crash reporter, starts anew there); the
// check returns what went wrong, empty when nothing did.
void ExpectInChild(const std::function<std::string()>& check) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string wrong = check();
        std::fprintf(stderr, "%s\n", wrong.c_str());
        std::fflush(stderr);
        std::_Exit(wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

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
  // Opening failPath_ for reading ("open") or reading it ("read") fails
  // with failErrno_.
  int Open(const char* path, int flags, mode_t mode) override {
    const bool failing = path == failPath_ && (flags & O_ACCMODE) == O_RDONLY;
    if (failing && failStep_ == "open") return Refuse();
    const int fd = Platform::FileSystem::Open(path, flags, mode);
    if (failing && fd >= 0) failFd_ = fd;
    return fd;
  }
  ssize_t Read(int fd, void* data, size_t size) override {
    if (fd == failFd_ && failStep_ == "read") return Refuse();
    return Platform::FileSystem::Read(fd, data, size);
  }
  int Close(int fd) override {
    if (fd == failFd_) failFd_ = -1;
    return Platform::FileSystem::Close(fd);
  }
  int Refuse() const {
    errno = failErrno_;
    Platform::SetLastErrorFromErrno(failErrno_);
    return -1;
  }

  // Runs the start-up up to the options record and keeps what it built.
  int Start(std::vector<std::string> arguments) {
    ClientMainSeams seams;
    seams.commandLine = std::move(arguments);
    seams.afterOptions = [this](StartupState& state) -> std::optional<int> {
      arguments_ = state.arguments;
      localSettingsPath_ = state.localSettingsPath;
      legacyMode_ = state.legacyMode;
      regional_ = state.regional;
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
  // The root executable that a legacy soft repair starts: a script that
  // writes its arguments and working directory to "started.txt" and ends.
  void PlaceRootExecutable() {
    Testing::WriteRecordingScript(root_ / "1/2/3/4/5/VantorClient.exe", root_ / "started.txt");
  }
  // The root executable's lines; empty when it did not start within 10 s.
  std::vector<std::string> RootStarted() const {
    return Testing::ReadRecord(root_ / "started.txt");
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
  bool regional_ = true;
  bool reachedOptions_ = false;
  std::string failPath_;
  std::string failStep_;  // "open", "read" or none
  int failErrno_ = 0;
  int failFd_ = -1;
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
      {"SDK login without its library adds nothing", {"--use-updated-lumarin-api", "--no-kups"},
       {"--use-updated-lumarin-api", "--no-kups"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveLocalSettings();
    EXPECT_EQ(Start(c.given), 0);
    ASSERT_TRUE(reachedOptions_);
    EXPECT_EQ(arguments_, c.expected);
    EXPECT_FALSE(regional_);  // no publisher library beside the program
    EXPECT_FALSE(legacyMode_);
    EXPECT_EQ(fs::current_path(), fs::path(install_));
  }
}

TEST_F(ClientMainTest, LocalSettingsPath) {
  const std::string here = install_ + "/Install.yaml";
  const std::string up =
      fs::path(install_ + "/../../../../../../Install.yaml").lexically_normal().string();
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

// Legacy mode arms the switch in the installer folder when no release is
// installed; the run stops before a clean end (the legacy reader finds no
// release to serve), so the tag stays. An exempt run leaves none.
TEST_F(ClientMainTest, LegacyModeArmsTheDeadMansSwitch) {
  const std::string tag =
      root_ / "1/2/3/4/5/KUPS/solutions/vantor_client_sln/releases/installer/RestoreBackup";
  PlaceRootExecutable();
  EXPECT_EQ(Start({"--allow-multiple-clients"}), 1);
  EXPECT_FALSE(fs::exists(tag));
  EXPECT_EQ(Start({}), 1);
  EXPECT_TRUE(fs::exists(tag));
}

// Launcher mode (a "KUPS" folder beside the executable): without any
// release the installer's message box is shown and the launcher ends with 0;
// a release without "S_OK" is marked for recovery and the soft repair,
// not built yet, fails with 1.
TEST_F(ClientMainTest, LauncherModeLaunchesOrRecovers) {
  const std::string releases = install_ + "/KUPS/solutions/vantor_client_sln/releases/";
  fs::create_directories(install_ + "/KUPS");
  Platform::ClearRecordedUiItems();
  EXPECT_EQ(Start({"--headless"}), 0);
  EXPECT_FALSE(reachedOptions_);
  const std::vector<Platform::UiItem> items = Platform::RecordedUiItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, "message-box");

  fs::create_directories(releases + "0.0.0.1");
  EXPECT_EQ(Start({"--headless"}), 1);
  EXPECT_FALSE(reachedOptions_);
  EXPECT_TRUE(fs::exists(releases + "0.0.0.1/SOFT_REPAIR"));
  EXPECT_TRUE(fs::exists(releases + "0.0.0.1/RestoreBackup"));
}

TEST_F(ClientMainTest, FailingBranchesEndTheStartUp) {
  struct Case {
    const char* name;
    std::string localSettings;
    std::vector<std::string> arguments;
    int exitCode;
    const char* logged;  // null: reaches the options record
  };
  const Case cases[] = {
      {"legacy reader without a release", "", {}, 1, "Failed to initialize Kups library."},
      {"legacy mode without the reader", "", {"--disable-kups-file-provider"}, 0, nullptr},
      // The test install has no Config folder and lies in no release tree.
      {"self-update", "", {"--no-kups", "--self-update-url=https://u"}, 1,
       "Self-update: Cannot determine install root from "},
      {"migration", "install: {patcher: {client_patcher_available: true}}\n", {}, 1,
       "Migration: Cannot determine install root from "},
      {"migrated client", 
       "install: {patcher: {client_patcher_available: true, client_migrated: true}}\n", {}, 0,
       nullptr},
      {"migration skipped", "install: {patcher: {client_patcher_available: true}}\n",
       {"--allow-multiple-clients"}, 0, nullptr},
      {"self-repair", "install: {patcher: {client_patcher_available: true}}\n",
       {"--repair=vantor_saga"}, 1, "Self-repair: Cannot determine install root from "},
      {"game repair", "install: {patcher: {game_patcher_available: true}}\n",
       {"--no-kups", "--repair=vantor_saga"}, 1, "Repair: Cannot determine install root from "},
      {"repair without patchers goes on", "", {"--no-kups", "--repair=x"}, 0, nullptr},
  };
  PlaceRootExecutable();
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

// The legacy patcher's texts follow the settings store's locale.
TEST_F(ClientMainTest, LegacyTextsFollowTheStoreLocale) {
  root_.Write("1/2/3/4/5/6/system.yaml",
              "app: {app_name: VantorClient, local_settings_file: Install.yaml}\n"
              "default_region: EU\n"
              "region_data:\n"
              "  EU:\n"
              "    default_locale: de_DE\n"
              "    available_locales: [de_DE]\n");
  EXPECT_EQ(Start({"--no-kups"}), 0);
  const char* text = KUPS::GetKupsErrorText(static_cast<int>(0xE1E90005));
  KUPS::SetKupsErrorLocale("en_US");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text).rfind("In Vantor Saga ist ein Problem aufgetreten.", 0), 0u) << text;
}

// "--region" and "--locale" are corrected as the API's changes are: an
// unknown region becomes default_region, a locale no region offers the
// region's default_locale, each with its ERROR line; what is stored is the
// corrected pair.
TEST_F(ClientMainTest, InvalidRegionAndLocaleOptionsFallBackToTheDefaults) {
  root_.Write("1/2/3/4/5/6/system.yaml",
              "app: {app_name: VantorClient, local_settings_file: Install.yaml}\n"
              "default_region: EU\n"
              "region_data:\n"
              "  EU: {default_locale: en_GB, available_locales: [en_GB, de_DE]}\n"
              "  NA: {default_locale: en_US, available_locales: [en_US]}\n");
  const std::string badRegion = "specified region, 'ZZ', is invalid";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* region;
    const char* locale;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"invalid region", {"--region=ZZ", "--locale=de_DE"}, "EU", "de_DE", {badRegion}},
      {"invalid locale", {"--region=NA", "--locale=xx_XX"}, "NA", "en_US",
       {"specified locale, 'xx_XX', is invalid for region, 'NA'"}},
      {"both invalid", {"--region=ZZ", "--locale=xx_XX"}, "EU", "en_GB",
       {badRegion, "specified locale, 'xx_XX', is invalid for region, 'EU'"}},
      {"invalid region alone", {"--region=ZZ"}, "EU", "en_GB", {badRegion}},
      {"invalid locale alone", {"--locale=xx_XX"}, "EU", "en_GB",
       {"specified locale, 'xx_XX', is invalid for region, 'EU'"}},
      {"valid pair, locale normalised", {"--region=NA", "--locale=en_us"}, "NA", "en_US", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveLocalSettings();
    WriteLocalSettings("1/2/3/4/5/6/Install.yaml",
                       "install: {globals: {region: EU, locale: en_GB}}\n");
    CapturedLog log;
    std::vector<std::string> arguments = {"--no-kups"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(Start(arguments), 0);
    BindingResult stored = ParseYamlFile(localSettingsPath_);
    ASSERT_TRUE(stored.Succeeded());
    const BindingProperty& globals = stored.value.GetMember("install").GetMember("globals");
    EXPECT_EQ(globals.GetMember("region").ToString(), c.region);
    EXPECT_EQ(globals.GetMember("locale").ToString(), c.locale);
    std::vector<std::string> errors;
    for (const CapturedLog::Line& line : log.Lines()) {
      if (line.level == kLogError && line.message.rfind("specified ", 0) == 0) {
        errors.push_back(line.message);
      }
    }
    EXPECT_EQ(errors, c.errors);
  }
}

// A settings file that is there but cannot be opened or read ends the start
// with the reason and is left as it is; only one that was read and does not
// parse is moved aside, with one WARN line, and the start goes on with the
// defaults, logging no more ERROR lines than a start on a good file.
TEST_F(ClientMainTest, ASettingsFileIsSetAsideOnlyWhenItDoesNotParse) {
  const std::string file = install_ + "/Install.yaml";
  const std::string good = "install: {globals: {region: EU, locale: en_GB}, mine: 1}\n";
  const auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto errors = [](const CapturedLog& log) {
    const std::vector<CapturedLog::Line> lines = log.Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const CapturedLog::Line& line) { return line.level == kLogError; });
  };
  std::ptrdiff_t baseline = 0;
  {
    RemoveLocalSettings();
    WriteLocalSettings("1/2/3/4/5/6/Install.yaml", good);
    CapturedLog log;
    ASSERT_EQ(Start({"--no-kups"}), 0);
    baseline = errors(log);
  }
  const std::string damaged = "install:\n\tmine: 1\n";
  // A good file that a comment takes one byte past the bound.
  const std::string large =
      good + "#" + std::string(Client::kMaxSettingsFileBytes - good.size() - 1, '-') + "\n";
  const struct {
    const char* name;
    const std::string& text;
    const char* step;  // the step that fails, with `error`
    int error;
    std::string reason;  // of an ERROR that ends the start; empty: set aside
    std::string told = {};  // in the WARN of a file set aside
  } cases[] = {
      {"open refused", good, "open", EACCES, "Couldn't open file: " + file + ": Permission denied"},
      {"open failing", good, "open", EIO, "Couldn't open file: " + file + ": Input/output error"},
      {"read failing", good, "read", EIO, "Couldn't read file: " + file + ": Input/output error"},
      {"does not parse", damaged, "", 0, ""},
      {"past its byte bound", large, "", 0, "",
       "(The file " + file + " passes its bound of 4194304 bytes.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveLocalSettings();
    fs::remove(file + ".unreadable");
    WriteLocalSettings("1/2/3/4/5/6/Install.yaml", c.text);
    failPath_ = file;
    failStep_ = c.step;
    failErrno_ = c.error;
    CapturedLog log;
    const int code = Start({"--no-kups"});
    failStep_.clear();
    CapturedLog::Line line;
    if (!c.reason.empty()) {
      EXPECT_EQ(code, 1);
      EXPECT_FALSE(reachedOptions_);
      const std::string ended =
          "The settings file cannot be used, so the host stops and leaves it as it is: ";
      EXPECT_TRUE(log.Find(ended + c.reason, &line));
      EXPECT_EQ(line.level, kLogError);
      EXPECT_EQ(read(file), c.text);
      EXPECT_FALSE(fs::exists(file + ".unreadable"));
      continue;
    }
    EXPECT_EQ(code, 0);
    const std::string setAside = read(file + ".unreadable");
    EXPECT_TRUE(setAside == c.text) << setAside.size() << " bytes set aside of " << c.text.size();
    const BindingResult stored = ParseYamlFile(file);
    ASSERT_TRUE(stored.Succeeded());
    EXPECT_EQ(stored.value.GetMember("install").GetMember("globals").GetMember("locale").ToString(),
              "en_GB");
    std::vector<std::string> told;
    for (const CapturedLog::Line& logged : log.Lines()) {
      if (logged.message.find("Install.yaml") != std::string::npos && logged.level >= kLogWarn) {
        told.push_back(logged.message);
      }
    }
    ASSERT_EQ(told.size(), 1u) << testing::PrintToString(told);
    EXPECT_NE(told[0].find("it was moved to \"" + file + ".unreadable\" and the defaults are used"),
              std::string::npos)
        << told[0];
    EXPECT_NE(told[0].find(c.told), std::string::npos) << told[0];
    EXPECT_EQ(errors(log), baseline);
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
  EXPECT_EQ(tracing_.maxTraceFileBytes, kDefaultTraceFileMaximumSize);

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
                  "    vantor_client_tracing: {enabled: false, max_log_size: 5000}\n");
  EXPECT_EQ(Start({"--no-kups"}), 0);
  EXPECT_FALSE(options_.launchUx);
  EXPECT_TRUE(options_.useHttp);
  EXPECT_FALSE(options_.memoryMonitorEnabled);
  EXPECT_EQ(options_.memoryDeltaThresholdMiB, 64);
  EXPECT_EQ(options_.memoryMonitorIntervalSeconds, 5);  // key absent
  EXPECT_FALSE(tracing_.enabled);
  EXPECT_EQ(tracing_.maxTraceFileCount, 10);
  EXPECT_EQ(tracing_.maxTraceFileBytes, 5000u);
}

// vantor_client_tracing.max_log_size: a number or a text of digits from 0 to
// INT32_MAX; anything else is ignored with a WARN line (a word is no size,
// not 0, which would lift the bound).
TEST_F(ClientMainTest, TraceSizeSetting) {
  struct Case {
    const char* name;
    const char* value;
    uint32_t expected;
    bool ignored;
  };
  const Case cases[] = {
      {"number", "7000", 7000, false},
      {"quoted digits", "\"7000\"", 7000, false},
      {"zero: no bound", "0", 0, false},
      {"negative", "-1", kDefaultTraceFileMaximumSize, true},
      {"past INT32_MAX", "4294967296", kDefaultTraceFileMaximumSize, true},
      {"a word", "big", kDefaultTraceFileMaximumSize, true},
      {"digits and a word", "\"12 MiB\"", kDefaultTraceFileMaximumSize, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_.Write("1/2/3/4/5/6/system.yaml",
                std::string("app: {app_name: VantorClient, local_settings_file: Install.yaml}\n"
                            "default_region: EU\n"
                            "region_data:\n"
                            "  EU:\n"
                            "    default_locale: en_GB\n"
                            "    available_locales: [en_GB]\n"
                            "    vantor_client_tracing: {max_log_size: ") +
                    c.value + "}\n");
    CapturedLog log;
    EXPECT_EQ(Start({"--no-kups"}), 0);
    EXPECT_EQ(tracing_.maxTraceFileBytes, c.expected);
    CapturedLog::Line line;
    EXPECT_EQ(log.Find("Ignoring vantor_client_tracing.max_log_size", &line), c.ignored);
  }
}

TEST_F(ClientMainTest, HugeCommandLinesDoNotCrash) {
  std::vector<std::string> many(10000, "--x");
  many.push_back("--no-kups");
  EXPECT_EQ(Start(many), 0);
  EXPECT_EQ(Start({"--no-kups", "--" + std::string(1 << 20, 'a')}), 0);
}

// The crash reporter is made once per process, so each case starts in a
// fresh copy of the test program and reports what that start set up.
TEST_F(ClientMainTest, CrashFlagsShapeTheCrashReporter) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool reporter;           // an instance exists after the start
    uint32_t flags;          // what the instance was made with
    const char* logFolder;   // under Logs/, where its own log goes
  };
  const Case cases[] = {
      {"normal start", {"--no-kups"}, true, 0x6016, "VantorClient/"},
      {"quiet", {"--no-kups", "--quiet-bugsplats"}, true, 0x6017, "VantorClient/"},
      {"log subfolder", {"--no-kups", "--log-subdir=sub"}, true, 0x6016, "VantorClient/sub/"},
      {"disabled", {"--no-kups", "--disable-bugsplat"}, false, 0, nullptr},
      {"disabled wins over quiet", {"--no-kups", "--quiet-bugsplats", "--disable-bugsplat"},
       false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto check = [&]() -> std::string {
      // An earlier run made the log folder (only one level is made).
      fs::create_directories(install_ + "/Logs/VantorClient");
      if (Start(c.arguments) != 0 || !reachedOptions_) return "the start did not reach its end";
      const Platform::MiniDmpSender* sender = Client::GetCrashReporter();
      std::ostringstream wrong;
      if ((sender != nullptr) != c.reporter) {
        wrong << "reporter " << (sender != nullptr ? "made" : "missing") << "; ";
      }
      if (sender == nullptr || !c.reporter) return wrong.str();
      if (sender->Flags() != c.flags) wrong << "flags " << std::hex << sender->Flags() << "; ";
      if (sender->MiniDumpType() != 0) wrong << "dump type " << sender->MiniDumpType() << "; ";
      const std::string log = install_ + "/Logs/" + c.logFolder + "bugsplat.txt";
      if (sender->LogFilePath() != log) wrong << "log file " << sender->LogFilePath() << "; ";
      if (sender->AppIdentifier() != "EU1") wrong << "identifier " << sender->AppIdentifier();
      return wrong.str();
    };
    ExpectInChild(check);
  }
}

// A module whose Initialize and Start return the given codes (2 bad data,
// 3 corrupt data, 1 a plain failure).
class DamagedDataModule : public Client::RemoteAppModule {
 public:
  DamagedDataModule(Client::IModuleHost& host, int32_t initCode, int32_t startCode)
      : RemoteAppModule(host, "damaged-data", Client::ThreadingModel::kMainThread),
        initCode_(initCode),
        startCode_(startCode) {}
  Client::ModuleResult Initialize() override { return {"init", initCode_}; }
  Client::ModuleResult Start() override { return {"start", startCode_}; }

 private:
  int32_t initCode_;
  int32_t startCode_;
};

// How often the log holds `text`.
size_t CountLogged(const CapturedLog& log, const std::string& text) {
  size_t count = 0;
  for (const CapturedLog::Line& line : log.Lines()) {
    if (line.message.find(text) != std::string::npos) ++count;
  }
  return count;
}

// Damaged data found by a module (run results 5 and 6) or by the UX file
// check is reported once: the event, the error line and, unless headless,
// the message box. In legacy mode the box says a repair starts, and the
// root executable starts without the "--release" arguments while the
// switch's folder is marked for recovery. The headless flag lasts for the
// process, so each case runs in a fresh copy of the test program.
TEST_F(ClientMainTest, DamagedDataIsReportedOnce) {
  root_.Write("1/2/3/4/5/6/system.yaml", std::string(kSystemYaml) + "launch_ux: false\n");
  fs::copy(KEST_SOURCE_DIR "/apps/host/install/Plugins", install_ + "/Plugins",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  PlaceRootExecutable();
  const std::vector<std::string> legacy = {"--disable-kups-file-provider", "--release=installer",
                                           "--release-that-triggered-restore=x", "--x"};
  const std::vector<std::string> legacyHeadless = {"--disable-kups-file-provider",
                                                   "--release=installer", "--headless"};
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int32_t initCode;
    int32_t startCode;
    const char* eventName;  // null: no report
    int exitCode;
  };
  const Case cases[] = {
      {"corrupt data at start", {"--no-kups"}, 0, 3, "app_run", 1},
      {"corrupt data at start, headless", {"--no-kups", "--headless"}, 0, 3, "app_run", 1},
      {"bad data at init", {"--no-kups"}, 2, 0, "plugin_validation", 1},
      {"bad data at init, headless", {"--no-kups", "--headless"}, 2, 0, "plugin_validation", 1},
      {"UX files not served", {"--no-kups", "--validate-ux"}, 1, 0, "ux_validation", 1},
      {"UX check skipped when headless", {"--no-kups", "--validate-ux", "--headless"}, 1, 0,
       nullptr, 0},
      {"legacy, corrupt data at start", legacy, 0, 3, "app_run", 1},
      {"legacy, corrupt data at start, headless", legacyHeadless, 0, 3, "app_run", 1},
      {"legacy, bad data at init", legacy, 2, 0, "plugin_validation", 1},
      {"legacy, bad data at init, headless", legacyHeadless, 2, 0, "plugin_validation", 1},
  };
  const std::string tags = root_ / "1/2/3/4/5/KUPS/solutions/vantor_client_sln/releases/installer/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto has = [&](const char* option) {
      return std::find(c.arguments.begin(), c.arguments.end(), option) != c.arguments.end();
    };
    const bool headless = has("--headless");
    const bool legacyMode = !has("--no-kups");
    const auto check = [&]() -> std::string {
      std::unique_ptr<DamagedDataModule> module;
      bool ran = false;
      ClientMainSeams seams;
      seams.commandLine = c.arguments;
      seams.beforeRun = [&](StartupState& state) {
        module = std::make_unique<DamagedDataModule>(*state.application, c.initCode, c.startCode);
        state.application->AddModule(module.get());
        ran = true;
      };
      // The module goes before the host it was added to.
      seams.applicationChanged = [&](Client::Application* application) {
        if (application == nullptr) module.reset();
      };
      CapturedLog log;
      Platform::ClearRecordedUiItems();
      std::ostringstream wrong;
      const int code = ClientMain(seams);
      if (code != c.exitCode) wrong << "exit code " << code << "; ";
      if (ran != (std::string(c.name).find("UX files") == std::string::npos)) {
        wrong << (ran ? "ran; " : "did not run; ");
      }
      const size_t events = CountLogged(log, "Event Name: kest__kclient__corrupt_data\n");
      if (events != (c.eventName != nullptr ? 1u : 0u)) wrong << events << " events; ";
      std::vector<Platform::UiItem> boxes;
      for (const Platform::UiItem& item : Platform::RecordedUiItems()) {
        if (item.kind == "message-box") boxes.push_back(item);
      }
      if (c.eventName == nullptr) {
        if (!boxes.empty()) wrong << "a box without a report; ";
        return wrong.str();
      }
      const std::string name = c.eventName;
      if (CountLogged(log, "\nevent_name: " + name + "\n") != 1) wrong << "no " << name << "; ";
      CapturedLog::Line line;
      if (!log.Find("Corrupt data found: " + name, &line) || line.level != kLogError) {
        wrong << "no error line; ";
      }
      if (boxes.size() != (headless ? 0u : 1u)) wrong << boxes.size() << " boxes; ";
      const int text = static_cast<int>(legacyMode ? 0xE1E90008 : 0xE1E90007);
      if (!boxes.empty() && (boxes[0].Get("caption") != "Data is corrupt." ||
                             boxes[0].Get("text") != KUPS::GetKupsErrorText(text))) {
        wrong << "box " << boxes[0].ToJson() << "; ";
      }
      if (!legacyMode) {
        if (fs::exists(root_ / "started.txt")) wrong << "the root started; ";
        return wrong.str();
      }
      std::vector<std::string> expected;
      for (const std::string& argument : c.arguments) {
        if (argument.rfind("--release", 0) != 0) expected.push_back(argument);
      }
      expected.push_back(root_ / "1/2/3/4/5");
      if (RootStarted() != expected) wrong << "the root did not start as expected; ";
      if (!fs::exists(tags + "SOFT_REPAIR") || !fs::exists(tags + "RestoreBackup")) {
        wrong << "the switch's folder is not marked; ";
      }
      return wrong.str();
    };
    ExpectInChild(check);
  }
}

// One entry per thread of this process.
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

// The threads now running that were not before, but the metrics thread,
// which runs until the process ends.
std::multiset<std::string> NewThreads(const std::multiset<std::string>& before) {
  std::multiset<std::string> added = ThreadNames();
  for (const std::string& name : before) {
    if (auto found = added.find(name); found != added.end()) added.erase(found);
  }
  added.erase("MetricsSystem");
  return added;
}

// A whole run, up to the local API answering and a quit: every thread the
// start-up and the host started is gone when ClientMain returns.
TEST_F(ClientMainTest, NoThreadOutlivesTheRun) {
  fs::copy_file(KEST_SOURCE_DIR "/apps/host/install/system.yaml", install_ + "/system.yaml",
                fs::copy_options::overwrite_existing);
  fs::copy(KEST_SOURCE_DIR "/apps/host/install/Plugins", install_ + "/Plugins",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const std::multiset<std::string> before = ThreadNames();

  std::mutex mutex;
  Client::Application* running = nullptr;
  std::atomic<bool> finished{false};
  std::atomic<bool> listened{false};
  ClientMainSeams seams;
  seams.commandLine = std::vector<std::string>{"--headless", "--no-kups"};
  seams.applicationChanged = [&](Client::Application* application) {
    std::lock_guard<std::mutex> lock(mutex);
    running = application;
  };
  // Asks the host to quit once the lockfile names its port (or after 60 s).
  std::thread quitter([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!finished.load()) {
      std::ifstream in(install_ + "/lockfile");
      std::string line;
      std::getline(in, line);
      const bool ready = Client::ParseLockfileLine(line).port != 0;
      if (ready || std::chrono::steady_clock::now() > deadline) {
        std::lock_guard<std::mutex> lock(mutex);
        if (running != nullptr) {
          listened.store(ready);
          running->RequestQuit();
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const int code = ClientMain(seams);
  finished.store(true);
  quitter.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(listened.load());

  // A joined thread may stay listed for a moment after its join returns.
  std::multiset<std::string> left = NewThreads(before);
  for (int i = 0; i < 250 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = NewThreads(before);
  }
  std::string names;
  for (const std::string& name : left) names += "'" + name + "' ";
  EXPECT_TRUE(left.empty()) << names;
}

}  // namespace
}  // namespace Kest::Host
