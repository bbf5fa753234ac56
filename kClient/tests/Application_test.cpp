/*
 * Drives the Application through whole runs and checks its steps, exit codes, telemetry, log lines
 * and local API. Most tests replace the host's steps with seams that write to a shared journal, so
 * the order of a run can be compared as a list of strings. The fixture owns the Application and
 * two fake modules; a test fills in the options, calls Make, then RunApp, and inspects what is
 * left. Tests of the local API use a real loopback server instead: the test's thread runs the host
 * as its main thread while a second thread sends HTTP requests and asks for the quit. Such a
 * client thread has to end the run, or RunApp would not return.
 */
#include "kClient/Application.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/TelemetryEventContext.h"
#include "foundation/tests/CapturedLog.h"
#include "kClient/api/RemotingRequestJobs.h"
#include "kClient/settings/InstallSettings.h"
#include "kClient/tests/ModuleTestHost.h"
#include "kClient/tests/SettingsTestSupport.h"
#include "remoting/server/Http1Transport.h"
#include "remoting/server/RestRegistration.h"
#include "services/tests/WorkingDirectory.h"

namespace Kest::Client {
namespace {

using namespace std::chrono_literals;
using namespace SettingsTesting;

// Initialised along with the file's other globals, ahead of the fixtures, so the working directory
// is set up before an Application is built.
const auto* const kEnvironment =
    Kest::Testing::InstallWorkingDirectory("kest-application");

// The build values all differ from one another, so a field filled from the wrong key shows up in
// the construction test.
constexpr const char* kSystemYaml =
    "default_region: NA\n"
    "region_data: {NA: {available_locales: [en_US], default_locale: en_US}}\n"
    "listen_address: 127.0.0.2\n"
    "build:\n"
    "  content-build-id: 11\n"
    "  code-build-id: 12\n"
    "  game-data-build-id: 13\n"
    "  branch: main\n"
    "  branch-full: main-full\n"
    "  game-branch: game\n"
    "  game-branch-full: game-full\n"
    "  patchline: live\n"
    "  patchline-visible-name: Live\n";

// The order of everything Run does that a test can see.
class Journal {
 public:
  // Locked because entries can come from seams and modules while another thread is active.
  void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }
  // Returns a copy, so the caller can search and compare it without holding the lock.
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// A main-thread module that journals its lifecycle and answers with results the test can set. The
// results are read when Initialize or Start runs, so a test changes them after Make and before
// RunApp. Its one endpoint is derived from the name: "alpha" gives the function "Getalpha" at
// /alpha/ping.
class FakeModule : public RemoteAppModule {
 public:
  FakeModule(IModuleHost& host, const char* name, Journal& journal)
      : RemoteAppModule(host, name, ThreadingModel::kMainThread), journal_(journal) {}
  ModuleResult Initialize() override {
    journal_.Add("init " + Name());
    return initResult;
  }
  ModuleResult Start() override {
    journal_.Add("start " + Name());
    return startResult;
  }
  void Stop() override { journal_.Add("stop " + Name()); }
  void RegisterApi(RemotingServer& server) override {
    journal_.Add("api " + Name());
    server
        .AddRestEndpoint("Get" + Name(),
                         [this](RemotingRequestContext*) {
                           // Records the thread that ran the handler, so a test can show that the
                           // call moved from the server's thread to the main thread.
                           ranOn = std::this_thread::get_id();
                           BindingProperty value;
                           value["module"] = Name();
                           return RemotingResult(value);
                         })
        .Path("/" + Name() + "/ping")
        .Method(HttpMethod::Get);
  }

  ModuleResult initResult;
  ModuleResult startResult;
  // Atomic because the handler may write it from a different thread than the one that reads it.
  std::atomic<std::thread::id> ranOn{};

 private:
  Journal& journal_;
};

// Sends request to 127.0.0.1:port and returns what comes back until the
// peer closes, retrying the connection for up to ten seconds.
std::string HttpAsk(uint16_t port, const std::string& request) {
  // One deadline covers both connecting and reading, so a slow connection leaves less time for the
  // answer.
  const auto until = std::chrono::steady_clock::now() + 10s;
  int fd = -1;
  while (std::chrono::steady_clock::now() < until) {
    // A new socket for every attempt, because one whose connect failed isn't reused.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Leaves the loop with fd still open; after a failed attempt it is closed and set to -1, which
    // is how the code below tells the two apart.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    ::close(fd);
    fd = -1;
    std::this_thread::sleep_for(5ms);
  }
  // Returned as text in place of an answer, so the callers' comparison with a status line fails
  // and prints the reason.
  if (fd < 0) return "no connection";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd poll{fd, POLLIN, 0};
    // Waits at most 100 ms at a time so the deadline is checked regularly even when the peer sends
    // nothing.
    if (::poll(&poll, 1, 100) <= 0) continue;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // 0 means the peer closed and a negative value means an error; both end the answer with what
    // has arrived so far.
    if (got <= 0) break;
    answer.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return answer;
}

// One HTTP/1.1 GET of path, the connection closed after its answer.
std::string HttpGet(uint16_t port, const std::string& path, const std::string& extraHeaders) {
  // extraHeaders is pasted in before the last header, so it must be empty or whole header lines
  // that each end in CRLF, such as "x-kest-source: probe\r\n". The connection: close header
  // matters because HttpAsk reads until the peer closes.
  return HttpAsk(port, "GET " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" + extraHeaders +
                           "connection: close\r\n\r\n");
}

class ApplicationTest : public ::testing::Test {
 protected:
  // The initialisers depend on the order in which the members are declared: the context takes the
  // sink, and the settings take the context and the scratch folder.
  ApplicationTest()
      : tracing_(Testing::QuietTracing()),
        context_(sink_, "", ""),
        settings_(&context_, folder_.Path().string(), folder_ / "Config/settings.yaml",
                  Yaml(kSystemYaml), BindingProperty(), {}) {
    EnsureDefaultLogger();
    SetMinimumLogLevel(kLogOkay);
    options_.applicationName = "kestclient";
    options_.version = "1.2.3";
  }
  ~ApplicationTest() override {
    // The modules were built on *app_ and hold a reference to their host, so they go first. The
    // settings, context and tracing passed to the Application are members and outlive both.
    modules_.clear();
    app_.reset();
  }

