// The test host's remoting trace and response log as curl sees them.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Base64.h"
#include "tests/PeerProcess.h"
#include "tests/TestHost.h"

namespace Kest {
namespace {

using Testing::ProcessRun;
using Testing::RunProcess;
using Testing::TestHost;

// Each test starts a host through StartHost, drives it with curl or a Python WebSocket client, and
// checks the two files it may leave in a temporary folder: its error output and the JSON trace.
// The log is polled while the host runs, but the trace is examined only after Stop. Both sides
// share this token: StartHost hands it to the host, and the clients send it as the password of
// user kest.
constexpr const char* kToken = "trace-end-to-end-token";

// A file that cannot be opened gives an empty string, which lets WaitForLog poll before the log
// exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class RemotingTraceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array, not a
    // pointer to a literal.
    char folder[] = "/tmp/kest-trace-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    errorLog_ = folder_ + "/host-stderr.txt";
    tracePath_ = folder_ + "/remoting.json";
    host_.SetErrorOutput(errorLog_);
  }

  // rmdir removes only an empty folder, so a test that creates another file here must have it
  // deleted too. A trace that was never written does no harm, as the result of remove is ignored.
  void TearDown() override {
    std::remove(errorLog_.c_str());
    std::remove(tracePath_.c_str());
    ::rmdir(folder_.c_str());
  }

  void StartHost(std::vector<std::string> options) {
    options.push_back(std::string("--token=") + kToken);
    ASSERT_TRUE(host_.Start(options));
  }

  // curl with the host's credentials; the answer's body.
  std::string Curl(const std::vector<std::string>& extra, const std::string& path) {
    std::vector<std::string> args = {
        "/usr/bin/curl", "-sS", "--max-time", "10", "-u", std::string("kest:") + kToken};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://127.0.0.1:" + std::to_string(host_.Port()) + path);
    const ProcessRun run = RunProcess(args, 20000);
    // Without --fail curl exits with 0 for a 400 or 404 too, so this catches connection errors and
    // timeouts, not HTTP statuses.
    EXPECT_EQ(run.status, 0) << run.output;
    return run.output;
  }

  // The host's log once it holds text (at most 5 s).
  std::string WaitForLog(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ReadFile(errorLog_).find(text) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After a timeout this is whatever has been written so far, so callers still have to look for
    // the text.
    return ReadFile(errorLog_);
  }

  TestHost host_;
  std::string folder_;
  std::string errorLog_;
  std::string tracePath_;
};

TEST_F(RemotingTraceEndToEnd, RecordsExchangesWithSecretsRedacted) {
  StartHost({"--developer-options", "--remoting-tracing=" + tracePath_});
  Curl({"-X", "POST", "-H", "content-type: application/json", "-H", "cookie: sid=cookie-4711",
        "--data-binary", "[\"echoed\"]"},
       "/test/v1/echo?q=a%2Fb%20c");
  Curl({}, "/test/v1/ping");
  const std::string log = WaitForLog("HTTP Response 400");
  EXPECT_NE(log.find("                  Remoting| HTTP Response 400 to POST '/test/v1/echo'"),
            std::string::npos)
      << log;
  ASSERT_EQ(host_.Stop(), 0);

  const std::string text = ReadFile(tracePath_);
  rapidjson::Document document;
  document.Parse(text.c_str(), text.size());
  ASSERT_FALSE(document.HasParseError()) << text;
  const rapidjson::Value& requests = document["requests"];
  // The curl calls ran one after the other, so entry 0 is the POST and entry 1 the ping.
  ASSERT_EQ(requests.Size(), 2u) << text;
  const rapidjson::Value& first = requests[0];
  EXPECT_STREQ(first["protocol"].GetString(), "http");
  EXPECT_STREQ(first["request"]["method"].GetString(), "POST");
  // The value stays percent-encoded as sent; decoded it would read "a/b c".
  EXPECT_STREQ(first["request"]["query"]["q"].GetString(), "a%2Fb%20c");
  EXPECT_STREQ(first["request"]["headers"]["authorization"].GetString(), "<redacted>");
  EXPECT_STREQ(first["request"]["headers"]["cookie"].GetString(), "<redacted>");
  // The body is kept as Base64 of its bytes: ["echoed"] becomes WyJlY2hvZWQiXQ==.
  EXPECT_EQ(first["request"]["body"].GetString(), Base64Encode(std::string_view("[\"echoed\"]")));
  EXPECT_EQ(first["response"]["code"].GetInt(), 400);
  EXPECT_EQ(requests[1]["response"]["code"].GetInt(), 200);
  EXPECT_EQ(text.find("cookie-4711"), std::string::npos);
  // Basic authentication sends user and password as Base64, so a leaked header would show up in
  // this form, not as the plain token.
  EXPECT_EQ(text.find(Base64Encode(std::string_view(std::string("kest:") + kToken))),
            std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(tracePath_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(RemotingTraceEndToEnd, RecordsWebSocketCallsThroughTheOutboundObserver) {
  StartHost({"--developer-options", "--remoting-tracing=" + tracePath_});
  // The host speaks first, so the script takes that message before it sends the call; the second
  // recv is then the answer.
  const std::string script = R"(
import asyncio, base64, sys, websockets
async def main():
    auth = "Basic " + base64.b64encode(("kest:" + sys.argv[2]).encode()).decode()
    async with websockets.connect("ws://127.0.0.1:" + sys.argv[1] + "/", subprotocols=["wamp"],
                                  extra_headers={"Authorization": auth},
                                  origin="http://127.0.0.1:" + sys.argv[1]) as ws:
        await asyncio.wait_for(ws.recv(), 10)
        await ws.send('[2,"c1","GET /test/v1/ping"]')
        print(await asyncio.wait_for(ws.recv(), 10))
asyncio.run(main())
)";
  const ProcessRun run = RunProcess(
      {"/usr/bin/python3", "-c", script, std::to_string(host_.Port()), kToken}, 30000);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("\"pong\""), std::string::npos) << run.output;
  ASSERT_EQ(host_.Stop(), 0);

  const std::string text = ReadFile(tracePath_);
  rapidjson::Document document;
  document.Parse(text.c_str(), text.size());
  ASSERT_FALSE(document.HasParseError()) << text;
  const rapidjson::Value& requests = document["requests"];
  ASSERT_EQ(requests.Size(), 1u) << text;
  EXPECT_STREQ(requests[0]["protocol"].GetString(), "websocket");
  EXPECT_NE(text.find(Base64Encode(std::string_view("[2,\"c1\",\"GET /test/v1/ping\"]"))),
            std::string::npos)
      << text;
}

TEST_F(RemotingTraceEndToEnd, WithoutTheSwitchNothingIsTracedAndOnlyErrorsAreLogged) {
  StartHost({"--remoting-tracing=" + tracePath_});
  Curl({}, "/test/v1/missing");
  Curl({"-X", "POST", "--data-binary", "[1]"}, "/test/v1/echo?q=1");
  // The 400 belongs to the later request, so once it is logged, a line for the earlier 404 should
  // have been there as well.
  const std::string log = WaitForLog("HTTP Response 400");
  EXPECT_NE(log.find("Remoting| HTTP Response 400 to POST '/test/v1/echo'"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("HTTP Response 404"), std::string::npos) << log;
  ASSERT_EQ(host_.Stop(), 0);
  EXPECT_NE(::access(tracePath_.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace Kest
