// The host's endpoint table: every row in order with its verb, path,
// arguments and declared result; the getters; the placeholders' answer.
#include "kClient/api/HostEndpoints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kClient/settings/CookieJar.h"
#include "kClient/process/RunInformation.h"
#include "kClient/ux/UxSupervisor.h"
#include "remoting/server/EndpointRegistration.h"

namespace Kest::Client {
namespace {

// One expected endpoint. The argument count and the result kind are compared with the function
// description, the verb and the path with the REST route, and the name with both the lookup and
// the name generator.
struct Row {
  const char* name;
  HttpMethod method;
  const char* path;
  size_t arguments;
  BindingTypeKind result;
};

using M = HttpMethod;
using K = BindingTypeKind;

// The table in registration order.
const Row kRows[] = {
    {"GetCookieJarV1Cookies", M::Get, "/cookie-jar/v1/cookies", 0, K::Vector},
    {"PostCookieJarV1Cookies", M::Post, "/cookie-jar/v1/cookies", 1, K::None},
    {"PostProcessControlV1ProcessQuit", M::Post, "/process-control/v1/process/quit", 0, K::None},
    {"PostProcessControlV1ProcessRestart", M::Post, "/process-control/v1/process/restart", 2,
     K::None},
    {"PostProcessControlV1ProcessRestartToRepair", M::Post,
     "/process-control/v1/process/restart-to-repair", 0, K::None},
    {"PostProcessControlV1ProcessRestartToUpdate", M::Post,
     "/process-control/v1/process/restart-to-update", 2, K::None},
    {"GetProcessControlV1Process", M::Get, "/process-control/v1/process", 0, K::Struct},
    {"PostKestclientUnload", M::Post, "/kestclient/unload", 0, K::None},
    {"PostKestclientUxShow", M::Post, "/kestclient/ux-show", 0, K::None},
    {"PostKestclientNewArgs", M::Post, "/kestclient/new-args", 1, K::None},
    {"PostKestclientUxMinimize", M::Post, "/kestclient/ux-minimize", 0, K::None},
    {"PostKestclientKillAndRestartUx", M::Post, "/kestclient/kill-and-restart-ux", 0, K::None},
    {"PostKestclientKillUx", M::Post, "/kestclient/kill-ux", 0, K::None},
    {"PostKestclientLaunchUx", M::Post, "/kestclient/launch-ux", 0, K::None},
    {"PostKestclientUxFlash", M::Post, "/kestclient/ux-flash", 0, K::None},
    {"PutKestclientUxLoadComplete", M::Put, "/kestclient/ux-load-complete", 0, K::None},
    {"PostKestclientAddorupdatemetric", M::Post, "/kestclient/addorupdatemetric", 4, K::None},
    {"PostKestclientSetRegionLocale", M::Post, "/kestclient/set_region_locale", 2, K::None},
    {"GetKestclientGetRegionLocale", M::Get, "/kestclient/get_region_locale", 0, K::Struct},
    {"GetKestclientRegionLocale", M::Get, "/kestclient/region-locale", 0, K::Struct},
    {"PutKestclientRegionLocale", M::Put, "/kestclient/region-locale", 1, K::None},
    {"PutKestclientRegionLocaleAck", M::Put, "/kestclient/region-locale/ack", 1, K::None},
    {"PostKestclientV1BugsplatLogs", M::Post, "/kestclient/v1/bugsplat/logs", 1, K::None},
    {"GetKestclientV1BugsplatPlatformId", M::Get, "/kestclient/v1/bugsplat/platform-id", 0,
     K::String},
    {"PutKestclientV1BugsplatPlatformId", M::Put, "/kestclient/v1/bugsplat/platform-id", 1,
     K::None},
    {"GetKestclientUxCrashCount", M::Get, "/kestclient/ux-crash-count", 0, K::UInt32},
    {"GetKestclientAppPort", M::Get, "/kestclient/app-port", 0, K::UInt16},
    {"GetKestclientAuthToken", M::Get, "/kestclient/auth-token", 0, K::String},
    {"PutKestclientV1AuthTokensByAuthToken", M::Put, "/kestclient/v1/auth-tokens/{authToken}", 1,
     K::Object},
    {"DeleteKestclientV1AuthTokensByAuthToken", M::Delete,
     "/kestclient/v1/auth-tokens/{authToken}", 1, K::Object},
    {"GetKestclientTrace", M::Get, "/kestclient/trace", 0, K::Object},
    {"GetKestclientCommandLineArgs", M::Get, "/kestclient/command-line-args", 0, K::Vector},
    {"GetSystemV1Builds", M::Get, "/system/v1/builds", 0, K::Struct},
    {"GetKestclientUxState", M::Get, "/kestclient/ux-state", 0, K::String},
    {"PutKestclientUxStateAck", M::Put, "/kestclient/ux-state/ack", 1, K::None},
    {"PostKestclientShowSwagger", M::Post, "/kestclient/show-swagger", 0, K::None},
    {"PutKestclientSplash", M::Put, "/kestclient/splash", 0, K::None},
    {"DeleteKestclientSplash", M::Delete, "/kestclient/splash", 0, K::None},
    {"GetKestclientMachineId", M::Get, "/kestclient/machine-id", 0, K::String},
    {"GetKestclientAppName", M::Get, "/kestclient/app-name", 0, K::String},
    {"PostKestclientZoomScale", M::Post, "/kestclient/zoom-scale", 1, K::None},
    {"GetKestclientZoomScale", M::Get, "/kestclient/zoom-scale", 0, K::Double},
    {"PostKestclientAffinity", M::Post, "/kestclient/affinity", 1, K::None},
    {"DeleteKestclientAffinity", M::Delete, "/kestclient/affinity", 0, K::None},
    {"GetKestclientAffinity", M::Get, "/kestclient/affinity", 0, K::Object},
};

// Registers the host and cookie endpoints on a server that is never started, then inspects the
// descriptions or calls the bindings directly. The base class leaves the owners null, so rows that
// need one act as placeholders. A derived fixture overrides Wired() to supply real owners.
class HostEndpointsTest : public ::testing::Test {
 protected:
  // Whether the rows get their handlers' owners.
  virtual bool Wired() const { return false; }