  // Seams that record their calls; the main loop quits at once.
  Application::Seams RecordingSeams() {
    Application::Seams s;
    // Makes a seam for a step that can fail: it journals its name and answers with ok. The name is
    // kept as a pointer, so it has to be a string literal or something else that outlives the
    // seam.
    auto step = [this](const char* name, bool ok) {
      return [this, name, ok](Application&) {
        journal_.Add(name);
        return ok;
      };
    };
    auto note = [this](const char* name) {
      return [this, name](Application&) { journal_.Add(name); };
    };
    s.InitRemotingSocket = step("InitRemotingSocket", true);
    // Replacing this step also replaces the registration of the modules' endpoints, so the seam
    // has to call RegisterModuleApis itself; without it the "api" entries and the routes would be
    // absent.
    s.AddRemotingCalls = [this](Application& app) {
      journal_.Add("AddRemotingCalls");
      app.RegisterModuleApis();
    };
    s.InitRemotingServer = step("InitRemotingServer", true);
    s.LaunchUxProcess = step("LaunchUxProcess", true);
    // The status goes into the entry, so the two publications of a run can be told apart as
    // "Publish Running" and "Publish Stopping".
    s.PublishProcessState = [this](Application& app) { journal_.Add("Publish " + app.Status()); };
    s.MainLoop = [this](Application& app) {
      journal_.Add("MainLoop");
      app.SetExitAction(kExitQuit);
    };
    s.RegisterWithServiceDiscovery = note("RegisterWithServiceDiscovery");
    s.UnregisterFromServiceDiscovery = note("UnregisterFromServiceDiscovery");
    s.RegisterCoreTypes = note("RegisterCoreTypes");
    s.RegisterLoggingRpc = note("RegisterLoggingRpc");
    // Answers with an outcome rather than a bool, since a refused lockfile and a running host lead
    // to different results.
    s.AcquireProcessSingleton = [this](Application&) {
      journal_.Add("AcquireProcessSingleton");
      return SingletonOutcome::kAcquired;
    };
    s.ReleaseProcessSingleton = note("ReleaseProcessSingleton");
    s.ShowSplash = note("ShowSplash");
    s.ShowSwagger = note("ShowSwagger");
    s.StartPerformanceModule = note("StartPerformanceModule");
    // The returned data is what Run sends as the "hardware_performance" telemetry event.
    s.CollectHardwarePerformanceMetrics = [this](Application&) {
      journal_.Add("CollectHardwarePerformanceMetrics");
      return TelemetryEventData{{"cpu", "x"}};
    };
    s.FormatProcessMemory = [this] {
      journal_.Add("FormatProcessMemory");
      return std::string("memory text");
    };
    s.FormatProcessInfo = [this] {
      journal_.Add("FormatProcessInfo");
      return std::string("info text");
    };
    return s;
  }

  // RecordingSeams with the host's own main loop and a plain HTTP local API
  // on a port the kernel picks, stored in port once bound.
  Application::Seams PlainLocalApiSeams(std::atomic<uint16_t>& port) {
    Application::Seams seams = RecordingSeams();
    // An empty seam makes the Application use its own loop, so the run lasts until something calls
    // RequestQuit.
    seams.MainLoop = {};
    seams.InitRemotingSocket = [&port](Application& app) {
      if (!app.Server().Bind("127.0.0.1", 0)) return false;
      sockaddr_in address{};
      app.Server().GetBoundAddress(address);
      // Storing a nonzero port is the signal the client threads wait for. It comes before the
      // server is started, so their first connection may fail; HttpAsk retries for that reason.
      port = ntohs(address.sin_port);
      return true;
    };
    seams.InitRemotingServer = [](Application& app) {
      // The local API gets a plain HTTP transport here, and requests are admitted without
      // settings, so the client threads need no TLS and no credentials.
      app.Server().SetAdmitWithoutSettings(true);
      app.Server().AddTransportFactory(
          std::make_unique<HttpTransportFactory>(HttpTransportSettings{}));
      return app.Server().Start({});
    };
    return seams;
  }

