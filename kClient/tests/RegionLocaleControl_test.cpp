/*
 * Checks how a region and locale request is normalised, announced and applied. RequestChange fires
 * a numbered request event; with a UX the pair waits for Acknowledge, while headless it applies at
 * once. Applying tells the modules first and then fires the change event. The recording module and
 * the fire callback write into one shared log, so a single list comparison proves both the content
 * and the order of these steps.
 */
#include "kClient/api/RegionLocaleControl.h"

#include <gtest/gtest.h>

#include "foundation/tests/CapturedLog.h"
#include "kClient/api/DataStoreAppModule.h"
#include "kClient/settings/InstallSettings.h"
#include "kClient/settings/LegacyPeerToPeerSetting.h"
#include "kClient/ux/PendingUxRequests.h"
#include "kClient/tests/ModuleTestHost.h"
#include "kClient/tests/SettingsTestSupport.h"

namespace Kest::Client {
namespace {

using namespace SettingsTesting;

class RecordingModule final : public RemoteAppModule {
 public:
  RecordingModule(IModuleHost& host, std::vector<std::string>& log)
      : RemoteAppModule(host, "recorder", ThreadingModel::kMainThread), log_(log) {}
  void OnRegionLocaleChanged(const std::string& region, const std::string& locale) override {
    log_.push_back("module " + region + " " + locale);
  }

 private:
  std::vector<std::string>& log_;
};

class RegionLocaleTest : public ::testing::TestWithParam<bool> {
 protected:
  RegionLocaleTest()
      : context_(sink_, "", ""),
        settings_(&context_, folder_.Path().string(), folder_ / "Config/settings.yaml",
                  Yaml(kTwoRegionSystemYaml), Yaml("globals: {region: NA, locale: en_US}\n"),
                  ImportLegacyPeerToPeerSetting),
        pending_(GetParam()),
        store_(host_, settings_),
        recorder_(host_, log_),
        modules_{&store_, &recorder_},
        control_(
            settings_, pending_, [this]() -> const std::vector<RemoteAppModule*>& { return modules_; },
            [this](const char* uri, BindingProperty data) {
              // Only members present in the payload are added, in this fixed key order. A request
              // event therefore shows its id before the pair, while a change event has no id and
              // ends with the web values.
              std::string text = std::string("fire ") + uri;
              for (const char* key : {"requestId", "region", "locale", "webRegion", "webLanguage"}) {
                if (data.HasMember(key)) text += " " + data.GetMember(key).ToString();
              }
              log_.push_back(text);
            }) {}

  // Declaration order is construction order: context_ needs sink_, settings_ needs context_ and
  // folder_, the modules need host_, settings_ and log_, and control_ uses the rest, so it stays
  // last.
  Testing::TestModuleHost host_;
  ScratchFolder folder_;
  RecordingSink sink_;
  TelemetryEventContext context_;
  InstallSettings settings_;
  PendingUxRequests pending_;
  std::vector<std::string> log_;
  DataStoreAppModule store_;
  RecordingModule recorder_;
  std::vector<RemoteAppModule*> modules_;
  RegionLocaleControl control_;
};

using WithUx = RegionLocaleTest;
using Headless = RegionLocaleTest;

TEST_P(WithUx, ChangeAppliesOnlyWhenAcknowledged) {
  CapturedLog log;
  control_.RequestChange("XX", "de_de");
  // An unknown region becomes the default; a locale some region offers stays.
  EXPECT_EQ(log_, (std::vector<std::string>{"fire /kestclient/region-locale/request 0 NA de_DE"}));
  CapturedLog::Line line;
  EXPECT_TRUE(log.Find("specified region, 'XX', is invalid", &line));
  // Nothing changed before the acknowledgement.
  EXPECT_EQ(control_.Get().region, "NA");
  // The second request leaves the first pending. Acknowledging 1 and then 0 applies both, each
  // with its own stored pair, so the result follows the order of acknowledgements and ends at NA,
  // not EUW.
  control_.RequestChange("EUW", "de_de");
  control_.Acknowledge(1);
  control_.Acknowledge(0);
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "fire /kestclient/region-locale/request 0 NA de_DE",
                      "fire /kestclient/region-locale/request 1 EUW de_DE",
                      "module EUW de_DE",
                      "fire /kestclient/region-locale EUW de_DE euw de",
                      "module NA de_DE",
                      "fire /kestclient/region-locale NA de_DE na de",
                  }));
  const RegionLocale now = control_.Get();
  EXPECT_EQ(now.region + " " + now.locale + " " + now.webRegion + " " + now.webLanguage,
            "NA de_DE na de");
  // A second acknowledgement changes nothing.
  log_.clear();
  // Request 1 was used up by its first acknowledgement, so this one only logs an error.
  control_.Acknowledge(1);
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(log.Find(
      "Attempted to ack region locale change requestId 1 which is no longer pending.", &line));
  EXPECT_EQ(line.level, kLogError);
}
// The suite names are aliases of one fixture; each is instantiated with just the value its
// expectations fit.
INSTANTIATE_TEST_SUITE_P(RegionLocale, WithUx, ::testing::Values(false));

TEST_P(Headless, ChangeAppliesBeforeTheRequestEvent) {
  // No Acknowledge call follows: the change is complete when RequestChange returns, and the
  // request event comes last, reporting an already applied pair.
  control_.RequestChange("EUW", "en_gb");
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "module EUW en_GB",
                      "fire /kestclient/region-locale EUW en_GB euw en",
                      "fire /kestclient/region-locale/request 0 EUW en_GB",
                  }));
  EXPECT_EQ(control_.Get().locale, "en_GB");
  // The data store saved the normalised pair.
  EXPECT_NE(ReadBytes(folder_ / "Config/settings.yaml").find("en_GB"), std::string::npos);
}
INSTANTIATE_TEST_SUITE_P(RegionLocale, Headless, ::testing::Values(true));

}  // namespace
}  // namespace Kest::Client
