// Plugin libraries end to end in process: the fixture libraries of
// tests/plugins, copied into a plugin root and signed as an installation
// signs them, loaded, entered, initialized, finalized and unloaded by the
// plugin manager over a test host whose scheduler runs the plugins' queues.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "Module/kPluginManager/CodeSigning.h"
#include "Module/kPluginManager/PluginManagerAppModule.h"
#include "Module/kPluginManager/tests/PluginTestSupport.h"
#include "foundation/tests/FilesTestSupport.h"
#include "kClient/core/Dispatcher.h"
#include "kClient/tests/ModuleTestHost.h"
#include "remoting/binding/BindingProperty.h"
#include "remoting/server/RemotingServer.h"
#include "services/tests/HttpClientPeers.h"

namespace Kest::Client {
namespace {

using Lines = std::vector<std::string>;
using TestSupport::PluginLines;
namespace fs = std::filesystem;

std::string FixturePath(const std::string& fixture) {
  return std::string(KEST_BINARY_DIR) + "/tests/plugins/fixture-" + fixture + ".so";
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every line logged as "LEVEL text", the plugin prefix cut where it stands.
Lines LoggedLines(const CapturedLog& log) {
  Lines lines;
  const std::string prefix = TestSupport::kPluginLogPrefix;
  for (const CapturedLog::Line& line : log.Lines()) {
    const bool plugin = line.message.compare(0, prefix.size(), prefix) == 0;
    lines.push_back(std::string(TestSupport::PluginLogLevelName(line.level)) + " " +
                    line.message.substr(plugin ? prefix.size() : 0));
  }
  return lines;
}

bool Contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}
bool HasLineStarting(const Lines& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.rfind(start, 0) == 0; });
}

