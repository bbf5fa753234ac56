// The plugin manager against stand-in external plugin hosts (a python3 HTTPS
// stub): both fetches, their headers, their failures, the one deadline over
// all hosts, and forwarded calls.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Module/kPluginManager/ExternalPluginFunctions.h"
#include "Module/kPluginManager/PluginManagerAppModule.h"
#include "Module/kPluginManager/tests/PluginTestSupport.h"
#include "foundation/tests/FilesTestSupport.h"
#include "kClient/tests/ModuleTestHost.h"
#include "kClient/tests/SettingsTestSupport.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/PluginValues.h"
#include "remoting/binding/tests/AllocatedBytes.h"
#include "remoting/server/RemotingServer.h"
#include "services/tests/HttpClientPeers.h"

namespace Kest::Client {
namespace {

using Lines = std::vector<std::string>;
using Kest::Testing::HttpStub;
using Kest::Testing::StubRequest;

// The plugin log's lines as "LEVEL text" (the remoting client's own lines
// are left out).
Lines PluginLinesOf(const CapturedLog& log) {
  Lines lines;
  for (const CapturedLog::Line& line : log.Lines()) {
    if (line.message.rfind(TestSupport::kPluginLogPrefix, 0) != 0) continue;
    // sizeof counts the terminating zero of the prefix array, so one is taken off to start the
    // kept text right after the prefix.
    lines.push_back(std::string(TestSupport::PluginLogLevelName(line.level)) + " " +
                    line.message.substr(sizeof TestSupport::kPluginLogPrefix - 1));
  }
  return lines;
}

// The list a healthy host serves. A null entry and a plugin nobody asked for stand before
// kpf-be-ext, so a fetch that succeeds with this list has also skipped both.
constexpr char kDescriptions[] =
    R"([null,{"name":"kpf-be-other","version":"1.0.0"},{"name":"kpf-be-ext","version":"1.0.0"}])";
constexpr char kOpenApi[] = R"({"openapi":"3.0.0","paths":{},"components":{"schemas":{}}})";

// Quotes text as a JSON string, so that {"a":1} becomes "{\"a\":1}". Only the quote and the
// backslash are escaped: a raw newline or other control character in text would make the stub's
// configuration invalid JSON.
std::string JsonString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// A self-signed certificate for 127.0.0.1 (its own authority), made once:
// the stubs serve it and the module trusts it as its local API's authority.
class StubCertificate {
 public:
  // The static is built on the first call, which runs openssl, and lives until the process exits.
  // Every stub and module therefore shares one key pair, and its folder outlasts them all.
  static const StubCertificate& Get() {
    static const StubCertificate made;
    return made;
  }
  const std::string& Folder() const { return dir_.path(); }
  bool Ok() const { return ok_; }

 private:
  StubCertificate() {
    // The address goes into the subject alternative name because TLS clients match an IP address
    // against that and not against the CN. The -nodes option leaves the key unencrypted, so the
    // stub can load it without a passphrase.
    const int status = SettingsTesting::RunChild(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
         dir_ / "server-key.pem", "-out", dir_ / "server.pem", "-subj", "/CN=kclient", "-days", "2",
         "-addext", "subjectAltName=IP:127.0.0.1"},
        {});
    // The exit status means something only after a normal exit, so a child ended by a signal also
    // leaves ok_ false. SetUp turns that into a failed test.
    ok_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  Kest::TestSupport::TempDir dir_;
  bool ok_ = false;
};

// One stand-in host; config is the stub's JSON configuration.
class ExternalStub {
 public:
  // Starts the host and blocks for up to 10 s until it reports its port. The number in the
  // configuration's file name keeps several stubs that share one folder from overwriting each
  // other's file.
  ExternalStub(const Kest::TestSupport::TempDir& dir, const std::string& config)
      : peer_({"/usr/bin/python3",
               std::string(KEST_SOURCE_DIR) + "/Module/kPluginManager/tests/external_host_stub.py",
               StubCertificate::Get().Folder(),
               dir.Write("stub-" + std::to_string(++count_) + ".json", config)}) {
    port_ = std::atoi(peer_.WaitForLine("PORT ", 10000).c_str());
  }
  std::string Uri() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The outcome of the wait is not passed on: after timeoutMs the requests seen so far are
  // returned, perhaps fewer than count. Callers must check the size before they index.
  std::vector<StubRequest> WaitForRequests(size_t count, int timeoutMs) {
    peer_.WaitFor([&](const Lines& lines) { return HttpStub::Count(lines) >= count; }, timeoutMs);
    return HttpStub::ParseRequests(peer_.Lines());
  }
  // When the first request of that path arrived (steady clock), if it did.
  std::optional<std::chrono::steady_clock::time_point> ArrivalOf(const std::string& path) {
    // A request is logged as "REQ " and a JSON object, so parsing starts 4 characters in. Other
    // output and lines that do not parse are passed over, and the first match in log order wins.
    for (const std::string& line : peer_.Lines()) {
      if (line.rfind("REQ ", 0) != 0) continue;
      rapidjson::Document document;
      document.Parse(line.c_str() + 4);
      if (document.HasParseError() || document["path"].GetString() != path) continue;
      // Python's monotonic clock and steady_clock both read CLOCK_MONOTONIC.
      return std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(document["at"].GetDouble())));
    }
    return std::nullopt;
  }

