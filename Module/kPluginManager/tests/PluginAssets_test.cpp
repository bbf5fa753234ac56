// Asset bundles mounted by the plugin manager and the asset endpoints'
// handlers, over a plugin root in a temporary folder with a WAD file system
// registered after the default provider.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Module/kPluginManager/PluginManagerAppModule.h"
#include "Module/kPluginManager/WadFileSystem.h"
#include "Module/kPluginManager/tests/PluginTestSupport.h"
#include "Module/kPluginManager/tests/WadTestSupport.h"
#include "foundation/tests/FilesTestSupport.h"
#include "kClient/process/HostHelpers.h"
#include "kClient/settings/InstallSettings.h"
#include "kClient/settings/LegacyPeerToPeerSetting.h"
#include "kClient/tests/ModuleTestHost.h"
#include "kClient/tests/SettingsTestSupport.h"

namespace Kest::Client {
namespace {

using Lines = std::vector<std::string>;
using TestSupport::BuildWad;
using TestSupport::PluginLines;
using TestSupport::WadEntry;
namespace fs = std::filesystem;

// The tag the tests expect for the four bytes "PNG!". The double quotes belong to the value, as in
// the HTTP header, so substr(1, 28) in the validator cases yields the bare text between them.
constexpr char kLogoTag[] = "\"4nOSkVZZvEsUmGQx3gm021dPvmI=\"";

// Gives a marker text instead of failing, so a mismatch in EXPECT_EQ shows what happened: a result
// without a stream gives "<no body>", and a failed read drops the bytes gathered so far and gives
// "<read error>".
std::string Body(RemotingResult& result) {
  std::string text;
  if (!result.stream) return "<no body>";
  uint8_t buffer[4096];
  bool more = true;
  while (more) {
    // Goes in as the buffer's capacity and comes back as the number of bytes read, so it is set
    // anew on each round. The bytes are appended before more is tested, so a last chunk that
    // arrives with more false is kept.
    uint32_t length = sizeof(buffer);
    if (!result.stream->Read(buffer, length, more)) return "<read error>";
    text.append(reinterpret_cast<const char*>(buffer), length);
  }
  return text;
}

std::string Error(const RemotingResult& result) { return result.status.GetErrorMessage(); }

// Tests write the plugin root into dir_ with Plugins and Archive, call Start, then ask module_ for
// assets. The region NA and the locale en_US of the settings decide which bundles mount and which
// folders a lookup visits, until a test changes them.
class PluginAssetsTest : public ::testing::Test {
 protected:
  PluginAssetsTest()
      : context_(sink_, "", ""),
        settings_(&context_, dir_.path(), dir_ / "Config/settings.yaml",
                  SettingsTesting::Yaml(SettingsTesting::kTwoRegionSystemYaml),
                  SettingsTesting::Yaml("globals: {region: NA, locale: en_US}\n"),
                  ImportLegacyPeerToPeerSetting) {}

  void SetUp() override {
    // The provider registry outlives a single test, so it is emptied here and again in TearDown.
    // The default provider goes in first and the WAD file system after it.
    ClearFileProviders();
    RegisterFileProvider(&GetDefaultFileProvider());
    wad_.RegisterProvider();
    SetFileSystemReady(true);
    // Collects the names of the phases in the order they begin, which is how the tests see the
    // order of mounts and unmounts. The function holds this, so it must not stay installed longer
    // than the fixture lives.
    SetPluginPhaseRecorder({[this](const std::string& name, bool) {
                              phases_.push_back(name);
                              return 0;
                            },
                            [](int32_t) {}});
    // The key is on disk for every test; whether the module gets to know of it is decided by
    // Start's withKey.
    dir_.Write("wad.pem", TestSupport::TestWadPublicKeyPem());
  }
  void TearDown() override {
    // The module goes while the providers and the recorder are still in place, since its end may
    // still use them. The recorder is then replaced by one that holds no pointer to this fixture.
    module_.reset();
    SetPluginPhaseRecorder({[](const std::string&, bool) { return 0; }, [](int32_t) {}});
    ClearFileProviders();
  }

