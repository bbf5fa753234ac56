/*
 * Tests a plugin manager module end to end, and then its statistics table alone. The module tests
 * write a manifest and plugin descriptions into a temporary folder, build the module over that
 * folder, run it through its startup calls, and then read its state, routes, scheduler entries,
 * events and captured log lines. Order matters there: the files must exist before the run, and
 * event handlers must be in place before the step that fires the event. The statistics tests skip
 * the module and feed fake counters straight into bindings, comparing the printed tables line by
 * line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Module/kPluginManager/PluginManagerAppModule.h"
#include "Module/kPluginManager/tests/PluginTestSupport.h"
#include "foundation/tests/FilesTestSupport.h"
#include "kClient/tests/ModuleTestHost.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/JsonWriter.h"

namespace Kest::Client {
namespace {

using Lines = std::vector<std::string>;
using TestSupport::PluginLines;

// Builds one entry for a manifest list, with the version fixed at 1.0.0 to match what Describe
// writes. The name is pasted in without escaping, so it must not hold quotes or backslashes.
std::string Entry(const std::string& name) {
  return "{\"name\":\"" + name + "\",\"version\":\"1.0.0\"}";
}

// A module over a plugin root in a temporary folder, run as the host runs
// it, with the phases recorded.
class PluginManagerModuleTest : public TestSupport::DefaultProviderTest {
 protected:
  // The recorder hands out ids that are positions in open_ plus one. The first phase makes the
  // size 1 and gets id 1, and closing id 1 reads open_.at(0). An id that was never handed out, 0
  // included, makes at() throw rather than record a wrong name.
  void SetUp() override {
    DefaultProviderTest::SetUp();
    SetPluginPhaseRecorder({[this](const std::string& name, bool) {
                              open_.push_back(name);
                              return static_cast<int32_t>(open_.size());
                            },
                            [this](int32_t id) { closed_.push_back(open_.at(id - 1)); }});
  }
  // The module goes first, while the recorder can still note phases closed by its destruction. The
  // recorder is then replaced by one that does nothing, because the lambdas from SetUp hold this
  // fixture's pointer and would outlive it.
  void TearDown() override {
    module_.reset();
    SetPluginPhaseRecorder({[](const std::string&, bool) { return 0; }, [](int32_t) {}});
    DefaultProviderTest::TearDown();
  }

  // Writes the manifest that the next module will read, replacing an earlier one. The extra text
  // is spliced in raw after the plugins list, so it has to start with its own comma, as in
  // ",\"unknown_key\":[1,2]".
  void Manifest(const std::vector<std::string>& plugins, const std::vector<std::string>& preloaded = {},
                const std::string& extra = "") {
    auto list = [](const std::vector<std::string>& names) {
      std::string text = "[";
      // The text starts as "[", so its size is 1 only before the first entry. From the second name
      // on a comma comes first, and an empty list gives "[]".
      for (const std::string& name : names) text += (text.size() > 1 ? "," : "") + Entry(name);
      return text + "]";
    };
    dir_.Write("root/plugin-manifest.json", "{\"id\":7,\"preloaded_plugins\":" + list(preloaded) +
                                                ",\"plugins\":" + list(plugins) + extra + "}");
  }
  // Writes the description of one plugin but does not list it, so the name must also be passed to
  // Manifest. Both meta and dependencies are raw JSON. An empty dependencies text leaves the
  // member out instead of writing an empty value.
  void Describe(const std::string& name, const std::string& meta,
                const std::string& dependencies = "") {
    dir_.Write("root/" + name + "/description.json",
               "{\"name\":\"" + name + "\",\"version\":\"1.0.0\",\"kestMeta\":" + meta +
                   (dependencies.empty() ? "" : ",\"pluginDependencies\":" + dependencies) + "}");
  }

  // Builds the module and connects it to the host's server, but does not initialize it, so a test
  // can still add handlers before Run. When a module already exists, the new one is constructed
  // before the assignment destroys the old one, and both share the host for that moment.
  PluginManagerAppModule& Make(bool defer = false, PluginManagerAppModule::Seams seams = {}) {
    PluginManagerOptions options;
    options.pluginsPath = dir_ / "root";
    options.deferLoading = defer;
    seams.withoutLibraries = true;  // the backends here have no code
    module_ = std::make_unique<PluginManagerAppModule>(host_, nullptr, options, std::move(seams));
    module_->SetRemotingServer(&host_.Server());
    module_->RegisterPluginTypes(host_.Server());
    module_->SetUpServiceProxy(static_cast<uint32_t>(module_->CallerId()), module_->Name(),
                               kServiceProxySource);
    return *module_;
  }
  // Initialize, RegisterApi and Start, as the host calls them.
  Lines Run(ModuleResult* init, ModuleResult* start = nullptr) {
    // The capture starts here, so the returned lines cover these startup calls and nothing logged
    // while the module was built.
    CapturedLog log;
    *init = module_->Initialize();
    // After a failed Initialize the remaining steps are skipped and *start keeps its default
    // value. A test should therefore check init before it reads anything into start.
    if (init->code == 0) {
      module_->RegisterApi(host_.Server());
      host_.Server().NotifyChanged();
      host_.RefreshInProcessRoutes();
      ModuleResult started = module_->Start();
      if (start != nullptr) *start = started;
    }
    return PluginLines(log);
  }
  // Counts the status events fired from now on.
  void CountStatusEvents() {
    // The topic is the resource address with its slashes turned into underscores:
    // "/plugin-manager/v1/status" becomes "plugin-manager_v1_status" after the prefix. Call this
    // after Make and before Run, or an event published during startup is missed.
    host_.Server().SetEventHandler("OnJsonApiEvent_plugin-manager_v1_status", 4242,
                                   [this](const BindingProperty& payload) {
                                     ++statusEvents_;
                                     lastStatus_ = WriteJson(payload, &host_.Server(), nullptr);
                                   });
  }
  std::string Json(const auto& native) {
    BindingResult out;
    NativeToValue(out, native, nullptr, &host_.Server());
    // A non-fatal check, since the ASSERT macros return without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(out.Succeeded());
    return WriteJson(out.value, &host_.Server(), nullptr);
  }

  Kest::TestSupport::TempDir dir_;
  Testing::TestModuleHost host_;
  // Declared after host_, which it is constructed with, so that it is also destroyed before it.
  // TearDown resets it earlier still.
  std::unique_ptr<PluginManagerAppModule> module_;
  // Names of opened phases in opening order. Nothing may be removed from it during a test, because
  // phase ids are positions in it.
  std::vector<std::string> open_;
  std::vector<std::string> closed_;
  int statusEvents_ = 0;
  std::string lastStatus_;
};

// Looks for a match at position 0 alone, so a line that holds the text further on does not count.
bool HasLineStarting(const Lines& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.rfind(start, 0) == 0; });
}

// With no plugins listed, startup still goes all the way to the final state and publishes one
// status event during Run. The handler is added before Run for that reason, and the later PostLoad
// shows that loading again leaves the count at 1.
TEST_F(PluginManagerModuleTest, EmptyManifestInitializesAndPublishesItsStatusOnce) {
  Manifest({});
  Make();
  CountStatusEvents();
  ModuleResult init, start;
  const Lines lines = Run(&init, &start);
  EXPECT_EQ(init.code, 0) << init.message;
  EXPECT_EQ(start.code, 0) << start.message;
  EXPECT_EQ(module_->State(), PluginManagerState::PluginsInitialized);
  EXPECT_EQ(statusEvents_, 1);
  EXPECT_NE(lastStatus_.find("\"uri\":\"/plugin-manager/v1/status\""), std::string::npos)
      << lastStatus_;
  EXPECT_NE(lastStatus_.find("\"state\":\"PluginsInitialized\""), std::string::npos);
  EXPECT_NE(lastStatus_.find("\"eventType\":\"Update\""), std::string::npos);
  EXPECT_TRUE(HasLineStarting(lines, "ALWAYS Loaded all plugins in "));
  const auto loaded = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("ALWAYS Loaded all plugins in ", 0) == 0;
  });
  ASSERT_NE(loaded, lines.end());
  // The first duration is real elapsed time and is left unchecked. The warming and loading times
  // are exact because there is no plugin library to warm or load.
  EXPECT_NE(loaded->find(" milliseconds. All warming in 0.000 milliseconds. All loading in "
                         "0.000 milliseconds."),
            std::string::npos);

  // A second load changes nothing and publishes nothing.
  EXPECT_TRUE(module_->PostLoad().Succeeded());
  EXPECT_EQ(statusEvents_, 1);

  module_->Stop();
  // Every phase opened was closed.
  std::vector<std::string> opened = open_, closed = closed_;
  // Phases may close in another order than they opened, for instance when one lies inside another.
  // Sorting both lists compares names and how often they occur, so a name opened twice must also
  // be closed twice. Stop has to come first, as its own phases are part of the check.
  std::sort(opened.begin(), opened.end());
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(opened, closed);
  EXPECT_NE(std::find(open_.begin(), open_.end(), "Plugin Metadata Loading"), open_.end());
  EXPECT_NE(std::find(open_.begin(), open_.end(), "Unloading dynamic libraries"), open_.end());
}

// The telemetry event routes' body: a map of text to any value.
const TypeIdentifier kEventDataType{BindingTypeKind::Map, BindingTypeKind::Object, nullptr};

// A fake telemetry route stores what it receives in local strings, which the test reads as soon as
// Stop returns. The request must therefore have been handled within Stop. With no plugins all the
// counters are zero, yet the summary is still sent.
TEST_F(PluginManagerModuleTest, StopSendsTheStatisticsSummaryToTelemetry) {
  std::string eventType;
  std::string eventData;
  host_.Server()
      .AddEndpoint(HttpMethod::Post, "/telemetry/v1/events/{eventType}",
                   [&](const std::string& type, const BindingProperty& data) {
                     eventType = type;
                     eventData = WriteJson(data, nullptr, nullptr);
                   })
      .PathParameter("eventType", "")
      .BodyParameter("eventData", "", &kEventDataType);
  // The request runs as a job of the telemetry module, on the main thread.
  host_.Scheduler().GetCallerId(CallerKind::kModule, "telemetry", ThreadingModel::kMainThread);
  Manifest({});
  Make();
  ModuleResult init;
  Run(&init);
  // Captured from here on, so the first line is one that Stop wrote and not one left from startup.
  CapturedLog log;
  module_->Stop();
  EXPECT_EQ(eventType, "foundation_plugin_stats_summary");
  EXPECT_EQ(eventData,
            "{\"allocatedBytes\":0,\"allocatedCount\":0,\"freedBytes\":0,\"freedCount\":0,"
            "\"maxOutstandingBytes\":0,\"maxOutstandingCount\":0,\"outstandingBytes\":0,"
            "\"outstandingCount\":0}");
  // Then the totals table.
  const Lines lines = PluginLines(log);
  // Three header lines and the totals row make four. The fatal check also keeps the index below
  // within bounds.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "ALWAYS " + std::string(118, '='));
}

// Deferral moves the loading out of Start and into the first PostLoad. Until then startup
// succeeds, the status can be read as NotReady and no event is fired. The first PostLoad brings
// the state forward and fires one event; the second succeeds without firing another.
TEST_F(PluginManagerModuleTest, DeferredLoadingWaitsForTheLoadEndpoint) {
  Manifest({});
  Make(/*defer=*/true);
  CountStatusEvents();
  ModuleResult init, start;
  Run(&init, &start);
  ASSERT_EQ(start.code, 0);
  EXPECT_EQ(module_->State(), PluginManagerState::NotReady);
  EXPECT_EQ(Json(module_->GetStatus().Value().value()), "{\"state\":\"NotReady\"}");
  EXPECT_EQ(statusEvents_, 0);
  EXPECT_TRUE(host_.Server().HasFunction(MakeRestFunctionName(HttpMethod::Post,
                                                              "/plugin-manager/v1/load")));
  EXPECT_TRUE(module_->PostLoad().Succeeded());
  EXPECT_EQ(statusEvents_, 1);
  EXPECT_EQ(module_->State(), PluginManagerState::PluginsInitialized);
  EXPECT_TRUE(module_->PostLoad().Succeeded());
  EXPECT_EQ(statusEvents_, 1);
}