 private:
  // Shared by all stubs of the process and never reset, so no two of them get the same
  // configuration file name.
  static inline int count_ = 0;
  Kest::Testing::BackgroundPeer peer_;
  int port_ = 0;
};

// Runs a whole Initialize against real stub processes. A test starts its stubs first, since the
// definitions it hands to Initialize need their ports, and then checks the log lines, the result,
// the recorded requests and module_, which stays alive until TearDown or the next Initialize.
class ExternalClientsTest : public TestSupport::DefaultProviderTest {
 protected:
  void SetUp() override {
    DefaultProviderTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so a missing certificate shows up
    // here and not as puzzling connection errors later.
    ASSERT_TRUE(StubCertificate::Get().Ok());
    // The manifest lists the external plugin and preloads none, so the log lines the tests compare
    // hold just the manifest line before the external steps begin.
    dir_.Write(
        "root/plugin-manifest.json",
        R"({"id":7,"preloaded_plugins":[],"plugins":[{"name":"kpf-be-ext","version":"1.0.0"}]})");
  }
  void TearDown() override {
    // The module goes first, while the base fixture's set-up and host_, which it was built on,
    // still exist. Left to the member destructors, it would outlive the base's TearDown.
    module_.reset();
    DefaultProviderTest::TearDown();
  }

  // Initializes a module with these definitions; the plugin log's lines.
  Lines Initialize(const std::vector<std::string>& definitions, ModuleResult& result) {
    PluginManagerOptions options;
    options.pluginsPath = dir_ / "root";
    options.localServerCaFile = StubCertificate::Get().Folder() + "/server.pem";
    options.externalPluginUris = definitions;
    // Tests call this in a loop. The new module is built before the assignment destroys the
    // previous one, so for a moment both exist.
    module_ = std::make_unique<PluginManagerAppModule>(host_, nullptr, options);
    // Capturing starts after construction, so the returned lines are those of Initialize alone.
    CapturedLog log;
    result = module_->Initialize();
    return PluginLinesOf(log);
  }

  // Both documents are embedded as JSON strings and not as JSON values, which lets a test serve
  // broken text such as "[{" while the configuration itself stays valid. The text in extra lands
  // just before the closing brace, so it must bring its own leading comma, as in ,"delay":1.
  std::string Config(const std::string& descriptions, const std::string& openapi = kOpenApi,
                     const std::string& extra = "") {
    return "{\"descriptions\":" + JsonString(descriptions) + ",\"openapi\":" + JsonString(openapi) +
           extra + "}";
  }

  Kest::TestSupport::TempDir dir_;
  Testing::TestModuleHost host_;
  std::unique_ptr<PluginManagerAppModule> module_;
};