  std::string Root() const { return dir_ / "root"; }
  // The text an archive lists for a file under the plugin root.
  std::string Packed(const std::string& relative) const { return Root() + "/" + relative; }
  // The first argument places the archive on disk below the root, while the entries inside carry
  // full paths made by Packed. The two are independent: a.wad can hold any path.
  void Archive(const std::string& relative, const std::vector<WadEntry>& entries) {
    const std::vector<uint8_t> bytes = BuildWad(entries).bytes;
    // Built from a range rather than a C string, so zero bytes in the archive are kept.
    dir_.Write("root/" + relative, std::string(bytes.begin(), bytes.end()));
  }
  // Plugins in manifest order, each with its kestMeta.
  void Plugins(const std::vector<std::pair<std::string, std::string>>& plugins) {
    // Each name and version goes both into the manifest and into the plugin's own
    // description.json, and the two have to agree. The meta text is pasted in as it stands, so it
    // must be a complete JSON object.
    std::string list;
    for (const auto& [name, meta] : plugins) {
      list += (list.empty() ? "" : ",") + ("{\"name\":\"" + name + "\",\"version\":\"1.0.0\"}");
      dir_.Write("root/" + name + "/description.json",
                 "{\"name\":\"" + name + "\",\"version\":\"1.0.0\",\"kestMeta\":" + meta + "}");
    }
    dir_.Write("root/plugin-manifest.json",
               "{\"id\":1,\"preloaded_plugins\":[],\"plugins\":[" + list + "]}");
  }
  // Makes and starts the module; the plugin log lines of the start.
  Lines Start(bool withKey = true) {
    // Can be called more than once in a test, since each call makes a new module over the same
    // host, settings and root. The plugin files have to be written before it.
    PluginManagerOptions options;
    options.pluginsPath = Root();
    if (withKey) options.wadPublicKeyFile = dir_ / "wad.pem";
    PluginManagerAppModule::Seams seams;
    seams.withoutLibraries = true;  // the backends here have assets only
    module_ = std::make_unique<PluginManagerAppModule>(host_, &settings_, options, seams);
    // The order matters: server and types are set before Initialize, and the API is registered
    // between Initialize and Start. The log is captured from Initialize on, so errors of both
    // steps are returned.
    module_->SetRemotingServer(&host_.Server());
    module_->RegisterPluginTypes(host_.Server());
    CapturedLog log;
    EXPECT_EQ(module_->Initialize().code, 0);
    module_->RegisterApi(host_.Server());
    EXPECT_EQ(module_->Start().code, 0);
    return Errors(PluginLines(log));
  }
  static Lines Errors(const Lines& lines) {
    Lines errors;
    for (const std::string& line : lines) {
      // With position 0 rfind can match at the start of the line only, so this is a prefix test;
      // "ERROR " further inside a line does not count.
      if (line.rfind("ERROR ", 0) == 0) errors.push_back(line);
    }
    return errors;
  }
  // The index follows the manifest, so 0 is the first plugin given to Plugins. An index past the
  // end throws instead of reading beyond the list.
  PluginBinding& Binding(size_t index) { return *module_->Bindings().at(index); }
  // An echo plugin whose logo is archived in its global bundle.
  void EchoWithLogo() {
    // No copy of the logo is written to disk, so a test that gets "PNG!" back knows it was read
    // out of the archive.
    Plugins({{"kpf-be-echo", R"({"type":"backend","subtype":"asset","globalAssetBundles":["a.wad"]})"}});
    Archive("kpf-be-echo/a.wad", {{Packed("kpf-be-echo/global/default/img/logo.png"), "PNG!"}});
  }