  // Wired() can be overridden here because SetUp runs after the object is fully constructed. A
  // call from the fixture's constructor would reach only the base version.
  void SetUp() override {
    info_.port = 50123;
    info_.authToken = "tok";
    info_.arguments = {"--headless", "--allow-multiple-clients"};
    info_.machineIdentity = "bWFjaGluZQ==";
    info_.applicationName = "KestClient";
    info_.crashReportAppId = "kclient_x";
    info_.buildInfo.version = "1.2.3";
    info_.buildInfo.contentBuildId = 7;
    if (Wired()) {
      UxSupervisorOptions options;
      options.headless = true;
      // Built with empty hooks and in headless mode, so the supervisor's state can be tested
      // without a real window.
      ux_ = std::make_unique<UxSupervisor>(&server_, options, UxSupervisorHooks{});
      RunInformationSettings settings;
      settings.crashReportAppIdentifier = "kclient_x";
      settings.processArguments = {"--headless"};
      // Both token callbacks simply report success. No test here depends on a token being stored.
      settings.insertToken = [](const std::string&) { return true; };
      settings.eraseToken = [](const std::string&) { return true; };
      run_ = std::make_unique<RunInformation>(server_, std::move(settings));
      jar_ = std::make_unique<CookieJar>(server_);
      // The record holds plain pointers, while the fixture's unique_ptr members keep ownership.
      // They must be set before RegisterHostEndpoints is called, as that is where the rows receive
      // the record.
      info_.ux = ux_.get();
      info_.run = run_.get();
    }
    // In the unwired fixture jar_ is empty, so a null pointer is passed and the cookie rows are
    // still registered.
    RegisterCookieJarEndpoints(server_, jar_.get());
    RegisterHostEndpoints(server_, info_);
  }