  // Builds the Application and its two modules; options_ must be filled in before the call. On a
  // second call the new Application is constructed before the assignment destroys the old one. The
  // caller has to clear modules_ first, or indexes 0 and 1 would still mean the old modules.
  Application& Make(Application::Seams seams) {
    app_ = std::make_unique<Application>(options_, &context_, &settings_, tracing_,
                                         std::move(seams));
    for (const char* name : {"alpha", "beta"}) {
      modules_.push_back(std::make_unique<FakeModule>(*app_, name, journal_));
      app_->AddModule(modules_.back().get());
    }
    return *app_;
  }

  // The code starts at -1 so that a run which leaves the result untouched doesn't pass for one
  // that set the default value.
  RunResult RunApp() {
    RunResult result;
    result.code = -1;
    app_->Run(result);
    return result;
  }

  // Gives one string per event: the type alone, or "type:name" when the data has an event_name. An
  // "event" named app_start becomes "event:app_start", while hardware_performance carries no name
  // and stays as it is.
  std::vector<std::string> TelemetryNames() {
    std::vector<std::string> names;
    std::lock_guard<std::mutex> lock(sink_.mutex);
    for (const auto& [type, data] : sink_.events) {
      auto name = data.find("event_name");
      names.push_back(type + (name != data.end() ? ":" + name->second : ""));
    }
    return names;
  }

  ScratchFolder folder_;
  Tracing tracing_;
  RecordingSink sink_;
  TelemetryEventContext context_;
  InstallSettings settings_;
  ApplicationOptions options_;
  Journal journal_;
  std::unique_ptr<Application> app_;
  std::vector<std::unique_ptr<FakeModule>> modules_;
};

TEST_F(ApplicationTest, ConstructionLogsRegistersCallersAndReadsTheSettings) {
  // The capture has to begin before Make, because the line looked for is logged by the
  // constructor.
  CapturedLog log;
  Application& app = Make(RecordingSeams());
  CapturedLog::Line line;
  ASSERT_TRUE(log.Find("Running kestclient version 1.2.3", &line));
  EXPECT_EQ(line.level, kLogAlways);
  // These two callers have fixed ids, 1 and 2, right after construction.
  EXPECT_EQ(app.Scheduler().LookupCallerId("unknown"), 1);
  EXPECT_EQ(app.Scheduler().LookupCallerId("external"), 2);
  // The splash is the only seam the constructor calls; the remaining steps wait for Run.
  EXPECT_EQ(journal_.Entries(), std::vector<std::string>{"ShowSplash"});
  const BuildInfo& info = app.GetBuildInfo();
  EXPECT_EQ(info.contentBuildId, 11);
  EXPECT_EQ(info.codeBuildId, 12);
  EXPECT_EQ(info.gameDataBuildId, 13);
  EXPECT_EQ(info.branchFull, "main-full");
  EXPECT_EQ(info.gameBranchFull, "game-full");
  EXPECT_EQ(info.patchlineVisibleName, "Live");
  EXPECT_EQ(info.version, "1.2.3");
  EXPECT_EQ(app.ListenAddress(), "127.0.0.2");
  EXPECT_EQ(app.Status(), "Initializing");
  EXPECT_TRUE(app.CheckPluginSignatures());
  EXPECT_TRUE(app.WarmPluginLibraries());
  // The phase begun here is ended again with the value Begin returned, so it doesn't stay open
  // past the test.
  EXPECT_EQ(PhaseStack::Begin("phase", true), 0);
  PhaseStack::End(0);
}

TEST_F(ApplicationTest, DefaultSplashStepShowsTheNamedSplashUntilHidden) {
  options_.splash = "kest";
  // With no seams set, the Application's own splash step runs and picks up the name from the
  // options.
  Application& app = Make({});
  EXPECT_TRUE(app.SplashShown());
  app.HideSplash();
  EXPECT_FALSE(app.SplashShown());
  // Headless: none.
  modules_.clear();
  // The splash name is still set at this point, so it is the argument alone that suppresses the
  // splash.
  options_.arguments = {"--headless"};
  Application& headless = Make({});
  EXPECT_FALSE(headless.SplashShown());
}

TEST_F(ApplicationTest, HeadlessShowsNoSplashAndLaunchesNoUx) {
  options_.arguments = {"--headless"};
  Make(RecordingSeams());
  EXPECT_TRUE(app_->Headless());
  RunApp();
  const auto entries = journal_.Entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "ShowSplash"), 0);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "LaunchUxProcess"), 0);

  journal_.Clear();
  modules_.clear();
  options_.arguments = {};
  // The second half drops --headless and turns off launchUx instead, to show that the option
  // suppresses the UX on its own.
  options_.launchUx = false;
  Make(RecordingSeams());
  RunApp();
  const auto second = journal_.Entries();
  EXPECT_EQ(std::count(second.begin(), second.end(), "LaunchUxProcess"), 0);
}