// The statistics route serves as the control: its presence shows that registration did run, so the
// missing load route is due to the option and not to a skipped step.
TEST_F(PluginManagerModuleTest, LoadRouteExistsOnlyWhenLoadingIsDeferred) {
  Manifest({});
  Make();
  ModuleResult init;
  Run(&init);
  EXPECT_FALSE(host_.Server().HasFunction(
      MakeRestFunctionName(HttpMethod::Post, "/plugin-manager/v1/load")));
  EXPECT_TRUE(host_.Server().HasFunction(
      MakeRestFunctionName(HttpMethod::Get, "/plugin-manager/v1/plugin-stats/log")));
}

// Preloaded plugins come before the ordinary ones, and inside each list the manifest order is
// kept. Backend, frontend and asset plugins all appear in the same listing.
TEST_F(PluginManagerModuleTest, PluginsAreListedInManifestOrderAndFoundByName) {
  Manifest({"kpf-be-cookie-jar", "kpf-fe-ui", "kpf-be-art"}, {"kpf-be-first"},
           ",\"unknown_key\":[1,2]");
  Describe("kpf-be-first", R"({"type":"backend","threading":"dedicated"})");
  Describe("kpf-be-cookie-jar", R"({"type":"backend"})");
  Describe("kpf-fe-ui", R"({"type":"frontend"})");
  Describe("kpf-be-art", R"({"type":"backend","subtype":"asset"})");
  Make();
  ModuleResult init, start;
  Run(&init, &start);
  ASSERT_EQ(init.code, 0) << init.message;

  std::vector<std::string> names;
  for (const PluginResource& r : module_->GetPlugins()) names.push_back(r.fullName);
  EXPECT_EQ(names, (std::vector<std::string>{"kpf-be-first", "kpf-be-cookie-jar", "kpf-fe-ui",
                                             "kpf-be-art"}));
  // Index 1 is the cookie-jar plugin, because the single preloaded plugin takes index 0. Its
  // description names no threading, which is reported as "sequential", and the order numbers are
  // -1 while no library has been loaded.
  const PluginResource fresh = module_->GetPlugins()[1];
  // Members in the writer's key order.
  EXPECT_EQ(Json(fresh),
            "{\"app\":\"\",\"assetBundleNames\":[],\"dependencies\":[],\"dynLibFileName\":\"\","
            "\"dynLibPath\":\"\",\"externalUri\":\"\",\"feature\":\"\",\"fullName\":"
            "\"kpf-be-cookie-jar\",\"implementedContracts\":[{\"fullName\":\"kpf-be-cookie-jar\","
            "\"version\":\"1.0.0\"}],\"isDynamicLibraryInited\":false,\"isDynamicLibraryLoaded\":"
            "false,\"mountedAssetBundles\":{},\"orderDynamicLibraryInited\":-1,"
            "\"orderDynamicLibraryLoaded\":-1,\"orderWADFileMounted\":-1,\"pluginInfoApiSemVer\":"
            "\"0.0.0\",\"shortName\":\"cookie-jar\",\"standalone\":true,\"subtype\":\"\","
            "\"supertype\":\"backend\",\"threadingModel\":\"sequential\",\"version\":\"1.0.0\"}");

  // A backend plugin is found by its short name or its full name, a frontend plugin by its full
  // name alone, so "ui" misses while "kpf-fe-ui" hits. Letter case has to match. Both lookups,
  // plugin and description, must agree for each text.
  const struct {
    const char* parameter;
    const char* found;  // null: 404
  } cases[] = {
      {"cookie-jar", "kpf-be-cookie-jar"},
      {"kpf-be-cookie-jar", "kpf-be-cookie-jar"},
      {"Cookie-Jar", nullptr},
      {"ui", nullptr},
      {"kpf-fe-ui", "kpf-fe-ui"},
      {"KPF-BE-COOKIE-JAR", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameter);
    RemotingTypedResult<PluginResource> plugin = module_->GetPlugin(c.parameter);
    RemotingTypedResult<PluginDescriptionResource> description =
        module_->GetDescription(c.parameter);
    if (c.found == nullptr) {
      EXPECT_FALSE(plugin.HasValue());
      EXPECT_EQ(plugin.http.status, 404);
      EXPECT_EQ(WriteJson(plugin.status.value, nullptr, nullptr),
                "{\"error\":\"Plugin not found.\"}");
      EXPECT_EQ(description.http.status, 404);
    } else {
      ASSERT_TRUE(plugin.HasValue());
      EXPECT_EQ(plugin.Value()->fullName, c.found);
      ASSERT_TRUE(description.HasValue());
      EXPECT_EQ(description.Value()->name, c.found);
    }
  }
  std::vector<std::string> described;
  for (const auto& d : module_->GetDescriptions()) described.push_back(d.name);
  EXPECT_EQ(described, names);
  // The manifest exactly as read, unknown keys included.
  const std::string manifest = WriteJson(module_->GetPluginsManifest().status.value, nullptr, nullptr);
  EXPECT_NE(manifest.find("\"unknown_key\":[1,2]"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("\"id\":7"), std::string::npos);
}

// Each kind of plugin gets a caller id, but asset and frontend plugins get no scheduled
// descriptor, even when their description asks for dedicated threading. Backend queues go by the
// short name and the frontend queue by the full name: "kpf-be-ded" is looked up as "ded",
// "kpf-fe-ui" as itself.
TEST_F(PluginManagerModuleTest, PluginsAreRegisteredWithTheSchedulerByKindAndThreading) {
  const struct {
    const char* name;
    const char* meta;
    const char* caller;  // the queue name
    ThreadingModel model;
  } cases[] = {
      {"kpf-be-ded", R"({"type":"backend","threading":"dedicated"})", "ded",
       ThreadingModel::kDedicated},
      {"kpf-be-seq", R"({"type":"backend"})", "seq", ThreadingModel::kSequential},
      {"kpf-be-con", R"({"type":"backend","threading":"concurrent"})", "con",
       ThreadingModel::kConcurrent},
      {"kpf-be-par", R"({"type":"backend","threading":"parallel"})", "par",
       ThreadingModel::kParallel},
      {"kpf-be-assets", R"({"type":"backend","subtype":"asset","threading":"dedicated"})",
       "assets", ThreadingModel::kNone},
      {"kpf-fe-ui", R"({"type":"frontend","threading":"dedicated"})", "kpf-fe-ui",
       ThreadingModel::kNone},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) {
    names.push_back(c.name);
    Describe(c.name, c.meta);
  }
  Manifest(names);
  Make();
  ModuleResult init;
  Run(&init);
  ASSERT_EQ(init.code, 0) << init.message;
  const std::vector<AppScheduler::ModuleDescriptor> scheduled =
      host_.Scheduler().ScheduledDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t id = host_.Scheduler().LookupCallerId(c.caller);
    EXPECT_NE(id, 0);
    // The id stored in the metadata has to be the scheduler's own id for that queue, so that work
    // queued through the description lands on the right one.
    EXPECT_EQ(module_->Metadata().descriptions.at(PluginName(c.name)).schedulerQueueId,
              static_cast<uint32_t>(id));
    const auto found = std::find_if(scheduled.begin(), scheduled.end(),
                                    [&](const auto& d) { return d.id == id; });
    if (c.model == ThreadingModel::kNone) {
      EXPECT_EQ(found, scheduled.end());
    } else {
      ASSERT_NE(found, scheduled.end());
      EXPECT_EQ(found->model, c.model);
      EXPECT_EQ(found->name, c.name);  // its dispatcher is "Disp-" + this name
    }
  }
  // Plugins' HTTP requests run on the parallel owner "internet".
  EXPECT_NE(host_.Scheduler().LookupCallerId(WebQueueName), 0);
}