  // Shared by the wired and unwired fixtures, because having owners must change only what the
  // handlers do and never the table itself.
  void ExpectTheTable() {
    EXPECT_EQ(std::size(kRows), 45u);
    // The equal count together with the lookup of each row below rules out both a missing route
    // and an extra one. A new endpoint therefore needs a new row and a new total above.
    EXPECT_EQ(server_.GetRestRoutes().size(), std::size(kRows));
    for (const Row& row : kRows) {
      SCOPED_TRACE(row.name);
      // The function name is derived from the verb and the path. For example, Put with
      // "/kestclient/v1/auth-tokens/{authToken}" gives PutKestclientV1AuthTokensByAuthToken:
      // separators start a new capital and a path parameter becomes "By" plus its name.
      EXPECT_EQ(MakeRestFunctionName(row.method, row.path), row.name);
      FunctionDescription* function = server_.FindFunction(row.name);
      // An assertion that ends this helper at the first missing function, since the following
      // checks read through the pointer.
      ASSERT_NE(function, nullptr);
      RestRoute* route = server_.FindRestRoute(function);
      ASSERT_NE(route, nullptr);
      const RestRouteFields fields = route->Snapshot();
      EXPECT_EQ(fields.path, row.path);
      EXPECT_EQ(fields.method, row.method);
      EXPECT_EQ(function->arguments.size(), row.arguments);
      EXPECT_EQ(function->returnType.kind, row.result);
      EXPECT_FALSE(function->description.empty());
    }
  }

  // Runs an endpoint's binding in process, with no HTTP request: arguments are converted into a
  // pack, the handler is invoked with it, and the pack is released. Values are matched by
  // position, and the name must be a registered one because the route is used without a further
  // check.
  RemotingResult Call(const std::string& name, const std::vector<const BindingProperty*>& values = {}) {
    FunctionDescription* function = server_.FindFunction(name);
    EXPECT_NE(function, nullptr) << name;
    RestRoute* route = server_.FindRestRoute(function);
    BindingResult status;
    void* pack = route->binding->PrepareArguments(status, values, 0);
    RemotingResult out;
    // The handler runs only if every argument was converted. This lets a test tell a binding error
    // from an answer given by the handler.
    if (status.Succeeded()) {
      route->binding->Invoke(out, nullptr, pack);
    } else {
      // Copies only the binding status into the result. The HTTP status keeps its initial 0, which
      // the placeholder test relies on.
      out = status;
    }
    // Reached on both paths, so the pack is also released after a failed conversion.
    route->binding->FreeArguments(pack);
    return out;
  }