bool HasLineContaining(const Lines& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}
size_t IndexOf(const Lines& lines, const std::string& line) {
  return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

// How many mappings of /proc/self/maps name path.
int MappingsOf(const std::string& path) {
  const std::string maps = ReadText("/proc/self/maps");
  int count = 0;
  for (size_t at = maps.find(path); at != std::string::npos; at = maps.find(path, at + 1)) {
    if (at + path.size() == maps.size() || maps[at + path.size()] == '\n') ++count;
  }
  return count;
}

// How /proc/self/maps names the sealed copy a library file was loaded from.
std::string CopyOf(const std::string& fileName) { return "/memfd:" + fileName + " (deleted)"; }

class PluginLibraryTest : public TestSupport::DefaultProviderTest {
 public:
  // The installation's signing keys, made once (scripts/make_install_keys.sh).
  static void SetUpTestSuite() {
    install_ = new Kest::TestSupport::TempDir();
    keys_ = new Kest::TestSupport::TempDir();
    std::ofstream(install_->path() + "/system.yaml") << "app:\n  app_name: KestClient\n";
    const std::string command = std::string("timeout 120 ") + KEST_SOURCE_DIR +
                                "/scripts/make_install_keys.sh " + install_->path() + " " +
                                keys_->path() + " >/dev/null 2>&1";
    keysMade_ = std::system(command.c_str()) == 0;
    const std::string yaml = ReadText(install_->path() + "/system.yaml");
    const size_t quote = yaml.rfind("- \"");
    if (quote != std::string::npos) fingerprint_ = yaml.substr(quote + 3, 64);
  }
  static void TearDownTestSuite() {
    delete install_;
    install_ = nullptr;
    delete keys_;
    keys_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(keysMade_) << "the signing keys were not made";
    DefaultProviderTest::SetUp();
  }
  void TearDown() override {
    ::unsetenv("KEST_FIXTURE_MARKER");
    if (module_ != nullptr) {
      CapturedLog quiet;
      module_.reset();
    }
    DefaultProviderTest::TearDown();
  }

  // The file the marker fixtures' constructors write (KEST_FIXTURE_MARKER,
  // set until the test ends).
  std::string MarkerFile() {
    const std::string marker = dir_ / "marker.txt";
    ::setenv("KEST_FIXTURE_MARKER", marker.c_str(), 1);
    return marker;
  }

  static std::shared_ptr<const CodeSigningTrust> Trust() {
    BindingProperty system;
    system["plugins"]["code_signing_roots"] = "plugin-signing/root.pem";
    system["plugins"]["code_signing_signers"][0] = fingerprint_;
    auto trust = std::make_shared<CodeSigningTrust>();
    EXPECT_TRUE(LoadCodeSigningTrust(system, install_->path(), *trust));
    return trust;
  }

  // Signs the file at path as the installation does.
  static bool Sign(const std::string& path) {
    const std::string command = std::string(KEST_SOURCE_DIR) + "/scripts/sign_plugin.sh " +
                                path + " " + install_->path() + " " + keys_->path() +
                                " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  // The plugin's library: fixture's file as root/<folder>/<folder>.so,
  // signed unless told otherwise.
  std::string Library(const std::string& folder, const std::string& fixture, bool sign = true) {
    const std::string path = dir_ / ("root/" + folder + "/" + folder + ".so");
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(FixturePath(fixture), path, fs::copy_options::overwrite_existing);
    if (sign) {
      EXPECT_TRUE(Sign(path));
    }
    return path;
  }
  void Describe(const std::string& name, const std::string& meta = R"({"type":"backend"})") {
    dir_.Write("root/" + name + "/description.json",
               "{\"name\":\"" + name + "\",\"version\":\"1.0.0\",\"kestMeta\":" + meta + "}");
  }
  void Manifest(const std::vector<std::string>& plugins) {
    std::string list;
    for (const std::string& name : plugins) {
      if (!list.empty()) list += ",";
      list.append("{\"name\":\"").append(name).append("\",\"version\":\"1.0.0\"}");
    }
    dir_.Write("root/plugin-manifest.json",
               "{\"id\":1,\"preloaded_plugins\":[],\"plugins\":[" + list + "]}");
  }
  // Each plugin described, with fixture's library.
  void Plugins(const std::vector<std::pair<std::string, std::string>>& plugins) {
    std::vector<std::string> names;
    for (const auto& [name, fixture] : plugins) {
      Describe(name);
      Library(name, fixture);
      names.push_back(name);
    }
    Manifest(names);
  }

  PluginManagerAppModule& Make(PluginManagerAppModule::Seams seams = {},
                               const std::string& uniplugin = "") {
    PluginManagerOptions options;
    options.pluginsPath = dir_ / "root";
    options.uniplugin = uniplugin;
    options.codeSigningTrust = Trust();
    module_ = std::make_unique<PluginManagerAppModule>(host_, nullptr, options, std::move(seams));
    module_->SetRemotingServer(&host_.Server());
    module_->RegisterPluginTypes(host_.Server());
    return *module_;
  }
  // Initialize, the scheduler's start, RegisterApi and Start, as the host
  // runs them; the plugin lines logged.
  Lines Run(ModuleResult* start) {
    CapturedLog log;
    const ModuleResult init = module_->Initialize();
    EXPECT_EQ(init.code, 0) << init.message;
    if (init.code != 0) return LoggedLines(log);
    host_.StartScheduler();
    module_->RegisterApi(host_.Server());
    host_.Server().NotifyChanged();
    host_.RefreshInProcessRoutes();
    *start = module_->Start();
    return LoggedLines(log);
  }
  // The helper library delta finds through $ORIGIN, as
  // root/<folder>/libfixture-helper.so: the real one, or that of the
  // variant's folder of tests/plugins ("marker/": its constructor leaves a
  // marker; "chain/": it needs libfixture-inner.so through its own
  // $ORIGIN); signed unless told otherwise.
  std::string Helper(const std::string& folder, const std::string& variant = "",
                     bool sign = true) {
    const std::string path = dir_ / ("root/" + folder + "/libfixture-helper.so");
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(std::string(KEST_BINARY_DIR) + "/tests/plugins/" + variant +
                      "libfixture-helper.so",
                  path, fs::copy_options::overwrite_existing);
    if (sign) {
      EXPECT_TRUE(Sign(path));
    }
    return path;
  }
  // alpha (load_alpha), beta (only Create) and delta, whose helper library
  // lies in its own folder and is found through $ORIGIN, started.
  Lines StartAlphaBetaDelta(ModuleResult* start) {
    Plugins({{"kpf-be-alpha", "alpha"}, {"kpf-be-beta", "beta"}, {"kpf-be-delta", "delta"}});
    Helper("kpf-be-delta");
    Make();
    return Run(start);
  }
  // echo's library, and the harness's, which depends on echo.
  void EchoAndHarness() {
    Describe("kpf-be-echo");
    Library("kpf-be-echo", "echo");
    Describe("kpf-be-harness",
             R"({"type":"backend"},"pluginDependencies":{"kpf-be-echo":"1.0.0"})");
    Library("kpf-be-harness", "harness");
    Manifest({"kpf-be-echo", "kpf-be-harness"});
    Make();
  }
  PluginBinding& Binding(const std::string& name) {
    PluginBinding* binding = module_->FindPlugin(PluginName(name));
    EXPECT_NE(binding, nullptr) << name;
    return *binding;
  }
  std::string FoundPath(const std::string& folder) const {
    return dir_ / "root" + "\\" + folder + "\\" + folder + ".so";
  }

  static Kest::TestSupport::TempDir* install_;
  // The private halves, outside the installation.
  static Kest::TestSupport::TempDir* keys_;
  static bool keysMade_;
  static std::string fingerprint_;

  Kest::TestSupport::TempDir dir_;
  Testing::TestModuleHost host_;
  std::unique_ptr<PluginManagerAppModule> module_;
};

Kest::TestSupport::TempDir* PluginLibraryTest::install_ = nullptr;
Kest::TestSupport::TempDir* PluginLibraryTest::keys_ = nullptr;
bool PluginLibraryTest::keysMade_ = false;
std::string PluginLibraryTest::fingerprint_;

TEST_F(PluginLibraryTest, SignedLibrariesLoadInManifestOrderThroughTheirEntries) {
  ModuleResult start;
  const Lines lines = StartAlphaBetaDelta(&start);
  ASSERT_EQ(start.code, 0) << start.message;
  const auto loaded = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("ALWAYS Loaded all plugins in ", 0) == 0;
  });
  ASSERT_NE(loaded, lines.end());
  EXPECT_NE(loaded->find(" milliseconds. All warming in 0.000 milliseconds. All loading in "),
            std::string::npos)
      << *loaded;

  int32_t previous = -1;
  for (const char* name : {"kpf-be-alpha", "kpf-be-beta", "kpf-be-delta"}) {
    const PluginBinding& binding = Binding(name);
    EXPECT_TRUE(binding.library.IsLoaded()) << name;
    EXPECT_NE(binding.entryPoint, nullptr) << name;
    EXPECT_EQ(binding.dynLibFileName, std::string(name) + ".so");
    EXPECT_EQ(binding.dynLibPath, FoundPath(name));
    EXPECT_GT(binding.loadOrder, previous) << name;
    previous = binding.loadOrder;
  }
  EXPECT_EQ(Binding("kpf-be-alpha").loadOrder + 2, Binding("kpf-be-delta").loadOrder);
  // alpha enters through load_alpha, beta (only "Create") through Create.
  EXPECT_EQ(reinterpret_cast<void*>(Binding("kpf-be-alpha").entryPoint),
            Binding("kpf-be-alpha").library.GetSymbol("load_alpha"));
  EXPECT_EQ(reinterpret_cast<void*>(Binding("kpf-be-beta").entryPoint),
            Binding("kpf-be-beta").library.GetSymbol("Create"));
}

