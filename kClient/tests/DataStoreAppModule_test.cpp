/*
 * Tests the settings module both by direct calls and by requests that a second module sends
 * through the host's in-process server. A POST travels from the caller through the route to the
 * module, changes the settings tree, is saved to a YAML file in a scratch folder and is then
 * announced as events, which the tests receive by pumping the host. Most tests compare three
 * things after a write: the answer, the tree and the file's bytes, since a refused write must
 * leave the last two as they were.
 */
#include "kClient/api/DataStoreAppModule.h"

#include <gtest/gtest.h>

#include "foundation/tests/FilesTestSupport.h"
#include "kClient/settings/InstallSettings.h"
#include "kClient/settings/LegacyPeerToPeerSetting.h"
#include "kClient/settings/SettingsTree.h"
#include "kClient/tests/ModuleTestHost.h"
#include "kClient/tests/SettingsTestSupport.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/server/RestRegistration.h"

namespace Kest::Client {
namespace {

using namespace SettingsTesting;

// A caller module that sends in-process requests.
class CallerModule final : public RemoteAppModule {
 public:
  // Adds nothing to its base class. It gives the tests a sender and subscriber apart from the
  // module under test, so requests and events take the route between modules.
  explicit CallerModule(IModuleHost& host)
      : RemoteAppModule(host, "caller", ThreadingModel::kMainThread) {}
};

class DataStoreTest : public ::testing::Test {
 protected:
  // The settings start with a system tree of two regions and an install tree whose globals hold
  // just region and locale; a later test relies on that count of two. The body then takes both
  // modules through the same start-up steps.
  DataStoreTest()
      : context_(sink_, "", ""),
        settings_(&context_, folder_.Path().string(), folder_ / "Config/settings.yaml",
                  Yaml(kTwoRegionSystemYaml), Yaml("globals:\n  region: NA\n  locale: en_US\n"),
                  ImportLegacyPeerToPeerSetting),
        module_(host_, settings_),
        caller_(host_) {
    // The casts give both pointers one type, which the braced list needs.
    for (RemoteAppModule* module : {static_cast<RemoteAppModule*>(&module_),
                                    static_cast<RemoteAppModule*>(&caller_)}) {
      module->SetRemotingServer(&host_.Server());
      module->RegisterPluginTypes(host_.Server());
      module->SetUpServiceProxy(static_cast<uint32_t>(module->CallerId()), module->Name(),
                                kServiceProxySource);
      module->RegisterApi(host_.Server());
    }
    // Refreshed once after the loop, when both modules have registered their functions, so that
    // the routes cover both.
    host_.RefreshInProcessRoutes();
  }