TEST_F(ApplicationTest, RunTakesItsStepsInOrder) {
  // Without this argument the ShowSwagger step would be missing from the expected order.
  options_.arguments = {"--show-swagger"};
  CapturedLog log;
  Make(RecordingSeams());
  const RunResult result = RunApp();
  EXPECT_EQ(result.code, kRunQuit);
  EXPECT_EQ(result.text, "");
  // Several dependencies show in this list. The modules initialise before the socket exists, the
  // server starts only after they have started, and the status turns to Running after that.
  // Discovery comes once the host is running and is undone before the modules stop. Modules stop
  // in reverse order, beta before alpha, and the singleton is released last.
  const std::vector<std::string> expected = {
      "ShowSplash", "init alpha", "init beta", "InitRemotingSocket", "RegisterCoreTypes",
      "RegisterLoggingRpc", "AddRemotingCalls", "api alpha", "api beta",
      "AcquireProcessSingleton", "LaunchUxProcess", "start alpha", "start beta",
      "StartPerformanceModule", "InitRemotingServer", "Publish Running",
      "RegisterWithServiceDiscovery", "ShowSwagger", "MainLoop",
      "CollectHardwarePerformanceMetrics", "Publish Stopping", "UnregisterFromServiceDiscovery",
      "FormatProcessMemory", "FormatProcessInfo", "stop beta", "stop alpha",
      "ReleaseProcessSingleton"};
  EXPECT_EQ(journal_.Entries(), expected);
  EXPECT_EQ(TelemetryNames(), (std::vector<std::string>{"event:app_start", "hardware_performance",
                                                        "event:app_terminate"}));
  EXPECT_TRUE(app_->Scheduler().IsStopping());
  CapturedLog::Line line;
  for (const char* text : {"Begin Launch Ux Process", "End Launch Ux Process",
                           "Foundation is now running.", "Peak allocator usage: ", "memory text",
                           "info text"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(log.Find(text, &line));
  }
  // The modules' endpoints are in the in-process route table.
  EXPECT_GE(app_->InProcessRoutes()->EntryCount(), 2u);
  EXPECT_EQ(modules_[0]->GetRemotingServer(), &app_->Server());
  // A module's subscriber id is the same number as its caller id with the scheduler.
  EXPECT_EQ(modules_[1]->SubscriberId(), static_cast<uint32_t>(modules_[1]->CallerId()));
}

TEST_F(ApplicationTest, ModuleFailuresMapToRunResults) {
  // Here code is what the module reports and result is what Run must make of it. atStart selects
  // whether Start or Initialize fails.
  struct Case {
    const char* name;
    bool atStart;
    int32_t code;
    int32_t result;
    const char* line;
  };
  // Module code 2 means bad data and 3 corrupt data in both phases. Other failures, 9 and 1 here,
  // end as a startup failure; the log line differs between init and start.
  const Case cases[] = {
      {"init bad data", false, 2, kRunBadData, "Failed to init modules due to bad data."},
      {"init corrupt data", false, 3, kRunCorruptData,
       "Failed to init modules due to corrupt data."},
      {"init other", false, 9, kRunStartupFailed, "Failed to init modules."},
      {"start bad data", true, 2, kRunBadData,
       "Failed to load and start modules due to bad data."},
      {"start corrupt data", true, 3, kRunCorruptData,
       "Failed to load and start modules due to corrupt data."},
      {"start other", true, 1, kRunStartupFailed, "Failed to load and start modules."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.Clear();
    modules_.clear();
    sink_.events.clear();
    CapturedLog log;
    Make(RecordingSeams());
    // The text travels unchanged from the failing module into the run result.
    ModuleResult failure{"module says no", c.code};
    if (c.atStart)
      modules_[0]->startResult = failure;
    else
      modules_[0]->initResult = failure;
    const RunResult result = RunApp();
    EXPECT_EQ(result.code, c.result);
    EXPECT_EQ(result.text, "module says no");
    CapturedLog::Line line;
    EXPECT_TRUE(log.Find(c.line, &line));
    const auto entries = journal_.Entries();
    // The first failure ends the loop; no module is stopped.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), c.atStart ? "start beta" : "init beta"),
              0);
    for (const char* absent : {"stop alpha", "stop beta", "MainLoop"})
      EXPECT_EQ(std::count(entries.begin(), entries.end(), absent), 0) << absent;
    // The singleton is acquired between initialising and starting the modules, so only a start
    // failure has something to release.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "ReleaseProcessSingleton"),
              c.atStart ? 1 : 0);
    // The closing telemetry event is sent on failed runs too, and it is the last one.
    EXPECT_EQ(TelemetryNames().back(), "event:app_terminate");
    // Before the scheduler starts nothing stops it; after, every exit does.
    EXPECT_EQ(app_->Scheduler().IsStopping(), c.atStart);
  }
}

