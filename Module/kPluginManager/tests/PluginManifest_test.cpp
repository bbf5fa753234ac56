/*
 * Runs PluginMetadata::LoadManifest on small JSON manifests and checks its return value, the
 * fields it fills and the exact lines it logs. Manifests are written under a temporary root
 * directory and read back through a PluginFileSystem on that root. Results stay in the metadata
 * object, so a case that needs a blank start builds its own PluginMetadata over the fixture's file
 * system.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Module/kPluginManager/PluginMetadata.h"
#include "Module/kPluginManager/tests/PluginTestSupport.h"
#include "foundation/FileProvider.h"
#include "foundation/tests/FilesTestSupport.h"
#include "remoting/binding/JsonReader.h"

namespace Kest::Client {
namespace {

using Lines = std::vector<std::string>;
using TestSupport::PluginLines;

class PluginManifestTest : public TestSupport::DefaultProviderTest {
 protected:
  // Writes the manifest under the root and loads it; the lines logged.
  Lines Load(const std::string& content, bool* result,
             const std::string& name = kDefaultPluginManifestName) {
    dir_.Write("root/" + name, content);
    // Capturing begins just before the load, so the returned lines come from this call alone.
    CapturedLog log;
    *result = metadata_.LoadManifest(name);
    return PluginLines(log);
  }

  // The order of these three members matters: files_ is built from the path in dir_, and metadata_
  // receives a pointer to files_. Destruction runs in reverse, so the directory outlives both.
  Kest::TestSupport::TempDir dir_;
  PluginFileSystem files_{dir_ / "root", std::nullopt};
  PluginMetadata metadata_{&files_, ""};
};

// Logged once the JSON has parsed, before its structure is checked, so it also precedes the errors
// of manifests that are then rejected.
constexpr char kLoaded[] = "ALWAYS Loaded plugin manifest file plugin-manifest.json.";

TEST_F(PluginManifestTest, MissingOrInvalidFiles) {
  CapturedLog log;
  // Nothing has been written to the directory yet, so the file can't be opened.
  EXPECT_FALSE(metadata_.LoadManifest("plugin-manifest.json"));
  EXPECT_EQ(PluginLines(log), Lines{"ERROR Could not load plugin manifest file "
                                    "plugin-manifest.json because: Could not open json file "
                                    "plugin-manifest.json."});
  // Starts as true so that the false below must come from the load.
  bool ok = true;
  const std::string broken = "{\"id\": 1,";
  // The expected text takes its reason from ParseJson on the same input, so rewording a parser
  // message doesn't break this test.
  EXPECT_EQ(Load(broken, &ok), Lines{"ERROR Could not load plugin manifest file "
                                     "plugin-manifest.json because: " +
                                     ParseJson(broken).GetErrorMessage()});
  EXPECT_FALSE(ok);
}

TEST_F(PluginManifestTest, StructuralErrors) {
  // The members are checked in the order id, preloaded_plugins, plugins. The "no id" input lacks
  // preloaded_plugins as well, yet only the id is reported.
  struct Case {
    const char* name;
    const char* content;
    const char* error;
  } cases[] = {
      {"array root", "[]", "Plugin manifest is missing the root-level structure."},
      {"no id", "{\"plugins\":[]}", "Plugin manifest is missing an id field."},
      {"no preloaded", "{\"id\":1,\"plugins\":[]}",
       "Plugin manifest is missing a preloaded_plugins collection."},
      {"plugins not an array", "{\"id\":1,\"preloaded_plugins\":[],\"plugins\":{}}",
       "Plugin manifest is missing a plugins collection."},
      {"element not an object", "{\"id\":1,\"preloaded_plugins\":[1],\"plugins\":[]}",
       "Plugin manifest has malformed preloaded_plugins collection element."},
      {"element without version",
       "{\"id\":1,\"preloaded_plugins\":[{\"name\":\"kpf-be-a\"}],\"plugins\":[]}",
       "Plugin manifest has malformed preloaded_plugins collection element."},
      {"as a text",
       "{\"id\":1,\"preloaded_plugins\":[],\"plugins\":[{\"name\":\"kpf-be-x\",\"version\":"
       "\"1.0.0\",\"as\":\"kpf-be-y\"}]}",
       "plugins kpf-be-x has non-array 'as' property with type string."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case keeps entries read by an earlier one from carrying over.
    PluginMetadata metadata(&files_, "");
    dir_.Write("root/plugin-manifest.json", c.content);
    CapturedLog log;
    EXPECT_FALSE(metadata.LoadManifest("plugin-manifest.json"));
    // Exactly one error is expected, since loading stops at the first structural fault.
    EXPECT_EQ(PluginLines(log), (Lines{kLoaded, std::string("ERROR ") + c.error}));
  }
}

TEST_F(PluginManifestTest, EntriesAffinitiesAndAliases) {
  bool ok = false;
  // Covers the tolerated oddities together: a numeric id, an unknown member, a null affinity, a
  // non-text affinity element and an affinity that is no array. None of them makes the load fail.
  const Lines lines = Load(R"({"id": 42, "extra": true,
    "preloaded_plugins": [
      {"name": "kpf-be-a", "version": "1.2.3", "affinity": null, "as": ["kpf-be-shared"]}],
    "plugins": [
      {"name": "kpf-be-x", "version": "1.2", "affinity": ["s", 1, "t"], "as": []},
      {"name": "kpf-fe-y", "version": "2.0.0-rc+b", "affinity": 5,
       "as": ["kpf-be-shared", "kpf-be-other"]}]})",
                           &ok);
  EXPECT_TRUE(ok);
  // The null affinity of kpf-be-a counts as absent and logs nothing; only the bad element and the
  // number 5 are reported.
  EXPECT_EQ(lines, (Lines{kLoaded,
                          "ERROR Plugin kpf-be-x has a malformed affinity in its "
                          "collection.",
                          "ERROR Plugin kpf-fe-y has a malformed affinity collection."}));
  EXPECT_EQ(metadata_.manifestId, "42");
  ASSERT_EQ(metadata_.preloadedPlugins.size(), 1u);
  ASSERT_EQ(metadata_.plugins.size(), 2u);
  EXPECT_EQ(metadata_.preloadedPlugins[0].version, SemanticVersion(1, 2, 3));
  EXPECT_TRUE(metadata_.preloadedPlugins[0].affinity.empty());
  // The 1 is dropped and its neighbours are kept in order.
  EXPECT_EQ(metadata_.plugins[0].affinity, (std::vector<std::string>{"s", "t"}));
  // A version with two parts gives the default SemanticVersion, with no log line and no failure.
  EXPECT_TRUE(metadata_.plugins[0].version.IsIdenticalTo(SemanticVersion()));  // "1.2"
  EXPECT_TRUE(metadata_.plugins[1].version.IsIdenticalTo(SemanticVersion(2, 0, 0, "rc", "b")));
  EXPECT_TRUE(metadata_.plugins[1].affinity.empty());
  // Three alias texts give two keys, because kpf-be-shared is claimed twice. The later claim, by
  // kpf-fe-y, replaces that of kpf-be-a.
  EXPECT_EQ(metadata_.aliases.size(), 2u);
  EXPECT_EQ(metadata_.aliases.at(PluginName("kpf-be-shared")).fullName, "kpf-fe-y");
  EXPECT_EQ(metadata_.aliases.at(PluginName("kpf-be-other")).fullName, "kpf-fe-y");
  EXPECT_TRUE(metadata_.manifestValue.GetMember("extra").AsBool());
}

TEST_F(PluginManifestTest, EmptyCollectionsAndPartialReads) {
  bool ok = false;
  EXPECT_EQ(Load(R"({"id":"m","preloaded_plugins":[],"plugins":[]})", &ok), Lines{kLoaded});
  EXPECT_TRUE(ok);
  EXPECT_TRUE(metadata_.plugins.empty());

  PluginMetadata partial(&files_, "");
  dir_.Write("root/plugin-manifest.json",
             R"({"id":"m","preloaded_plugins":[{"name":"kpf-be-a","version":"1.0.0"}]})");
  CapturedLog log;
  // The plugins collection is absent, so the load fails, but the id and preloaded entries read
  // before that point remain. A false result doesn't mean the object is untouched.
  EXPECT_FALSE(partial.LoadManifest("plugin-manifest.json"));
  EXPECT_EQ(partial.preloadedPlugins.size(), 1u);
  EXPECT_EQ(partial.manifestId, "m");
}

TEST_F(PluginManifestTest, ManifestNameChoosesTheFile) {
  // The default file is unparsable, so this test can pass only if the given name is the one
  // opened.
  dir_.Write("root/plugin-manifest.json", "broken");
  bool ok = false;
  const Lines lines =
      Load(R"({"id":1,"preloaded_plugins":[],"plugins":[{"name":"kpf-be-b","version":"1.0.0"}]})",
           &ok, "other.json");
  EXPECT_TRUE(ok);
  EXPECT_EQ(lines, Lines{"ALWAYS Loaded plugin manifest file other.json."});
  EXPECT_EQ(metadata_.plugins.at(0).name.fullName, "kpf-be-b");
}

TEST_F(PluginManifestTest, ShortAndOddNamesDoNotStopReading) {
  bool ok = false;
  const Lines lines = Load(
      R"({"id":1,"preloaded_plugins":[],"plugins":[{"name":"","version":"1.0.0"},
          {"name":12,"version":3,"as":[null, "kpf"]}]})",
      &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(metadata_.plugins.size(), 2u);
  EXPECT_EQ(metadata_.plugins[1].name.fullName, "12");
  // Four names are built: the empty one, "12" from the number, the null alias and "kpf". With the
  // load line that makes five; the numeric version adds none.
  EXPECT_EQ(lines.size(), 5u);  // the load line and one unknown-type line per name
}

}  // namespace
}  // namespace Kest::Client