  // The order of these members matters: settings_ is built from dir_ and context_, and context_
  // from sink_. module_ uses host_ and settings_, so it stands below them and is destroyed before
  // them.
  Kest::TestSupport::TempDir dir_;
  SettingsTesting::RecordingSink sink_;
  TelemetryEventContext context_;
  InstallSettings settings_;
  WadFileSystem wad_;
  Testing::TestModuleHost host_;
  std::unique_ptr<PluginManagerAppModule> module_;
  std::vector<std::string> phases_;
};

TEST_F(PluginAssetsTest, MountsGlobalAndLocaleBundlesAndUnmountsAtStop) {
  Plugins({{"kpf-be-echo", R"({"type":"backend","subtype":"asset","globalAssetBundles":["g.wad"],
             "perLocaleAssetBundles":{"en_US":["e.wad"],"de_DE":["d.wad"]}})"},
           {"kpf-be-none", R"({"type":"backend","subtype":"asset"})"}});
  Archive("kpf-be-echo/g.wad", {{Packed("kpf-be-echo/global/default/g.txt"), "g"}});
  Archive("kpf-be-echo/e.wad", {{Packed("kpf-be-echo/global/en_US/e.txt"), "e"}});
  CapturedLog log;
  EXPECT_EQ(Start(), Lines{});
  PluginBinding& echo = Binding(0);
  // The root keeps its forward slashes and the module joins the rest with backslashes, so the
  // expected paths mix both.
  const std::string base = Root() + "\\kpf-be-echo\\";
  EXPECT_EQ(echo.mountedBundles,
            (std::unordered_map<std::string, std::string>{{"g.wad", base + "g.wad"},
                                                          {"e.wad", base + "e.wad"}}));
  EXPECT_GE(echo.mountOrder, 0);
  // A plugin without bundles keeps the order -1, which tells it apart from one whose order is 0.
  EXPECT_EQ(Binding(1).mountOrder, -1);
  // The global bundle comes before the locale's. d.wad is listed for de_DE only and was never
  // written, yet the start reported no error: bundles of other locales are not touched.
  EXPECT_EQ(wad_.MountedPaths(), (std::vector<std::string>{base + "g.wad", base + "e.wad"}));
  CapturedLog::Line line;
  // Needs the outer log, because Start hands back error lines only.
  ASSERT_TRUE(log.Find("Mounted all WAD files in ", &line));
  EXPECT_EQ(line.level, kLogAlways);
  const Lines want = {"Mounting WAD files", "Mounting WAD files for kpf-be-echo", "Mounting g.wad",
                      "Mounting e.wad"};
  // Looks for the four names as one unbroken run; phases before and after it are allowed, but none
  // in between.
  EXPECT_TRUE(std::search(phases_.begin(), phases_.end(), want.begin(), want.end()) !=
              phases_.end());
  const PluginResource resource = MakePluginResource(echo);
  EXPECT_EQ(resource.mountedAssetBundles.size(), 2u);
  EXPECT_EQ(resource.orderWADFileMounted, echo.mountOrder);