TEST_F(ApplicationTest, FailingStepsEndWithTheirCodes) {
  // The seam names both the step that fails and the journal entry it writes. stopsModules is true
  // only where the modules had already started when the step failed.
  struct Case {
    const char* seam;
    int32_t result;
    bool stopsModules;
    // What the singleton seam answers; only another host is "already running".
    SingletonOutcome singleton = SingletonOutcome::kRunning;
  };
  // AcquireProcessSingleton appears twice: another running host counts as a normal quit, whereas a
  // refused lockfile has a result code of its own. InitRemotingServer is the one step here that
  // follows the start of the modules, so it is the one that must stop them.
  const Case cases[] = {
      {"InitRemotingSocket", kRunStartupFailed, false},
      {"AcquireProcessSingleton", kRunQuit, false},
      {"AcquireProcessSingleton", kRunLockfileRefused, false, SingletonOutcome::kRefused},
      {"LaunchUxProcess", kRunStartupFailed, false},
      {"InitRemotingServer", kRunStartupFailed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.seam) + " " + std::to_string(c.result));
    journal_.Clear();
    modules_.clear();
    sink_.events.clear();
    CapturedLog log;
    Application::Seams seams = RecordingSeams();
    const std::string seam = c.seam;
    // Still journals its name before failing, so the check below can see that the run got as far
    // as this step.
    auto refuse = [this, seam](Application&) {
      journal_.Add(seam);
      return false;
    };
    if (seam == "InitRemotingSocket") seams.InitRemotingSocket = refuse;
    if (seam == "AcquireProcessSingleton") {
      // The outcome is copied into the lambda, as the bool-returning refuse doesn't fit this seam.
      seams.AcquireProcessSingleton = [this, seam, outcome = c.singleton](Application&) {
        journal_.Add(seam);
        return outcome;
      };
    }
    if (seam == "LaunchUxProcess") seams.LaunchUxProcess = refuse;
    if (seam == "InitRemotingServer") seams.InitRemotingServer = refuse;
    Make(std::move(seams));
    const RunResult result = RunApp();
    EXPECT_EQ(result.code, c.result);
    const auto entries = journal_.Entries();
    // Looks at the last entry, skipping a final release of the singleton. When the server fails,
    // the journal ends with "stop beta", "stop alpha", "ReleaseProcessSingleton", so the entry
    // before the last, "stop alpha", is compared. For the other steps the failing step itself must
    // be the last thing that happened.
    EXPECT_EQ(entries.back() == "ReleaseProcessSingleton" ? entries[entries.size() - 2]
                                                          : entries.back(),
              c.stopsModules ? "stop alpha" : c.seam);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "MainLoop"), 0);
    // The scheduler is already started before the first of these steps, so each failure has to
    // stop it, unlike a failure while modules initialise.
    EXPECT_TRUE(app_->Scheduler().IsStopping());
    EXPECT_EQ(TelemetryNames().back(), "event:app_terminate");
    CapturedLog::Line line;
    EXPECT_EQ(log.Find("Client already running, exiting.", &line),
              seam == "AcquireProcessSingleton" && c.singleton == SingletonOutcome::kRunning);
  }
}

TEST_F(ApplicationTest, ExitActionsGiveTheRunResult) {
  // The three inputs a main loop can leave behind, action, URL and repair flag, with the code and
  // text they must produce.
  struct Case {
    const char* name;
    int32_t action;
    const char* url;
    bool repair;
    int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {"quit", kExitQuit, "", false, kRunQuit, ""},
      {"restart", kExitRestart, "", false, kRunRestart, ""},
      {"restart to repair", kExitRestart, "", true, kRunRestartToRepair, ""},
      {"self-update wins over repair", kExitRestart, "https://u", true, kRunRestart, "https://u"},
      {"none", kExitNone, "", false, kRunStartupFailed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modules_.clear();
    Application::Seams seams = RecordingSeams();
    // Capturing c by reference is fine because the run finishes within the same pass of the loop.
    seams.MainLoop = [&c](Application& app) {
      app.SetExitAction(c.action);
      app.SetSelfUpdateUrl(c.url);
      app.SetRestartToRepair(c.repair);
    };
    Make(std::move(seams));
    const RunResult result = RunApp();
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.text, c.text);
  }
}

TEST_F(ApplicationTest, QuitThroughTheTestHookEndsTheStandInMainLoop) {
  Application::Seams seams = RecordingSeams();
  seams.MainLoop = {};  // the stand-in
  Make(std::move(seams));
  // The delay gives the run time to reach its main loop, so the quit arrives from another thread
  // while the loop is waiting.
  std::thread quitter([this] {
    std::this_thread::sleep_for(50ms);
    app_->RequestQuit();
  });
  CapturedLog log;
  const RunResult result = RunApp();
  // Joined before the checks, so the thread is done with app_ before the fixture destroys it.
  quitter.join();
  EXPECT_EQ(result.code, kRunQuit);
  CapturedLog::Line line;
  EXPECT_TRUE(log.Find("Peak allocator usage: ", &line));
  EXPECT_EQ(line.level, kLogAlways);
}