TEST_F(ExternalClientsTest, FetchesCarryTheHostsHeadersThenConnect) {
  for (const char* password : {"secret", ""}) {
    SCOPED_TRACE(password);
    ExternalStub stub(dir_, Config(kDescriptions));
    ModuleResult result;
    const Lines lines =
        Initialize({"kpf-be-ext:" + std::string(password) + ":" + stub.Uri()}, result);
    // The stub speaks no WebSocket.
    EXPECT_EQ(lines, (Lines{"ALWAYS Loaded plugin manifest file plugin-manifest.json.",
                            "ALWAYS Loading external plugin descriptions",
                            "ALWAYS Loading external plugin APIs",
                            "ALWAYS Connecting to external process " + stub.Uri(),
                            "ERROR Unable to connect to external process " + stub.Uri()}));
    // Both fetches succeed here; the code is 1 only because the connection that follows them
    // fails.
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.message, "Error connecting to external clients.");
    const auto requests = stub.WaitForRequests(2, 5000);
    // At least two and not exactly two, because the attempt to connect after the fetches may show
    // up as a further request.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/plugin-manager/v2/descriptions");
    EXPECT_EQ(requests[1].path, "/swagger/v3/openapi.json");
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(requests[i].method, "GET");
      EXPECT_EQ(requests[i].Header("origin"), stub.Uri());
      EXPECT_EQ(requests[i].Header("authorization"),
                *password != '\0' ? "Basic a2VzdDpzZWNyZXQ=" : "<none>");
    }
    // The hosts are keyed by URI and stay readable after the failed Initialize, so what was
    // fetched can be checked although the module did not come up.
    const auto& hosts = module_->ExternalHosts();
    ASSERT_EQ(hosts.size(), 1u);
    const ExternalPluginHost& host = *hosts.at(stub.Uri());
    ASSERT_EQ(host.descriptions.size(), 1u) << "the other plugin is dropped";
    EXPECT_EQ(host.descriptions.at("kpf-be-ext").version, "1.0.0");
    EXPECT_EQ(host.apiDocument.GetMember("openapi").AsString(), "3.0.0");
  }
}

TEST_F(ExternalClientsTest, FailuresOfTheFetches) {
  // Grows past 10 MiB (10485760 bytes), well over the 8388608 the client takes. The closing null
  // after the last comma keeps the array valid JSON, so size is the only reason to refuse it.
  std::string huge = "[";
  while (huge.size() < 10 * 1024 * 1024) huge += R"({"name":"kpf-be-x","version":"1.0.0"},)";
  huge += "null]";
  // Under the document bound in bytes, but a tree of some 250 MB.
  std::string objects = "[";
  while (objects.size() < 8000000) objects += "{},";
  // Each "{}," takes 3 bytes, so this comes to about 2.67 million empty objects in some 8000005
  // bytes. That passes the 8388608 byte limit, and the bound on the decoded tree has to stop it
  // instead.
  objects += "{}]";
  // Each case breaks one step of the two fetches. The stub answers 404 for a document its
  // configuration leaves out, which is how "not found" and "no swagger" work. The cases about the
  // OpenAPI document serve good descriptions, since the descriptions are fetched first.
  struct Case {
    std::string name;
    std::string config;
    std::string line;  // after "ERROR "; {uri} is the stub's
  } cases[] = {
      {"missing plugin", Config(R"([{"name":"kpf-be-other"}])"),
       "External client {uri} doesn't provide plugin kpf-be-ext"},
      // Descriptions larger than 8 MiB are refused as they arrive.
      {"huge array", Config(huge),
       "External plugin description request to {uri} failed: Response body larger than 8388608 "
       "bytes"},
      {"not json", Config("[{"),
       "External plugin description response from {uri} failed to deserialize"},
      {"not an array", Config(R"({"name":"kpf-be-ext"})"),
       "External plugin description response from {uri} failed to deserialize"},
      {"bad record", Config(R"([{"name":"kpf-be-ext","version":7}])"),
       "External plugin description response from {uri} failed to deserialize"},
      {"not found", R"({"openapi":"{}"})",
       "External plugin description request to {uri} failed: HTTP status 404"},
      {"closed", Config(kDescriptions, kOpenApi, R"(,"close":["/plugin-manager/v2/descriptions"])"),
       "External plugin description request to {uri} failed: "},
      {"bad swagger", Config(kDescriptions, "{\"paths\":"),
       "External plugin description response from {uri} failed to deserialize: Error: "},
      {"swagger of empty objects", Config(kDescriptions, objects),
       "External plugin description response from {uri} failed to deserialize: Error: The "
       "decoded tree passes its bound of 67108864 bytes at offset "},
      {"no swagger", "{\"descriptions\":" + JsonString(kDescriptions) + "}",
       "External plugin Swagger request to {uri} failed: HTTP status 404"},
  };
  // Every case gets its own stub and module, so no request or fetched document carries over to the
  // next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExternalStub stub(dir_, c.config);
    ModuleResult result;
    const Lines lines = Initialize({"kpf-be-ext:pw:" + stub.Uri()}, result);
    // Each line must contain {uri}, 5 characters long: without it find returns npos and replace
    // throws.
    std::string expected = "ERROR " + c.line;
    expected.replace(expected.find("{uri}"), 5, stub.Uri());
    ASSERT_FALSE(lines.empty());
    // Only the beginning is compared, because some messages go on with details that are not fixed
    // here, such as an offset or the text of the transport error. The failure must also be the
    // last line, so nothing is fetched or connected after it.
    EXPECT_EQ(lines.back().substr(0, expected.size()), expected) << lines.back();
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.message, "Error connecting to external clients.");
  }
}

