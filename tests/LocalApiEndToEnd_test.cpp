// The host's local API as outside peers see it: host-testrun (the host's
// Application, headless, without the singleton) with a test pair made by the
// openssl command, driven by openssl s_client, curl, nghttp2's python
// bindings and python3-websockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Base64.h"
#include "kClient/tests/HeldPort.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/JsonWriter.h"
#include "tests/HostInstall.h"
#include "tests/PeerProcess.h"
#include "tests/TestHost.h"

namespace Kest {
namespace {

using Testing::HostInstallRoot;
using Testing::HostSystemYaml;
using Testing::kPeerTimeoutMs;
using Testing::LocalApiCurl;
using Testing::ProcessRun;
using Testing::ReadWholeFile;
using Testing::RunProcess;
using Testing::TestHost;
using Testing::WaitForLine;

constexpr const char* kToken = "local-api-end-to-end-token";

// A test that needs a running host calls StartHost first, since port_, base_ and the port of api_
// are set there. Tests of a host that must fail to start run the program directly and leave
// started_ false.
class LocalApiEndToEnd : public ::testing::Test {
 protected:
  // The install root comes first: the certificate path, the root and the log path are all taken
  // from it.
  void SetUp() override {
    ASSERT_TRUE(install_.Create("kest-localapi-e2e"));
    root_ = install_.Path();
    api_ = LocalApiCurl(install_.Ca(), kToken);
    errorLog_ = root_ + "/host-stderr.txt";
    host_.SetErrorOutput(errorLog_);
  }

  void TearDown() override {
    if (started_) {
      // A quit through the signal: run result 1.
      EXPECT_EQ(host_.Stop(), 1) << ReadWholeFile(errorLog_);
    }
  }

  // extraYaml is appended as top-level lines of system.yaml, so it must end in a newline and start
  // without indentation.
  void StartHost(const std::string& extraYaml = "", std::vector<std::string> options = {}) {
    install_.WriteSystemYaml(HostSystemYaml("", "launch_ux: false\n" + extraYaml));
    // The common options go in front, so those of the test follow them on the command line.
    options.insert(options.begin(), {"--install-root=" + root_, "--headless",
                                     "--allow-multiple-clients", install_.PluginsPathOption(),
                                     std::string("--remoting-auth-token=") + kToken});
    // On failure started_ stays false, and TearDown does not try to stop a host that never ran.
    ASSERT_TRUE(host_.Start(options)) << ReadWholeFile(errorLog_);
    started_ = true;
    // The port is known only once the host is up, and the port and base texts are read from api_
    // after it has been told.
    api_.SetPort(host_.Port());
    port_ = api_.Port();
    base_ = api_.Base();
  }

  std::string Ca() const { return install_.Ca(); }
  ProcessRun Curl(std::vector<std::string> args) { return api_.Curl(std::move(args)); }
  ProcessRun Get(const std::string& path, std::vector<std::string> extra = {}) {
    return api_.Get(path, std::move(extra));
  }
  static std::string Body(const ProcessRun& run) { return LocalApiCurl::Body(run); }
  static std::string Status(const ProcessRun& run) { return LocalApiCurl::Status(run); }

  // Runs one named case of the peer script in a process of its own; an exit status of 0 means that
  // the case passed. The host must be started, as port_ is empty before.
  ProcessRun Peer(const std::string& name) {
    return RunProcess({"/usr/bin/python3", "-B",
                       std::string(KEST_SOURCE_DIR) + "/tests/scripts/localapi_peer.py", port_,
                       Ca(), kToken, name},
                      60000);
  }

  // A line of the host's log at level (as written, "  OKAY" or " ERROR")
  // that holds text.
  bool HostLoggedAt(const std::string& level, const std::string& text) const {
    // The level and the bar after it are matched as one text, such as " ERROR| ", so the word
    // ERROR inside a message does not count as the level.
    return WaitForLine(errorLog_, {level + "| ", text});
  }
  bool HostLogged(const std::string& text) const { return WaitForLine(errorLog_, {text}); }

