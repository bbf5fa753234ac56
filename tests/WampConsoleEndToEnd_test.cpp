// Message bodies posted to the test host over HTTP/1.1, as an outside client
// (tests/scripts/http_exchange.py) sends and decodes them: WAMP calls and
// prefixes, JSON-RPC in JSON, YAML and MessagePack, console commands and
// their errors, Exit, and the life of an asynchronous operation through the
// built-in endpoints.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/JsonReader.h"
#include "tests/PeerProcess.h"
#include "tests/TestHost.h"

namespace Kest {
namespace {

using Testing::ProcessRun;
using Testing::RunProcess;
using Testing::TestHost;
using namespace std::chrono_literals;

// Goes to the host as --token and to the script after "kest:"; the two must agree for the requests
// to be accepted.
constexpr const char* kToken = "end-to-end-token";

// One response as the script reports it.
struct Response {
  // Set when the server ended the stream in place of an answer, as after Exit; such an entry still
  // counts as one Response.
  bool ended = false;
  int status = 0;
  // Looked up by lower-case names, such as "location".
  BindingProperty headers;
  // Compared whole with the expected media type; the table below expects "application/json" even
  // of 204 answers that have no body.
  std::string type;
  // Compact JSON of the decoded body with sorted keys; empty without a body.
  std::string json;
  // Only printed in failure messages; the checks themselves compare json.
  std::string text;
};

// GoogleTest builds a new fixture for each test, so every test has its own host process and
// folder, and no operation or connection carries over from one test to the next.
class WampConsoleEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/kest-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    ASSERT_TRUE(host_.Start({std::string("--token=") + kToken}));
    // Built after Start, once the host's port can be read. Location headers are absolute, so the
    // tests compare them with origin_ plus a path.
    origin_ = "http://127.0.0.1:" + std::to_string(host_.Port());
  }

  void TearDown() override {
    // Any exit status but 0 fails the test, even when its own checks passed. EXPECT instead of
    // ASSERT lets the folder still be removed.
    EXPECT_EQ(host_.Stop(), 0);
    std::filesystem::remove_all(folder_);
  }

  // Sends requests (JSON lines of the script) over one connection; one
  // response per request, fewer when the stream ended.
  std::vector<Response> Exchange(const std::vector<std::string>& requests) {
    // The same path serves each call within a test; the truncating open below drops the requests
    // of the call before.
    const std::string input = folder_ + "/requests";
    {
      // The inner block closes the stream, and so flushes it, before the script starts to read the
      // file.
      std::ofstream file(input, std::ios::trunc);
      // One request per line, so a request may hold no raw line break; Quote escapes those inside
      // bodies.
      for (const std::string& request : requests) file << request << "\n";
    }
    const std::string script = std::string(KEST_SOURCE_DIR) + "/tests/scripts/http_exchange.py";
    const std::string port = std::to_string(host_.Port());
    const std::string credentials = std::string("kest:") + kToken;
    const ProcessRun run =
        RunProcess({"/usr/bin/python3", script, port, credentials}, 30000, input);
    EXPECT_EQ(run.status, 0) << "http_exchange.py failed: " << run.output;
    // ASSERT cannot be used in a function that returns a value, so a failed run is left by hand.
    // The empty vector then fails the size checks of the callers.
    if (run.status != 0) return {};

    std::vector<Response> responses;
    std::istringstream lines(run.output);
    std::string line;
    // Each output line becomes one Response, and callers rely on the order: responses[i] answers
    // requests[i].
    while (std::getline(lines, line)) {
      BindingResult parsed = ParseJson(line);
      EXPECT_TRUE(parsed.Succeeded()) << line;
      const BindingProperty& value = parsed.value;
      EXPECT_FALSE(value.GetMember("timeout").AsBool()) << "no answer within 5 s";
      Response response;
      response.ended = value.GetMember("ended").AsBool();
      // An ended stream must not have sent part of an answer first, so a cut-off response is not
      // taken for a deliberate end.
      if (response.ended) {
        EXPECT_EQ(value.GetMember("bytes").ToInt64(), 0) << "bytes before the end";
      }
      response.status = static_cast<int>(value.GetMember("status").ToInt64());
      response.headers.Assign(value.GetMember("headers"));
      response.type = value.GetMember("type").AsString();
      response.json = value.GetMember("json").AsString();
      response.text = value.GetMember("text").AsString();
      responses.push_back(std::move(response));
    }
    return responses;
  }

  // One request with a body posted to the base path.
  std::optional<Response> Post(const std::string& body) {
    std::vector<Response> responses = Exchange({Request("POST", "/", body)});
    // nullopt means that the script run gave no single result. A connection that ended does give
    // one, so a caller that cares must look at ended as well.
    if (responses.size() != 1) return std::nullopt;
    return responses[0];
  }