TEST_F(ApplicationTest, HostOptionsAndTheLocalCredential) {
  options_.arguments = {"--app-port=5000", "--scheduler-stack-size=1048576",
                        "--app-listen-address=127.0.0.9", "--cold-dylib-cache", "--x", "plain"};
  Make(RecordingSeams());
  RunApp();
  EXPECT_EQ(app_->Port(), 5000);
  EXPECT_EQ(app_->SchedulerStackSize(), 1048576u);
  EXPECT_EQ(app_->Scheduler().GetSettings().stackSize, 1048576u);
  EXPECT_EQ(app_->ListenAddress(), "127.0.0.9");
  // Warming is on by default, as the construction test shows, and --cold-dylib-cache turns it off.
  EXPECT_FALSE(app_->WarmPluginLibraries());
  EXPECT_EQ(app_->UnhandledArguments(), (std::vector<std::string>{"--x", "plain"}));
  EXPECT_EQ(app_->AuthToken().size(), 22u);
  ASSERT_EQ(app_->LocalCredential().size(), 22u);
  // The token set holds the hash for the user "kest", so the derived value is found and the bare
  // credential is not.
  EXPECT_TRUE(app_->HasAuthToken(app_->Server().HashPassword("kest", app_->LocalCredential())));
  EXPECT_FALSE(app_->HasAuthToken(app_->LocalCredential()));

  journal_.Clear();
  modules_.clear();
  // Allowing several clients skips the singleton step altogether, both acquiring and releasing,
  // and then no local credential is made. A token given on the command line replaces the generated
  // one of 22 characters.
  options_.arguments = {"--allow-multiple-clients", "--remoting-auth-token=given"};
  Make(RecordingSeams());
  RunApp();
  EXPECT_EQ(app_->AuthToken(), "given");
  EXPECT_EQ(app_->LocalCredential(), "");
  const auto entries = journal_.Entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "AcquireProcessSingleton"), 0);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "ReleaseProcessSingleton"), 0);
}

TEST_F(ApplicationTest, LocalApiRequestsRunAsMainThreadJobs) {
  // Starts at 0, which means not bound yet; the client thread polls for a nonzero value.
  std::atomic<uint16_t> port{0};
  Make(PlainLocalApiSeams(port));
  std::string answer;
  std::thread client([&] {
    while (port.load() == 0) std::this_thread::sleep_for(1ms);
    answer = HttpGet(port, "/alpha/ping", "x-kest-source: probe\r\n");
    // Asked for only after the answer is in, so the request can't be dropped by the stop.
    app_->RequestQuit();
  });
  const RunResult result = RunApp();
  client.join();
  EXPECT_EQ(result.code, kRunQuit);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  EXPECT_NE(answer.find("\"module\": \"alpha\""), std::string::npos) << answer;
  // RunApp was called on this thread, which makes it the host's main thread; the request itself
  // arrived over the server.
  EXPECT_EQ(modules_[0]->ranOn.load(), std::this_thread::get_id());
  // The source named in the request header was registered as a caller; a lookup gives 0 for names
  // that are not registered.
  EXPECT_NE(app_->Scheduler().LookupCallerId("probe"), 0);
}

// Request sources (the "x-kest-source" field) are registered as callers for
// the whole run: a name past kMaxCallerNameBytes, or a new one once
// kMaxRequestSources were registered, runs as the caller "unknown", and the
// ids given before stay as they are, those of the host's own callers too.
TEST_F(ApplicationTest, RequestSourcesAreBounded) {
  std::atomic<uint16_t> port{0};
  Make(PlainLocalApiSeams(port));
  // One byte over the limit, so it is refused for its length even though no source has been
  // registered yet.
  const std::string longName(kMaxCallerNameBytes + 1, 's');
  // Filled by the client thread and read here only after the join, so they need no lock.
  std::vector<int32_t> firstIds;
  std::vector<int32_t> idsAfter;
  int32_t foundation = -1;
  int32_t unknown = -1;
  int32_t longId = -1;
  std::vector<std::string> answers;
  std::thread client([&] {
    while (port.load() == 0) std::this_thread::sleep_for(1ms);
    AppScheduler& scheduler = app_->Scheduler();
    foundation = scheduler.LookupCallerId("foundation");
    unknown = scheduler.LookupCallerId(kUnknownCaller);
    // Sends one request per source and waits for its answer, so by the time it returns the source
    // has been registered or turned away.
    auto get = [&](const std::string& source) {
      answers.push_back(HttpGet(port, "/alpha/ping", "x-kest-source: " + source + "\r\n"));
    };
    // While there is room for sources: only its length keeps it out.
    get(longName);
    longId = scheduler.LookupCallerId(longName);
    // The <= makes one request more than the limit. If the limit were 3, the sources would be s0
    // to s3, and s3 would be the one left out with id 0.
    for (size_t i = 0; i <= kMaxRequestSources; ++i) {
      get("s" + std::to_string(i));
      firstIds.push_back(scheduler.LookupCallerId("s" + std::to_string(i)));
    }
    get("foundation");
    get("s0");
    // Looked up again after the overflow and after repeated use of "foundation" and "s0", to show
    // that neither moved an existing id.
    for (size_t i = 0; i <= kMaxRequestSources; ++i)
      idsAfter.push_back(scheduler.LookupCallerId("s" + std::to_string(i)));
    app_->RequestQuit();
  });
  RunApp();
  client.join();
  for (const std::string& answer : answers) {
    ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  }
  AppScheduler& scheduler = app_->Scheduler();
  // Registered sources keep their ids; the one past the count is not filed.
  EXPECT_EQ(idsAfter, firstIds);
  EXPECT_NE(firstIds.front(), 0);
  // The source past the limit is still answered with 200; only its name stays unregistered.
  EXPECT_EQ(firstIds.back(), 0);
  EXPECT_LE(std::count_if(firstIds.begin(), firstIds.end(), [](int32_t id) { return id != 0; }),
            static_cast<std::ptrdiff_t>(kMaxRequestSources));
  EXPECT_EQ(longId, 0);
  EXPECT_EQ(scheduler.LookupCallerId(longName), 0);
  EXPECT_EQ(scheduler.LookupCallerId("foundation"), foundation);
  EXPECT_EQ(scheduler.LookupCallerId(kUnknownCaller), unknown);
}