TEST_F(ExternalClientsTest, InvalidDefinitionsFetchNothing) {
  ModuleResult result;
  const Lines lines = Initialize({"kpf-be-ext:secret:http://127.0.0.1:1"}, result);
  // The whole log is compared: with no "Loading external plugin descriptions" line in it, the
  // definition was refused before any fetch began.
  EXPECT_EQ(lines, (Lines{"ALWAYS Loaded plugin manifest file plugin-manifest.json.",
                          "ERROR Invalid external plugin definition URI: http://127.0.0.1:1"}));
  EXPECT_EQ(result.code, 1);
  EXPECT_TRUE(module_->ExternalHosts().empty());
}

TEST_F(ExternalClientsTest, OneDeadlineCoversEveryHost) {
  // Three hosts each answering after 1 s: fetched side by side, both fetches
  // end in about 2 s, well inside the one 5 s deadline; asked one after
  // another they would take 6 s. Side by side, the three first requests
  // arrive well within the 2 s one host's two fetches take.
  const std::string slow =
      Config(R"([{"name":"kpf-be-ext"},{"name":"kpf-be-two"},{"name":"kpf-be-three"}])", kOpenApi,
             R"(,"delay":1)");
  // All three serve the same list of three plugins, and each definition picks a different one from
  // its host, so no host fails for a missing plugin.
  ExternalStub a(dir_, slow), b(dir_, slow), c(dir_, slow);
  // Taken once the stubs have reported their ports, so the time python needs to start is not
  // counted.
  const auto start = std::chrono::steady_clock::now();
  ModuleResult result;
  const Lines lines = Initialize(
      {"kpf-be-ext:pw:" + a.Uri(), "kpf-be-two:pw:" + b.Uri(), "kpf-be-three:pw:" + c.Uri()},
      result);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(lines.empty());
  // Getting as far as connecting proves that all six fetches ended before the deadline. The
  // compared text stops before the port, so it does not matter which host is reported.
  EXPECT_EQ(lines.back().rfind("ERROR Unable to connect to external process https://", 0), 0u)
      << lines.back();
  // A host's second fetch starts after its first has ended, so two answers delayed by 1 s each
  // need at least 2 s.
  EXPECT_GE(elapsed, std::chrono::seconds(2));
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  for (ExternalStub* stub : {&a, &b, &c}) {
    const auto at = stub->ArrivalOf("/plugin-manager/v2/descriptions");
    ASSERT_TRUE(at.has_value());
    arrivals.push_back(*at);
  }
  const auto [first, last] = std::minmax_element(arrivals.begin(), arrivals.end());
  // Asked in turn, the hosts would see their first requests at about 0, 2 and 4 s, a spread of 4
  // s. The limit of 1.5 s rules that out and still leaves room for a slow machine.
  EXPECT_LT(*last - *first, std::chrono::milliseconds(1500));
}

TEST_F(ExternalClientsTest, ASilentHostTimesOutAfterFiveSeconds) {
  // The 15 s delay lies beyond both time limits checked below, so a client that simply waited for
  // the answer would fail the test.
  ExternalStub stub(dir_, Config(kDescriptions, kOpenApi, R"(,"delay":15)"));
  const auto start = std::chrono::steady_clock::now();
  ModuleResult result;
  const Lines lines = Initialize({"kpf-be-ext:pw:" + stub.Uri()}, result);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(lines.back(),
            "ERROR External plugin description request to " + stub.Uri() + " timed out");
  // The lower limit sits 100 ms under the 5 s deadline to allow for timer rounding.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

}  // namespace
}  // namespace Kest::Client