  // Makes a JSON string literal of text: quotes and backslashes get a backslash, and a line break
  // becomes the two characters \n, so the YAML body stays on one line of the request file. Other
  // control characters pass through unchanged, so bodies must not hold them.
  static std::string Quote(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') quoted += '\\';
      if (c == '\n') {
        quoted += "\\n";
        continue;
      }
      quoted += c;
    }
    return quoted + "\"";
  }

  // Builds one script line. Request("GET", "/x") gives {"method":"GET","path":"/x","body":""}: the
  // body member is present even when no body was passed.
  static std::string Request(const std::string& method, const std::string& path,
                             const std::string& body = {}) {
    return R"({"method":)" + Quote(method) + R"(,"path":)" + Quote(path) + R"(,"body":)" +
           Quote(body) + "}";
  }

  TestHost host_;
  // Holds the request file and is removed with all its content in TearDown.
  std::string folder_;
  std::string origin_;
};

// Each case runs in an Exchange of its own, so on a fresh connection, and none depends on the
// state left by another.
TEST_F(WampConsoleEndToEndTest, MessageBodiesAreAnsweredInTheirProtocolAndFormat) {
  struct Case {
    const char* name;
    // A whole script line and not only a body, because the MessagePack case uses a form that
    // Request does not build.
    std::string request;
    int status;
    const char* type;
    // The whole decoded body, or its beginning when prefix is set.
    std::string json;
    bool prefix = false;
  };
  const std::string jsonRpcHelp = R"({"jsonrpc":"2.0","method":"Help","id":1})";
  // The layers report errors differently. A WAMP failure is a normal 200 whose body is [4, call
  // id, code, message], where a success is [3, call id, result]; a console failure is a 400 with
  // an errorCode object. A call whose id is the number 5 is answered with the id "", as no valid
  // id can be echoed. Object keys are expected in sorted order, so "id" comes before "jsonrpc"
  // whatever order was sent.
  const Case cases[] = {
      {"WAMP call of Help", Request("POST", "/", R"([2,"c1","Help"])"), 200, "application/json",
       R"([3,"c1",{"events":{"OnCallback":)", true},
      {"WAMP call id that is a number, not wrapped", Request("POST", "/", R"([2,5,"Help"])"), 200,
       "application/json", R"([4,"","InvalidRequest","Invalid WAMP call ID."])"},
      {"WAMP call of a route with its argument",
       Request("POST", "/", R"([2,"c2","POST /test/v1/echo",7])"), 200, "application/json",
       R"([3,"c2",7])"},
      {"WAMP call of an unknown procedure", Request("POST", "/", R"([2,"c3","t:Help"])"), 200,
       "application/json", R"([4,"c3","MethodNotFound","Unknown function: t:Help"])"},
      {"WAMP SUBSCRIBE", Request("POST", "/", R"([5,"OnTestEvent"])"), 204, "application/json", ""},
      {"WAMP UNSUBSCRIBE", Request("POST", "/", R"([6,"OnTestEvent"])"), 204, "application/json",
       ""},
      {"JSON-RPC Help", Request("POST", "/", jsonRpcHelp), 200, "application/json",
       R"({"id":1,"jsonrpc":"2.0","result":{"events":{"OnCallback":)", true},
      {"JSON-RPC Cancel of an unknown token",
       Request("POST", "/", R"({"jsonrpc":"2.0","method":"Cancel","params":[77],"id":2})"), 200,
       "application/json", R"({"id":2,"jsonrpc":"2.0","result":null})"},
      {"YAML body answered in YAML",
       Request("POST", "/",
               "---\njsonrpc: \"2.0\"\nmethod: POST /test/v1/echo\nparams: [5]\nid: 3\n"),
       200, "application/x-yaml", R"({"id":3,"jsonrpc":"2.0","result":5})"},
      {"MessagePack body answered in MessagePack",
       R"({"msgpack":{"jsonrpc":"2.0","method":"Help","id":4}})", 200, "application/x-msgpack",
       R"({"id":4,"jsonrpc":"2.0","result":{"events":{"OnCallback":)", true},
      {"console command of unknown name", Request("POST", "/", "hel"), 400, "application/json",
       R"({"errorCode":"RPC_ERROR","httpStatus":400,"implementationDetails":{"message":"Unknown command 'hel'.","suggestions":["Help"]},"message":"Unknown command 'hel'."})"},
      {"console tuple without its comma", Request("POST", "/", "Help [1 2]"), 400,
       "application/json",
       R"({"errorCode":"RPC_ERROR","httpStatus":400,"implementationDetails":{},"message":"Expected , near: 2]"})"},
      {"console integer with a leading zero", Request("POST", "/", "Help 08"), 400,
       "application/json",
       R"({"errorCode":"RPC_ERROR","httpStatus":400,"implementationDetails":{},"message":"Invalid integer value: 08"})"},
      {"console Help of Help", Request("POST", "/", "Help Help"), 200, "application/json",
       R"({"Help":{"arguments":[{"target":)", true},
      {"console Cancel of an unknown token", Request("POST", "/", "Cancel 77"), 204,
       "application/json", ""},
  };
  for (const Case& c : cases) {
    // All cases share the checks below, so the name in the trace tells which one failed.
    SCOPED_TRACE(c.name);
    std::vector<Response> responses = Exchange({c.request});
    // Guards the index in the next line; a failure leaves the whole test, and the later cases do
    // not run.
    ASSERT_EQ(responses.size(), 1u);
    const Response& response = responses[0];
    ASSERT_FALSE(response.ended);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.type, c.type);
    // For the long help answers only the beginning is fixed. substr cuts the answer to the
    // expected length, and an answer that is shorter simply compares unequal.
    if (c.prefix) {
      EXPECT_EQ(response.json.substr(0, c.json.size()), c.json) << response.json;
    } else {
      EXPECT_EQ(response.json, c.json) << response.text;
    }
  }
  // The console help of Help carries its usage line.
  std::optional<Response> help = Post("Help Help");
  ASSERT_TRUE(help);
  EXPECT_NE(help->json.find(R"("usage":"Help [<target>] [<format>]")"), std::string::npos);
}