// A request the server's thread queued for the main thread after the main
// loop's last pump (it passed the quit check just before the quit): it is
// never run, and it is rejected, its context freed, while the server it
// answers through still exists.
TEST_F(ApplicationTest, AJobQueuedAfterTheLastPumpGoesBeforeTheServer) {
  std::atomic<uint16_t> port{0};
  Application& app = Make(PlainLocalApiSeams(port));
  // The request below keeps plain pointers to this function and its route, so both are locals that
  // outlive the app_.reset() at the end of the test.
  std::unique_ptr<FunctionDescription> function(app.Server().AddFunction("GetLate", 0, true));
  RestRoute route(function.get());
  std::atomic<bool> freed{false};
  // Reports its own destruction through a flag that belongs to the test, which can then tell when
  // the queued request was let go.
  struct Context : HttpRequestContext {
    explicit Context(std::atomic<bool>& freed) : freed(freed) {}
    ~Context() override { freed = true; }
    std::atomic<bool>& freed;
  };
  std::thread client([&] {
    while (port.load() == 0) std::this_thread::sleep_for(1ms);
    // A normal request first, to show that the server and the main loop were working before the
    // quit.
    EXPECT_EQ(HttpGet(port, "/alpha/ping", "").substr(0, 12), "HTTP/1.1 200");
    app.RequestQuit();
  });
  RunApp();
  client.join();
  // Queues from a separate thread, as the server's own thread would, once RunApp has returned and
  // nothing pumps the main thread any more.
  std::thread late([&] {
    auto request = std::make_unique<RemotingRequest>();
    request->function = function.get();
    request->route = &route;
    // Allocated with new because the request takes it over as a plain pointer; it is freed along
    // with the request, and the test does not delete it.
    auto* context = new Context(freed);
    context->target = "/foundation/late";
    request->context = context;
    request->contextTypeId = StaticTypeIds::kHttpRequestContext;
    // A nonzero return means the job was accepted into the queue, even though the run is over.
    EXPECT_NE(QueueRemotingRequest(app.Scheduler(), app.Server(), std::move(request)), 0);
  });
  late.join();
  // Still waiting in the queue: the end of the run alone doesn't drop it. Destroying the
  // Application does, which the last line checks.
  EXPECT_FALSE(freed);
  modules_.clear();
  app_.reset();
  EXPECT_TRUE(freed);
}