  // Members go in reverse order, so the install root is destroyed before host_. TearDown has to
  // stop a started host while its folder still exists.
  TestHost host_{KEST_HOSTTESTRUN};
  HostInstallRoot install_;
  std::string root_;
  LocalApiCurl api_;
  std::string errorLog_;
  std::string port_;
  std::string base_;
  bool started_ = false;
};

TEST_F(LocalApiEndToEnd, TlsOffersH2WithTheServerCertificate) {
  StartHost();
  // The exit status is not checked; the output must show the chosen protocol, the certificate's
  // name and a chain that verifies against the test authority.
  const ProcessRun run =
      RunProcess({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + port_, "-alpn", "h2",
                  "-CAfile", Ca()},
                 kPeerTimeoutMs);
  EXPECT_NE(run.output.find("ALPN protocol: h2"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("CN = kclient"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Verify return code: 0 (ok)"), std::string::npos) << run.output;
}

TEST_F(LocalApiEndToEnd, GettersAnswerTheRun) {
  StartHost("build:\n  branch: main\n");
  ProcessRun run = Get("/kestclient/app-port");
  EXPECT_EQ(Status(run), "200") << run.output;
  // A number is answered bare, while the texts below come as JSON strings with their quotes.
  EXPECT_EQ(Body(run), port_);
  EXPECT_EQ(Body(Get("/kestclient/auth-token")), std::string("\"") + kToken + "\"");
  EXPECT_EQ(Body(Get("/kestclient/app-name")), "\"KestClient\"");
  EXPECT_EQ(Body(Get("/kestclient/v1/bugsplat/platform-id")), "\"\"");
  const std::string args = Body(Get("/kestclient/command-line-args"));
  // Searching with the quotes matches the whole argument, not a part of a longer one.
  EXPECT_NE(args.find("\"--headless\""), std::string::npos) << args;
  EXPECT_NE(args.find("\"--allow-multiple-clients\""), std::string::npos) << args;
  // The token is an argument too; it is answered as given.
  const std::string machine = Body(Get("/kestclient/machine-id"));
  // An empty text is already two characters long, its quotes; more than 2 means that there is an
  // id.
  EXPECT_GT(machine.size(), 2u) << machine;
  const std::string builds = Body(Get("/system/v1/builds"));
  EXPECT_NE(builds.find("\"branch\""), std::string::npos) << builds;
  EXPECT_NE(builds.find("main"), std::string::npos) << builds;

  // The same function by name over JSON-RPC, and over HTTP/2.
  run = Get("/", {"-H", "content-type: application/json", "--data",
                  R"({"jsonrpc":"2.0","id":1,"method":"GetKestclientAppPort"})"});
  // The function's name is the verb and the path run together: GET /kestclient/app-port becomes
  // GetKestclientAppPort. With --data curl sends a POST, although the helper is called Get.
  EXPECT_NE(Body(run).find("\"result\": " + port_), std::string::npos) << run.output;
  run = Get("/kestclient/app-port", {"--http2", "-w", "|%{http_code}|%{http_version}"});
  // Compares the whole output, body first and then the -w text: for port 50000 it reads
  // 50000|200|2, where the last 2 is the HTTP version.
  EXPECT_EQ(run.output, port_ + "|200|2");
}

TEST_F(LocalApiEndToEnd, GateRefusesWhatItMust) {
  StartHost();
  const std::string path = base_ + "/kestclient/app-port";
  const std::string user = std::string("kest:") + kToken;
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* status;
    // Refused for the host: the body names the one expected.
    bool wrongHost = false;
  };
  // Valid base64 on purpose: 15,000 groups of four decode to 45,000 zero bytes, among them no
  // colon. The 403 shows that the host reads so long a header and answers it instead of dropping
  // the connection.
  const std::string longCredentials = "Authorization: Basic " + std::string(60000, 'A');
  // The rows separate two refusals. Missing credentials or a wrong token give 401, which invites
  // another try; a wrong user name, a malformed header or a wrong host gives 403.
  const Row rows[] = {
      {"no credentials", {}, "401"},
      {"capital user", {"-u", std::string("Kest:") + kToken}, "403"},
      {"lower-case scheme", {"-H", "Authorization: basic " + Base64Encode(user)}, "403"},
      {"wrong token", {"-u", "kest:wrong"}, "401"},
      {"localhost host", {"-u", user, "-H", "Host: localhost:" + port_}, "403", true},
      {"host without port", {"-u", user, "-H", "Host: 127.0.0.1"}, "403", true},
      {"not base64", {"-H", "Authorization: Basic ***"}, "403"},
      {"no colon", {"-H", "Authorization: Basic " + Base64Encode(std::string_view("kest"))},
       "403"},
      {"60 KB of credentials", {"-H", longCredentials}, "403"},
      {"good", {"-u", user}, "200"},
      {"good over h2", {"--http2", "-u", user}, "200"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    // Puts the response headers into the output, where the search for the challenge below needs
    // them.
    args.push_back("-i");
    args.push_back(path);
    const ProcessRun run = Curl(args);
    EXPECT_EQ(Status(run), row.status) << run.output;
    const bool challenged =
        run.output.find("www-authenticate: Basic realm=\"KestRemoting\"") != std::string::npos;
    // Checks both directions: each 401 carries the challenge, and no other answer does.
    EXPECT_EQ(challenged, Status(run) == "401") << run.output;
    const bool namesHost =
        Body(run).find("\"message\": \"Requests must name the host 127.0.0.1:" + port_ + "\"") !=
        std::string::npos;
    // Also checked both ways, so a refusal for bad credentials must not name the expected host.
    EXPECT_EQ(namesHost, row.wrongHost) << run.output;
  }
  const ProcessRun h2 = Peer("h2-authority");
  EXPECT_EQ(h2.status, 0) << h2.output;
  // The host's own limit of streams at once, as its SETTINGS announce it.
  const ProcessRun streams = Peer("h2-stream-limit");
  EXPECT_EQ(streams.status, 0) << streams.output;

  // Plain HTTP is refused at the connection.
  const ProcessRun plain = RunProcess({"/usr/bin/curl", "-sS", "--max-time", "10", "-u", user,
                                       "http://127.0.0.1:" + port_ + "/kestclient/app-port"},
                                      kPeerTimeoutMs);
  EXPECT_NE(plain.status, 0) << plain.output;
  // Waits for the line, so the log read below already covers the refused connection as well as the
  // requests before it.
  EXPECT_TRUE(HostLogged("RemotingServer: Refusing HTTP connection because only secured HTTP "
                         "connections are allowed."));
  // No log line carries the password.
  EXPECT_EQ(ReadWholeFile(errorLog_).find(kToken), std::string::npos);
}

TEST_F(LocalApiEndToEnd, AnotherListenAddressSkipsTheHostRule) {
  StartHost("", {"--app-listen-address=127.0.0.2"});
  const ProcessRun run = Curl({"-u", std::string("kest:") + kToken, "--resolve",
                               "localhost:" + port_ + ":127.0.0.2",
                               "https://localhost:" + port_ + "/kestclient/app-port"});
  EXPECT_EQ(Status(run), "200") << run.output;
  EXPECT_EQ(Body(run), port_);
}

TEST_F(LocalApiEndToEnd, UseHttpServesPlainAndTls) {
  StartHost("use_http: true\n");
  const std::string user = std::string("kest:") + kToken;
  // The same port is asked twice, first in plain HTTP and then over TLS, so turning on the one
  // must not turn off the other.
  ProcessRun run = Curl({"-u", user, "http://127.0.0.1:" + port_ + "/kestclient/app-port"});
  EXPECT_EQ(Status(run), "200") << run.output;
  run = Get("/kestclient/app-port");
  EXPECT_EQ(Status(run), "200") << run.output;
}

TEST_F(LocalApiEndToEnd, SwaggerOnlyWhenEnabled) {
  StartHost();
  // The credentials are good, so the 404 means that the document is not there, not that access was
  // refused.
  EXPECT_EQ(Status(Get("/swagger/v2/swagger.json")), "404");
}

TEST_F(LocalApiEndToEnd, SwaggerServedWhenEnabled) {
  StartHost("enable_swagger: true\n");
  const ProcessRun run = Get("/swagger/v2/swagger.json");
  EXPECT_EQ(Status(run), "200") << run.output;
  EXPECT_NE(run.output.find("/kestclient/app-port"), std::string::npos);
}

TEST_F(LocalApiEndToEnd, BadArgumentsNeverReachAHandler) {
  StartHost();
  ProcessRun run = Get("/process-control/v1/process/restart", {"-X", "POST"});
  EXPECT_EQ(Status(run), "400") << run.output;
  // The same missing argument is worded differently by the two ways in: as a value for the HTTP
  // route, and as an argument of the named function over JSON-RPC.
  EXPECT_NE(run.output.find("A value for 'delaySeconds' is required."), std::string::npos)
      << run.output;
  // Passes one known argument and leaves out the other, so the error must name the one that is
  // missing.
  run = Get("/", {"-H", "content-type: application/json", "--data",
                  R"({"jsonrpc":"2.0","id":1,"method":"PostProcessControlV1ProcessRestart",)"
                  R"("params":{"restartVersion":3}})"});
  EXPECT_NE(run.output.find(
                "Argument 'delaySeconds' for 'PostProcessControlV1ProcessRestart' is required."),
            std::string::npos)
      << run.output;
  // args takes a list, and a single query text is not turned into a list of one.
  run = Get("/kestclient/new-args?args=x", {"-X", "POST"});
  EXPECT_EQ(Status(run), "400") << run.output;
  EXPECT_NE(run.output.find("Couldn't assign value to 'args' of type vector because the input "
                            "not a collection."),
            std::string::npos)
      << run.output;
}

TEST_F(LocalApiEndToEnd, RunInformationCookieAndUxRowsAnswer) {
  StartHost();
  ProcessRun run = Get("/kestclient/zoom-scale");
  EXPECT_EQ(Status(run), "200") << run.output;
  // The value before any caller has set one, written with its decimal part.
  EXPECT_EQ(Body(run), "-1.0") << run.output;
  run = Get("/kestclient/zoom-scale?newZoomScale=1.5", {"-X", "POST"});
  // A 204 has no body, so the new value is read back with a request of its own.
  EXPECT_EQ(Status(run), "204") << run.output;
  EXPECT_EQ(Body(Get("/kestclient/zoom-scale")), "1.5");

  // The body makes curl send a POST; the same path without one reads the cookies back.
  run = Get("/cookie-jar/v1/cookies",
            {"-H", "content-type: application/json", "--data",
             R"([{"url":"https://a.test/","name":"n","value":"v","domain":"a.test",)"
             R"("path":"/","secure":true,"httponly":false}])"});
  EXPECT_EQ(Status(run), "204") << run.output;
  run = Get("/cookie-jar/v1/cookies");
  EXPECT_EQ(Status(run), "200") << run.output;
  EXPECT_NE(Body(run).find(R"("value": "v")"), std::string::npos) << run.output;

  // Headless: the state request is taken over at once.
  EXPECT_EQ(Status(Get("/kestclient/ux-minimize", {"-X", "POST"})), "204");
  run = Get("/kestclient/ux-state");
  EXPECT_EQ(Status(run), "200") << run.output;
  EXPECT_EQ(Body(run), R"("MinimizeAll")") << run.output;

  // Only in-process callers may add tokens.
  EXPECT_EQ(Status(Get("/kestclient/v1/auth-tokens/abc", {"-X", "PUT"})), "403");
}

TEST_F(LocalApiEndToEnd, QuitEndsTheHost) {
  StartHost();
  const ProcessRun run = Get("/process-control/v1/process/quit", {"-X", "POST"});
  EXPECT_EQ(Status(run), "204") << run.output;
  // The host leaves on its own (a zombie until TearDown's wait reads run
  // result 1).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool exited = false;
  while (!exited && std::chrono::steady_clock::now() < deadline) {
    // The process is not yet waited for, so its id cannot pass to another one while this loop
    // polls it.
    exited = Testing::ProcessEnded(host_.Pid());
    if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(exited) << ReadWholeFile(errorLog_);
}

TEST_F(LocalApiEndToEnd, WebSocketCallsClosesAndInvalidMessages) {
  StartHost();
  // Each case is a new peer process against the same host, so a connection that ends badly must
  // not harm the ones after it.
  for (const char* name : {"call", "refusals", "close-1001", "close-1002", "invalid-message"}) {
    const ProcessRun run = Peer(name);
    EXPECT_EQ(run.status, 0) << name << "\n" << run.output;
  }
  // Closes are logged at two levels, and the cases above must bring about both.
  EXPECT_TRUE(HostLoggedAt("  OKAY", "RemotingServerWebSocketTransport: Closing: "));
  EXPECT_TRUE(HostLoggedAt(" ERROR", "RemotingServerWebSocketTransport: Closing: "));
  // Waits for the line that announces the pieces; without it nothing below could match, so the
  // test stops here.
  ASSERT_TRUE(HostLogged("RemotingServerWebSocketTransport: Invalid Message: Base64 encoded "
                         "chunks follow."));
  // 5,000 bytes: 6,668 base64 characters in pieces of 2,048, 2,048, 2,048
  // and 524.
  const std::string log = ReadWholeFile(errorLog_);
  // The announcing line is not taken for a piece: it has spaces after "Base64", while the pattern
  // wants base64 characters right up to the line's end.
  const std::regex piece("RemotingServerWebSocketTransport: Invalid Message: ([A-Za-z0-9+/=]+)\n");
  std::vector<size_t> sizes;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), piece); it != std::sregex_iterator();
       ++it) {
    // Group 1 is the base64 text alone. The sizes are kept in log order, so the short piece must
    // come last.
    sizes.push_back((*it)[1].length());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{2048, 2048, 2048, 524}));
}

// Request bytes an error quotes (a path or query value that is not UTF-8, a
// name of 60,000 characters) come back short and as UTF-8 in JSON,
// MessagePack, YAML and WAMP (Help's unknown target too), and call ids that
// are not UTF-8 are refused rather than echoed, without ending a session.
TEST_F(LocalApiEndToEnd, QuotedRequestBytesReadStrictly) {
  StartHost();
  for (const char* name : {"quoted-input-batch", "quoted-input-rest", "quoted-input-long-names",
                           "quoted-input-wamp", "ids-not-utf8", "help-of-unknown-targets"}) {
    // All six cases share one host, so one that brought it down would fail those that follow and
    // the exit check in TearDown.
    const ProcessRun run = Peer(name);
    EXPECT_EQ(run.status, 0) << name << "\n" << run.output;
  }
}

TEST_F(LocalApiEndToEnd, APortInUseEndsTheRunWithZero) {
  // Occupies the port for as long as this object lives, so it has to outlast the run below.
  Testing::HeldPort held;
  ASSERT_NE(held.Port(), 0);
  const std::string port = std::to_string(held.Port());

  // StartHost is not used, as it expects a host that comes up. The configuration is therefore
  // written here, and started_ stays false.
  install_.WriteSystemYaml(HostSystemYaml("", "launch_ux: false\n"));
  const ProcessRun run =
      RunProcess({KEST_HOSTTESTRUN, "--install-root=" + root_, "--headless",
                  "--allow-multiple-clients", install_.PluginsPathOption(), "--app-port=" + port},
                 kPeerTimeoutMs);
  // 0 here, unlike the 1 that TearDown expects of a host told to quit.
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Failed to bind remoting server at 127.0.0.1:" + port),
            std::string::npos)
      << run.output;
}

// A certificate that system.yaml names elsewhere is never made again (the
// installation's own set would be).
TEST_F(LocalApiEndToEnd, AnUnreadableCertificateEndsTheRunWithZero) {
  std::filesystem::create_directories(root_ + "/named");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // host reads it.
  std::ofstream(root_ + "/named/server.pem") << "not a certificate\n";
  // The certificate is named by its path from the install root, under which it was just written.
  install_.WriteSystemYaml(HostSystemYaml(
      "", "launch_ux: false\nlocal_api:\n  certificate_file: named/server.pem\n"));
  const ProcessRun run = RunProcess(
      {KEST_HOSTTESTRUN, "--install-root=" + root_, "--headless", "--allow-multiple-clients",
       install_.PluginsPathOption()},
      kPeerTimeoutMs);
  EXPECT_EQ(run.status, 0) << run.output;
  // The text stops before the returned value, which the test leaves open.
  EXPECT_NE(run.output.find("Unable to read DER certificate. d2i_X509 returned: "),
            std::string::npos)
      << run.output;
}

TEST_F(LocalApiEndToEnd, DataStoreReadsWritesAndAnnounces) {
  StartHost();
  ProcessRun run = Get("/data-store/v1/install-dir");
  EXPECT_EQ(Status(run), "200") << run.output;
  EXPECT_NE(Body(run).find(root_), std::string::npos) << run.output;
  run = Get("/data-store/v1/system-settings/region_data/NA/default_locale");
  EXPECT_EQ(Body(run), "\"en_US\"") << run.output;
  // The body is a JSON value, so the quotes are part of it. The locale is read back exactly as
  // sent, in lower case.
  run = Get("/data-store/v1/install-settings/globals/locale", {"-X", "POST", "-H",
                                                              "content-type: application/json",
                                                              "--data", "\"fr_fr\""});
  EXPECT_EQ(Status(run), "204") << run.output;
  run = Get("/data-store/v1/install-settings/globals/locale");
  EXPECT_EQ(Body(run), "\"fr_fr\"") << run.output;
  // A missing path reads empty: no content.
  run = Get("/data-store/v1/install-settings/no/such/key");
  EXPECT_EQ(Status(run), "204") << run.output;
  // Region and locale answer through the host's rows.
  run = Get("/kestclient/region-locale");
  EXPECT_NE(Body(run).find("\"region\": \"NA\""), std::string::npos) << run.output;
}

// Common data callers post is kept for the whole run and sent with every
// event: past its bounds of keys (64 added by callers) and of value and key
// sizes a post is refused with 413 and a message naming the bound, while a
// key already held is still replaced.
TEST_F(LocalApiEndToEnd, CommonDataIsBounded) {
  StartHost();
  const std::string path = "/telemetry/v1/common-data/";
  const std::vector<std::string> post = {"-X", "POST", "-H", "content-type: application/json"};
  // Gives the answer to one key and body, so that each row of the table below is a single request.
  auto Post = [&](const std::string& key, const std::string& body) {
    std::vector<std::string> extra = post;
    extra.insert(extra.end(), {"--data-binary", body});
    return Get(path + key, extra);
  };
  // 64 new keys on one connection, each answered 204.
  std::vector<std::string> many = post;
  // curl applies the body and the -w text to every URL of the command, so each post adds its
  // status and a space to the output.
  many.insert(many.end(), {"--data-binary", "\"1.0\"", "-w", "%{http_code} "});
  std::string expected;
  for (int i = 0; i < 64; ++i) {
    // Each -o belongs to one URL, so it is repeated with each; only the statuses are left in the
    // output.
    many.insert(many.end(), {"-o", "/dev/null", base_ + path + "c" + std::to_string(i)});
    expected += "204 ";
  }
  // Gives 65 statuses: 64 for c0 to c63 and one for the URL that Get puts last. The store is now
  // full, which the table below relies on.
  const ProcessRun filled = Get(path + "c0", many);
  // The trailing URL Get adds posts c0 again: a replacement.
  EXPECT_EQ(filled.output, expected + "204 ") << filled.output;

  // The rows run in order on the full store. The size of a value is counted without its JSON
  // quotes: 1,025 letters are sent as 1,027 bytes and reported as 1025. The key of 129 bytes is
  // new as well, so its length must be refused before the count of keys is.
  struct Case {
    const char* name;
    std::string key;
    std::string body;
    const char* status;
    std::string message;
  } cases[] = {
      {"a new key past the count", "c64", "\"1.0\"", "413",
       "The common data holds the 64 keys callers may add: a new key is refused, a key already "
       "set may be replaced"},
      {"a key already held is replaced", "c0", "\"2.0\"", "204", ""},
      {"a host key is replaced", "application_version", "\"9\"", "204", ""},
      {"a value past its bound", "c1", "\"" + std::string(1025, 'v') + "\"", "413",
       "The value takes 1025 bytes, more than the 1024 a common data value may hold"},
      {"a value at its bound", "c1", "\"" + std::string(1024, 'v') + "\"", "204", ""},
      {"a key past its bound", std::string(129, 'k'), "\"1\"", "413",
       "The key takes 129 bytes, more than the 128 a common data key may hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessRun run = Post(c.key, c.body);
    EXPECT_EQ(Status(run), c.status) << run.output;
    // Rows without a message expect a 204, which has no body to search.
    if (!c.message.empty()) {
      EXPECT_NE(Body(run).find(c.message), std::string::npos) << run.output;
    }
  }
}

// The JSON-RPC example of docs/configuration.md, run as written in the
// install root with the host's port and a lockfile as the host writes it.
TEST_F(LocalApiEndToEnd, DocumentedJsonRpcBatchAnswers) {
  StartHost();
  const std::string page = ReadWholeFile(std::string(KEST_SOURCE_DIR) + "/docs/configuration.md");
  // The example is found by this phrase and the first indented curl command after it, so rewording
  // the page can fail this test.
  const size_t section = page.find("called with JSON-RPC 2.0");
  ASSERT_NE(section, std::string::npos);
  const size_t begin = page.find("\n    curl ", section);
  ASSERT_NE(begin, std::string::npos);
  std::string command;
  // Starts behind the newline that the search matched and takes lines while they are indented by
  // four spaces, without the indent. A line from 100 to its newline at 120 gives the 16 characters
  // from 104. Line ends are kept, so a command continued over several lines stays whole.
  for (size_t at = begin + 1; page.compare(at, 4, "    ") == 0;) {
    const size_t end = page.find('\n', at);
    command += page.substr(at + 4, end - at - 4) + "\n";
    at = end + 1;
  }
  // Replaces each PORT in the command, so the example must not use these capitals for anything
  // else.
  command = std::regex_replace(command, std::regex("PORT"), port_);
  // host-testrun runs without the singleton: the lockfile the host writes.
  std::ofstream(root_ + "/lockfile") << "KestClient:" << host_.Pid() << ":" << port_ << ":" << kToken
                                     << ":https";
  // The "-" becomes $0 and the root $1, so the path is never pasted into the shell text. The cd
  // lets the example use file names relative to the install root.
  const ProcessRun run = RunProcess({"/bin/bash", "-c", "cd \"$1\" && " + command, "-", root_},
                                    kPeerTimeoutMs);
  EXPECT_EQ(run.status, 0) << command << run.output;
  const BindingResult answer = ParseJson(run.output);
  ASSERT_TRUE(answer.Succeeded()) << run.output;
  // The answer is parsed and written again in compact form, so its spacing does not matter. The
  // first call returns nothing, the second the install root.
  EXPECT_EQ(WriteJson(answer.value, nullptr, nullptr),
            R"([{"id":1,"jsonrpc":"2.0","result":null},{"id":2,"jsonrpc":"2.0","result":")" + root_ +
                R"("}])");
  // A null result alone would not prove that the first call did its work, so its effect is read
  // back over HTTP.
  EXPECT_EQ(Body(Get("/data-store/v1/install-settings/globals/locale")), "\"fr_FR\"");
}

}  // namespace
}  // namespace Kest