// A refused library stops the load at once with the load's code, and the
// start says the host stops for it.
TEST_F(PluginLibraryTest, RefusedLibrariesFailTheStart) {
  struct Case {
    const char* what;
    std::function<void(PluginLibraryTest&)> prepare;
    const char* message;
    int32_t code;
    std::function<Lines(const std::string& found)> expected;
    std::function<void(PluginLibraryTest&, PluginManagerAppModule::Seams&)> seams = nullptr;
  };
  const std::string x = "kpf-be-x";
  auto notSigned = [&](const std::string&) {
    return Lines{"ERROR Plugin kpf-be-x is not properly signed. The library has no signature or "
                 "no longer matches it: sign it again (scripts/sign_plugin.sh)."};
  };
  // Swapped after its check: the check's own line.
  auto swapped = [&](const std::string&) {
    return Lines{"ERROR Plugin kpf-be-x is not properly signed."};
  };
  const std::vector<Case> cases = {
      {"unsigned", [&](PluginLibraryTest& t) { t.Library(x, "alpha", false); }, "sign_fail", 3,
       notSigned},
      {"missing from every root", [](PluginLibraryTest&) {}, "sign_fail", 3, notSigned},
      {"a directory",
       [&](PluginLibraryTest& t) { fs::create_directories(t.dir_ / "root/kpf-be-x/kpf-be-x.so"); },
       "sign_fail", 3, notSigned},
      {"signature of another file",
       [&](PluginLibraryTest& t) {
         const std::string beta = t.Library(x, "beta");
         const std::string signature = ReadText(beta + ".p7s");
         t.Library(x, "alpha", false);
         std::ofstream(beta + ".p7s", std::ios::binary) << signature;
       },
       "sign_fail", 3, notSigned},
      {"signed 32-bit library", [&](PluginLibraryTest& t) { t.Library(x, "elf32"); },
       "cant_load", 1,
       [this](const std::string& found) {
         // The loader's reason names the file, not its checked copy.
         return Lines{"ERROR Could not load Plugin kpf-be-x from " + found + ". " +
                      (dir_ / "root/kpf-be-x/kpf-be-x.so") +
                      ": wrong ELF class: ELFCLASS32"};
       }},
      {"no entry", [&](PluginLibraryTest& t) { t.Library(x, "gamma"); }, "no_init", 1,
       [](const std::string& found) {
         return Lines{"ERROR Could not find load_x or Create in Plugin kpf-be-x (" + found + ")."};
       }},
      {"loaded from another file than its checked copy",
       [&](PluginLibraryTest& t) {
         t.Library(x, "beta");
         t.Library("kpf-be-other", "beta");
       },
       "sign_fail", 3, swapped,
       [](PluginLibraryTest& t, PluginManagerAppModule::Seams& seams) {
         seams.beforeLibraryLoad = [other = t.dir_ / "root/kpf-be-other/kpf-be-other.so"](
                                       std::string& loadPath) { loadPath = other; };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "root");
    Describe(x);
    Manifest({x});
    c.prepare(*this);
    PluginManagerAppModule::Seams seams;
    if (c.seams) c.seams(*this, seams);
    Make(std::move(seams));
    ModuleResult start;
    const Lines lines = Run(&start);
    EXPECT_EQ(start.message, c.message);
    EXPECT_EQ(start.code, c.code);
    Lines errors;
    for (const std::string& line : lines) {
      if (line.rfind("ERROR ", 0) == 0 && line.rfind("ERROR Code signing (", 0) != 0) {
        // The loader names the copy by its descriptor.
        errors.push_back(std::regex_replace(line, std::regex("/proc/self/fd/[0-9]+"),
                                            "/proc/self/fd/N"));
      }
    }
    // The refusal's own lines, then that the host stops and for which plugin.
    Lines expected = c.expected(FoundPath(x));
    expected.push_back("ERROR The host stops because plugin kpf-be-x could not be loaded (" +
                       std::string(c.message) + ").");
    EXPECT_EQ(errors, expected);
    EXPECT_FALSE(HasLineStarting(lines, "ALWAYS Loaded all plugins in "));
    const PluginBinding& binding = Binding(x);
    // Only a library without an entry stays loaded, with its order and path.
    EXPECT_EQ(binding.library.IsLoaded(), std::string(c.message) == "no_init");
    EXPECT_EQ(binding.loadOrder >= 0, std::string(c.message) == "no_init");
    CapturedLog quiet;
    module_.reset();
  }
}

TEST_F(PluginLibraryTest, AnUnsignedLibraryNamesTheReasonOfTheCheck) {
  Describe("kpf-be-x");
  Manifest({"kpf-be-x"});
  const std::string path = Library("kpf-be-x", "alpha", false);
  Make();
  ModuleResult start;
  const Lines lines = Run(&start);
  EXPECT_TRUE(Contains(lines, "ERROR Code signing (" + path + "): The file is not signed"))
      << ::testing::PrintToString(lines);
}

// The bytes checked are the bytes loaded: a library renamed over the
// checked one is refused before anything of it runs, and one written into
// the checked file in place never runs either (the checked copy loads).
TEST_F(PluginLibraryTest, ALibraryChangedAfterTheCheckNeverRuns) {
  struct Case {
    const char* what;
    const char* fixture;
    bool sign;
    bool inPlace;  // written into the checked file rather than renamed over it
    const char* message;
    bool beforeCheck = false;  // changed between the copy and its check
  } cases[] = {
      {"a signed other library renamed over it", "beta", true, false, "sign_fail"},
      {"an unsigned library with a constructor renamed over it", "marker", false, false,
       "sign_fail"},
      {"an unsigned library with a constructor written in place", "marker", false, true, ""},
      // The copy is what is checked: the file's new bytes are neither
      // checked nor loaded.
      {"an unsigned library with a constructor written in place before the check", "marker",
       false, true, "", true},
  };
  const std::string marker = MarkerFile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "root");
    Plugins({{"kpf-be-alpha", "alpha"}});
    const std::string other = dir_ / "other.so";
    fs::copy_file(FixturePath(c.fixture), other, fs::copy_options::overwrite_existing);
    if (c.sign) {
      ASSERT_TRUE(Sign(other));
    }
    PluginManagerAppModule::Seams seams;
    int checked = 0;
    auto change = [&](const std::string& path) {
      if (c.inPlace) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << ReadText(other);
      } else {
        fs::rename(other, path);
      }
    };
    seams.afterLibraryCopied = [&](const std::string& path) {
      if (c.beforeCheck) change(path);
    };
    seams.afterLibraryVerified = [&](const std::string& path) {
      ++checked;
      if (!c.beforeCheck) change(path);
    };
    Make(std::move(seams));
    ModuleResult start;
    const Lines lines = Run(&start);
    EXPECT_EQ(checked, 1);
    EXPECT_FALSE(fs::exists(marker)) << ReadText(marker);
    EXPECT_EQ(start.message, c.message);
    const PluginBinding& binding = Binding("kpf-be-alpha");
    if (std::string(c.message) == "sign_fail") {
      EXPECT_EQ(start.code, 3);
      EXPECT_TRUE(HasLineStarting(lines, "ERROR Plugin kpf-be-alpha is not properly signed."));
      EXPECT_FALSE(binding.library.IsLoaded());
      EXPECT_EQ(MappingsOf(CopyOf("kpf-be-alpha.so")), 0);
    } else {
      // alpha, as checked, with its own entry; the marker's is not there.
      EXPECT_EQ(start.code, 0) << start.message;
      EXPECT_NE(binding.entryPoint, nullptr);
      EXPECT_EQ(reinterpret_cast<void*>(binding.entryPoint),
                binding.library.GetSymbol("load_alpha"));
      EXPECT_EQ(binding.library.GetSymbol("Create"), nullptr);
      EXPECT_GT(MappingsOf(CopyOf("kpf-be-alpha.so")), 0);
    }
    EXPECT_EQ(MappingsOf(dir_ / "root/kpf-be-alpha/kpf-be-alpha.so"), 0);
    CapturedLog quiet;
    module_.reset();
  }
}

