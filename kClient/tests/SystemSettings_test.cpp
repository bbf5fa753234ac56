/*
 * Checks how the system settings file is loaded and how command line arguments change the result.
 * Server arguments are written as text into each region under region_data, while the landing URL
 * goes to the top level and another argument replaces the path of the file itself. A file that
 * cannot be read, parsed or kept within its bounds ends the process, so those cases run as death
 * tests and match what the dying process writes.
 */
#include "kClient/settings/SystemSettings.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/tests/CapturedLog.h"
#include "kClient/settings/SettingsTree.h"
#include "kClient/tests/SettingsTestSupport.h"

namespace Kest::Client {
namespace {

using namespace SettingsTesting;

// Writes a fresh file for each test with two unlike regions: NA already has a numeric port, while
// EUW is empty, so an override must both replace a value and create the maps leading to it.
class SystemSettingsTest : public ::testing::Test {
 protected:
  SystemSettingsTest() : path_(folder_ / "system.yaml") {
    WriteBytes(path_,
               "region_data:\n"
               "  NA: {servers: {lcds: {lcds_port: 2099}}}\n"
               "  EUW: {}\n");
  }
  BindingProperty Load(std::vector<std::string> arguments) {
    return LoadSystemSettings(path_, arguments);
  }
  static std::string At(const BindingProperty& tree, const std::string& region,
                        const std::string& member) {
    return GetValueAtPath(tree, "region_data/" + region + "/" + member).ToString();
  }

  ScratchFolder folder_;
  std::string path_;
};

TEST_F(SystemSettingsTest, ServerOverridesLandInEveryRegionAsText) {
  // Besides plain options, the table fixes precedence and spelling: a "--servers" option beats its
  // "--t" form wherever it stands, the correctly spelt TLS parameter beats the misspelt one, and
  // "--t.lq" is a base that gets a path appended, whereas login_queue_url is taken as given.
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* member;
    const char* expected;
  } cases[] = {
      {"option", {"--servers.chat.chat_host=h"}, "servers/chat/chat_host", "h"},
      {"legacy parameter", {"--t.chatport=5223"}, "servers/chat/chat_port", "5223"},
      {"option beats legacy", {"--t.lcdshost=b", "--servers.lcds.lcds_host=a"},
       "servers/lcds/lcds_host", "a"},
      {"login queue base", {"--t.lq=https://q"}, "servers/lcds/login_queue_url",
       "https://q/login-queue/rest/queues/vsg"},
      {"login queue option as given",
       {"--t.lq=https://q", "--servers.lcds.login_queue_url=https://full"},
       "servers/lcds/login_queue_url", "https://full"},
      {"misspelt tls parameter", {"--t.ldcstls=true"}, "servers/lcds/use_tls", "true"},
      {"tls parameter first", {"--t.ldcstls=b", "--t.lcdstls=a"}, "servers/lcds/use_tls", "a"},
      {"heartbeat without suffix", {"--servers.kmx.kmx_heartbeat_interval=30"},
       "servers/kmx/kmx_heartbeat_interval_seconds", "30"},
      {"platform id", {"--t.ksn_platform_id=NA1"}, "ksn_platform_id", "NA1"},
      {"number replaced by text", {"--t.lcdsport=2100"}, "servers/lcds/lcds_port", "2100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BindingProperty tree = Load(c.arguments);
    for (const char* region : {"NA", "EUW"}) {
      const BindingProperty value =
          GetValueAtPath(tree, std::string("region_data/") + region + "/" + c.member);
      // The type is checked as well as the text: the port 2099 in NA was a number in the file, but
      // its replacement is the string "2100".
      EXPECT_TRUE(value.IsString()) << region;
      EXPECT_EQ(value.AsString(), c.expected) << region;
    }
  }
}

TEST_F(SystemSettingsTest, LandingUrlIsTopLevelAndOverridePathIsLogged) {
  CapturedLog log;
  const std::string other = folder_ / "other.yaml";
  WriteBytes(other, "region_data: {KR: {}}\n");
  // The path passed in is a bare name; the file in the scratch folder is reached through the
  // override argument. The log line must name both.
  const BindingProperty tree = LoadSystemSettings(
      "system.yaml", std::vector<std::string>{"--system-yaml-override=" + other,
                                              "--landing-url=https://land"});
  EXPECT_EQ(tree.GetMember("landing_url").AsString(), "https://land");
  // The landing URL must not be copied into the regions as the server overrides are.
  EXPECT_TRUE(GetValueAtPath(tree, "region_data/KR/landing_url").IsEmpty());
  CapturedLog::Line line;
  ASSERT_TRUE(log.Find("'system.yaml' path override: '" + other + "'", &line));
  EXPECT_EQ(line.level, kLogAlways);
}

TEST_F(SystemSettingsTest, RegionDataOfTheWrongTypeIgnoresOverrides) {
  // A list has no named regions to write into, so the override is dropped and the list keeps its
  // two entries.
  WriteBytes(path_, "region_data: [NA, EUW]\n");
  const BindingProperty tree = Load({"--servers.chat.chat_host=h"});
  EXPECT_TRUE(tree.GetMember("region_data").IsCollection());
  EXPECT_EQ(tree.GetMember("region_data").Size(), 2u);
}

using SystemSettingsDeathTest = SystemSettingsTest;

TEST_F(SystemSettingsDeathTest, UnreadableFileEndsTheProcess) {
  // In this style the child process runs the test again from its start, so whatever a death
  // statement needs must be set up by the code before it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Death tests run again in a new process, with a new scratch folder.
  const std::string missing = "/nonexistent/kest/system.yaml";
  EXPECT_DEATH(LoadSystemSettings(missing, {}),
               "Failed to load system settings file: \"" + missing + "\"");
  // Before it, the folder the file was taken from; for a bare name, the
  // working directory.
  EXPECT_DEATH(LoadSystemSettings(missing, {}),
               "The system settings file \"" + missing +
                   "\" is taken from the folder '/nonexistent/kest'");
  // The working directory is changed inside the statement, so it changes in the child alone and
  // later tests are not affected.
  EXPECT_DEATH(
      {
        std::filesystem::current_path("/");
        LoadSystemSettings("no-such-system.yaml", {});
      },
      "The system settings file \"no-such-system.yaml\" is taken from the folder '/'");
  // A valid document of 22 bytes. The oversized case pads it with a comment to 22 + 1 + (4194304 -
  // 23) + 1 = 4194305 bytes, so its size is the sole reason to fail.
  const std::string good = "region_data: {NA: {}}\n";
  // In the alias case each level repeats the one before ten times, so a few short lines stand for
  // 10^6 scalars under "f": a bound on file size alone would not stop it.
  struct Case {
    const char* name;
    std::string text;
    std::string told = "ALE-CA900FE5";  // in what the process writes as it ends
  } cases[] = {
      {"malformed", "region_data: {NA: [\n"},
      {"one byte past the byte bound",
       good + "#" + std::string(kMaxSettingsFileBytes - good.size() - 1, '-') + "\n",
       "passes its bound of 4194304 bytes"},
      {"alias bomb",
       "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
       "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
       "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
       "f: [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child runs this line too and so fills the file in its own scratch folder before it loads
    // it.
    WriteBytes(path_, c.text);
    EXPECT_DEATH(Load({}), c.told);
  }
}

}  // namespace
}  // namespace Kest::Client