// Numbers outside the named values must still give readable text: 0 reads "unknown", while 7 and
// -1 are printed with their number, as in "invalid(7)".
TEST_F(PluginManagerModuleTest, ThreadingModelTexts) {
  EXPECT_EQ(ThreadingModelText(static_cast<PluginThreadingModel>(0)), "unknown");
  EXPECT_EQ(ThreadingModelText(PluginThreadingModel::kDedicated), "dedicated");
  EXPECT_EQ(ThreadingModelText(PluginThreadingModel::kParallel), "parallel");
  EXPECT_EQ(ThreadingModelText(static_cast<PluginThreadingModel>(7)), "invalid(7)");
  EXPECT_EQ(ThreadingModelText(static_cast<PluginThreadingModel>(-1)), "invalid(-1)");
}

TEST_F(PluginManagerModuleTest, AnEntryWithoutDescriptionIsLoggedTwiceAndSkipped) {
  Manifest({"kpf-be-x", "kpf-be-y"});
  Describe("kpf-be-x", R"({"type":"backend"})");
  Describe("kpf-be-y", R"({"type":"backend"})");
  PluginManagerAppModule::Seams seams;
  // Runs once the descriptions are read, so the manifest still lists kpf-be-x while its
  // description is gone. That state cannot be reached by leaving out the file, which would be a
  // loading matter instead.
  seams.afterDescriptionsLoaded = [](PluginMetadata& m) {
    m.descriptions.erase(PluginName("kpf-be-x"));
  };
  Make(false, seams);
  ModuleResult init, start;
  const Lines lines = Run(&init, &start);
  EXPECT_EQ(init.code, 0);
  EXPECT_EQ(start.code, 0);
  // Two separate passes over the manifest during startup each report the missing entry. Neither of
  // them fails the startup, and kpf-be-y still gets its binding.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR Couldn't find plugin desc for kpf-be-x."),
            2);
  ASSERT_EQ(module_->Bindings().size(), 1u);
  EXPECT_EQ(module_->Bindings()[0]->Name().fullName, "kpf-be-y");
  EXPECT_EQ(host_.Scheduler().LookupCallerId("kpf-be-x"), 0);
}