// A library the plugin finds through $ORIGIN runs in the host as the plugin
// does: it is checked against its own signature, from its own sealed copy,
// and a plugin whose dependency does not pass is refused before anything of
// either runs.
TEST_F(PluginLibraryTest, OriginDependenciesAreCheckedAndLoadedAsThePluginIs) {
  using Step = std::function<void(PluginLibraryTest&, const std::string& helper)>;
  struct Case {
    const char* what;
    const char* variant;  // "marker/": the helper whose constructor leaves a marker
    bool sign;
    const char* message;
    Step prepare = nullptr;
    // Run on the helper between its copy and its check, or after its check.
    Step beforeCheck = nullptr;
    Step afterCheck = nullptr;
    // At its load, the helper's copy swapped for kpf-be-other's helper.
    bool loadOther = false;
    const char* line = nullptr;  // a line the refusal logs
    bool onPlugin = false;        // the steps run on the plugin's file, not the helper's
    // Refused for how the helper is built: the plugin's line says to rebuild
    // it, not to sign it again.
    bool rebuild = false;
  };
  const std::vector<Case> cases = {
      {"signed", "", true, ""},
      {"unsigned", "", false, "sign_fail"},
      {"unsigned, with a constructor", "marker/", false, "sign_fail"},
      {"with a constructor, beside the signature of the real one", "marker/", false, "sign_fail",
       [](PluginLibraryTest& t, const std::string& helper) {
         const std::string signature = ReadText(t.Helper("kpf-be-other") + ".p7s");
         std::ofstream(helper + ".p7s", std::ios::binary) << signature;
       }},
      {"one with a constructor renamed over it after its check", "", true, "sign_fail",
       nullptr, nullptr,
       [](PluginLibraryTest& t, const std::string& helper) {
         fs::rename(t.Helper("kpf-be-other", "marker/", false), helper);
       }},
      {"loaded from another file than its checked copy", "", true, "sign_fail",
       [](PluginLibraryTest& t, const std::string&) { t.Helper("kpf-be-other"); }, nullptr,
       nullptr, true},
      // The copy checked is the copy loaded: the new bytes never run.
      {"one with a constructor written into it before its check", "", true, "", nullptr,
       [](PluginLibraryTest&, const std::string& helper) {
         const std::string bytes = ReadText(std::string(KEST_BINARY_DIR) +
                                            "/tests/plugins/marker/libfixture-helper.so");
         std::ofstream(helper, std::ios::binary | std::ios::trunc) << bytes;
       }},
      // Its copy would load under no name the plugin needs, leaving that
      // need to the loader's own search.
      {"signed, without a SONAME", "nosoname/", true, "sign_fail", nullptr, nullptr, nullptr,
       false, "is needed as libfixture-helper.so but names itself '' (its SONAME).", false, true},
      {"signed, naming itself otherwise", "renamed/", true, "sign_fail", nullptr, nullptr,
       nullptr, false,
       "is needed as libfixture-helper.so but names itself 'libfixture-other.so' (its SONAME).",
       false, true},
      // Its checked copy loads, and finds its helper as the copy needs it.
      {"the plugin, with a constructor written into it before its check", "", true, "", nullptr,
       [](PluginLibraryTest&, const std::string& plugin) {
         std::ofstream(plugin, std::ios::binary | std::ios::trunc) << ReadText(FixturePath("marker"));
       },
       nullptr, false, nullptr, true},
  };
  const std::string marker = MarkerFile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "root");
    fs::remove(marker);
    Plugins({{"kpf-be-delta", "delta"}});
    const std::string helper = Helper("kpf-be-delta", c.variant, c.sign);
    if (c.prepare) c.prepare(*this, helper);
    PluginManagerAppModule::Seams seams;
    const auto stepped = [&](const std::string& path) {
      return c.onPlugin ? path.ends_with("/kpf-be-delta.so") : path == helper;
    };
    seams.afterLibraryCopied = [&](const std::string& path) {
      if (stepped(path) && c.beforeCheck) c.beforeCheck(*this, path);
    };
    seams.afterLibraryVerified = [&](const std::string& path) {
      if (stepped(path) && c.afterCheck) c.afterCheck(*this, path);
    };
    seams.beforeLibraryLoad = [&, other = dir_ / "root/kpf-be-other/libfixture-helper.so"](
                                  std::string& loadPath) {
      if (c.loadOther && fs::read_symlink(loadPath) == CopyOf("libfixture-helper.so")) {
        loadPath = other;
      }
    };
    Make(std::move(seams));
    ModuleResult start;
    const Lines lines = Run(&start);
    EXPECT_EQ(start.message, c.message);
    EXPECT_FALSE(fs::exists(marker)) << ReadText(marker);
    const PluginBinding& binding = Binding("kpf-be-delta");
    if (std::string(c.message).empty()) {
      EXPECT_EQ(start.code, 0);
      EXPECT_TRUE(binding.library.IsLoaded());
      EXPECT_NE(binding.entryPoint, nullptr);
      // Both run from their checked copies, never from their files.
      EXPECT_GT(MappingsOf(CopyOf("kpf-be-delta.so")), 0);
      EXPECT_GT(MappingsOf(CopyOf("libfixture-helper.so")), 0);
      EXPECT_EQ(MappingsOf(helper), 0);
      EXPECT_EQ(MappingsOf(dir_ / "root/kpf-be-delta/kpf-be-delta.so"), 0);
    } else {
      EXPECT_EQ(start.code, 3);
      if (c.rebuild) {
        EXPECT_TRUE(Contains(lines, "ERROR Plugin kpf-be-delta is not loaded: rebuild " + helper +
                                        " with the SONAME libfixture-helper.so (link it with "
                                        "-Wl,-soname,libfixture-helper.so), then sign it; signing "
                                        "it as it is cannot help."))
            << ::testing::PrintToString(lines);
        EXPECT_FALSE(HasLineContaining(lines, "sign it again")) << ::testing::PrintToString(lines);
      } else {
        EXPECT_TRUE(HasLineStarting(lines, "ERROR Plugin kpf-be-delta is not properly signed."))
            << ::testing::PrintToString(lines);
      }
      if (!c.sign && !c.prepare) {
        EXPECT_TRUE(Contains(lines, "ERROR Code signing (" + helper + "): The file is not signed"))
            << ::testing::PrintToString(lines);
      }
      if (c.line != nullptr) {
        EXPECT_TRUE(Contains(lines, "ERROR Library " + helper + " " + c.line))
            << ::testing::PrintToString(lines);
      }
      EXPECT_FALSE(binding.library.IsLoaded());
      EXPECT_EQ(MappingsOf(CopyOf("libfixture-helper.so")), 0);
      EXPECT_EQ(MappingsOf(helper), 0);
    }
    CapturedLog quiet;
    module_.reset();
    EXPECT_EQ(MappingsOf(CopyOf("libfixture-helper.so")), 0);
  }
}

