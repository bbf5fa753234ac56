/*
 * Builds a plugin root in a temporary directory, loads its manifest and description files through
 * PluginMetadata, and compares the parsed descriptions and the exact log lines with the expected
 * ones. A loading test calls Manifest first, because LoadDescriptions works from the entries that
 * the manifest load left in metadata_; it then calls Load and reads the outcome through Get. Tests
 * that loop over cases assign a new PluginMetadata each time, so that one case cannot see the
 * descriptions of the case before. The last test goes the other way and turns a description
 * resource back into a value and JSON text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Module/kPluginManager/PluginMetadata.h"
#include "Module/kPluginManager/tests/PluginTestSupport.h"
#include "foundation/FileProvider.h"
#include "foundation/tests/FilesTestSupport.h"
#include "remoting/binding/JsonWriter.h"
#include "remoting/binding/Registry.h"

namespace Kest::Client {
namespace {

using Lines = std::vector<std::string>;
using TestSupport::PluginLines;

// A description text of name at version with extra members appended.
std::string Desc(const std::string& name, const std::string& version,
                 const std::string& extra = "") {
  // The parts are pasted in without JSON escaping, so name and version must not need any. The text
  // in extra is raw members without a leading comma: "\"k\":1" gives
  // {"name":"n","version":"1.0.0","k":1}.
  return "{\"name\":\"" + name + "\",\"version\":\"" + version + "\"" +
         (extra.empty() ? "" : "," + extra) + "}";
}

// GoogleTest builds a new fixture for each test, so the directory, the metadata and the registry
// are shared only by the cases inside one test.
class PluginDescriptionsTest : public TestSupport::DefaultProviderTest {
 protected:
  void SetUp() override {
    DefaultProviderTest::SetUp();
    registry_.RegisterBuiltins();
    RegisterPluginDescriptionTypes(registry_);
  }

  // Writes the manifest and loads it at once into metadata_, so a test that replaces metadata_ has
  // to do so before this call, or the entries are lost.
  void Manifest(const std::vector<std::pair<std::string, std::string>>& plugins,
                const std::vector<std::pair<std::string, std::string>>& preloaded = {}) {
    auto list = [](const auto& entries) {
      std::string text = "[";
      for (const auto& [name, version] : entries) {
        // A length above 1 means that an entry already follows the opening bracket. No entries at
        // all give "[]".
        if (text.size() > 1) text += ",";
        text += "{\"name\":\"" + name + "\",\"version\":\"" + version + "\"}";
      }
      return text + "]";
    };
    dir_.Write("root/plugin-manifest.json", "{\"id\":1,\"preloaded_plugins\":" + list(preloaded) +
                                                ",\"plugins\":" + list(plugins) + "}");
    // Takes what the manifest load logs. Load opens its own capture later, so the lines it returns
    // come from the descriptions alone.
    CapturedLog quiet;
    ASSERT_TRUE(metadata_.LoadManifest("plugin-manifest.json"));
  }
  // The content is written as it stands, which lets a test store text that is not JSON to show
  // that the file is never opened.
  void Describe(const std::string& name, const std::string& content) {
    dir_.Write("root/" + name + "/description.json", content);
  }
  // Loads the descriptions; the lines logged.
  Lines Load(bool* result, bool ignoreVersions = false,
             std::span<const ExternalHostDescriptions> hosts = {}) {
    // The capture has to exist before LoadDescriptions runs and be read before it goes out of
    // scope.
    CapturedLog log;
    *result = metadata_.LoadDescriptions(ignoreVersions, hosts, registry_);
    return PluginLines(log);
  }
  // at() throws when nothing was loaded under the name, so tests check the load result first. The
  // reference points into metadata_ and ends when metadata_ is replaced or its descriptions are
  // cleared.
  const PluginDescription& Get(const std::string& name) {
    return metadata_.descriptions.at(PluginName(name));
  }

  // The order of these members matters: files_ is built from the path of dir_, and metadata_ is
  // given the address of files_, so each must be constructed after the one it uses.
  Kest::TestSupport::TempDir dir_;
  PluginFileSystem files_{dir_ / "root", std::nullopt};
  PluginMetadata metadata_{&files_, ""};
  BindingRegistry registry_;
};

// The description of kpf-be-c is valid, yet nothing is stored: the wrong name in kpf-be-a ends the
// load before the next manifest entry is taken up.
TEST_F(PluginDescriptionsTest, ADifferentNameStopsLoading) {
  Manifest({{"kpf-be-a", "1.0.0"}, {"kpf-be-c", "1.0.0"}});
  Describe("kpf-be-a", Desc("kpf-be-b", "1.0.0"));
  Describe("kpf-be-c", Desc("kpf-be-c", "1.0.0"));
  bool ok = true;
  EXPECT_EQ(Load(&ok), Lines{"ERROR Plugin desc for kpf-be-a contains a different name: kpf-be-b"});
  EXPECT_FALSE(ok);
  EXPECT_TRUE(metadata_.descriptions.empty());
}

// A newer minor version of the same major is compatible (1.3.0 against 1.2.3), while another major
// or an older minor is not. Build text after "+" is no difference at all; a pre-release tag is
// one, but a compatible one. With ignoreVersions the compatible warning disappears and the
// incompatible error becomes a warning that lets the load succeed.
TEST_F(PluginDescriptionsTest, VersionsAgainstTheManifest) {
  const std::string compatible =
      "Plugin desc for kpf-be-a contains a different version \"%1\" than expected \"%2\" that "
      "is compatible.";
  const std::string incompatible =
      "Plugin desc for kpf-be-a contains a different version \"%1\" than expected \"%2\" that "
      "is incompatible.";
  // The last row pairs "-1.0.0" with 4294967295.0.0 because -1 wrapped into 32 unsigned bits is
  // 4294967295. A parser that let it wrap would find both versions equal; the row demands an
  // invalid version instead, even with ignoreVersions set.
  struct Case {
    const char* described;
    const char* expected;
    bool ignoreVersions;
    bool ok;
    std::string line;  // "" none
  } cases[] = {
      {"1.2.3+build7", "1.2.3", false, true, ""},
      {"1.2.3-beta", "1.2.3", false, true, "WARN " + compatible},
      {"1.2.3-beta", "1.2.3", true, true, ""},
      {"1.3.0", "1.2.3", false, true, "WARN " + compatible},
      {"2.0.0", "1.9.9", false, false, "ERROR " + incompatible},
      {"2.0.0", "1.9.9", true, true, "WARN " + incompatible},
      {"1.1.0", "1.2.0", false, false, "ERROR " + incompatible},
      {"1.0.0", "1.2", false, false, "ERROR " + incompatible},  // the manifest read 0.0.0
      {"x", "1.0.0", false, false,
       "ERROR Plugin desc for kpf-be-a has an invalid version of \"x\"."},
      {"-1.0.0", "4294967295.0.0", true, false,
       "ERROR Plugin desc for kpf-be-a has an invalid version of \"-1.0.0\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.described) + " against " + c.expected);
    metadata_ = PluginMetadata(&files_, "");
    Manifest({{"kpf-be-a", c.expected}});
    Describe("kpf-be-a", Desc("kpf-be-a", c.described));
    // Starts as the opposite of the expected result, so the check below can pass only on a value
    // that Load has written.
    bool ok = !c.ok;
    const Lines lines = Load(&ok, c.ignoreVersions);
    EXPECT_EQ(ok, c.ok);
    // The log shows the manifest version as parsed, not as written, so the expected line is
    // formatted from a parsed version too. The text "1.2" does not parse and therefore appears as
    // 0.0.0.
    SemanticVersion expected;
    expected.Parse(c.expected);
    EXPECT_EQ(lines, c.line.empty() ? Lines{} : Lines{Format(c.line, c.described, expected)});
  }
}

// Threading may be given as a text or as a number, and is kSequential when the description does
// not mention it. All three plugins load without a log line.
TEST_F(PluginDescriptionsTest, ThreadingAndKinds) {
  Manifest({{"kpf-be-a", "1.0.0"}, {"kpf-be-b", "1.0.0"}, {"kpf-be-c", "1.0.0"}});
  Describe("kpf-be-a", Desc("kpf-be-a", "1.0.0",
                            R"("kestMeta":{"threading":"parallel","type":"backend",
                                "subtype":"integration","app":"ap","feature":"fe","mock":"m"})"));
  Describe("kpf-be-b", Desc("kpf-be-b", "1.0.0", R"("kestMeta":{"threading":4})"));
  Describe("kpf-be-c", Desc("kpf-be-c", "1.0.0", R"("kestMeta":{"mock":null})"));
  bool ok = false;
  EXPECT_EQ(Load(&ok), Lines{});
  ASSERT_TRUE(ok);
  EXPECT_EQ(Get("kpf-be-a").threading, PluginThreadingModel::kParallel);
  EXPECT_EQ(Get("kpf-be-b").threading, PluginThreadingModel::kParallel);
  EXPECT_EQ(Get("kpf-be-c").threading, PluginThreadingModel::kSequential);
  EXPECT_EQ(Get("kpf-be-a").metaType, (PluginType{"backend", "integration"}));
  EXPECT_EQ(Get("kpf-be-a").app, "ap");
  EXPECT_EQ(Get("kpf-be-a").feature, "fe");
  EXPECT_EQ(Get("kpf-be-a").mock, "m");
  // A null member counts as absent, so the optional stays empty instead of holding an empty
  // string.
  EXPECT_FALSE(Get("kpf-be-c").mock.has_value());
  EXPECT_TRUE(Get("kpf-be-a").fromOwnFile);
  // No contract is declared here; the one entry is the plugin itself, which is put in front of
  // whatever it declares.
  EXPECT_EQ(Get("kpf-be-a").implements.size(), 1u);
}

// A claim of bundled assets with no bundle behind it is only a warning, and the plugin still
// loads. A locale entry of the wrong shape, a plain text or a list of numbers, is an error that
// fails the load. A null locale passes as an entry without bundles.
TEST_F(PluginDescriptionsTest, AssetBundles) {
  const std::string warn =
      "WARN Plugin desc for kpf-fe-a should specify \"hasBundlesAssets\"=\"false\" if it "
      "doesn't have bundled assets or specify either \"globalAssetBundles\" or "
      "\"perLocaleAssetBundles\" if it has bundled assets.";
  struct Case {
    const char* name;
    const char* meta;
    bool ok;
    Lines lines;
  } cases[] = {
      {"claimed but none", R"({"hasBundledAssets":true,"globalAssetBundles":[]})", true, {warn}},
      {"claimed with a null locale",
       R"({"hasBundledAssets":true,
         "perLocaleAssetBundles":{"en_US":null}})",
       true,
       {warn}},
      {"locale as a text",
       R"({"perLocaleAssetBundles":{"en_US":"a.wad"}})",
       false,
       {"ERROR Plugin desc for kpf-fe-a has a perLocalAssetBundles entry that is not a "
        "collection."}},
      {"locale of numbers",
       R"({"perLocaleAssetBundles":{"en_US":[1]}})",
       false,
       {"ERROR Plugin desc for kpf-fe-a has a perLocalAssetBundles entry that is not a "
        "collection of strings."}},
      {"bundles listed",
       R"({"hasBundledAssets":true,"globalAssetBundles":["g.wad"],
         "perLocaleAssetBundles":{"en_US":["e.wad"],"de_DE":null}})",
       true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metadata_ = PluginMetadata(&files_, "");
    Manifest({{"kpf-fe-a", "1.0.0"}});
    Describe("kpf-fe-a", Desc("kpf-fe-a", "1.0.0", std::string("\"kestMeta\":") + c.meta));
    bool ok = !c.ok;
    EXPECT_EQ(Load(&ok), c.lines);
    EXPECT_EQ(ok, c.ok);
  }
  // metadata_ still holds the result of the last case, so "bundles listed" has to stay at the end
  // of the table.
  const PluginDescription& a = Get("kpf-fe-a");
  EXPECT_EQ(a.globalAssetBundles, std::vector<std::string>{"g.wad"});
  // Two locales were written, but the null one for de_DE is dropped and only en_US remains.
  ASSERT_EQ(a.perLocaleAssetBundles.size(), 1u);
  EXPECT_EQ(a.perLocaleAssetBundles.at("en_US"), std::vector<std::string>{"e.wad"});
}

// A version that does not parse fails the load, whether it belongs to a contract or to a
// dependency, and the log names both plugins. The second half loads a valid description and checks
// the order of the resulting lists.
TEST_F(PluginDescriptionsTest, ContractsAndDependencies) {
  struct Case {
    const char* name;
    const char* extra;
    Lines lines;
  } cases[] = {
      {"bad contract version",
       R"("kestMeta":{"implements":{"kpf-be-c":"1.x"}})",
       {"ERROR Plugin desc for kpf-be-a implements contract kpf-be-c with an invalid version of "
        "\"1.x\"."}},
      {"bad dependency version",
       R"("pluginDependencies":{"kpf-be-d":"-1.0.0"})",
       {"ERROR Plugin desc for kpf-be-a has a dependency on kpf-be-d with an invalid version "
        "of \"-1.0.0\"."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metadata_ = PluginMetadata(&files_, "");
    Manifest({{"kpf-be-a", "1.0.0"}});
    Describe("kpf-be-a", Desc("kpf-be-a", "1.0.0", c.extra));
    bool ok = true;
    EXPECT_EQ(Load(&ok), c.lines);
    EXPECT_FALSE(ok);
  }
  metadata_ = PluginMetadata(&files_, "");
  Manifest({{"kpf-be-a", "1.0.0"}});
  Describe("kpf-be-a", Desc("kpf-be-a", "1.0.0",
                            R"("kestMeta":{"implements":{"kpf-be-y":"2.0.0","kpf-be-x":"1.0.0",
                               "kpf-be-n":null}},
                               "pluginDependencies":{"kpf-be-q":"1.0.0","kpf-be-p":"2.1.0"})"));
  bool ok = false;
  EXPECT_EQ(Load(&ok), Lines{});
  ASSERT_TRUE(ok);
  const PluginDescription& a = Get("kpf-be-a");
  // The plugin itself comes first at its own version, then kpf-be-x and kpf-be-y; kpf-be-n is null
  // and is left out, which makes three.
  ASSERT_EQ(a.implements.size(), 3u);
  EXPECT_EQ(a.implements[0].name.fullName, "kpf-be-a");
  EXPECT_EQ(a.implements[0].version, SemanticVersion(1, 0, 0));
  EXPECT_EQ(a.implements[1].name.fullName, "kpf-be-x");  // key order
  EXPECT_EQ(a.implements[2].version, SemanticVersion(2, 0, 0));
  ASSERT_EQ(a.dependencies.size(), 2u);
  // Dependencies come in key order as well: the file lists kpf-be-q first, but kpf-be-p leads
  // here.
  EXPECT_EQ(a.dependencies[0].name.fullName, "kpf-be-p");
  EXPECT_EQ(a.dependencies[0].version, SemanticVersion(2, 1, 0));
}

TEST_F(PluginDescriptionsTest, UnipluginFile) {
  // The second argument names the folder under the root whose description.json holds the
  // descriptions of several plugins, keyed by plugin name.
  metadata_ = PluginMetadata(&files_, "uni");
  Manifest({{"kpf-be-a", "1.0.0"}, {"kpf-be-b", "1.0.0"}});
  bool ok = true;
  // The shared file has not been written yet. Its absence fails the whole load, with one line and
  // without trying the plugins' own files.
  EXPECT_EQ(Load(&ok), Lines{"ERROR Could not open uniplugin desc file uni/description.json: "
                             "Could not open json file"});
  EXPECT_FALSE(ok);
  EXPECT_TRUE(metadata_.descriptions.empty());

  dir_.Write("root/uni/description.json",
             "{\"kpf-be-a\":" + Desc("kpf-be-a", "1.0.0") + ",\"kpf-be-z\":null}");
  // This text is not JSON, so reading it would fail the load. Success shows that an entry in the
  // shared file takes precedence, while kpf-be-b, which has no entry there, falls back to its own
  // file.
  Describe("kpf-be-a", "invalid, never read");
  Describe("kpf-be-b", Desc("kpf-be-b", "1.0.0"));
  EXPECT_EQ(Load(&ok), Lines{});
  ASSERT_TRUE(ok);
  EXPECT_FALSE(Get("kpf-be-a").fromOwnFile);
  EXPECT_TRUE(Get("kpf-be-b").fromOwnFile);

  dir_.Write("root/uni/description.json", "[]");
  // Clearing only the descriptions keeps the manifest entries, so the next Load starts afresh
  // without another Manifest call.
  metadata_.descriptions.clear();
  EXPECT_EQ(Load(&ok), Lines{"ERROR Could not open uniplugin desc file uni/description.json: "
                             "Could not parse json file"});
}

TEST_F(PluginDescriptionsTest, ExternalHostsServeFirst) {
  Manifest({{"kpf-be-ext", "1.0.0"}});
  Describe("kpf-be-ext", "invalid, never read");
  // This resource carries version 0.1.0 against the manifest's 1.0.0. Using it would log a version
  // line, so the empty log below shows that it was passed over.
  PluginDescriptionResource first;
  first.name = "kpf-be-ext";
  first.version = "0.1.0";
  PluginDescriptionResource served;
  served.name = "kpf-be-ext";
  served.version = "1.0.0";
  served.kestMeta.type = "backend";
  served.kestMeta.threading = PluginThreadingModel::kDedicated;
  served.kestMeta.globalAssetBundles = {"g.wad"};
  // From a plugin's own file a text in place of a list would be an error; from a host it raises
  // none, because asset bundles are dropped.
  served.kestMeta.perLocaleAssetBundles["en_US"] = "x";  // never checked
  const std::map<std::string, PluginDescriptionResource> one{{"kpf-be-ext", first}};
  const std::map<std::string, PluginDescriptionResource> two{{"kpf-be-ext", served}};
  const std::map<std::string, PluginDescriptionResource> none;
  // Invented addresses that serve only as identities to compare. Nothing in this test may
  // dereference them.
  auto* hostA = reinterpret_cast<ExternalPluginHost*>(0x10);
  auto* hostB = reinterpret_cast<ExternalPluginHost*>(0x20);
  // hostA comes again at the end with an empty map, so that "last" means the last host that has
  // the plugin, not the last in the list. The maps are passed by pointer and must outlive the Load
  // call.
  const ExternalHostDescriptions hosts[] = {{hostA, &one}, {hostB, &two}, {hostA, &none}};
  bool ok = false;
  EXPECT_EQ(Load(&ok, false, hosts), Lines{});
  ASSERT_TRUE(ok);
  const PluginDescription& d = Get("kpf-be-ext");
  EXPECT_EQ(d.externalHost, hostB);  // the last host that serves it
  EXPECT_EQ(d.version, SemanticVersion(1, 0, 0));
  // The resource said kDedicated; the description of an externally hosted plugin ends up as
  // kParallel here.
  EXPECT_EQ(d.threading, PluginThreadingModel::kParallel);
  EXPECT_TRUE(d.globalAssetBundles.empty());
  EXPECT_TRUE(d.perLocaleAssetBundles.empty());
  EXPECT_TRUE(d.resource.kestMeta.perLocaleAssetBundles.empty());
  EXPECT_FALSE(d.fromOwnFile);
}

// The second occurrence of the name is an error and fails the load, but the description stored for
// the first one stays.
TEST_F(PluginDescriptionsTest, APluginInBothListsIsLoadedOnce) {
  Manifest({{"kpf-be-a", "1.0.0"}}, {{"kpf-be-a", "1.0.0"}});
  Describe("kpf-be-a", Desc("kpf-be-a", "1.0.0"));
  bool ok = true;
  EXPECT_EQ(Load(&ok), Lines{"ERROR Plugin desc for kpf-be-a is already loaded."});
  EXPECT_FALSE(ok);
  EXPECT_EQ(metadata_.descriptions.size(), 1u);
}

TEST_F(PluginDescriptionsTest, MissingOwnFileAndUnsafeNames) {
  for (const char* name : {"kpf-be-missing", "..", "kpf-be-a/../../x"}) {
    SCOPED_TRACE(name);
    metadata_ = PluginMetadata(&files_, "");
    Manifest({{name, "1.0.0"}});
    dir_.MakeDir("root/kpf-be-a");  // so the escaping path would resolve
    // From root/kpf-be-a the third name leads two levels up to this file, whose name and version
    // both match the manifest. Following the path would therefore succeed, so the expected failure
    // shows that the name itself is refused, with the same message as a missing file.
    dir_.Write("x/description.json", Desc("kpf-be-a/../../x", "1.0.0"));
    bool ok = true;
    const Lines lines = Load(&ok);
    EXPECT_FALSE(ok);
    // Only the last line is compared, which leaves room for earlier lines about the name itself.
    EXPECT_EQ(lines.back(), std::string("ERROR Could not load plugin desc file ") + name +
                                "/description.json because: Could not open json file");
  }
}

TEST_F(PluginDescriptionsTest, HugeDescriptionsLoad) {
  Manifest({{"kpf-be-a", "1.0.0"}});
  std::string dependencies;
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) dependencies += ",";
    dependencies += "\"kpf-be-d" + std::to_string(i) + "\":\"1.0.0\"";
  }
  // The key "kpf" logs one line about its type but is still kept as a dependency, which gives
  // 100000 + 1 entries.
  Describe("kpf-be-a", Desc("kpf-be-a", "1.0.0",
                            "\"pluginDependencies\":{" + dependencies + ",\"kpf\":\"1.0.0\"}"));
  bool ok = false;
  const Lines lines = Load(&ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(lines.size(), 1u);  // the unknown-type line of "kpf"
  EXPECT_EQ(Get("kpf-be-a").dependencies.size(), 100001u);
}

// An optional that is not set is left out of the written value, whereas one set to an empty string
// is written. The threading model goes into the JSON as its text, not as a number.
TEST_F(PluginDescriptionsTest, DescriptionsWriteBackAsValues) {
  PluginDescriptionResource resource;
  resource.name = "kpf-be-a";
  resource.kestMeta.threading = PluginThreadingModel::kConcurrent;
  resource.kestMeta.implements["kpf-be-c"] = "1.0.0";
  BindingResult out;
  NativeToValue(out, resource, nullptr, &registry_);
  ASSERT_TRUE(out.Succeeded()) << out.GetErrorMessage();
  const BindingProperty& meta = out.value.GetMember("kestMeta");
  EXPECT_FALSE(meta.HasMember("mock"));
  EXPECT_EQ(meta.GetMember("implements").GetMember("kpf-be-c").AsString(), "1.0.0");
  const std::string json = WriteJson(out.value, &registry_, "");
  EXPECT_NE(json.find("\"threading\":\"concurrent\""), std::string::npos) << json;

  resource.kestMeta.mock = "";
  NativeToValue(out, resource, nullptr, &registry_);
  EXPECT_TRUE(out.value.GetMember("kestMeta").HasMember("mock"));
}

}  // namespace
}  // namespace Kest::Client