// Three failures in turn, each with its code and message: 2 for a failed validation, 2 for a
// missing manifest, and 1 for an external host that does not answer. The same init variable is
// reused, since Run overwrites it at its first step.
TEST_F(PluginManagerModuleTest, FailuresOfInitializeCarryTheirCodes) {
  // A dependency on a later plugin fails validation: bad data.
  Manifest({"kpf-be-a", "kpf-be-b"});
  Describe("kpf-be-a", R"({"type":"backend"})", R"({"kpf-be-b":"1.0.0"})");
  Describe("kpf-be-b", R"({"type":"backend"})");
  Make();
  ModuleResult init;
  const Lines lines = Run(&init);
  EXPECT_EQ(init.code, 2);
  EXPECT_EQ(init.message, "Error validating plugin properties.");
  EXPECT_TRUE(HasLineStarting(lines, "ERROR Plugin validation failed because 1 plugin is bad."));

  // No manifest: bad data.
  std::remove((dir_ / "root/plugin-manifest.json").c_str());
  Make();
  Run(&init);
  EXPECT_EQ(init.code, 2);
  EXPECT_EQ(init.message, "Error loading plugin manifest.");

  // An external host cannot be reached from here.
  Manifest({});
  PluginManagerOptions options;
  options.pluginsPath = dir_ / "root";
  options.externalPluginUris = {"kpf-be-ext:secret:https://127.0.0.1:1"};
  // Built directly because Make offers no way to set external plugins. Initialize is called on its
  // own, as the failure expected here ends the startup.
  module_ = std::make_unique<PluginManagerAppModule>(host_, nullptr, options);
  CapturedLog quiet;
  const ModuleResult external = module_->Initialize();
  EXPECT_EQ(external.code, 1);
  EXPECT_EQ(external.message, "Error connecting to external clients.");
}