// What a dependency finds through its own $ORIGIN is checked too, and loads
// from its copy before the dependency.
TEST_F(PluginLibraryTest, ADependencysOwnOriginDependencyIsCheckedToo) {
  const std::string marker = MarkerFile();
  for (const bool signInner : {true, false}) {
    SCOPED_TRACE(signInner ? "inner library signed" : "inner library unsigned");
    fs::remove_all(dir_ / "root");
    fs::remove(marker);
    Plugins({{"kpf-be-delta", "delta"}});
    Helper("kpf-be-delta", "chain/");
    const std::string inner = dir_ / "root/kpf-be-delta/libfixture-inner.so";
    fs::copy_file(std::string(KEST_BINARY_DIR) + "/tests/plugins/chain/libfixture-inner.so", inner);
    if (signInner) {
      ASSERT_TRUE(Sign(inner));
    }
    Make();
    ModuleResult start;
    const Lines lines = Run(&start);
    if (signInner) {
      EXPECT_EQ(start.code, 0) << start.message;
      EXPECT_TRUE(HasLineContaining(lines, "fixture delta init (inner)"))
          << ::testing::PrintToString(lines);
      // Its constructor ran, from the checked copy.
      EXPECT_TRUE(fs::exists(marker));
      EXPECT_GT(MappingsOf(CopyOf("libfixture-inner.so")), 0);
      EXPECT_EQ(MappingsOf(inner), 0);
    } else {
      EXPECT_EQ(start.message, "sign_fail");
      EXPECT_TRUE(Contains(lines, "ERROR Code signing (" + inner + "): The file is not signed"))
          << ::testing::PrintToString(lines);
      EXPECT_FALSE(fs::exists(marker)) << ReadText(marker);
      EXPECT_EQ(MappingsOf(CopyOf("libfixture-helper.so")), 0);
    }
    CapturedLog quiet;
    module_.reset();
    EXPECT_EQ(MappingsOf(CopyOf("libfixture-inner.so")), 0);
  }
}

// A library met twice, needed by the plugin and by the plugin's helper, is
// checked once; met under a second name, which its copy would not be bound
// to, it is refused.
TEST_F(PluginLibraryTest, ALibraryMetTwiceIsCheckedOnceUnderOneName) {
  struct Case {
    const char* what;
    const char* fixture;  // a plugin needing chain/'s helper, then second
    const char* second;   // the inner library's name, or another made its hard link
    bool hardLink;
  };
  const Case cases[] = {
      {"by one name", "twice", "libfixture-inner.so", false},
      {"by a second name", "alias", "libfixture-alias.so", true},
  };
  const std::string marker = MarkerFile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "root");
    const std::string name = std::string("kpf-be-") + c.fixture;
    Plugins({{name, c.fixture}});
    Helper(name, "chain/");
    const std::string inner = dir_ / ("root/" + name + "/libfixture-inner.so");
    fs::copy_file(std::string(KEST_BINARY_DIR) + "/tests/plugins/chain/libfixture-inner.so", inner);
    ASSERT_TRUE(Sign(inner));
    const std::string second = dir_ / ("root/" + name + "/" + c.second);
    if (c.hardLink) fs::create_hard_link(inner, second);
    PluginManagerAppModule::Seams seams;
    std::map<std::string, int> checks;
    seams.afterLibraryVerified = [&](const std::string& path) { ++checks[path]; };
    Make(std::move(seams));
    ModuleResult start;
    const Lines lines = Run(&start);
    EXPECT_EQ(checks[inner], 1);
    if (!c.hardLink) {
      ASSERT_EQ(start.code, 0) << start.message;
      EXPECT_EQ(checks.size(), 3u) << ::testing::PrintToString(checks);
      EXPECT_TRUE(HasLineContaining(lines, "fixture twice init (inner)"))
          << ::testing::PrintToString(lines);
      EXPECT_GT(MappingsOf(CopyOf("libfixture-inner.so")), 0);
      EXPECT_EQ(MappingsOf(inner), 0);
    } else {
      EXPECT_EQ(start.message, "sign_fail");
      EXPECT_TRUE(Contains(lines, "ERROR Library " + second +
                                      " is needed as libfixture-inner.so and as "
                                      "libfixture-alias.so: it is bound by one name."))
          << ::testing::PrintToString(lines);
      EXPECT_TRUE(Contains(lines, "ERROR Plugin " + name + " is not loaded: rebuild the libraries "
                                      "that need " + second + " so that they all need it by one "
                                      "name; signing cannot help."))
          << ::testing::PrintToString(lines);
      EXPECT_FALSE(Binding(name).library.IsLoaded());
    }
    CapturedLog quiet;
    module_.reset();
  }
}

