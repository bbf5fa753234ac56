/*
 * Builds InstallSettings over a scratch folder and checks how region, locale and legacy values are
 * corrected, changed and saved. Results are compared from three sides: the getters, the file
 * parsed back from disk and the captured error lines. Construction can itself correct values and
 * write the file, so legacy files, write counters and altered system settings must be in place
 * before the settings are made. Later tests cover failed saves, system settings of the wrong shape
 * and missing defaults that end the process.
 */
#include "kClient/settings/InstallSettings.h"

#include <sys/wait.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "foundation/tests/CapturedLog.h"
#include "kClient/settings/LegacyPeerToPeerSetting.h"
#include "kClient/settings/SettingsTree.h"
#include "kClient/tests/SettingsTestSupport.h"
#include "services/TelemetrySender.h"

namespace Kest::Client {
namespace {

using namespace SettingsTesting;

class InstallSettingsTest : public ::testing::Test {
 protected:
  InstallSettingsTest()
      : settingsPath_(folder_ / "Config/settings.yaml"),
        context_(sink_, "", ""),
        system_(Yaml(kTwoRegionSystemYaml)) {}

  // Passes the tree without writing a file, so the default argument stands for an installation
  // with nothing stored. The context goes in by address, so the returned object must not outlive
  // the fixture.
  std::unique_ptr<InstallSettings> Make(const BindingProperty& install = BindingProperty()) {
    return std::make_unique<InstallSettings>(&context_, folder_.Path().string(), settingsPath_,
                                             system_, install, ImportLegacyPeerToPeerSetting);
  }
  // An existing settings file holding install.
  std::unique_ptr<InstallSettings> MakeStored(const std::string& installYaml) {
    // The same tree goes to disk and to the constructor, so file and memory start out equal. This
    // write counts as one replacement when a CountingFileSystem is active.
    const BindingProperty install = Yaml(installYaml);
    EXPECT_TRUE(WriteSettingsFile(install, settingsPath_));
    return Make(install);
  }
  void WriteLegacy(const std::string& name, const std::string& bytes) {
    WriteBytes(folder_ / ("KUPS/system/" + name), bytes);
  }
  // log_ lives as long as the fixture, so lines from construction and from earlier steps of a test
  // are included, in the order they were logged.
  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> lines;
    for (const auto& line : log_.Lines()) {
      if (line.level == kLogError) lines.push_back(line.message);
    }
    return lines;
  }
  // Reads the disk rather than the settings object, which shows whether a change was really saved.
  // A file that does not parse fails the test but does not stop it.
  BindingProperty Stored() {
    BindingResult parsed = ParseYamlFile(settingsPath_);
    EXPECT_TRUE(parsed.Succeeded()) << parsed.GetErrorMessage();
    return std::move(parsed.value);
  }