// The external list is split at semicolons and its empty piece dropped, so "x:p:u;;y:q:v" gives
// two entries, while the plugins path keeps its semicolon and stays one text. Quick launch defers
// loading, but not when headless is given with it.
TEST_F(PluginManagerModuleTest, OptionsComeFromTheArguments) {
  const PluginManagerOptions options = ReadPluginManagerOptions(
      {"--plugins-path=a;b", "--uniplugin=uni", "--external-plugins=x:p:u;;y:q:v",
       "--manifest-name=m.json", "--ignore-plugin-versions", "--quick-launch",
       "--cold-dylib-cache"});
  EXPECT_EQ(options.pluginsPath, "a;b");
  EXPECT_FALSE(options.pluginsDataPath.has_value());
  EXPECT_EQ(options.uniplugin, "uni");
  EXPECT_EQ(options.externalPluginUris, (std::vector<std::string>{"x:p:u", "y:q:v"}));
  EXPECT_EQ(options.manifestName, "m.json");
  EXPECT_TRUE(options.ignorePluginVersions);
  EXPECT_TRUE(options.deferLoading);
  EXPECT_FALSE(options.warmPluginLibraries);
  EXPECT_FALSE(ReadPluginManagerOptions({"--quick-launch", "--headless"}).deferLoading);
  EXPECT_EQ(ReadPluginManagerOptions({}).manifestName, "plugin-manifest.json");
}