  // Declared first and so destroyed last. The handlers read this record on each call, so it must
  // outlive the server that holds them.
  HostRunInformation info_;
  RemotingServer server_;
  // The three owners were built with the server, so they are declared after it. Members are
  // destroyed in reverse order, which means the owners go first and the server is still alive
  // while they do.
  std::unique_ptr<UxSupervisor> ux_;
  std::unique_ptr<RunInformation> run_;
  std::unique_ptr<CookieJar> jar_;
};

TEST_F(HostEndpointsTest, EveryRowHasItsNameRouteArgumentsAndResult) {
  ExpectTheTable();
  // The paths get_region_locale and region-locale differ only by the "get" part. Their generated
  // names must stay apart, or one row would hide the other.
  EXPECT_NE(server_.FindFunction("GetKestclientGetRegionLocale"),
            server_.FindFunction("GetKestclientRegionLocale"));
}

TEST_F(HostEndpointsTest, ArgumentsCarryTheirLocationsFlagsAndTypes) {
  FunctionDescription* restart = server_.FindFunction("PostProcessControlV1ProcessRestart");
  ASSERT_EQ(restart->arguments.size(), 2u);
  EXPECT_EQ(restart->arguments[0].name, "delaySeconds");
  // A caller must give the delay but may leave out the version. The order matters too, since
  // Call() passes values by position.
  EXPECT_FALSE(restart->arguments[0].optional);
  EXPECT_EQ(restart->arguments[1].name, "restartVersion");
  EXPECT_TRUE(restart->arguments[1].optional);

  const RestRouteFields token =
      server_.FindRestRoute(server_.FindFunction("PutKestclientV1AuthTokensByAuthToken"))->Snapshot();
  // The argument comes from the {authToken} part of the path, so its location must be Path and not
  // the query or body.
  EXPECT_EQ(token.argumentLocations, std::vector<ArgumentLocation>{ArgumentLocation::Path});
  const RestRouteFields locale =
      server_.FindRestRoute(server_.FindFunction("PutKestclientRegionLocale"))->Snapshot();
  // A struct argument is read from the request body as a whole, so there is one Body entry however
  // many fields the struct has.
  EXPECT_EQ(locale.argumentLocations, std::vector<ArgumentLocation>{ArgumentLocation::Body});
  EXPECT_EQ(server_.FindFunction("PutKestclientRegionLocale")->arguments[0].type.kind,
            BindingTypeKind::Struct);

  FunctionDescription* metric = server_.FindFunction("PostKestclientAddorupdatemetric");
  EXPECT_EQ(metric->arguments[3].type.kind, BindingTypeKind::UInt64);
  EXPECT_EQ(metric->description, "Adds or Updates a Metric");
  // A Struct result kind alone does not say which struct it is. The type pointer must be set as
  // well.
  ASSERT_NE(server_.FindFunction("GetSystemV1Builds")->returnType.type, nullptr);
}

TEST_F(HostEndpointsTest, GettersAnswerTheRunInformation) {
  EXPECT_EQ(Call("GetKestclientAppPort").status.value.AsUInt64(), 50123u);
  EXPECT_EQ(Call("GetKestclientAuthToken").status.value.AsString(), "tok");
  EXPECT_EQ(Call("GetKestclientMachineId").status.value.AsString(), "bWFjaGluZQ==");
  EXPECT_EQ(Call("GetKestclientAppName").status.value.AsString(), "KestClient");
  // No RunInformation exists in this fixture, so the answer comes from crashReportAppId in the
  // record. The wired test shows that a value put later is returned instead.
  EXPECT_EQ(Call("GetKestclientV1BugsplatPlatformId").status.value.AsString(), "kclient_x");
  const RemotingResult args = Call("GetKestclientCommandLineArgs");
  ASSERT_EQ(args.status.value.Size(), 2u);
  // The arguments come back in their original order, so index 1 is the second one set in SetUp.
  EXPECT_EQ(args.status.value.Elements()[1].AsString(), "--allow-multiple-clients");
  const RemotingResult builds = Call("GetSystemV1Builds");
  ASSERT_TRUE(builds.Succeeded());
  EXPECT_TRUE(builds.status.value.IsStructure());

  // Changes after registration are seen: the handlers read the record.
  info_.port.reset();
  // An empty port is read as 0.
  EXPECT_EQ(Call("GetKestclientAppPort").status.value.AsUInt64(), 0u);
}

TEST_F(HostEndpointsTest, PlaceholdersAnswerNotImplementedAfterBindingArguments) {
  // This row needs the supervisor, which is null here. The wired fixture makes the same call and
  // succeeds.
  const RemotingResult quit = Call("PostProcessControlV1ProcessQuit");
  EXPECT_FALSE(quit.Succeeded());
  EXPECT_EQ(quit.http.status, 501);
  EXPECT_EQ(quit.status.GetErrorMessage(), "Not implemented");

  BindingProperty scalar;
  scalar = "x";
  // "args" must be a collection, so a plain string fails during conversion. The status stays 0
  // instead of 501, which proves that the placeholder was never reached.
  const RemotingResult refused = Call("PostKestclientNewArgs", {&scalar});
  EXPECT_EQ(refused.http.status, 0);
  EXPECT_EQ(refused.status.GetErrorMessage(),
            "Couldn't assign value to 'args' of type vector because the input not a collection.");
}

TEST_F(HostEndpointsTest, ASecondRegistrationChangesNothing) {
  const size_t before = server_.GetRestRoutes().size();
  HostRunInformation other;
  other.authToken = "other";
  // Every name is already taken, so the routes keep their first handlers and with them the first
  // record. The token is therefore still "tok" and not "other".
  RegisterHostEndpoints(server_, other);
  EXPECT_EQ(server_.GetRestRoutes().size(), before);
  EXPECT_EQ(Call("GetKestclientAuthToken").status.value.AsString(), "tok");
}

// GoogleTest does not run the base fixture's tests again for a derived one, so the table check has
// to be called here explicitly.
class WiredHostEndpointsTest : public HostEndpointsTest {
 protected:
  bool Wired() const override { return true; }
};

TEST_F(WiredHostEndpointsTest, TheTableIsTheSameWithItsHandlers) {
  ExpectTheTable();
  const RemotingResult quit = Call("PostProcessControlV1ProcessQuit");
  EXPECT_TRUE(quit.Succeeded());
  // Looks at the supervisor itself, since a successful answer alone would not show that the
  // request arrived there.
  EXPECT_EQ(ux_->GetExitAction(), ExitAction::Quit);
}

TEST_F(WiredHostEndpointsTest, UxRowsReachTheSupervisor) {
  BindingProperty delay;
  // The values are typed as unsigned integers and passed in declaration order: delaySeconds is 0
  // and restartVersion is 42.
  delay = uint64_t{0};
  BindingProperty version;
  version = uint64_t{42};
  EXPECT_TRUE(Call("PostProcessControlV1ProcessRestart", {&delay, &version}).Succeeded());
  EXPECT_EQ(ux_->RestartVersion(), std::optional<uint32_t>(42));
  // A requested restart does not change the reported process status at this point.
  EXPECT_EQ(Call("GetProcessControlV1Process").status.value["status"].AsString(), "Initializing");

  // Headless: a state request is taken over at once.
  EXPECT_TRUE(Call("PostKestclientUxMinimize").Succeeded());
  EXPECT_EQ(Call("GetKestclientUxState").status.value.AsString(), "MinimizeAll");
  EXPECT_EQ(Call("GetKestclientUxCrashCount").status.value.AsUInt64(), 0u);
  EXPECT_TRUE(Call("PutKestclientUxLoadComplete").Succeeded());
  EXPECT_TRUE(ux_->UxLoaded());
}

TEST_F(WiredHostEndpointsTest, RunInformationAndCookieRowsKeepTheirValues) {
  BindingProperty zoom;
  zoom = 1.25;
  EXPECT_TRUE(Call("PostKestclientZoomScale", {&zoom}).Succeeded());
  // A double goes in as an argument and comes back as a result, so the pair tests conversion in
  // both directions as well as the stored value.
  EXPECT_DOUBLE_EQ(Call("GetKestclientZoomScale").status.value.AsDouble(), 1.25);

  BindingProperty affinity;
  affinity = "low";
  EXPECT_TRUE(Call("PostKestclientAffinity", {&affinity}).Succeeded());
  // The setter takes a bare string, while the getter answers an object with the string under
  // "currentAffinity".
  EXPECT_EQ(Call("GetKestclientAffinity").status.value["currentAffinity"].AsString(), "low");

  BindingProperty platform;
  platform = "linux";
  EXPECT_TRUE(Call("PutKestclientV1BugsplatPlatformId", {&platform}).Succeeded());
  EXPECT_EQ(Call("GetKestclientV1BugsplatPlatformId").status.value.AsString(), "linux");
  // A 404 and not the placeholders' 501, so a real handler answered.
  EXPECT_EQ(Call("GetKestclientTrace").http.status, 404);

  BindingProperty cookies;
  BindingProperty cookie;
  cookie["url"] = "https://example.test/";
  cookie["name"] = "n";
  cookie["value"] = "v";
  cookie["domain"] = "example.test";
  cookie["path"] = "/";
  cookie["secure"] = true;
  cookie["httponly"] = false;
  // Append() adds an element and returns a reference to it, which turns the empty property into a
  // collection of one cookie. The endpoint takes a list, so a bare cookie object would not fit.
  cookies.Append() = cookie;
  ASSERT_TRUE(Call("PostCookieJarV1Cookies", {&cookies}).Succeeded());
  RemotingResult stored = Call("GetCookieJarV1Cookies");
  // Stops here if the count is wrong, because the next line reads element 0.
  ASSERT_EQ(stored.status.value.Size(), 1u);
  EXPECT_EQ(stored.status.value.Elements()[0]["value"].AsString(), "v");
}

}  // namespace
}  // namespace Kest::Client