  // The order of declaration matters: settingsPath_ is built from folder_, and context_ is given
  // sink_, so both must be initialised after what they use.
  ScratchFolder folder_;
  std::string settingsPath_;
  RecordingSink sink_;
  TelemetryEventContext context_;
  BindingProperty system_;
  CapturedLog log_;
};

TEST_F(InstallSettingsTest, EmptyInstallIsCorrectedOnceAndWrittenOnce) {
  // Created before Make because the corrected file is written during construction.
  CountingFileSystem counting(settingsPath_);
  auto settings = Make();
  // The third line already names region 'NA', so the region is corrected before the locale is
  // checked against it. Both corrections then share a single write.
  EXPECT_EQ(ErrorLines(), (std::vector<std::string>{
                              "specified region, '', is invalid",
                              "Invalid locale specified, ''",
                              "specified locale, '', is invalid for region, 'NA'",
                          }));
  EXPECT_EQ(counting.replacements, 1);
  // Compared byte for byte, including CRLF line ends, steps of four spaces and quoted values.
  const std::string expected =
      "install:\r\n"
      "    globals:\r\n"
      "        locale: \"en_US\"\r\n"
      "        region: \"NA\"\r\n";
  EXPECT_EQ(ReadBytes(settingsPath_), expected);
  // Another YAML reader sees the same tree.
  const int status = RunChild(
      {"/usr/bin/python3", "-c",
       "import sys, yaml\n"
       "data = yaml.safe_load(open(sys.argv[1], 'rb'))\n"
       "sys.exit(0 if data == {'install': {'globals': {'locale': 'en_US', 'region': 'NA'}}} "
       "else 1)\n",
       settingsPath_},
      {});
  // The exit code is 0 only when Python reads exactly this tree. A missing interpreter or yaml
  // module fails the check as well.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(settings->GetRegion(), "NA");
  EXPECT_EQ(settings->GetLocale(), "en_US");
}

TEST_F(InstallSettingsTest, ImportsTheLegacyFiles) {
  // The comment line is skipped, and de_de is stored as de_DE because an imported locale is
  // normalised.
  WriteLegacy("locale.cfg", "# chosen by the launcher\r\nlocale = de_de\r\n");
  WriteLegacy("system.cfg", "region=EUW\r\n");
  // The two switches contradict each other; disableP2P wins and is inverted, so p2p_enabled
  // becomes "false".
  WriteLegacy("user.cfg", "enableSwarmGet=true\r\ndisableP2P=true\r\n");
  auto settings = Make();
  EXPECT_TRUE(ErrorLines().empty());
  const BindingProperty stored = Stored();
  const BindingProperty& install = stored.GetMember("install");
  EXPECT_EQ(install.GetMember("globals").GetMember("region").AsString(), "EUW");
  EXPECT_EQ(install.GetMember("globals").GetMember("locale").AsString(), "de_DE");
  EXPECT_EQ(install.GetMember("patchline").GetMember("p2p_enabled").AsString(), "false");
  EXPECT_EQ(settings->GetInstall().GetMember("patchline").GetMember("p2p_enabled").AsString(),
            "false");
}

TEST_F(InstallSettingsTest, LegacyFileThatCannotBeReadIsLoggedAndSkipped) {
  // The capital R differs from the spelling in the previous test, and the key is still found.
  WriteLegacy("system.cfg", "Region=EUW\r\n");
  // A directory in the place of user.cfg makes reading it fail. The region from system.cfg must
  // still be imported, and no patchline member may appear.
  fs::create_directories(folder_ / "KUPS/system/user.cfg");
  auto settings = Make();
  CapturedLog::Line line;
  EXPECT_TRUE(log_.Find("Failed to read settings file '" + folder_.Path().string() +
                            "/KUPS/system/user.cfg'",
                        &line));
  EXPECT_EQ(settings->GetRegion(), "EUW");
  EXPECT_FALSE(settings->GetInstall().HasMember("patchline"));
}

TEST(ImportLegacyPeerToPeerSetting, DisableWinsOverEnable) {
  // disableP2P is inverted: "true" gives "false" and "no" gives "true". enableSwarmGet counts only
  // when disableP2P has no value, and its text is copied unchanged, even "sometimes". An empty
  // value is treated like a missing key.
  struct Case {
    const char* name;
    const char* userCfg;
    const char* expected;  // null: no value set
  } cases[] = {
      {"disabled", "disableP2P=true\nenableSwarmGet=true\n", "false"},
      {"not disabled", "disableP2P=no\nenableSwarmGet=false\n", "true"},
      {"enable alone is copied", "enableSwarmGet=sometimes\n", "sometimes"},
      {"empty values", "disableP2P=\nenableSwarmGet=\n", nullptr},
      {"neither", "other=1\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KUPS::Common::SettingsFile file("", "user.cfg");
    file.Parse(c.userCfg);
    BindingProperty install;
    // The property must be a structure before the import can add members to it.
    install.MakeStructure();
    ImportLegacyPeerToPeerSetting(install, file);
    if (c.expected == nullptr) {
      EXPECT_FALSE(install.HasMember("patchline"));
    } else {
      EXPECT_EQ(install.GetMember("patchline").GetMember("p2p_enabled").AsString(), c.expected);
    }
  }
}

TEST_F(InstallSettingsTest, AvailableLocaleStaysAsStored) {
  CountingFileSystem counting(settingsPath_);
  // The stored text and the getter may differ: en_us stays in the tree while GetLocale returns
  // en_US. A locale offered by some other region also counts as available, so de_DE is kept under
  // NA.
  struct Case {
    const char* name;
    const char* install;
    const char* stored;
    const char* locale;
  } cases[] = {
      {"normalised form available", "install: {globals: {region: NA, locale: en_us}}", "en_us",
       "en_US"},
      {"offered by another region", "install: {globals: {region: NA, locale: de_DE}}", "de_DE",
       "de_DE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = MakeStored(c.install);
    EXPECT_EQ(settings->GetInstall().GetMember("globals").GetMember("locale").AsString(),
              c.stored);
    EXPECT_EQ(settings->GetLocale(), c.locale);
  }
  // Only the two files written by the test itself.
  EXPECT_EQ(counting.replacements, 2);
}

TEST_F(InstallSettingsTest, UnknownRegionAndLocaleTakeTheDefaults) {
  // Neither value is known, so the region falls back to default_region and the locale to that
  // region's default. The unrelated member "other" must survive the rewrite.
  auto settings = MakeStored("install: {globals: {region: XX, locale: fr_FR}, other: 1}");
  EXPECT_EQ(settings->GetRegion(), "NA");
  EXPECT_EQ(settings->GetLocale(), "en_US");
  const BindingProperty stored = Stored();
  EXPECT_EQ(stored.GetMember("install").GetMember("globals").GetMember("region").AsString(), "NA");
  EXPECT_EQ(stored.GetMember("install").GetMember("other").ToInt64(), 1);
}

TEST_F(InstallSettingsTest, RegionAndLocaleChangesAreSaved) {
  auto settings = MakeStored("install: {globals: {region: NA, locale: en_US}}");
  // Saving normalises the letter case but keeps the separator, so DE-de is stored as de-DE and not
  // as de_DE.
  EXPECT_TRUE(settings->SetRegionLocale("EUW", "DE-de"));
  EXPECT_EQ(Stored().GetMember("install").GetMember("globals").GetMember("locale").AsString(),
            "de-DE");
  EXPECT_EQ(settings->GetRegion(), "EUW");
  EXPECT_TRUE(settings->SetLocale("en_gb"));
  EXPECT_EQ(settings->GetLocale(), "en_GB");
  EXPECT_EQ(settings->GetWebRegion("EUW"), "euw");
  // An unknown region gives an empty string, not the default region's value.
  EXPECT_EQ(settings->GetWebRegion("XX"), "");
  EXPECT_EQ(InstallSettings::GetWebLanguage("de_DE"), "de");
  // A text shorter than two characters is returned as it is.
  EXPECT_EQ(InstallSettings::GetWebLanguage("d"), "d");

  std::string region = "XX";
  std::string locale = "fr_fr";
  // Both arguments are corrected in place; the locale fallback follows the region that was just
  // replaced.
  settings->ValidateRegionLocale(region, locale);
  EXPECT_EQ(region, "NA");
  EXPECT_EQ(locale, "en_US");
}

TEST_F(InstallSettingsTest, RefusedRegionsAndLocalesAreLoggedWithTheirControlCharactersEscaped) {
  auto settings = MakeStored("install: {globals: {region: NA, locale: en_US}}");
  using namespace std::string_literals;
  // The refused text must stay on one log line, so control characters appear as escapes. The NUL
  // case needs the s suffix, because a plain literal would end at the NUL and lose the Y. It draws
  // two lines, while the LF case draws just the one about the region.
  struct Case {
    const char* name;
    std::string region;
    std::string locale;
    // Each refusal's ERROR line, in order.
    std::vector<std::string> lines;
  } cases[] = {
      {"NUL in a locale", "EUW", "en_GB\0Y"s,
       {"Invalid locale specified, 'en_GB\\u0000Y'",
        "specified locale, 'en_GB\\u0000Y', is invalid for region, 'EUW'"}},
      {"CR in a region", "EU\rW", "en_US",
       {"specified region, 'EU\\rW', is invalid"}},
      {"LF in a locale", "NA", "en\nUS",
       {"specified locale, 'en\\nUS', is invalid for region, 'NA'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases have already added lines to the shared log, so only those after this count
    // belong to the current case.
    const size_t before = ErrorLines().size();
    std::string region = c.region;
    std::string locale = c.locale;
    settings->ValidateRegionLocale(region, locale);
    const std::vector<std::string> lines = ErrorLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<ptrdiff_t>(before), lines.end()),
              c.lines);
  }
}

TEST_F(InstallSettingsTest, FailedSaveIsLoggedReportedAndReturnsFalse) {
  auto settings = MakeStored("install: {globals: {region: NA, locale: en_US}}");
  // Putting a directory at the file's path makes the write fail whatever permissions the test user
  // has.
  fs::remove(settingsPath_);
  fs::create_directories(settingsPath_);
  EXPECT_FALSE(settings->SetLocale("es_MX"));
  CapturedLog::Line line;
  EXPECT_TRUE(log_.Find("Failed to save settings file: \"" + settingsPath_ +
                            "\" - Couldn't write file: " + settingsPath_ + ": Is a directory.",
                        &line));
  // Asserted rather than expected, since the next lines index the first event.
  ASSERT_EQ(sink_.events.size(), 1u);
  EXPECT_EQ(sink_.events[0].first, "settings__event");
  EXPECT_EQ(sink_.events[0].second.at("event_name"), "save_user_settings_failed");
  // The tree keeps the new value.
  EXPECT_EQ(settings->GetLocale(), "es_MX");
}

TEST_F(InstallSettingsTest, ChangeTheFileCannotHoldIsUndoneSoLaterSavesWork) {
  auto settings = MakeStored("install: {globals: {region: NA, locale: en_US}}");
  const std::string before = ReadBytes(settingsPath_);
  // 0xDD opens a two-byte UTF-8 sequence, but the W after it is no continuation byte, so the text
  // cannot be written. Unlike a failure of the disk, this one is undone in memory: a bad text left
  // in the tree would make later saves fail too.
  EXPECT_FALSE(settings->SetRegionLocale("EU\xddW", "en_GB"));
  EXPECT_FALSE(settings->SetLocale("e\xdd_gb"));
  EXPECT_EQ(settings->GetRegion(), "NA");
  EXPECT_EQ(settings->GetLocale(), "en_US");
  EXPECT_TRUE(ReadBytes(settingsPath_) == before);
  CapturedLog::Line line;
  // The log names the writer's reason.
  EXPECT_TRUE(log_.Find("Failed to save settings file: \"" + settingsPath_ +
                            "\" - A text that is not UTF-8 cannot be written as YAML.",
                        &line));
  // One event for each of the two refused changes.
  EXPECT_EQ(sink_.events.size(), 2u);
  EXPECT_TRUE(settings->SetLocale("es_MX"));
  EXPECT_EQ(Stored().GetMember("install").GetMember("globals").GetMember("locale").AsString(),
            "es_MX");
}

TEST_F(InstallSettingsTest, WrongTypesInTheSystemSettingsDoNotCrash) {
  // NA has a plain text where a list belongs, and EUW is a list where a structure belongs. NA's
  // default_locale is still usable, which is why en_US comes back although no region offers it.
  system_ = Yaml(
      "default_region: NA\n"
      "region_data:\n"
      "  NA: {available_locales: en_US, default_locale: en_US}\n"
      "  EUW: [1, 2]\n");
  auto settings = MakeStored("install: {globals: {region: NA, locale: en_US}}");
  // No region offers a list of locales, so the default is written again.
  EXPECT_FALSE(settings->IsLocaleAvailable("en_US"));
  EXPECT_EQ(settings->GetRegion(), "NA");
  EXPECT_EQ(settings->GetLocale(), "en_US");
}

TEST_F(InstallSettingsTest, TelemetryIdentityIsSavedThroughTheStore) {
  auto settings = MakeStored("install: {globals: {region: NA, locale: en_US}}");
  {
    // The inner scope ends the sender before the file is read back. The store starts without
    // telemetry data, so an id must be created and the installation marked as fresh.
    TelemetrySender sender("app", "1.0", "machine", "prefix", "", 0);
    sender.AddInstallationData(*settings);
  }
  const BindingProperty stored = Stored();
  const BindingProperty& telemetry = stored.GetMember("install").GetMember("telemetry");
  EXPECT_FALSE(telemetry.GetMember("installation_id").ToString().empty());
  EXPECT_TRUE(telemetry.GetMember("fresh_installation").AsBool());
}

using InstallSettingsDeathTest = InstallSettingsTest;

// GoogleTest runs suites whose names end in DeathTest before the others. The expected text is
// matched against what the dying child process writes to stderr.
TEST_F(InstallSettingsDeathTest, MissingDefaultsEndTheProcess) {
  // The threadsafe style starts the test binary afresh for the child, so it does not depend on
  // threads that a plain fork would leave behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  system_ = Yaml("region_data: {NA: {available_locales: [en_US], default_locale: en_US}}\n");
  // Region XX is unknown and there is no default_region to replace it.
  EXPECT_DEATH(MakeStored("install: {globals: {region: XX, locale: en_US}}"), "ALE-F0C5341E");
  system_ = Yaml("default_region: NA\nregion_data: {NA: {available_locales: [en_US]}}\n");
  // Here the region is valid, but fr_FR is not offered and NA has no default_locale, so a
  // different code is expected.
  EXPECT_DEATH(MakeStored("install: {globals: {region: NA, locale: fr_FR}}"), "ALE-9B74F61F");
}

}  // namespace
}  // namespace Kest::Client