TEST_F(PluginManagerModuleTest, RegionChangeFiresItsEventWithoutSubscribers) {
  Manifest({});
  Make();
  ModuleResult init;
  Run(&init);
  std::string fired;
  // The handler writes to a local string, so it must be removed before the test body ends.
  // Removing it also sets up the second call, which fires the event with nobody listening.
  host_.Server().SetEventHandler("OnRegionLocaleChanged", 4243, [&](const BindingProperty& p) {
    fired = WriteJson(p, nullptr, nullptr);
  });
  CapturedLog quiet;
  module_->OnRegionLocaleChanged("EU", "de_DE");
  EXPECT_EQ(fired, "{\"locale\":\"de_DE\",\"region\":\"EU\"}");
  host_.Server().RemoveEventHandler("OnRegionLocaleChanged", 4243);
  module_->OnRegionLocaleChanged("NA", "en_US");  // no subscriber: no failure
}

// The module is built without Make so that it is never given a server. The handler on the host's
// server is there to show that the event is dropped, and the empty log that it is dropped
// silently.
TEST_F(PluginManagerModuleTest, NothingIsPublishedWithoutARegistry) {
  Manifest({});
  PluginManagerOptions options;
  options.pluginsPath = dir_ / "root";
  module_ = std::make_unique<PluginManagerAppModule>(host_, nullptr, options);
  CountStatusEvents();
  CapturedLog log;
  module_->PublishResourceEvent(PluginResourceEventType::Update, "/plugin-manager/v1/status",
                                PluginManagerResource{});
  EXPECT_EQ(statusEvents_, 0);
  EXPECT_TRUE(log.Lines().empty());
}


// A plugin's lifecycle table whose getStats reports fixed counters.
struct FakeStatsPlugin {
  // The lifecycle table holds plain function pointers, so its lambda cannot capture and finds its
  // object through the context argument. Add must therefore set the context to the same object
  // that owns the table, and the object must live as long as collections are made.
  PluginAllocationCounters counters{};
  int calls = 0;
  PluginLifecycle lifecycle{nullptr, nullptr, [](void* context, PluginAllocationCounters* out) {
                              auto* self = static_cast<FakeStatsPlugin*>(context);
                              ++self->calls;
                              *out = self->counters;
                            }};
};