TEST_F(WampConsoleEndToEndTest, PrefixesBelongToTheirConnection) {
  // The five requests must go out in one Exchange, because the mapping made by the first is looked
  // up by the later ones on the same connection.
  std::vector<Response> responses = Exchange(
      {Request("POST", "/", R"([1,"t","http://example.invalid/api#"])"),
       Request("POST", "/", R"([2,"c1","t:POST /test/v1/echo","x"])"),
       Request("POST", "/", R"([2,"c2","t:Help","Exit"])"), Request("POST", "/", R"([1,"t",5])"),
       Request("POST", "/", R"([2,"c3","t:Help","Exit"])")});
  ASSERT_EQ(responses.size(), 5u);
  EXPECT_EQ(responses[0].status, 204);
  // Paths are matched as sent; only names are expanded.
  EXPECT_EQ(responses[1].json,
            R"([4,"c1","MethodNotFound","Unknown function: t:POST /test/v1/echo"])");
  // Help asked about Exit answers with this object, so finding it shows both that t:Help was
  // resolved to Help and that the argument reached it.
  const std::string exitHelp = R"({"Exit":{"arguments":[])";
  // 8 is the length of [3,"c2", in front of the help object; with the 23 characters of exitHelp,
  // the first 31 of the answer are compared.
  EXPECT_EQ(responses[2].json.substr(0, 8 + exitHelp.size()), R"([3,"c2",)" + exitHelp)
      << responses[2].json;
  // A PREFIX with a URI that is no text changes nothing.
  EXPECT_EQ(responses[3].status, 204);
  EXPECT_EQ(responses[4].json.substr(0, 8 + exitHelp.size()), R"([3,"c3",)" + exitHelp)
      << responses[4].json;

  std::vector<Response> plain = Exchange({Request("POST", "/", R"([2,"c4","t:Help"])")});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].json, R"([4,"c4","MethodNotFound","Unknown function: t:Help"])")
      << "a new connection has no prefixes";
}

// Three requests are sent on one connection. The first shows that it works and that naming Exit as
// an argument does not run it, the second ends it, and the third must find nobody to answer.
TEST_F(WampConsoleEndToEndTest, ExitEndsTheConnectionWithoutAnAnswer) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"console", "Exit"},
      {"JSON-RPC", R"({"jsonrpc":"2.0","method":"Exit","id":1})"},
      {"WAMP", R"([2,"c1","Exit"])"},
  };
  // Each case connects anew to the same host, so the later ones also show that Exit ended a
  // connection and not the process.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Response> responses =
        Exchange({Request("POST", "/", "Help Exit"), Request("POST", "/", c.body),
                  Request("POST", "/", "Help")});
    // Two entries for three requests: the help answer and the end of the stream.
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0].status, 200);
    EXPECT_TRUE(responses[1].ended) << responses[1].status << " " << responses[1].text;
  }
}