// Two plugins of the shared library: checked once, mapped once.
TEST_F(PluginLibraryTest, TheUnipluginLibraryIsCheckedOnceAndMappedOnce) {
  dir_.Write("root/uni/description.json",
             R"({"kpf-be-uone":{"name":"kpf-be-uone","version":"1.0.0","kestMeta":{"type":"backend"}},)"
             R"("kpf-be-utwo":{"name":"kpf-be-utwo","version":"1.0.0","kestMeta":{"type":"backend"}}})");
  Manifest({"kpf-be-uone", "kpf-be-utwo"});
  const std::string path = Library("uni", "uni");
  PluginManagerAppModule::Seams seams;
  int checked = 0;
  seams.afterLibraryVerified = [&](const std::string&) { ++checked; };
  Make(std::move(seams), "uni");
  ModuleResult start;
  Run(&start);
  ASSERT_EQ(start.code, 0) << start.message;
  EXPECT_EQ(checked, 1);
  const PluginBinding& one = Binding("kpf-be-uone");
  const PluginBinding& two = Binding("kpf-be-utwo");
  EXPECT_EQ(one.dynLibFileName, "uni.so");
  EXPECT_EQ(two.dynLibPath, FoundPath("uni"));
  EXPECT_EQ(one.loadOrder + 1, two.loadOrder);
  EXPECT_EQ(reinterpret_cast<void*>(one.entryPoint), one.library.GetSymbol("load_uone"));
  EXPECT_EQ(reinterpret_cast<void*>(two.entryPoint), two.library.GetSymbol("load_utwo"));
  // One module: both find the same code.
  EXPECT_EQ(one.library.GetSymbol("load_utwo"), two.library.GetSymbol("load_utwo"));
  EXPECT_EQ(MappingsOf(path), 0);
  const std::string copy = CopyOf("uni.so");
  EXPECT_GT(MappingsOf(copy), 0);
  const int mappings = MappingsOf(copy);
  CapturedLog quiet;
  module_->Stop();
  module_.reset();
  EXPECT_LT(MappingsOf(copy), mappings);
  EXPECT_EQ(MappingsOf(copy), 0);
}

TEST_F(PluginLibraryTest, LoadingRefusesANullOrAlreadyLoadedBinding) {
  Plugins({{"kpf-be-alpha", "alpha"}});
  Make();
  ModuleResult start;
  Run(&start);
  ASSERT_EQ(start.code, 0) << start.message;
  CapturedLog log;
  double warm = 1, load = 1;
  ModuleResult result = module_->LoadPluginDynamicLibrary(nullptr, warm, load);
  EXPECT_EQ(result.message, "null_pb");
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(warm, 0);
  EXPECT_EQ(load, 0);
  result = module_->LoadPluginDynamicLibrary(&Binding("kpf-be-alpha"), warm, load);
  EXPECT_EQ(result.message, "already_loaded");
  EXPECT_EQ(PluginLines(log), (Lines{"ERROR LoadPluginDynamicLibrary() called with a null pb",
                                     "ERROR Plugin kpf-be-alpha already loaded."}));
}

TEST_F(PluginLibraryTest, PluginsAreEnteredInitializedFinalizedAndUnloadedInOrder) {
  ModuleResult start;
  const Lines lines = StartAlphaBetaDelta(&start);
  ASSERT_EQ(start.code, 0) << start.message;
  const size_t alpha = IndexOf(lines, "ALWAYS Initializing plugin kpf-be-alpha: 1.0.0");
  const size_t beta = IndexOf(lines, "ALWAYS Initializing plugin kpf-be-beta: 1.0.0");
  const size_t delta = IndexOf(lines, "ALWAYS Initializing plugin kpf-be-delta: 1.0.0");
  ASSERT_LT(delta, lines.size()) << ::testing::PrintToString(lines);
  EXPECT_LT(alpha, beta);
  EXPECT_LT(beta, delta);
  // Each initializer ran on its plugin's own queue, before the next plugin.
  EXPECT_LT(IndexOf(lines, "ALWAYS " + std::string(14, ' ') + "kpf-be-alpha| fixture alpha init"),
            beta);
  EXPECT_TRUE(HasLineContaining(lines, "delta| fixture delta init (helper)"));

  int32_t order = Binding("kpf-be-alpha").initOrder;
  for (const char* name : {"kpf-be-alpha", "kpf-be-beta", "kpf-be-delta"}) {
    SCOPED_TRACE(name);
    PluginBinding& binding = Binding(name);
    EXPECT_EQ(binding.initOrder, order++);
    EXPECT_EQ(binding.apiVersion.ToString(), "18.1.0");
    EXPECT_EQ(binding.pluginInterface.callbacks, &binding.hostCallbacks);
    EXPECT_EQ(binding.pluginInterface.pluginId, binding.description.schedulerQueueId);
    EXPECT_EQ(binding.hostCallbacks.hostBinding, &binding);
    EXPECT_NE(binding.pluginInterface.lifecycle, nullptr);
  }
  // getStats answered for the plugins of interface 16.1.0 or later.
  module_->Stats().Collect(module_->Bindings(), AppScheduler::Now());
  EXPECT_EQ(module_->Stats().Totals().current[PluginAllocationStats::kOutstandingCount], 3 * 600);

  CapturedLog log;
  module_->Stop();
  const Lines stopped = LoggedLines(log);
  const size_t finDelta = IndexOf(stopped, "ALWAYS Finalizing plugin kpf-be-delta");
  const size_t finAlpha = IndexOf(stopped, "ALWAYS Finalizing plugin kpf-be-alpha");
  ASSERT_LT(finAlpha, stopped.size()) << ::testing::PrintToString(stopped);
  EXPECT_LT(finDelta, finAlpha);
  EXPECT_TRUE(HasLineContaining(stopped, "delta| fixture delta fini (helper)"));
  EXPECT_TRUE(HasLineContaining(stopped, "alpha| fixture alpha fini"));
  // beta has no finalizer: no line, and its lifecycle word is cleared all
  // the same.
  EXPECT_FALSE(HasLineContaining(stopped, "kpf-be-beta"));
  for (const char* name : {"kpf-be-alpha", "kpf-be-beta", "kpf-be-delta"}) {
    SCOPED_TRACE(name);
    PluginBinding& binding = Binding(name);
    EXPECT_EQ(binding.pluginInterface.lifecycle, nullptr);
    EXPECT_FALSE(binding.library.IsLoaded());
    EXPECT_FALSE(binding.callGuard->Enabled());
    EXPECT_EQ(MappingsOf(CopyOf(std::string(name) + ".so")), 0);
    // The order and path stay for the diagnostics.
    EXPECT_GE(binding.loadOrder, 0);
    EXPECT_EQ(binding.dynLibPath, FoundPath(name));
  }
}