// Works on the table and hand-made bindings, with no module or files. Both are members, so a test
// can collect repeatedly and see how one collection affects the next.
class PluginStatsTest : public ::testing::Test {
 protected:
  // A null plugin gives a binding with no lifecycle table, one that cannot be asked for
  // statistics. The returned reference stays valid when more are added, because the vector holds
  // pointers and growing it does not move the bindings.
  PluginBinding& Add(const std::string& name, FakeStatsPlugin* plugin,
                     SemanticVersion api = SemanticVersion(16, 1, 0)) {
    PluginDescription d;
    d.name = PluginName(name, BackendPluginType);
    bindings_.push_back(std::make_unique<PluginBinding>(d));
    PluginBinding& b = *bindings_.back();
    if (plugin != nullptr) {
      b.pluginInterface.lifecycle = &plugin->lifecycle;
      b.pluginInterface.context = plugin;
    }
    b.apiVersion = api;
    return b;
  }
  // Collects once and then prints, so the deltas in one call are measured against the previous
  // call. Calling it twice with unchanged counters gives zero deltas the second time.
  Lines Log(bool deltas) {
    CapturedLog log;
    table_.Collect(bindings_, 1);
    table_.LogTotals();
    if (deltas) table_.LogDeltas();
    return PluginLines(log);
  }

  std::vector<std::unique_ptr<PluginBinding>> bindings_;
  PluginStatsTable table_;
};

// The rule is as wide as a row: 38 characters for the name, then four pairs of a space with 10
// digits and a space with 8, so 38 + 4 * (11 + 9) = 118.
const std::string kTotalsHeader[] = {
    "ALWAYS " + std::string(118, '='),
    "ALWAYS Name                                   Max Outstanding     Outstanding         "
    "Allocated           Freed",
    "ALWAYS                                        Bytes      Count    Bytes      Count    "
    "Bytes      Count    Bytes      Count"};
// Here both columns of a pair are 10 digits wide, which gives 38 + 4 * (11 + 11) = 126.
const std::string kDeltasHeader[] = {
    "ALWAYS " + std::string(126, '='),
    "ALWAYS Name                                   Max Outstanding       Outstanding           "
    "Allocated             Freed",
    "ALWAYS                                        Bytes      Delta      Bytes      Delta      "
    "Bytes      Delta      Bytes      Delta"};

// Joins two expected tables. The left side is taken by value, so it can be extended and returned
// without changing the caller's list.
Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Taking the header as an array of exactly three keeps its length known, and a header with another
// number of lines does not compile.
Lines Table(const std::string (&header)[3], Lines rows) {
  Lines lines(std::begin(header), std::end(header));
  lines.insert(lines.end(), rows.begin(), rows.end());
  return lines;
}

// Neither binding reports: one has no lifecycle table, and the other's API version, 16.0.9, is
// below the 16.1.0 used by default here. The second is not even called. Both tables are still
// printed, with zero rows and no plugin rows.
TEST_F(PluginStatsTest, NoReportsGiveHeadersAndZeroTotals) {
  Add("silent", nullptr);
  FakeStatsPlugin old;
  Add("old", &old, SemanticVersion(16, 0, 9));
  EXPECT_EQ(Log(true),
            Table(kTotalsHeader, {"ALWAYS                          plugin totals          0        0"
                                  "          0        0          0        0          0        0"})
                + Table(kDeltasHeader,
                        {"ALWAYS                          plugin deltas          0          0"
                         "          0          0          0          0          0          0"}));
  EXPECT_EQ(old.calls, 0);
  EXPECT_TRUE(table_.Plugins().empty());
}

// Outstanding values are allocated minus freed: small has 1000 - 400 = 600 bytes and large 50 - 20
// = 30, which sum to 630. On the first collection the deltas equal the values themselves. Note
// that large comes first in the totals table and small first in the deltas table.
TEST_F(PluginStatsTest, TotalsSumThePluginsAndDeltasFollowTheLastCollection) {
  FakeStatsPlugin small, large;
  small.counters = {10, 1, 1000, 5, 400, 2, 0};
  large.counters = {30, 3, 50, 4, 20, 1, 0};
  Add("small", &small);
  Add("large", &large);
  const Lines first = Log(true);
  EXPECT_EQ(first,
            Table(kTotalsHeader,
                  {"ALWAYS                          plugin totals         40        4        "
                   "630        6       1050        9        420        3",
                   "ALWAYS                                  large         30        3         "
                   "30        3         50        4         20        1",
                   "ALWAYS                                  small         10        1        "
                   "600        3       1000        5        400        2"}) +
                Table(kDeltasHeader,
                      {"ALWAYS                          plugin deltas         40         40        "
                       "630        630       1050       1050        420        420",
                       "ALWAYS                                  small         10         10        "
                       "600        600       1000       1000        400        400",
                       "ALWAYS                                  large         30         30        "
                       " 30         30         50         50         20         20"}));
  // A second collection without change: zero deltas.
  const Lines second = Log(true);
  // Index 9 is the deltas row: three header lines and three rows of totals take 0 to 5, and the
  // second header takes 6 to 8.
  EXPECT_EQ(second[9], "ALWAYS                          plugin deltas         40          0        "
                       "630          0       1050          0        420          0");
  // A plugin no longer asked keeps its last values in the totals.
  bindings_[0]->pluginInterface.lifecycle = nullptr;
  Log(false);
  // The 40 is still 10 from small plus 30 from large, although small was not asked this time. Its
  // call count below stays at 2, from the two earlier collections.
  EXPECT_EQ(table_.Totals().current[PluginAllocationStats::kMaxOutstandingBytes], 40);
  EXPECT_EQ(small.calls, 2);

  BindingProperty value = table_.TotalsToValue();
  EXPECT_EQ(WriteJson(value, nullptr, nullptr),
            "{\"allocatedBytes\":1050,\"allocatedCount\":9,\"freedBytes\":420,\"freedCount\":3,"
            "\"maxOutstandingBytes\":40,\"maxOutstandingCount\":4,\"outstandingBytes\":630,"
            "\"outstandingCount\":6}");
}

