#include "kClient/api/DataStoreAppModule.h"

#include <gtest/gtest.h>

#include "kClient/settings/InstallSettings.h"
#include "kClient/settings/LegacyPeerToPeerSetting.h"
#include "kClient/settings/SettingsTree.h"
#include "kClient/tests/ModuleTestHost.h"
#include "kClient/tests/SettingsTestSupport.h"
#include "remoting/server/RestRegistration.h"

namespace Kest::Client {
namespace {

using namespace SettingsTesting;

// A caller module that sends in-process requests.
class CallerModule final : public RemoteAppModule {
 public:
  explicit CallerModule(IModuleHost& host)
      : RemoteAppModule(host, "caller", ThreadingModel::kMainThread) {}
};

class DataStoreTest : public ::testing::Test {
 protected:
  DataStoreTest()
      : context_(sink_, "", ""),
        settings_(&context_, folder_.Path().string(), folder_ / "Config/settings.yaml",
                  Yaml(kTwoRegionSystemYaml), Yaml("globals:\n  region: NA\n  locale: en_US\n"),
                  ImportLegacyPeerToPeerSetting),
        module_(host_, settings_),
        caller_(host_) {
    for (RemoteAppModule* module : {static_cast<RemoteAppModule*>(&module_),
                                    static_cast<RemoteAppModule*>(&caller_)}) {
      module->SetRemotingServer(&host_.Server());
      module->RegisterPluginTypes(host_.Server());
      module->SetUpServiceProxy(static_cast<uint32_t>(module->CallerId()), module->Name(),
                                kServiceProxySource);
      module->RegisterApi(host_.Server());
    }
    host_.RefreshInProcessRoutes();
  }

  Testing::TestModuleHost host_;
  ScratchFolder folder_;
  RecordingSink sink_;
  TelemetryEventContext context_;
  InstallSettings settings_;
  DataStoreAppModule module_;
  CallerModule caller_;
};

TEST_F(DataStoreTest, PostStoresSavesAndAnnounces) {
  std::vector<std::string> seen;
  caller_.SubscribeTyped("OnJsonApiEvent_data-store_v1_install-settings",
                         RemoteAppModule::ResourceHandler([&](const PluginResourceEvent& e) {
                           seen.push_back("topic " + e.uri + " " + e.data.ToString());
                         }),
                         false);
  caller_.SubscribeTyped("OnJsonApiEvent",
                         RemoteAppModule::ResourceHandler([&](const PluginResourceEvent& e) {
                           seen.push_back("general " + e.uri);
                         }),
                         false);
  BindingProperty data;
  data = "fr_fr";
  const Failure failure = caller_.Request(
      HttpMethod::Post, "/data-store/v1/install-settings/globals/locale", {{"data", data}});
  EXPECT_FALSE(failure.HasMessage()) << failure.GetMessage();
  ASSERT_TRUE(host_.PumpUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "topic /data-store/v1/install-settings/globals/locale fr_fr",
                      "general /data-store/v1/install-settings/globals/locale",
                  }));
  // Stored as sent, not normalised, and saved.
  EXPECT_EQ(module_.GetInstallSetting("globals/locale").AsString(), "fr_fr");
  EXPECT_NE(ReadBytes(folder_ / "Config/settings.yaml").find("fr_fr"), std::string::npos);
  // A region change stores the normalised form.
  module_.OnRegionLocaleChanged("NA", "fr_fr");
  EXPECT_EQ(module_.GetInstallSetting("globals/locale").AsString(), "fr_FR");
}