namespace Kest::Client {
namespace {

// Two operations lie under /ext/v1 and one under /other/v1. The test of forwarded calls expects
// only the first two among the plugin's external functions. GetThing takes a query parameter and
// PostThing a request body, so both ways of placing an argument are covered.
constexpr char kThingApi[] = R"({"paths":{"/ext/v1/thing":{
  "get":{"operationId":"GetThing","parameters":[{"name":"name","in":"query","schema":{"type":"string"}}],
         "responses":{"200":{"content":{"application/json":{"schema":{"type":"object"}}}}}},
  "post":{"operationId":"PostThing","requestBody":{"content":{"application/json":{"schema":{"type":"object"}}}}}},
  "/other/v1":{"get":{"operationId":"Other"}}}})";

// A module whose plugin kpf-be-ext is served by host (its document
// kThingApi), registered at start; its functions are called through their
// handler as the function layer calls them.
class ExternalFunctionsTest : public ExternalClientsTest {
 protected:
  // Skips the fetches and the connection: the host record is filled by hand and attached to the
  // plugin's description through a seam, after which the module goes through its normal start. The
  // ASSERTs here only leave this method, so tests wrap the call in ASSERT_NO_FATAL_FAILURE.
  void Serve(const std::string& uri) {
    host_record_.uri = uri;
    host_record_.password = "secret";
    host_record_.apiDocument = ParseJson(kThingApi).value;
    // The description on disk creates the entry that the seam below looks up with at(), so it must
    // be written before Initialize.
    dir_.Write("root/kpf-be-ext/description.json",
               R"({"name":"kpf-be-ext","version":"1.0.0","kestMeta":{"type":"backend"}})");
    PluginManagerOptions options;
    options.pluginsPath = dir_ / "root";
    options.localServerCaFile = StubCertificate::Get().Folder() + "/server.pem";
    PluginManagerSeams seams;
    // The plugin's folder holds nothing but description.json, so there is no library to load.
    seams.withoutLibraries = true;
    // The description keeps a plain pointer to host_record_, so the record must stay in place for
    // as long as the module exists.
    seams.afterDescriptionsLoaded = [this](PluginMetadata& m) {
      m.descriptions.at(PluginName("kpf-be-ext")).externalHost = &host_record_;
    };
    module_ = std::make_unique<PluginManagerAppModule>(host_, nullptr, options, std::move(seams));
    module_->SetRemotingServer(&host_.Server());
    module_->RegisterPluginTypes(host_.Server());
    CapturedLog quiet;
    ASSERT_EQ(module_->Initialize().code, 0);
    module_->RegisterApi(host_.Server());
    ASSERT_EQ(module_->Start().code, 0);
    binding_ = module_->FindPlugin(PluginName("kpf-be-ext"));
    ASSERT_NE(binding_, nullptr);
  }
  void TearDown() override {
    // The module is stopped before the base fixture destroys it. It is null when a test ended
    // before Serve built it.
    if (module_ != nullptr) module_->Stop();
    ExternalClientsTest::TearDown();
  }

  // Belongs to the derived fixture and so is destroyed before the base's module_ member. It is the
  // reset in TearDown that makes the module go first.
  ExternalPluginHost host_record_;
  // Points into the module and must not be used once module_ is reset.
  PluginBinding* binding_ = nullptr;
};