// Requests the host drops unrun as it stops say so: 503 (a single JSON-RPC
// call's -32603 error too, and a batch with an error item for each call),
// with "Host is stopping: the call did not run".
// "dropped by the pump": the request's job is queued while a main-thread
// job holds the main thread, and that job asks for the quit, so the next
// pump of the host's main loop drops it while the server runs. "after the
// main loop": the request comes once the loop ended, before the server
// stops. "after a run the UX ended": no quit was asked for, so the request
// goes to the scheduler, which stopped, and whose module for it stopped
// as the run ended: the scheduler refuses it.
TEST_F(ApplicationTest, RequestsDroppedByAStopSayTheHostIsStopping) {
  enum class When { kDuringTheLastJob, kAfterTheMainLoop, kAfterARunTheUxEnded };
  // reasons is the number of times the stopping message must appear in the answer: once for a
  // single call, twice for the batch of two.
  struct Case {
    const char* name;
    When when;
    std::string request;
    const char* status;
    size_t reasons;
  };
  const std::string single = R"({"jsonrpc":"2.0","method":"Getalpha","id":1})";
  const std::string batch =
      R"([{"jsonrpc":"2.0","method":"Getalpha","id":1},)"
      R"({"jsonrpc":"2.0","method":"Getbeta","id":2}])";
  // The requests sent during the last job carry the source "late", so that the handler holding the
  // main thread can see when they have arrived. The JSON-RPC bodies are measured with size() to
  // keep content-length in step with the text.
  const Case cases[] = {
      {"REST call dropped by the pump", When::kDuringTheLastJob,
       "GET /alpha/ping HTTP/1.1\r\nhost: 127.0.0.1\r\nx-kest-source: late\r\n"
       "connection: close\r\n\r\n",
       "HTTP/1.1 503", 1},
      {"single JSON-RPC call dropped by the pump", When::kDuringTheLastJob,
       "POST / HTTP/1.1\r\nhost: 127.0.0.1\r\nx-kest-source: late\r\n"
       "content-type: application/json\r\ncontent-length: " +
           std::to_string(single.size()) + "\r\nconnection: close\r\n\r\n" + single,
       "HTTP/1.1 503", 1},
      {"batch dropped by the pump", When::kDuringTheLastJob,
       "POST / HTTP/1.1\r\nhost: 127.0.0.1\r\nx-kest-source: late\r\n"
       "content-type: application/json\r\ncontent-length: " +
           std::to_string(batch.size()) + "\r\nconnection: close\r\n\r\n" + batch,
       "HTTP/1.1 503", 2},
      {"REST call after the main loop", When::kAfterTheMainLoop,
       "GET /alpha/ping HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n",
       "HTTP/1.1 503", 1},
      {"REST call to a stopped module after a run the UX ended", When::kAfterARunTheUxEnded,
       "GET /worker/ping HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n",
       "HTTP/1.1 503", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both go before the next case is built; Make's assignment alone would have the old and the
    // new host alive together for a moment.
    modules_.clear();
    app_.reset();
    std::atomic<uint16_t> port{0};
    Application::Seams seams = PlainLocalApiSeams(port);
    // Written by lateClient in the cases that drop a queued job and by the test's thread in the
    // others. It is read only after lateClient has been joined.
    std::string late;
    std::thread lateClient;
    seams.AddRemotingCalls = [&](Application& app) {
      app.RegisterModuleApis();
      // The host's owner of requests without one (a batch's).
      app.Scheduler().GetCallerId(CallerKind::kHost, "unspecified", ThreadingModel::kMainThread);
      app.Server()
          .AddRestEndpoint("GetHold",
                           [&](RemotingRequestContext*) {
                             // Started from inside the handler, so the main thread is busy from
                             // before the request is sent until the handler returns.
                             lateClient = std::thread([&] { late = HttpAsk(port, c.request); });
                             AppScheduler& scheduler = app.Scheduler();
                             // The caller "late" becomes known when the request reaches the
                             // scheduler. The wait is limited to 5000 rounds of 1 ms, so a lost
                             // request fails the test instead of hanging it.
                             for (int i = 0; i < 5000 && scheduler.LookupCallerId("late") == 0; ++i)
                               std::this_thread::sleep_for(1ms);
                             // The late job is the only one queued since this one began.
                             scheduler.WaitForMainThreadJobs(5000);
                             // Called only once the late job is in the queue; quitting earlier
                             // could turn the request away before it was queued, which is a
                             // different path. This handler still returns normally, so its own
                             // caller gets 200.
                             app.RequestQuit();
                             BindingProperty value;
                             value["held"] = true;
                             return RemotingResult(value);
                           })
          .Path("/alpha/hold")
          .Method(HttpMethod::Get);
      // The path begins with the name of the "worker" caller registered below, so the call goes to
      // that module's dispatcher and not to the main thread.
      app.Server()
          .AddRestEndpoint("GetWorker", [](RemotingRequestContext*) { return RemotingResult(); })
          .Path("/worker/ping")
          .Method(HttpMethod::Get);
    };
    if (c.when == When::kAfterARunTheUxEnded) {
      // The UX ends the loop; the worker's module stopped meanwhile.
      seams.MainLoop = [](Application& app) {
        // Sets the exit action without calling RequestQuit, so the refusal has to come from the
        // stopped scheduler and not from the check for a quit.
        app.Scheduler().StopModuleByName("worker", {});
        app.SetExitAction(kExitQuit);
      };
    }
    Make(std::move(seams));
    // A module on a dispatcher of its own, known before the scheduler starts.
    app_->Scheduler().GetCallerId(CallerKind::kModule, "worker", ThreadingModel::kSequential);
    std::thread client([&] {
      while (port.load() == 0) std::this_thread::sleep_for(1ms);
      // The client thread triggers the end of the run in two of the three situations. In the third
      // the MainLoop seam ends it, so the thread only waits for the port.
      if (c.when == When::kDuringTheLastJob) {
        EXPECT_EQ(HttpGet(port, "/alpha/hold", "").substr(0, 12), "HTTP/1.1 200");
      } else if (c.when == When::kAfterTheMainLoop) {
        app_->RequestQuit();
      }
    });
    EXPECT_EQ(RunApp().code, kRunQuit);
    client.join();
    // Joinable only when the hold endpoint ran, since that is where the thread is started.
    if (lateClient.joinable()) lateClient.join();
    // The run is over, but the server belongs to app_, which still exists, so it accepts the
    // connection and can answer 503.
    if (c.when != When::kDuringTheLastJob) late = HttpAsk(port, c.request);
    EXPECT_EQ(late.substr(0, std::string_view(c.status).size()), c.status) << late;
    size_t reasons = 0;
    // Counts the occurrences by searching on from one past the last hit; starting at the hit
    // itself would find it again without end.
    for (size_t at = late.find(kHostStoppingMessage); at != std::string::npos;
         at = late.find(kHostStoppingMessage, at + 1)) {
      ++reasons;
    }
    EXPECT_EQ(reasons, c.reasons) << late;
    // Rules out the other explanation for a failed call: the client must read that the host is
    // stopping, not that nobody handles the request.
    EXPECT_EQ(late.find(kNoHandlerMessage), std::string::npos) << late;
    // Only the JSON-RPC requests are posted; the REST answers have no such error code in them.
    if (c.request.starts_with("POST")) EXPECT_NE(late.find("-32603"), std::string::npos) << late;
  }
}

}  // namespace
}  // namespace Kest::Client