  // The order of these members matters. They are built from top to bottom and destroyed in
  // reverse: the context uses the sink, the settings use the context and the folder, and the
  // module uses the settings.
  Testing::TestModuleHost host_;
  ScratchFolder folder_;
  RecordingSink sink_;
  TelemetryEventContext context_;
  InstallSettings settings_;
  DataStoreAppModule module_;
  CallerModule caller_;
};

TEST_F(DataStoreTest, PostStoresSavesAndAnnounces) {
  // Both handlers append to one list, so it also records the order in which the events came in:
  // the topic's event before the general one.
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
  // The events are not expected to be there when Request returns; the host is pumped until both
  // have arrived, and the test stops here if they do not.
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
  // The system settings are a tree of their own, reached by the same kind of path but by another
  // method.
  EXPECT_EQ(module_.GetSystemSetting("region_data/NA/web_region").AsString(), "na");
  EXPECT_TRUE(module_.GetSystemSetting("region_data/XX").IsEmpty());
  EXPECT_EQ(module_.GetInstallDirectory(), folder_.Path().string());

  // Odd paths are member names, never files; none crashes.
  for (const char* path : {"x//y", "x/", "/x", "%2F..%2F", "../..", ""}) {
    EXPECT_FALSE(module_.SetInstallSetting(path, value).HasMessage()) << path;
    EXPECT_EQ(module_.GetInstallSetting(path).AsInt64(), 5) << path;
  }
  // A tree too deep to be read back is refused, names the part that is too
  // deep, and changes nothing.
  std::string deepPath;
  // 1000 times "d/" and the leaf make the 1001 segments that the refusal names.
  for (int i = 0; i < 1000; ++i) deepPath += "d/";
  deepPath += "leaf";
  BindingProperty deepValue;
  BindingProperty* node = &deepValue;
  // Each turn appends one child and steps into it. The 997 turns make 997 nested levels, and the
  // number put into the innermost one is level 998, two more than a path of two segments allows.
  for (int i = 1; i < 998; ++i) node = &node->Append();
  *node = int64_t{1};  // 998 levels
  BindingProperty fits;
  node = &fits;
  // 995 turns and the number make 996 levels, exactly the most that is allowed.
  for (int i = 1; i < 996; ++i) node = &node->Append();
  *node = int64_t{1};  // 996 levels, the most under "d/deep"
  // The rows hold references to the values, so the properties above must outlive the table.
  struct Row {
    const char* name;
    std::string path;
    const BindingProperty& value;
    const char* refusal;  // nullptr: stored
  } rows[] = {
      {"a path too deep for any value", deepPath, value,
       "The settings path is nested too deeply: its 1001 segments leave no level for a value "
       "within the 1000 levels of the settings file"},
      {"a value too deep under its path", "d/deep", deepValue,
       "The settings value is nested too deeply: under a path of 2 segments it may nest at most "
       "996 levels (the settings file holds 1000)"},
      {"the deepest value that fits", "e/deep", fits, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Failure refused = module_.SetInstallSetting(row.path, row.value);
    if (row.refusal == nullptr) {
      EXPECT_FALSE(refused.HasMessage()) << refused.GetMessage();
      continue;
    }
    EXPECT_EQ(refused.code, 400);
    EXPECT_STREQ(refused.GetMessage(), row.refusal);
  }
  // Both refused paths begin with "d". Had a write created its members before the depth was
  // checked, a part of the path would be left here.
  EXPECT_FALSE(settings_.GetInstall().HasMember("d"));
  EXPECT_TRUE(settings_.GetInstall().HasMember("e"));
  std::string fine;
  // 900 folders and the leaf make 901 segments, a deep path that still leaves room for a value.
  for (int i = 0; i < 900; ++i) fine += "f/";
  fine += "leaf";
  EXPECT_FALSE(module_.SetInstallSetting(fine, value).HasMessage());
  EXPECT_EQ(module_.GetInstallSetting(fine).AsInt64(), 5);
  // What was written reads back from the file.
  BindingResult stored = ParseYamlFile(folder_ / "Config/settings.yaml");
  // The file also holds the 996-level value stored under "e", so a successful parse shows that the
  // deepest accepted value can be read back too.
  ASSERT_TRUE(stored.Succeeded()) << stored.GetErrorMessage();
  EXPECT_EQ(GetValueAtPath(stored.value.GetMember("install"), fine).ToInt64(), 5);
}

TEST_F(DataStoreTest, WritesPastTheValueOrFileBoundAreRefusedAndTheFileKept) {
  // Small bounds: the file holds the globals and three values.
  constexpr size_t kValueBytes = 2048;
  settings_.SetWriteBounds(kValueBytes, 7000);
  const std::string file = folder_ / "Config/settings.yaml";
  BindingProperty filler;
  // 1984 bytes, below the bound for one value. Three of them come to 5952 and fit into the 7000 of
  // the file, but a fourth would make 7936.
  filler = std::string(kValueBytes - 64, 'f');
  for (const char* path : {"fill/0", "fill/1", "fill/2"}) {
    ASSERT_FALSE(module_.SetInstallSetting(path, filler).HasMessage()) << path;
  }
  BindingProperty past;
  // 2049 bytes, one past the bound for a value, so this write is refused whatever the size of the
  // file.
  past = std::string(kValueBytes + 1, 'p');
  struct Case {
    const char* name;
    const BindingProperty& value;
    const char* refusal;
  } cases[] = {
      {"one value past its bound", past, "more than the 2048 an install setting may hold"},
      {"the file past its bound", filler, "more than their limit of 7000"},
  };
  // Both cases write to the same path. The first is refused for the value's size and the second,
  // whose value is small enough, only for the size the file would get.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = ReadBytes(file);
    const Failure refused = module_.SetInstallSetting("big/value", c.value);
    EXPECT_EQ(refused.code, 413);
    EXPECT_NE(std::string(refused.HasMessage() ? refused.GetMessage() : "").find(c.refusal),
              std::string::npos)
        << refused.GetMessage();
    // Comparing inside EXPECT_TRUE keeps a failure from printing both files in full.
    EXPECT_TRUE(ReadBytes(file) == before);
    EXPECT_FALSE(settings_.GetInstall().HasMember("big"));
  }
  // A write that makes room is taken, and then the refused one.
  BindingProperty small;
  small = "s";
  // Replacing 1984 bytes by a single one frees the room that the fourth filler needs, so the write
  // refused above now fits.
  EXPECT_FALSE(module_.SetInstallSetting("fill/0", small).HasMessage());
  EXPECT_FALSE(module_.SetInstallSetting("big/value", filler).HasMessage());
  EXPECT_NE(ReadBytes(file).find(filler.AsString()), std::string::npos);

  // A file of exactly the bound is taken, one byte more is not.
  BindingProperty edge;
  edge = "x";
  ASSERT_FALSE(module_.SetInstallSetting("edge", edge).HasMessage());
  // The file now holds a value of one byte. A value of 100 bytes makes it 99 bytes longer, which
  // is exactly the bound, and 101 bytes pass it by one.
  const size_t bound = ReadBytes(file).size() + 99;
  settings_.SetWriteBounds(kValueBytes, bound);
  edge = std::string(100, 'x');
  EXPECT_FALSE(module_.SetInstallSetting("edge", edge).HasMessage());
  EXPECT_EQ(ReadBytes(file).size(), bound);
  const std::string atBound = ReadBytes(file);
  edge = std::string(101, 'x');
  // At 101 bytes the value is far below its own bound of 2048, so the 413 can come only from the
  // file's bound.
  EXPECT_EQ(module_.SetInstallSetting("edge", edge).code, 413);
  EXPECT_TRUE(ReadBytes(file) == atBound);
}

// What the POST route refuses with the store's own bounds: the answer names
// why, the tree and the file stay as they were, and later writes are saved.
TEST_F(DataStoreTest, RefusedPostsAnswerWhyAndKeepTheFile) {
  const std::string file = folder_ / "Config/settings.yaml";
  // Expects the parse to succeed even for the bad bytes and the lone surrogate: the JSON reader
  // lets them through, and it is the settings store that must refuse them.
  auto json = [](const std::string& text) {
    BindingResult parsed = ParseJson(text);
    EXPECT_TRUE(parsed.Succeeded()) << text;
    return parsed.value;
  };
  BindingProperty pastValueBound;
  // One byte past the store's default bound, which this test leaves in force by not calling
  // SetWriteBounds.
  pastValueBound = std::string(kMaxInstallSettingValueBytes + 1, 'p');
  // Unlike the table in the test before, this one holds its values by copy, as the helper returns
  // temporaries.
  struct Case {
    const char* name;
    std::string path;
    BindingProperty value;
    int32_t status;
    const char* refusal;
  } cases[] = {
      {"a text that is not UTF-8", "globals/x", json("\"abc\xdd\""), 400,
       "A text that is not UTF-8 cannot be written as YAML, so the install settings cannot "
       "hold the value"},
      {"a lone surrogate", "globals/x", json(R"({"a": "\udc00"})"), 400,
       "A text that is not UTF-8 cannot be written as YAML"},
      {"a member name that is not UTF-8 in the value", "globals/x", json("{\"\xdd\": 1}"), 400,
       "A member name that is not UTF-8 cannot be written as YAML, so the install settings "
       "cannot hold the value"},
      {"a member name that is not UTF-8 in the path", "globals/\xdd", json("\"abc\""), 400,
       "A member name that is not UTF-8 cannot be written as YAML, so the install settings "
       "cannot hold the settings path"},
      {"a value past its bound", "globals/x", pastValueBound, 413,
       "more than the 262144 an install setting may hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = ReadBytes(file);
    const Failure refused = caller_.Request(
        HttpMethod::Post, "/data-store/v1/install-settings/" + c.path, {{"data", c.value}});
    EXPECT_EQ(refused.code, c.status);
    EXPECT_NE(std::string(refused.HasMessage() ? refused.GetMessage() : "").find(c.refusal),
              std::string::npos)
        << refused.GetMessage();
    EXPECT_TRUE(ReadBytes(file) == before);
    // The globals still have only the region and locale they started with, so neither "x" nor the
    // badly named member was added.
    EXPECT_EQ(settings_.GetInstall().GetMember("globals").Members()->size(), 2u);
  }
  // Later writes and region changes are saved, and a new store reads them.
  BindingProperty later;
  later = "later";
  EXPECT_FALSE(caller_.Request(HttpMethod::Post, "/data-store/v1/install-settings/globals/y",
                               {{"data", later}})
                   .HasMessage());
  module_.OnRegionLocaleChanged("EUW", "de_de");
  // A second store is built from the saved file alone, so what it returns has been through the
  // disk and not just through the first store's tree.
  InstallSettings reread(&context_, folder_.Path().string(), file, Yaml(kTwoRegionSystemYaml),
                         ParseYamlFile(file).value, ImportLegacyPeerToPeerSetting);
  EXPECT_EQ(GetValueAtPath(reread.Root(), "globals/y").AsString(), "later");
  EXPECT_EQ(reread.GetLocale(), "de_DE");

  // A file that cannot be written: refused, reported, and the tree kept.
  fs::remove(file);
  // A folder now has the settings file's name. A save ends by renaming its temporary file to that
  // name, and a file cannot be renamed onto a folder.
  fs::create_directories(file);
  const Failure unsaved = caller_.Request(
      HttpMethod::Post, "/data-store/v1/install-settings/globals/z", {{"data", later}});
  EXPECT_EQ(unsaved.code, 500);
  EXPECT_NE(std::string(unsaved.HasMessage() ? unsaved.GetMessage() : "").find("not saved"),
            std::string::npos);
  EXPECT_FALSE(settings_.GetInstall().GetMember("globals").HasMember("z"));
  // The sink collects over the whole test, so a count of one also shows that the refusals above,
  // with 400 and 413, reported nothing.
  ASSERT_EQ(sink_.events.size(), 1u);
  EXPECT_EQ(sink_.events[0].second.at("event_name"), "save_user_settings_failed");
}

// A POST whose save fails at any step is answered 500 with the system's
// reason. Until the rename the file and the tree keep their old value; a
// folder that cannot be synced after it leaves the value in both (the file
// holds it), announced, but the answer says it may not survive a power cut.
TEST_F(DataStoreTest, APostFailedAtAnyStepOfItsSaveIsAnswered500) {
  const std::string config = folder_ / "Config";
  const std::string file = config + "/settings.yaml";
  // Steps on the settings folder and its files; "settings.yaml.tmp" for a
  // save's temporary file.
  const auto name = [&](std::string path) -> std::string {
    while (path.ends_with("/")) path.pop_back();
    // The step names must be fixed texts, so the scratch folder's path is removed from them. Paths
    // outside the settings folder get an empty name.
    if (path == config) return "Config";
    if (path.rfind(config + "/", 0) != 0) return "";
    const std::string last = path.substr(config.size() + 1);
    // Whatever a save calls its temporary file, a name that ends with ".tmp" is reported as
    // "settings.yaml.tmp", so the lists below can be compared word for word.
    return last.ends_with(".tmp") ? "settings.yaml.tmp" : last;
  };
  std::vector<std::string> seen;
  caller_.SubscribeTyped("OnJsonApiEvent_data-store_v1_install-settings",
                         RemoteAppModule::ResourceHandler([&](const PluginResourceEvent& e) {
                           seen.push_back(e.data.ToString());
                         }),
                         false);
  // Every post writes to the same member, so each saved value replaces the one before it.
  const auto post = [&](const std::string& text) {
    BindingProperty value;
    value = text;
    return caller_.Request(HttpMethod::Post, "/data-store/v1/install-settings/globals/x",
                           {{"data", value}});
  };
  {
    // Without a failing step the layer only records, and this first save sets the value "whole"
    // that the failed ones must keep.
    TestSupport::StepFileSystem layer(name);
    ASSERT_FALSE(post("whole").HasMessage());
    // The order is what keeps the file whole: the new content is written, synced and closed under
    // a temporary name before the rename replaces the old file, and the folder is synced last so
    // that the rename itself reaches the disk.
    EXPECT_EQ(layer.Steps(),
              (std::vector<std::string>{"open settings.yaml.tmp", "write settings.yaml.tmp",
                                        "sync settings.yaml.tmp", "close settings.yaml.tmp",
                                        "rename settings.yaml.tmp settings.yaml", "open Config",
                                        "sync Config", "close Config"}));
  }
  const std::string notSaved = "The install settings were not saved: ";
  const std::string notDurable =
      "The install settings were saved, but may not survive a power cut: Couldn't sync folder: " +
      config + ": Input/output error";
  // The order of the rows matters. Those that keep the old value come first, because they expect
  // to find "whole"; after the row "open Config" the tree holds a newer value.
  const struct {
    const char* step;
    std::string answer;
    bool kept;  // the file and the tree hold the new value
  } cases[] = {
      {"open settings.yaml.tmp", notSaved + "Couldn't open file: " + file + ": Input/output error",
       false},
      {"write settings.yaml.tmp",
       notSaved + "Couldn't write file: " + file + ": Input/output error", false},
      {"sync settings.yaml.tmp",
       notSaved + "Couldn't write file: " + file + ": Input/output error", false},
      {"close settings.yaml.tmp",
       notSaved + "Couldn't write file: " + file + ": Input/output error", false},
      {"rename settings.yaml.tmp settings.yaml",
       notSaved + "Couldn't write file: " + file + ": Input/output error", false},
      {"open Config", notDurable, true},
      {"sync Config", notDurable, true},
  };
  // Starts at 1 for the event of the first, successful save.
  size_t announced = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("failed at ") + c.step);
    const std::string before = ReadBytes(file);
    Failure answered;
    {
      TestSupport::StepFileSystem layer(name, c.step);
      // The name of the step is also the value that is posted, so each row writes a text of its
      // own and the checks can tell which one was stored.
      answered = post(c.step);
      // Without this a row whose step was never reached would look like a save that worked.
      EXPECT_TRUE(layer.Failed());
    }
    EXPECT_EQ(answered.code, 500);
    const std::string message = answered.HasMessage() ? answered.GetMessage() : "";
    // Only the end of the message is compared, as other text and a colon stand before the reason.
    EXPECT_TRUE(message.ends_with(": " + c.answer)) << message;
    EXPECT_EQ(module_.GetInstallSetting("globals/x").AsString(), c.kept ? c.step : "whole");
    if (c.kept) {
      ++announced;
      EXPECT_NE(ReadBytes(file).find(c.step), std::string::npos);
    } else {
      EXPECT_TRUE(ReadBytes(file) == before);
    }
    // The only entry left in the folder must be the settings file, so a failed save has removed
    // its temporary file.
    EXPECT_EQ(fs::directory_iterator(config)->path().filename(), "settings.yaml");
    EXPECT_EQ(std::distance(fs::directory_iterator(config), fs::directory_iterator()), 1);
  }
  // Waits for three events: the first save and the two rows that kept their value. The exact
  // comparison then shows that none of the five failed saves was announced.
  ASSERT_TRUE(host_.PumpUntil([&] { return seen.size() >= announced; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"whole", "open Config", "sync Config"}));
}

TEST_F(DataStoreTest, FourRoutesAreRegistered) {
  // The plus sign lets the path part contain slashes, so one route serves "globals/locale" as well
  // as deeper members. The install directory takes no path.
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