TEST_F(ExternalFunctionsTest, ForwardedCallsReachTheHost) {
  ExternalStub stub(dir_, R"({"routes":{"/ext/v1/thing":{"status":203,
      "headers":[["Content-Type","text/plain"],["X-Reply","1"]],"body":"{\"ok\":true}"}}})");
  ASSERT_NO_FATAL_FAILURE(Serve(stub.Uri()));
  PluginBinding* binding = binding_;
  std::vector<std::string> keys;
  for (const auto& [key, target] : binding->externalFunctions) keys.push_back(key);
  // Sorted so that the comparison does not depend on the map's order.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (Lines{"GET /ext/v1/thing", "POST /ext/v1/thing"}));
  // The registered routes place each argument where the document does: the
  // POST's body is its request body.
  for (const auto& [name, method, location] :
       {std::tuple{"GetThing", HttpMethod::Get, ArgumentLocation::Query},
        std::tuple{"PostThing", HttpMethod::Post, ArgumentLocation::Body}}) {
    SCOPED_TRACE(name);
    const RestRoute* route = host_.Server().FindRestRoute(host_.Server().FindFunction(name));
    ASSERT_NE(route, nullptr);
    const RestRouteFields fields = route->Snapshot();
    EXPECT_EQ(fields.path, "/ext/v1/thing");
    EXPECT_EQ(fields.method, method);
    EXPECT_EQ(fields.argumentLocations, std::vector<ArgumentLocation>{location});
  }

  const ExternalCallTarget& get = *binding->externalFunctions.at("GET /ext/v1/thing");
  // The name stays null: the value is matched to the operation's parameter by its position.
  PluginNamedValue argument{};
  ASSERT_TRUE(ValueToPluginVariant(argument.value, ParseJson(R"("x")").value, nullptr));
  // The caller's own credentials and cookie must not reach the host, while x-trace must. The
  // checks on the recorded request look at all three.
  const PluginHeader incoming[] = {
      {"authorization", "Basic QTpB"}, {"cookie", "session=1"}, {"x-trace", "t"}};
  PluginCall call{};
  call.method = kPluginMethodGet;
  // The query here is not forwarded as it stands. It is rebuilt from the argument, whose JSON text
  // "x" includes the quotes, so the host sees name=%22x%22.
  call.path = "/ext/v1/thing?name=x";
  call.arguments = &argument;
  call.argumentCount = 1;
  // userData is how the handler finds its target. The target belongs to the binding and must live
  // until the call returns; the cast is needed only because the field is not const.
  call.userData = const_cast<ExternalCallTarget*>(&get);
  call.headers = incoming;
  call.headerCount = std::size(incoming);
  PluginResponse out{};
  ForwardExternalOperation(&out, &call);
  // The test made this value and frees it itself, once the handler has returned.
  FreePluginVariant(&argument.value);
  EXPECT_EQ(out.errorText, nullptr) << out.errorText;
  EXPECT_EQ(out.httpStatus, 203);
  BindingProperty body;
  PluginValueResultOwner error;
  ASSERT_TRUE(PluginVariantToValue(error.Get(), body, out.body, "body"));
  EXPECT_TRUE(body.GetMember("ok").AsBool()) << "text/plain is read as JSON";
  bool copied = false;
  for (uint32_t i = 0; i < out.headerCount; ++i) {
    // The stub is told to send X-Reply, yet the name arrives in lower case.
    copied |= std::string(out.headers[i].name) == "x-reply";
  }
  EXPECT_TRUE(copied);
  const PluginReleaseFunction release = out.release;
  ASSERT_NE(release, nullptr);
  // The body, error text and headers belong to out until this call, so everything read from it is
  // read above.
  release(&out);

  const auto requests = stub.WaitForRequests(1, 5000);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/ext/v1/thing?name=%22x%22");
  EXPECT_EQ(requests[0].Header("authorization"), "Basic a2VzdDpzZWNyZXQ=");
  // The host's credentials replace the caller's and are not added beside them.
  EXPECT_EQ(requests[0].HeaderCount("authorization"), 1);
  EXPECT_EQ(requests[0].Header("cookie"), "<none>");
  EXPECT_EQ(requests[0].Header("x-trace"), "t");
  EXPECT_EQ(requests[0].Header("origin"), stub.Uri());
  EXPECT_EQ(requests[0].Header("content-type"), "application/json");
}