// A job of the plugin still queued when its library is unloaded never calls
// into the unmapped code. beta has no finalizer, so its queue stays open.
TEST_F(PluginLibraryTest, AJobQueuedBeforeTheUnloadDoesNotCallIn) {
  Plugins({{"kpf-be-beta", "beta"}});
  Make();
  ModuleResult start;
  Run(&start);
  ASSERT_EQ(start.code, 0) << start.message;
  PluginBinding& binding = Binding("kpf-be-beta");
  // Any address inside the library serves: it must never be called.
  const auto inside = reinterpret_cast<PluginJobFunction>(binding.entryPoint);
  PluginHostCallbacks* table = &binding.hostCallbacks;
  EXPECT_NE(table->ScheduleJob(table, "late", inside, nullptr, 0.3, 0), 0u);
  CapturedLog quiet;
  module_->Stop();
  EXPECT_EQ(MappingsOf(CopyOf("kpf-be-beta.so")), 0);
  // The job comes due after the unload.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  host_.Scheduler().PumpMainThreadJobs();
}

// The unload takes the plugin's handlers out of the registry: nothing holds
// its gate but the binding afterwards.
TEST_F(PluginLibraryTest, TheUnloadRemovesThePluginsEventHandlers) {
  Plugins({{"kpf-be-beta", "beta"}});
  Make();
  ModuleResult start;
  Run(&start);
  ASSERT_EQ(start.code, 0) << start.message;
  PluginBinding& binding = Binding("kpf-be-beta");
  const auto inside = reinterpret_cast<PluginEventCallback>(binding.entryPoint);
  PluginHostCallbacks* table = &binding.hostCallbacks;
  const long unsubscribed = binding.callGuard.use_count();
  table->Subscribe(table, "FixtureEvent", 7, inside, nullptr, 0);
  table->Subscribe(table, "FixtureEvent", 8, inside, nullptr, 0);
  table->Subscribe(table, "OtherFixtureEvent", 7, inside, nullptr, 0);
  EXPECT_EQ(binding.callGuard.use_count(), unsubscribed + 3);
  EXPECT_EQ(binding.eventHandlers.size(), 3u);
  CapturedLog quiet;
  module_->Stop();
  EXPECT_FALSE(binding.library.IsLoaded());
  EXPECT_TRUE(binding.eventHandlers.empty());
  EXPECT_TRUE(binding.subscriptions.empty());
  EXPECT_EQ(binding.callGuard.use_count(), unsubscribed);
}