TEST_F(DataStoreTest, ReadsAndWritesWalkTreeMembersOnly) {
  // Through a scalar: the member becomes a structure.
  BindingProperty value;
  value = int64_t{5};
  ASSERT_FALSE(module_.SetInstallSetting("a", value).HasMessage());
  ASSERT_FALSE(module_.SetInstallSetting("a/b", value).HasMessage());
  EXPECT_EQ(module_.GetInstallSetting("a/b").AsInt64(), 5);
  // A missing path reads empty and creates nothing.
  EXPECT_TRUE(module_.GetInstallSetting("missing/deeper").IsEmpty());
  EXPECT_FALSE(settings_.GetInstall().HasMember("missing"));
  EXPECT_EQ(module_.GetSystemSetting("region_data/NA/web_region").AsString(), "na");
  EXPECT_TRUE(module_.GetSystemSetting("region_data/XX").IsEmpty());
  EXPECT_EQ(module_.GetInstallDirectory(), folder_.Path().string());

  // Odd paths are member names, never files; none crashes.
  for (const char* path : {"x//y", "x/", "/x", "%2F..%2F", "../..", ""}) {
    EXPECT_FALSE(module_.SetInstallSetting(path, value).HasMessage()) << path;
    EXPECT_EQ(module_.GetInstallSetting(path).AsInt64(), 5) << path;
  }
  // A tree too deep to be read back is refused and changes nothing.
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "d/";
  deep += "leaf";
  EXPECT_EQ(module_.SetInstallSetting(deep, value).code, 400);
  EXPECT_FALSE(settings_.GetInstall().HasMember("d"));
  std::string fine;
  for (int i = 0; i < 900; ++i) fine += "f/";
  fine += "leaf";
  EXPECT_FALSE(module_.SetInstallSetting(fine, value).HasMessage());
  EXPECT_EQ(module_.GetInstallSetting(fine).AsInt64(), 5);
  // What was written reads back from the file.
  BindingResult stored = ParseYamlFile(folder_ / "Config/settings.yaml");
  ASSERT_TRUE(stored.Succeeded()) << stored.GetErrorMessage();
  EXPECT_EQ(GetValueAtPath(stored.value.GetMember("install"), fine).ToInt64(), 5);
}

TEST_F(DataStoreTest, WritesPastTheValueOrFileBoundAreRefusedAndTheFileKept) {
  // Small bounds: the file holds the globals and three values.
  constexpr size_t kValueBytes = 2048;
  settings_.SetWriteBounds(kValueBytes, 7000);
  const std::string file = folder_ / "Config/settings.yaml";
  BindingProperty filler;
  filler = std::string(kValueBytes - 64, 'f');
  for (const char* path : {"fill/0", "fill/1", "fill/2"}) {
    ASSERT_FALSE(module_.SetInstallSetting(path, filler).HasMessage()) << path;
  }
  BindingProperty past;
  past = std::string(kValueBytes + 1, 'p');
  struct Case {
    const char* name;
    const BindingProperty& value;
    const char* refusal;
  } cases[] = {
      {"one value past its bound", past, "more than the 2048 an install setting may hold"},
      {"the file past its bound", filler, "more than their limit of 7000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = ReadBytes(file);
    const Failure refused = module_.SetInstallSetting("big/value", c.value);
    EXPECT_EQ(refused.code, 413);
    EXPECT_NE(std::string(refused.HasMessage() ? refused.GetMessage() : "").find(c.refusal),
              std::string::npos)
        << refused.GetMessage();
    EXPECT_TRUE(ReadBytes(file) == before);
    EXPECT_FALSE(settings_.GetInstall().HasMember("big"));
  }
  // A write that makes room is taken, and then the refused one.
  BindingProperty small;
  small = "s";
  EXPECT_FALSE(module_.SetInstallSetting("fill/0", small).HasMessage());
  EXPECT_FALSE(module_.SetInstallSetting("big/value", filler).HasMessage());
  EXPECT_NE(ReadBytes(file).find(filler.AsString()), std::string::npos);
}

TEST_F(DataStoreTest, FourRoutesAreRegistered) {
  const std::pair<HttpMethod, const char*> routes[] = {
      {HttpMethod::Get, "/data-store/v1/system-settings/{+path}"},
      {HttpMethod::Get, "/data-store/v1/install-settings/{+path}"},
      {HttpMethod::Post, "/data-store/v1/install-settings/{+path}"},
      {HttpMethod::Get, "/data-store/v1/install-dir"},
  };
  for (const auto& [method, path] : routes) {
    EXPECT_NE(host_.Server().FindFunction(MakeRestFunctionName(method, path)), nullptr) << path;
  }
}

}  // namespace
}  // namespace Kest::Client