// A hostile host answers calls forwarded at once with MessagePack arrays of
// empty maps, each a small body of a large tree, together more than the
// pool of results holds. While the answers are read and kept (the host
// keeps each until it made its result), the heap stays within the pool
// beside the bodies, and the calls it had no room for are refused with 503.
TEST_F(ExternalFunctionsTest, ForwardedAnswersAtOnceStayWithinThePoolOfResults) {
  constexpr size_t kItems = size_t{1} << 20;
  constexpr size_t kCalls = 8;
  // The body as the stub's JSON text: each byte escaped, sent as Latin-1.
  std::string body = "\\u00dd";
  // Writes the item count big-endian after the array marker: 1048576 is 0x00100000, so the four
  // bytes are 00, 10, 00 and 00.
  for (int shift = 24; shift >= 0; shift -= 8) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x",
                  static_cast<unsigned>((kItems >> shift) & 0xFF));
    body += escaped;
  }
  // Every item takes six characters of JSON text, about 6 MiB in all, but only one byte on the
  // wire.
  body.reserve(body.size() + 6 * kItems);
  for (size_t i = 0; i < kItems; ++i) body += "\\u0080";
  ExternalStub stub(dir_, R"({"routes":{"/ext/v1/thing":{"status":200,)"
                          R"("headers":[["Content-Type","application/x-msgpack"]],"body":")" +
                              body + "\"}}}");
  body = {};
  ASSERT_NO_FATAL_FAILURE(Serve(stub.Uri()));
  ResultTreePool& pool = host_.Server().ResultTrees();
  PluginCall call{};
  call.method = kPluginMethodGet;
  call.path = "/ext/v1/thing";
  call.userData = binding_->externalFunctions.at("GET /ext/v1/thing").get();

  std::vector<PluginResponse> answers(kCalls, PluginResponse{});
  std::atomic<bool> done{false};
  std::atomic<size_t> peak{0};
  // Measured once the module, the call and the answers array exist, so the growth seen later comes
  // from the calls themselves.
  const size_t base = Kest::Testing::AllocatedBytes();
  std::thread sampler([&] {
    while (!done.load()) {
      const size_t now = Kest::Testing::AllocatedBytes();
      // Both sizes are unsigned, so the first test keeps a heap smaller than base from wrapping to
      // a huge growth. Only this thread writes peak, which is why a separate load and store are
      // enough.
      if (now > base && now - base > peak.load()) peak.store(now - base);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> callers;
  for (PluginResponse& answer : answers) {
    // All threads share one call, which they only read, and each writes an answer of its own.
    callers.emplace_back([&call, &answer] { ForwardExternalOperation(&answer, &call); });
  }
  for (std::thread& caller : callers) caller.join();
  // Read after every call has ended and before any answer is released, so it counts all the
  // results kept at once.
  const size_t held = pool.Held();
  done.store(true);
  sampler.join();

  size_t whole = 0;
  size_t refused = 0;
  for (PluginResponse& answer : answers) {
    if (answer.errorText == nullptr) {
      EXPECT_EQ(answer.httpStatus, 200);
      // A full count shows that an accepted answer is complete: a call gets its whole tree or is
      // refused, never a shortened one.
      EXPECT_EQ(answer.body.payload.data.count, kItems);
      ++whole;
    } else {
      EXPECT_EQ(answer.httpStatus, kResultPoolBusyStatus);
      EXPECT_EQ(std::string_view(answer.errorText), kResultPoolBusyMessage);
      ++refused;
    }
    ASSERT_NE(answer.release, nullptr);
    answer.release(&answer);
  }
  // How many calls fit depends on timing, so only the extremes are ruled out: all refused or all
  // accepted.
  EXPECT_GE(whole, 1u);
  EXPECT_GE(refused, 1u) << "the trees together pass the pool";
  EXPECT_LE(held, kHostResultTreeBytes);
  EXPECT_EQ(pool.Held(), 0u) << "each answer's release gives its share back";
  // Each body (about 1 MiB) twice as the client gathers it, and slack.
  const size_t allowed = kHostResultTreeBytes + kCalls * 2 * (kItems + 1024) + (size_t{16} << 20);
  // Beside the pool, the bodies are allowed 8 * 2 * 1049600 = 16793600 bytes and the slack is
  // 16777216, together 33570816 bytes.
  EXPECT_LE(peak.load(), allowed);
  std::printf("%zu calls: %zu whole, %zu refused; heap grew %zu bytes at most (allowed %zu)\n",
              kCalls, whole, refused, peak.load(), allowed);
}

TEST_F(ExternalFunctionsTest, AForwardedCallGivesUpAfterFiveSeconds) {
  // The answer would come after 8 s, inside the 10 s limit below, so it is the error text that
  // proves the call gave up before it.
  ExternalStub stub(dir_, R"({"routes":{"/ext/v1/thing":{"status":200,"delay":8}}})");
  ASSERT_NO_FATAL_FAILURE(Serve(stub.Uri()));
  PluginCall call{};
  call.method = kPluginMethodGet;
  call.path = "/ext/v1/thing";
  call.userData = binding_->externalFunctions.at("GET /ext/v1/thing").get();
  PluginResponse out{};
  const auto start = std::chrono::steady_clock::now();
  ForwardExternalOperation(&out, &call);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  ASSERT_NE(out.errorText, nullptr);
  // Only the start is compared, since the message goes on with figures that vary from run to run.
  EXPECT_EQ(std::string(out.errorText).rfind("Operation timed out after ", 0), 0u)
      << out.errorText;
  ASSERT_NE(out.release, nullptr);
  out.release(&out);
}

}  // namespace
}  // namespace Kest::Client