// Column widths are minimums. The 14-digit number overruns its 10 places, the 9-digit one its 8
// and the name its 38, so the row shifts to the right instead of losing digits or letters.
TEST_F(PluginStatsTest, WideNamesAndNumbersArePrintedWhole) {
  FakeStatsPlugin wide;
  wide.counters = {12345678901234, 123456789, 0, 0, 0, 0, 0};
  const std::string name(40, 'n');
  Add(name, &wide);
  const Lines lines = Log(false);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], "ALWAYS " + name + " 12345678901234 123456789          0        0          0"
                      "        0          0        0");
}
}  // namespace
}  // namespace Kest::Client

namespace Kest::Client {
namespace {

// Events of an external host are relayed as events of the external plugin
// that their "uri" names; any other event is dropped without a line.
TEST_F(PluginManagerModuleTest, ExternalResourceEventsAreRelayed) {
  // One plugin is marked as served by an external host and the other stays local, so the relay can
  // be seen to tell them apart. Both are otherwise described alike.
  Manifest({"kpf-be-ext", "kpf-be-local"});
  Describe("kpf-be-ext", R"({"type":"backend"})");
  Describe("kpf-be-local", R"({"type":"backend"})");
  ExternalPluginHost host;  // serves kpf-be-ext, as if fetched
  host.uri = "https://127.0.0.1:1";
  PluginManagerSeams seams;
  seams.afterDescriptionsLoaded = [&host](PluginMetadata& m) {
    m.descriptions.at(PluginName("kpf-be-ext")).externalHost = &host;
  };
  Make(false, seams);
  ModuleResult init, start;
  Run(&init, &start);
  ASSERT_EQ(init.code, 0) << init.message;
  ASSERT_EQ(start.code, 0) << start.message;
  std::vector<std::string> seen;
  // The third topic is a trap: it is what "ext/v1" would turn into if its first letter were cut
  // off as though it were the leading slash.
  for (const char* topic : {"OnJsonApiEvent_ext_v1_thing", "OnJsonApiEvent_local_v1_thing",
                            "OnJsonApiEvent_xt_v1"}) {
    host_.Server().SetEventHandler(topic, 77, [&seen, topic](const BindingProperty& payload) {
      seen.push_back(std::string(topic) + " " + WriteJson(payload, nullptr, nullptr));
    });
  }
  CapturedLog log;
  // Of the six events the first alone is relayed. The others fail in turn on a plugin that is not
  // external, an address without a leading slash, no address, an unknown plugin, and an address
  // that is not text.
  for (const char* json :
       {R"({"uri":"/ext/v1/thing","eventType":"Update","data":{"n":1}})",
        R"({"uri":"/local/v1/thing","eventType":"Update","data":{}})",
        R"({"uri":"ext/v1","eventType":"Update"})", R"({"eventType":"Update"})",
        R"({"uri":"/nobody/v1"})", R"({"uri":7})"}) {
    BindingResult event = ParseJson(json);
    ASSERT_TRUE(event.Succeeded());
    module_->OnExternalResourceEvent(event.value);
  }
  EXPECT_EQ(seen, Lines{R"(OnJsonApiEvent_ext_v1_thing {"data":{"n":1},"eventType":"Update","uri":"/ext/v1/thing"})"});
  EXPECT_TRUE(PluginLines(log).empty());
  EXPECT_EQ(MakePluginResource(*module_->FindPlugin(PluginName("kpf-be-ext"))).externalUri,
            "https://127.0.0.1:1");
  // The metadata points at the local host object and the handlers write to the local list. Ending
  // the module here, rather than in TearDown, keeps it from outliving either of them.
  module_->Stop();
  module_.reset();
}

}  // namespace
}  // namespace Kest::Client