  module_->Stop();
  EXPECT_TRUE(wad_.MountedPaths().empty());
  EXPECT_TRUE(echo.mountedBundles.empty());
  // The stop clears the mounted paths but leaves the order, so the resource still reports the
  // value it had while running.
  EXPECT_EQ(MakePluginResource(echo).orderWADFileMounted, resource.orderWADFileMounted);
}

TEST_F(PluginAssetsTest, BundlesThatDoNotMountAreReported) {
  // A bundle listed twice gives only the closing "all asset bundles" error, while one that cannot
  // be mounted gets a line of its own before it. A locale without bundles is no error.
  struct Case {
    const char* name;
    const char* meta;
    bool withKey;
    Lines errors;
    // True when at least one bundle was mounted, even beside errors: with a.wad present and b.wad
    // missing there are two error lines and still an order of 0 or more.
    bool mounted;
  } cases[] = {
      {"listed globally and for the locale",
       R"({"globalAssetBundles":["a.wad"],"perLocaleAssetBundles":{"en_US":["a.wad"]}})", true,
       {"ERROR Could not mount all asset bundles for kpf-be-echo"}, true},
      {"missing bundle", R"({"globalAssetBundles":["a.wad","b.wad"]})", true,
       {"ERROR Could not mount b.wad for kpf-be-echo",
        "ERROR Could not mount all asset bundles for kpf-be-echo"}, true},
      {"no bundle for the locale", R"({"perLocaleAssetBundles":{"de_DE":["a.wad"]}})", true, {},
       false},
      {"bundle outside the plugin folder", R"({"globalAssetBundles":["../kpf-be-echo/a.wad"]})",
       true,
       {"ERROR Could not mount ../kpf-be-echo/a.wad for kpf-be-echo",
        "ERROR Could not mount all asset bundles for kpf-be-echo"}, false},
      {"no key", R"({"globalAssetBundles":["a.wad"]})", false,
       {"ERROR Could not mount a.wad for kpf-be-echo",
        "ERROR Could not mount all asset bundles for kpf-be-echo"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Adding 1 skips the opening brace of the case's text, so its keys continue the object begun
    // here: {"type":"backend","subtype":"asset", followed by "globalAssetBundles":["a.wad"]}.
    Plugins({{"kpf-be-echo", std::string(R"({"type":"backend","subtype":"asset",)") + (c.meta + 1)}});
    Archive("kpf-be-echo/a.wad", {{Packed("kpf-be-echo/global/default/a.txt"), "a"}});
    EXPECT_EQ(Start(c.withKey), c.errors);
    EXPECT_EQ(Binding(0).mountOrder >= 0, c.mounted);
    // wad_ is shared by all cases, so each one has to leave it without mounts before the next
    // starts.
    module_->Stop();
    EXPECT_TRUE(wad_.MountedPaths().empty());
  }
}

TEST_F(PluginAssetsTest, RegionChangeRemountsLastPluginFirstWithNewOrder) {
  const char* meta = R"({"type":"backend","subtype":"asset","globalAssetBundles":["g.wad"],
                         "perLocaleAssetBundles":{"de_DE":["d.wad"]}})";
  // Both plugins list d.wad for de_DE only, so each starts with one bundle and has two after the
  // change of locale.
  Plugins({{"kpf-be-a", meta}, {"kpf-be-b", meta}});
  for (const char* plugin : {"kpf-be-a", "kpf-be-b"}) {
    Archive(std::string(plugin) + "/g.wad", {{Packed(std::string(plugin) + "/g"), "g"}});
    Archive(std::string(plugin) + "/d.wad",
            {{Packed(std::string(plugin) + "/global/de_DE/x.txt"), "de"}});
  }
  EXPECT_EQ(Start(), Lines{});
  // Copied now, because the remount overwrites the orders in the bindings.
  const int32_t a = Binding(0).mountOrder;
  const int32_t b = Binding(1).mountOrder;
  EXPECT_LT(a, b);
  EXPECT_EQ(Binding(0).mountedBundles.size(), 1u);
  ASSERT_TRUE(settings_.SetRegionLocale("EUW", "de_DE"));
  // The start recorded the same "Mounting WAD files for ..." names. Without this, at() would find
  // those first and compare the wrong positions.
  phases_.clear();
  CapturedLog log;
  module_->OnRegionLocaleChanged("EUW", "de_DE");
  EXPECT_EQ(Errors(PluginLines(log)), Lines{});
  // Gives the position of the first phase of that name; a name that was not recorded gives
  // phases_.size(), which is beyond every real position.
  const auto at = [this](const std::string& phase) {
    return std::find(phases_.begin(), phases_.end(), phase) - phases_.begin();
  };
  EXPECT_LT(at("Unmounting WAD files for kpf-be-b"), at("Unmounting WAD files for kpf-be-a"));
  EXPECT_LT(at("Unmounting WAD files for kpf-be-a"), at("Mounting WAD files for kpf-be-a"));
  EXPECT_LT(at("Mounting WAD files for kpf-be-a"), at("Mounting WAD files for kpf-be-b"));
  // Orders are not reused. If a and b started with 0 and 1, the new order of a must be above 1 and
  // that of b above a's.
  EXPECT_GT(Binding(0).mountOrder, b);
  EXPECT_GT(Binding(1).mountOrder, Binding(0).mountOrder);
  EXPECT_EQ(Binding(1).mountedBundles.size(), 2u);
  // x.txt lies only in the de_DE bundle of the plugin, so this body proves that both the new mount
  // and the new locale folder are in use.
  RemotingResult served = module_->GetAsset("a", "x.txt", std::nullopt);
  EXPECT_EQ(Body(served), "de");
}

TEST_F(PluginAssetsTest, ServesArchivedAssetWithValidatorAndHeaders) {
  EchoWithLogo();
  Start();
  RemotingResult result = module_->GetAsset("echo", "img/logo.png", std::nullopt);
  ASSERT_TRUE(result.Succeeded()) << Error(result);
  // A served file leaves the status at 0; the handler sets 304 only when the caller's validator
  // matches.
  EXPECT_EQ(result.http.status, 0);
  EXPECT_EQ(result.http.headers.at("ETag"), kLogoTag);
  EXPECT_EQ(result.http.headers.at("Content-Type"), "image/png");
  EXPECT_EQ(result.http.headers.at("Cache-Control"), "no-cache, private, max-age=31536000");
  EXPECT_EQ(result.http.contentEncoding, "identity");
  EXPECT_TRUE(result.format.set);
  EXPECT_EQ(result.format.format, 0);
  EXPECT_EQ(Body(result), "PNG!");

  RemotingResult head = module_->HeadAsset("echo", "img/logo.png", std::nullopt);
  ASSERT_TRUE(head.Succeeded());
  EXPECT_EQ(head.http.headers.at("ETag"), kLogoTag);
  // HEAD gives the same tag as GET but no stream, and leaves the format unset.
  EXPECT_EQ(head.stream, nullptr);
  EXPECT_FALSE(head.format.set);

  // Only the exact tag with its quotes counts as a match. The bare text, a weak W/ tag, "*" and a
  // list that contains the tag are all answered with the whole asset.
  struct Case {
    std::string validator;
    bool notModified;
  } cases[] = {{kLogoTag, true},
               {std::string(kLogoTag).substr(1, 28), false},
               {std::string("W/") + kLogoTag, false},
               {"*", false},
               {std::string(kLogoTag) + ", \"x\"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.validator);
    for (bool isHead : {false, true}) {
      RemotingResult r = isHead ? module_->HeadAsset("echo", "img/logo.png", c.validator)
                                : module_->GetAsset("echo", "img/logo.png", c.validator);
      ASSERT_TRUE(r.Succeeded());
      EXPECT_EQ(r.http.status, c.notModified ? 304 : 0);
      EXPECT_EQ(r.http.headers.at("ETag"), kLogoTag);
      // The body is compared for GET only; HEAD is judged by its status and tag.
      if (!isHead) {
        EXPECT_EQ(Body(r), c.notModified ? "<no body>" : "PNG!");
      }
    }
  }
}

TEST_F(PluginAssetsTest, FolderOrderAndMissingAssets) {
  EchoWithLogo();
  // The folders of the region win over the global ones, and the locale's wins over default. So
  // "plain" comes from NA/default, "both.txt" from NA/en_US, and the logo from NA/default on disk
  // rather than from the archive in global/default.
  dir_.Write("root/kpf-be-echo/global/default/plain", "global");
  dir_.Write("root/kpf-be-echo/NA/default/plain", "region");
  dir_.Write("root/kpf-be-echo/NA/default/both.txt", "region default");
  dir_.Write("root/kpf-be-echo/NA/en_US/both.txt", "region locale");
  dir_.Write("root/kpf-be-echo/NA/default/img/logo.png", "disk logo");
  Start();
  RemotingResult plain = module_->GetAsset("echo", "plain", std::nullopt);
  EXPECT_EQ(Body(plain), "region");
  // A name without an extension falls back to this type.
  EXPECT_EQ(plain.http.headers.at("Content-Type"), "application/octet-stream");
  RemotingResult both = module_->GetAsset("echo", "both.txt", std::nullopt);
  EXPECT_EQ(Body(both), "region locale");
  RemotingResult logo = module_->GetAsset("echo", "img/logo.png", std::nullopt);
  EXPECT_EQ(Body(logo), "disk logo");
  // Same path as the archived logo but other bytes, so another tag: it follows the file that was
  // served.
  EXPECT_EQ(logo.http.headers.at("ETag"), "\"+/z3mtLdIs4n0s8CNSqDf8kwNIc=\"");

  CapturedLog log;
  RemotingResult get = module_->GetAsset("echo", "x", std::nullopt);
  RemotingResult head = module_->HeadAsset("echo", "x", std::nullopt);
  // The endpoints know a plugin by its short name, so the full name fails even though the logo
  // exists under "echo".
  RemotingResult full = module_->GetAsset("kpf-be-echo", "img/logo.png", std::nullopt);
  EXPECT_FALSE(get.Succeeded());
  EXPECT_EQ(Error(get), "Failed to serve /echo/assets/x");
  // A failure is carried by result.status and its message; the HTTP status is left at 0.
  EXPECT_EQ(get.http.status, 0);
  EXPECT_EQ(Error(head), "Failed to find /echo/assets/x");
  EXPECT_EQ(Error(full), "Failed to serve /kpf-be-echo/assets/img/logo.png");
  EXPECT_EQ(PluginLines(log), (Lines{"ERROR Failed to serve /echo/assets/x",
                                     "ERROR Failed to find /echo/assets/x",
                                     "ERROR Failed to serve /kpf-be-echo/assets/img/logo.png"}));
}

// The caller's plugin and path reach the failure's log record with their
// control characters escaped: no forged line, no cut at a NUL.
TEST_F(PluginAssetsTest, ControlCharactersOfAFailedAssetAreEscapedInTheLog) {
  EchoWithLogo();
  Start();
  struct Case {
    const char* name;
    std::string plugin;
    // A std::string, so that a case can pass an explicit length and keep the NUL: ("x\0y", 3)
    // holds three characters.
    std::string path;
    const char* logged;  // after "Failed to serve /" and "Failed to find /"
  };
  const Case cases[] = {
      {"LF in the path", "echo", "x\n000001.000|  ERROR| FORGED",
       "echo/assets/x\\n000001.000|  ERROR| FORGED"},
      {"CR and ESC in the path", "echo", "x\r\x1b[31my", "echo/assets/x\\r\\u001b[31my"},
      {"NUL in the path", "echo", std::string("x\0y", 3), "echo/assets/x\\u0000y"},
      {"LF in the plugin", "e\nFORGED", "x", "e\\nFORGED/assets/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each case, compared as a whole: a line feed that got through unescaped would
    // not match the two expected records.
    CapturedLog log;
    EXPECT_FALSE(module_->GetAsset(c.plugin, c.path, std::nullopt).Succeeded());
    EXPECT_FALSE(module_->HeadAsset(c.plugin, c.path, std::nullopt).Succeeded());
    EXPECT_EQ(PluginLines(log), (Lines{std::string("ERROR Failed to serve /") + c.logged,
                                       std::string("ERROR Failed to find /") + c.logged}));
  }
}

TEST_F(PluginAssetsTest, CorruptArchivedAssetFailsAfterTheCorruptionLine) {
  Plugins({{"kpf-be-echo", R"({"type":"backend","subtype":"asset","globalAssetBundles":["a.wad"]})"}});
  TestSupport::WadArchiveBytes wad =
      BuildWad({{Packed("kpf-be-echo/global/default/img/logo.png"), "PNG!", 0}});
  // Flips one bit of the entry's first stored byte after the archive was built, so the data no
  // longer passes the check made when the chunk is read.
  wad.bytes[wad.dataOffsets[0]] ^= 1;
  dir_.Write("root/kpf-be-echo/a.wad", std::string(wad.bytes.begin(), wad.bytes.end()));
  Start();
  CapturedLog log;
  RemotingResult result = module_->GetAsset("echo", "img/logo.png", std::nullopt);
  // The caller gets the same general message as for a missing asset; the cause appears in the log
  // only.
  EXPECT_EQ(Error(result), "Failed to serve /echo/assets/img/logo.png");
  CapturedLog::Line line;
  // The line names the archive by its mounted path, with backslashes, and the chunk by the decimal
  // hash of its packed path.
  ASSERT_TRUE(log.Find("Data corruption detected. WadFile chunk verification failed: " + Root() +
                           "\\kpf-be-echo\\a.wad chunk " +
                           std::to_string(WadPathHash(Packed("kpf-be-echo/global/default/img/logo.png"))),
                       &line));
  EXPECT_EQ(line.level, kLogError);
}

TEST_F(PluginAssetsTest, PathsLeavingThePluginFoldersAreRefused) {
  EchoWithLogo();
  // One "secret" on each level above a lookup folder, so every climb would hit a real file: from
  // global/default, "../secret" is global/secret, "../../secret" is the plugin's own, and
  // "../../../secret" is the one in root.
  dir_.Write("secret", "outside");
  dir_.Write("root/secret", "outside");
  dir_.Write("root/kpf-be-echo/secret", "outside");
  dir_.Write("root/kpf-be-echo/global/secret", "outside");
  // Every folder a lookup starts from exists on disk, so a climb out of it
  // would reach the files above; the logo lies on disk too.
  for (const char* folder : {"NA/en_US", "NA/default", "global/en_US"}) {
    fs::create_directories(dir_ / ("root/kpf-be-echo/" + std::string(folder)));
  }
  // With this file in place "./img/logo.png" names something that exists, so its refusal comes
  // from the dot segment and not from a missing file.
  dir_.Write("root/kpf-be-echo/global/default/img/logo.png", "disk logo");
  // Links inside the plugin's folders to a file and a folder outside them.
  fs::create_symlink(dir_ / "secret", dir_ / "root/kpf-be-echo/global/default/img/link.txt");
  fs::create_directories(dir_ / "outside");
  dir_.Write("outside/secret", "outside");
  // The target holds a real "secret", so "linked/secret" would succeed if links were simply
  // followed.
  fs::create_symlink(dir_ / "outside", dir_ / "root/kpf-be-echo/global/default/linked");
  Start();
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"echo", "../secret"},        {"echo", "../../secret"},     {"echo", "..\\..\\secret"},
      {"echo", "../../../secret"},  {"echo", "a/../../secret"},   {"echo", "./img/logo.png"},
      {"echo", "img/../../../../secret"}, {"echo", "img\\.\\logo.png"},
      {"echo", "img/link.txt"},     {"echo", "linked/secret"},    {"echo", "img"},
      {"echo", ".."},               {"echo", ""},                 {"echo", "/abs"},
      {"echo", "\\abs"},            {"echo", "C:x"},              {"echo", std::string("x\0y", 3)},
      // Cut at its NUL, the path would name the logo on disk.
      {"echo", std::string("img/logo.png\0.txt", 17)},
      {"..", "secret"},             {".", "img/logo.png"},        {"a/b", "x"},
      {"a\\b", "x"},                {std::string("e\0", 2), "x"}, {"", "x"},
  };
  for (const auto& [plugin, path] : refused) {
    SCOPED_TRACE(plugin + " " + path);
    // Each argument of a message ends at its first NUL.
    const auto text = [&](const char* start) {
      // c_str() stops at the NUL, so for the path "x\0y" the expected message is "Failed to serve
      // /echo/assets/x".
      return start + std::string(plugin.c_str()) + "/assets/" + std::string(path.c_str());
    };
    RemotingResult get = module_->GetAsset(plugin, path, std::nullopt);
    EXPECT_EQ(Error(get), text("Failed to serve /"));
    RemotingResult head = module_->HeadAsset(plugin, path, std::nullopt);
    EXPECT_EQ(Error(head), text("Failed to find /"));
  }
  // Names with dots that are not dot segments are fine.
  dir_.Write("root/kpf-be-echo/global/default/..a/b...c", "dots");
  // Only a segment that is exactly "." or ".." is refused; "..a" and "b...c" are ordinary names.
  // The file was written after Start and is still found, since the disk is searched at the time of
  // the request.
  RemotingResult dots = module_->GetAsset("echo", "..a/b...c", std::nullopt);
  EXPECT_EQ(Body(dots), "dots");
}

TEST_F(PluginAssetsTest, KeyFileMustLieUnderTheInstallRoot) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: a number, or no setting
    // Tells the two cases without a text apart: true stores a number under the key, false leaves
    // the setting out.
    bool number;
    // Empty when the setting yields no key file. Otherwise it is the install root joined with the
    // setting, backslashes turned into slashes; the file itself need not exist, as keys/wad.pem is
    // never written here.
    std::string file;
  } cases[] = {
      {"relative", "keys/wad.pem", false, dir_.path() + "/keys/wad.pem"},
      {"backslashes", "keys\\wad.pem", false, dir_.path() + "/keys/wad.pem"},
      {"absolute", "/etc/wad.pem", false, ""},
      {"parent", "../wad.pem", false, ""},
      {"drive", "C:/wad.pem", false, ""},
      {"not a text", std::nullopt, true, ""},
      {"missing", std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindingProperty system;
    if (c.text) system["plugins"]["wad_public_key"] = *c.text;
    if (c.number) system["plugins"]["wad_public_key"] = int64_t{7};
    EXPECT_EQ(MakeHostPluginManagerOptions({}, dir_.path(), system).wadPublicKeyFile, c.file);
  }
}

}  // namespace
}  // namespace Kest::Client