TEST_F(WampConsoleEndToEndTest, AsynchronousOperationThroughTheBuiltInEndpoints) {
  // Each call opens its own connection, so an operation has to be found by its token alone. When
  // the run fails, the default Response with status 0 makes the caller's status check fail without
  // indexing an empty vector.
  auto one = [&](const std::string& method, const std::string& path) {
    std::vector<Response> responses = Exchange({Request(method, path)});
    return responses.size() == 1 ? responses[0] : Response{};
  };
  auto header = [](const Response& response, const char* name) {
    return response.headers.GetMember(name).AsString();
  };
  EXPECT_EQ(one("GET", "/async/v1/status/5").status, 404);
  // 10001 is refused while 10000 is accepted further down, which puts the upper limit of ms at
  // 10000.
  EXPECT_EQ(one("POST", "/test/v1/async?ms=10001").status, 400);

  // A short operation runs to its end: 303 to the result, which holds the value.
  Response started = one("POST", "/test/v1/async?ms=500");
  ASSERT_EQ(started.status, 202) << started.text;
  // The body of the 202 is the token itself. Its JSON text is pasted as it stands into the paths
  // and, without added quotes, into the expected status bodies.
  const std::string token = started.json;
  ASSERT_FALSE(token.empty());
  const std::string status = "/async/v1/status/" + token;
  const std::string result = "/async/v1/result/" + token;
  EXPECT_EQ(header(started, "location"), origin_ + status);

  Response done;
  // Far longer than the 500 ms of the operation, so only one that hangs reaches it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    std::this_thread::sleep_for(100ms);
    // 200 means still running, and any other status leaves the loop. If the deadline passes, done
    // keeps its 200 and the check for 303 fails.
    done = one("GET", status);
  } while (done.status == 200 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(done.status, 303);
  EXPECT_EQ(done.json, R"({"asyncToken":)" + token + R"(,"state":"Succeeded"})");
  EXPECT_EQ(header(done, "location"), origin_ + result);
  // Has to be read before the DELETE below, after which the result answers 404.
  Response value = one("GET", result);
  EXPECT_EQ(value.status, 200);
  EXPECT_EQ(value.json, R"({"delayMs":500})");
  // Deleting a finished operation forgets it.
  Response forgotten = one("DELETE", status);
  EXPECT_TRUE(forgotten.status >= 200 && forgotten.status < 300) << forgotten.status;
  EXPECT_EQ(one("GET", status).status, 404);
  EXPECT_EQ(one("GET", result).status, 404);

  // Running: 202 with the status URL, 200 on it with the result URL; DELETE
  // while running cancels with 202. One connection of one script run sends
  // them all, so the long operation is still running however slowly the
  // machine starts processes.
  const std::vector<Response> life = Exchange(
      {Request("POST", "/test/v1/async?ms=10000"), Request("GET", "/async/v1/status/{first}"),
       Request("GET", "/async/v1/result/{first}"), Request("DELETE", "/async/v1/status/{first}")});
  // The script puts the token from the first answer in place of {first}, since it is not known
  // when the requests are written. The asyncToken check on life[1] confirms it.
  ASSERT_EQ(life.size(), 4u);
  const Response& second = life[0];
  ASSERT_EQ(second.status, 202) << second.text;
  ASSERT_FALSE(second.json.empty());
  const std::string secondStatus = "/async/v1/status/" + second.json;
  const std::string secondResult = "/async/v1/result/" + second.json;
  EXPECT_EQ(header(second, "location"), origin_ + secondStatus);
  const Response& running = life[1];
  EXPECT_EQ(running.status, 200);
  EXPECT_EQ(running.json, R"({"asyncToken":)" + second.json + R"(,"state":"Running"})");
  EXPECT_EQ(header(running, "location"), origin_ + secondResult);
  // Asked too early, the result URL points back to the status URL, the reverse of the redirect
  // from status to result once the operation is over.
  const Response& early = life[2];
  EXPECT_EQ(early.status, 303);
  EXPECT_EQ(header(early, "location"), origin_ + secondStatus);
  EXPECT_EQ(life[3].status, 202);

  // Cancelled at once.
  Response cancelled;
  const auto cancelDeadline = std::chrono::steady_clock::now() + 10s;
  do {
    cancelled = one("GET", secondStatus);
  } while (cancelled.status == 200 && std::chrono::steady_clock::now() < cancelDeadline);
  // A cancelled operation answers 303 just as a succeeded one does; only the state in the body
  // tells them apart.
  EXPECT_EQ(cancelled.status, 303);
  EXPECT_NE(cancelled.json.find(R"("state":"Cancelled")"), std::string::npos);
  // The result URL still answers after a cancellation, but with the error in place of a value.
  Response refused = one("GET", secondResult);
  EXPECT_NE(refused.json.find("The asynchronous operation was cancelled."), std::string::npos);
}

}  // namespace
}  // namespace Kest