// The harness library calls the host from its initializer and jobs: its
// dependency echo (a library too) answers, a plugin it does not depend on is
// refused with 403, the bridge reaches a python3 server, and its job waiting
// in Request when the scheduler stops unwinds through its C frames (their
// cleanup runs) and the host still stops.
TEST_F(PluginLibraryTest, TheHarnessLibraryCallsTheHostAndUnwindsAtTheStop) {
  Kest::Testing::HttpStub stub;
  ASSERT_GT(stub.Port(), 0);
  const std::string url = stub.Url("/status/200?body=bridged");
  ::setenv("KEST_HARNESS_BRIDGE_URL", url.c_str(), 1);
  // A main-thread endpoint: nothing serves main-thread jobs after the start
  // here, so the call waits until the stop.
  ::setenv("KEST_HARNESS_WAIT_PATH", "/plugin-manager/v1/status", 1);
  struct Unset {
    ~Unset() {
      ::unsetenv("KEST_HARNESS_BRIDGE_URL");
      ::unsetenv("KEST_HARNESS_WAIT_PATH");
    }
  } unset;
  EchoAndHarness();
  ModuleResult start;
  const Lines started = Run(&start);
  ASSERT_EQ(start.code, 0) << start.message;
  CapturedLog log;
  const std::string prefix = "ALWAYS " + std::string(12, ' ') + "kpf-be-harness| harness ";
  bool asking = false;
  for (int i = 0; i < 5000 && !asking; ++i) {
    asking = Contains(LoggedLines(log), prefix + "wait asking");
    if (!asking) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(asking);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  host_.Scheduler().Stop();
  module_->Stop();
  EXPECT_TRUE(Contains(started, prefix + "ping answered 5")) << ::testing::PrintToString(started);
  EXPECT_TRUE(Contains(started, prefix + "undeclared 403 failed"));
  EXPECT_TRUE(Contains(started, prefix + "bridge 0 200 bridged"));
  // The call neither answered nor failed: the frame was unwound.
  Lines waits;
  for (const std::string& line : LoggedLines(log)) {
    if (line.find("| harness wait") != std::string::npos) waits.push_back(line);
  }
  EXPECT_EQ(waits, (Lines{prefix + "wait asking", prefix + "wait ended"}));
  EXPECT_FALSE(Binding("kpf-be-harness").library.IsLoaded());
  EXPECT_FALSE(Binding("kpf-be-echo").library.IsLoaded());
}

// The finalizer runs as the job "Finalizer: <short name>" on the plugin's
// queue: the harness's finalizer calls one of its own paths, served on its
// job.
TEST_F(PluginLibraryTest, TheFinalizerRunsAsItsOwnNamedJob) {
  ::setenv("KEST_HARNESS_FINI_PATH", "/harness/v1/job", 1);
  struct Unset {
    ~Unset() { ::unsetenv("KEST_HARNESS_FINI_PATH"); }
  } unset;
  EchoAndHarness();
  std::mutex mutex;
  std::string jobName;
  AppScheduler& scheduler = host_.Scheduler();
  host_.Server().AddEndpoint(HttpMethod::Get, "/harness/v1/job", [&] {
    const Dispatcher* dispatcher = scheduler.CurrentDispatcher();
    std::lock_guard<std::mutex> lock(mutex);
    jobName = dispatcher != nullptr ? dispatcher->current.name : "<no job>";
    return jobName;
  });
  ModuleResult start;
  Run(&start);
  ASSERT_EQ(start.code, 0) << start.message;
  CapturedLog log;
  module_->Stop();
  const Lines lines = LoggedLines(log);
  EXPECT_TRUE(HasLineContaining(lines, "kpf-be-harness| harness fini answered"))
      << ::testing::PrintToString(lines);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(jobName, "Finalizer: harness");
}

TEST_F(PluginLibraryTest, APluginBelowInterface16Point1IsNotAskedForStatistics) {
  Plugins({{"kpf-be-old", "old"}});
  Make();
  ModuleResult start;
  Run(&start);
  ASSERT_EQ(start.code, 0) << start.message;
  EXPECT_EQ(Binding("kpf-be-old").apiVersion.ToString(), "16.0.9");
  module_->Stats().Collect(module_->Bindings(), AppScheduler::Now());
  EXPECT_EQ(module_->Stats().Totals().current[PluginAllocationStats::kAllocatedCount], 0);
}

// An initializer that cannot run is skipped with an error, without a wait.
TEST_F(PluginLibraryTest, AnInitializerThatCannotRunIsSkipped) {
  struct Case {
    const char* fixture;
    bool refuse;
  };
  for (const Case& c : {Case{"nolife", false}, Case{"alpha", true}}) {
    SCOPED_TRACE(c.fixture);
    fs::remove_all(dir_ / "root");
    Describe("kpf-be-alpha");
    Manifest({"kpf-be-alpha"});
    Library("kpf-be-alpha", c.fixture);
    PluginManagerAppModule::Seams seams;
    seams.refuseInitializers = c.refuse;
    Make(std::move(seams));
    ModuleResult start;
    const Lines lines = Run(&start);
    EXPECT_EQ(start.code, 0) << start.message;
    EXPECT_TRUE(Contains(lines, "ERROR Could not initialize plugin kpf-be-alpha"))
        << ::testing::PrintToString(lines);
    EXPECT_FALSE(HasLineContaining(lines, "fixture alpha init"));
    EXPECT_EQ(module_->State(), PluginManagerState::PluginsInitialized);
    CapturedLog quiet;
    module_->Stop();
    // Never initialized, so never finalized.
    EXPECT_FALSE(HasLineContaining(LoggedLines(quiet), "fixture alpha fini"));
    module_.reset();
  }
}

// Fifty copies of one library, the 25th unsigned: the load stops there, and
// what was loaded before is unloaded with the module.
TEST_F(PluginLibraryTest, AFailureAmongManyStopsTheLoadAndUnloadsTheRest) {
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i) {
    names.push_back("kpf-be-copy" + std::to_string(i));
    Describe(names.back());
    Library(names.back(), "beta", i != 24);
  }
  Manifest(names);
  Make();
  ModuleResult start;
  const Lines lines = Run(&start);
  EXPECT_EQ(start.message, "sign_fail");
  EXPECT_TRUE(Contains(lines, "ERROR Plugin kpf-be-copy24 is not properly signed. The library has "
                              "no signature or no longer matches it: sign it again "
                              "(scripts/sign_plugin.sh)."));
  EXPECT_TRUE(Binding("kpf-be-copy23").library.IsLoaded());
  EXPECT_FALSE(Binding("kpf-be-copy24").library.IsLoaded());
  EXPECT_FALSE(Binding("kpf-be-copy25").library.IsLoaded());
  EXPECT_EQ(Binding("kpf-be-copy25").loadOrder, -1);
  const std::string first = CopyOf("kpf-be-copy0.so");
  EXPECT_GT(MappingsOf(first), 0);
  CapturedLog quiet;
  module_.reset();
  EXPECT_EQ(MappingsOf(first), 0);
}

TEST_F(PluginLibraryTest, AShortNameOf200CharactersLoads) {
  const std::string name = "kpf-be-" + std::string(200, 'n');
  Plugins({{name, "beta"}});
  Make();
  ModuleResult start;
  Run(&start);
  EXPECT_EQ(start.code, 0) << start.message;
  EXPECT_TRUE(Binding(name).library.IsLoaded());
  EXPECT_GE(Binding(name).initOrder, 0);
}

TEST_F(PluginLibraryTest, FixtureLibrariesExportOnlyTheirEntries) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"alpha", "load_alpha"}, {"beta", "Create"}, {"gamma", ""},
      {"uni", "load_uone load_utwo"}, {"delta", "load_delta"}, {"echo", "load_echo"}};
  for (const auto& [fixture, exported] : cases) {
    SCOPED_TRACE(fixture);
    const std::string command = "nm -D --defined-only " + FixturePath(fixture) +
                                " | awk '{print $3}' | grep -v '^_' | sort | tr '\\n' ' '";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    EXPECT_EQ(out, exported.empty() ? "" : exported + " ");
  }
}

}  // namespace
}  // namespace Kest::Client
