// The plugin HTTP bridge as a plugin uses it: requests made from jobs on the
// harness queue of an in-process host against local peers (the recording
// python3 HTTP stub, a refused port, openssl s_server with a certificate
// nobody trusts).
#include "Module/kPluginManager/PluginHttpBridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Module/kPluginManager/tests/PluginHarnessHost.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/CapturedLog.h"
#include "kClient/core/Dispatcher.h"
#include "kClient/tests/SettingsTestSupport.h"
#include "services/tests/HttpClientPeers.h"

namespace Kest::Client {
namespace {

// Sends HTTP requests through the table's HttpRequest slot and checks the response record, the
// log, the trace and what the peer received. A synchronous request goes through Request, Send and
// Take: build the record, let the slot fill a response, copy it and release it. A request with a
// completion is answered later through Complete, which takes the response and counts it in a
// Completions, while the test pumps in Settle until the count is right. The response record and
// the context of such a request must stay alive until then, so the tests keep them outside the
// host's lambda.
const auto* const kEnvironment = Kest::Testing::InstallWorkingDirectory("kest-plugin-host");

// A plugin's view of one answer.
struct HttpAnswer {
  // Starts at a value that no test expects, so an answer that was not filled in cannot pass for a
  // result of 0.
  int32_t result = -99;
  int32_t status = 0;
  std::string body;
  // Whether a zero byte follows the body. The body's length does not include it.
  bool nulAfterBody = false;
  std::vector<std::pair<std::string, std::string>> headers;

  std::string Header(const char* name) const {
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), name) == 0) return value;
    }
    return "<none>";
  }
};

// Reads out and releases it with its own release function.
HttpAnswer Take(PluginHttpResponse& out) {
  // Copies everything before the release, after which the pointers in the record must not be used.
  // The body is copied by its length, so zero bytes inside it survive. A null body gives an empty
  // string and leaves nulAfterBody false.
  HttpAnswer answer;
  answer.result = out.result;
  answer.status = out.httpStatus;
  if (out.body != nullptr) {
    answer.body.assign(out.body, out.bodyLength);
    // Reads one byte past bodyLength on purpose: a body has to be followed by a zero byte that its
    // length leaves out.
    answer.nulAfterBody = out.body[out.bodyLength] == '\0';
  }
  for (uint32_t i = 0; i < out.headerCount; ++i) {
    answer.headers.emplace_back(out.headers[i].name, out.headers[i].value);
  }
  const PluginHttpReleaseFunction release = out.release;  // packed: no reference to it
  // Holds for refused and failed requests too, since their answers pass through here as well.
  EXPECT_EQ(release, &ReleasePluginHttpResponse);
  if (release != nullptr) release(&out);
  return answer;
}

// Keeps the url as a bare pointer, so the caller's string has to outlive the request. Fields not
// set here are zero, which means no headers, no body and no completion.
PluginHttpRequest Request(int32_t method, const char* url, int32_t timeout = 10) {
  PluginHttpRequest request{};
  request.method = method;
  request.url = url;
  request.timeout = timeout;
  request.followRedirects = 1;
  return request;
}

// For requests that are answered before the slot returns: the response is a local, and a
// completion that came later would be handed a dead record.
HttpAnswer Send(PluginHostCallbacks* table, const PluginHttpRequest& request) {
  PluginHttpResponse out{};
  table->HttpRequest(table, &out, &request);
  return Take(out);
}

// A loopback port with a bound socket that does not listen: connections are
// refused.
class RefusingPort {
 public:
  // Binds to port 0, so the system picks a free one, and getsockname then tells which. The socket
  // stays open until the destructor, which keeps the port reserved during the test. If either call
  // fails the port stays 0, and the test checks for that.
  RefusingPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~RefusingPort() { ::close(socket_); }
  uint16_t Port() const { return port_; }

 private:
  int socket_;
  uint16_t port_ = 0;
};

// Completions of asynchronous requests.
struct Completions {
  // Guards the three vectors, which grow together: the same index in each belongs to the same
  // completion.
  std::mutex mutex;
  std::vector<HttpAnswer> answers;
  std::vector<std::string> jobNames;
  // The record addresses handed to the completions, kept for comparison with the one the request
  // was made with.
  std::vector<PluginHttpResponse*> records;
  std::atomic<int> count{0};
};

// Takes and releases the response before it locks, so the lock covers just the vectors. The
// address that is stored afterwards is good for comparing, not for reading the record again.
void KEST_PLUGIN_CALL Complete(void* context, PluginHttpResponse* response) {
  auto* completions = static_cast<Completions*>(context);
  std::string jobName = "<no job>";
  // The completion runs as a job of the plugin.
  if (const Dispatcher* dispatcher = TestSupport::CurrentTestScheduler()->CurrentDispatcher()) {
    jobName = dispatcher->current.name;
  }
  HttpAnswer answer = Take(*response);
  {
    std::lock_guard<std::mutex> lock(completions->mutex);
    completions->answers.push_back(std::move(answer));
    completions->jobNames.push_back(jobName);
    completions->records.push_back(response);
  }
  // Raised last, so a test that sees the count also finds the entries.
  ++completions->count;
}

// The transport failure text of the harness for url and a CURLcode, up to
// the client's own error text.
void ExpectCouldNotTalk(const HttpAnswer& answer, const std::string& url, int code) {
  // For code 7 the text must begin with: Plugin "kpf-be-harness" couldn't talk to "<url>" because:
  // 7 - ". The client's own words follow, which are left unchecked, and then a closing quote and a
  // full stop.
  const std::string start = "Plugin \"kpf-be-harness\" couldn't talk to \"" + url +
                            "\" because: " + std::to_string(code) + " - \"";
  EXPECT_EQ(answer.body.rfind(start, 0), 0u) << answer.body;
  EXPECT_EQ(answer.body.substr(answer.body.size() - 2), "\".");
  // No HTTP reply arrived, so there is neither a status nor a header to report.
  EXPECT_EQ(answer.status, 0);
  EXPECT_TRUE(answer.headers.empty());
}

class PluginHttpBridgeTest : public TestSupport::PluginHarnessHost {
 protected:
  // Runs code on the harness queue; fails the test when it does not end.
  void AsPlugin(const std::function<void()>& code) { ASSERT_TRUE(OnPlugin(code)); }
  // Waits for the count, then pumps 100 ms more and asks for equality, so that an extra completion
  // shows. With want 0 the first wait is satisfied at once and the 100 ms are the whole watch.
  bool Settle(const std::atomic<int>& count, int want, int timeoutMs = 20000) {
    const bool reached = PumpUntil([&] { return count.load() >= want; }, timeoutMs);
    PumpUntil([] { return false; }, 100);
    return reached && count.load() == want;
  }

  Kest::Testing::HttpStub stub_;
};

// An error status from the server is still an answer: the result says answered and the status
// carries 404 or 500. Failure results are kept for requests that got no reply.
TEST_F(PluginHttpBridgeTest, ARepliedErrorStatusIsAnAnsweredRequest) {
  RunHost([&] {
    AsPlugin([&] {
      for (const char* code : {"404", "500"}) {
        SCOPED_TRACE(code);
        const std::string url = stub_.Url(std::string("/status/") + code + "?body=nothing-here");
        const HttpAnswer answer = Send(Table(), Request(kPluginMethodGet, url.c_str()));
        EXPECT_EQ(answer.result, kPluginHttpAnswered);
        EXPECT_EQ(answer.status, std::stoi(code));
        EXPECT_EQ(answer.body, "nothing-here");
        EXPECT_TRUE(answer.nulAfterBody);
        // "nothing-here" has 12 characters.
        EXPECT_EQ(answer.Header("content-length"), "12");
      }
      // A POST with headers and a body.
      const std::string url = stub_.Url("/status/201");
      PluginHttpRequest request = Request(kPluginMethodPost, url.c_str());
      const PluginHeader headers[] = {{"X-Plugin", "harness"}, {"X-Empty", ""}};
      request.headers = headers;
      request.headerCount = 2;
      // The array holds four bytes: a, a zero, b and the literal's own terminator. With a length
      // of 3, the peer must receive all three bytes, where a reading up to the first zero would
      // send just one.
      const char body[] = "a\0b";
      request.body = reinterpret_cast<const uint8_t*>(body);
      request.bodyLength = 3;
      EXPECT_EQ(Send(Table(), request).status, 201);
    });
  });
  // The requests were made one after another, so the first two are the GETs and index 2 is the
  // POST.
  const std::vector<Testing::StubRequest> requests = stub_.WaitForRequests(3, 5000);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].Header("X-Plugin"), "harness");
  EXPECT_EQ(requests[2].bodyLength, 3u);
}

// The scheme check is exact: upper-case HTTP is refused even though it names the running stub, and
// so is "http:/" with a single slash. A null url is treated and shown like an empty one. The
// message names the plugin "harness", not "kpf-be-harness" as the transport failures do.
TEST_F(PluginHttpBridgeTest, OnlyHttpAndHttpsUrlsAreSent) {
  const std::string upper = "HTTP://127.0.0.1:" + std::to_string(stub_.Port()) + "/status/200";
  RunHost([&] {
    AsPlugin([&] {
      struct Case {
        const char* url;
        const char* shown;
      } cases[] = {{upper.c_str(), upper.c_str()},
                   {"ftp://127.0.0.1/x", "ftp://127.0.0.1/x"},
                   {"http:/127.0.0.1/", "http:/127.0.0.1/"},
                   {"", ""},
                   {nullptr, ""}};
      for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        const HttpAnswer answer = Send(Table(), Request(kPluginMethodGet, c.url));
        EXPECT_EQ(answer.result, kPluginHttpRefused);
        EXPECT_EQ(answer.body,
                  std::string("Plugin \"harness\" is trying to talk to a Uri with a non-HTTP(s) "
                              "scheme: \"") +
                      c.shown + "\".");
        EXPECT_TRUE(answer.nulAfterBody);
      }
      // No request record at all.
      PluginHttpResponse out{};
      // A null request must still leave a response that can be read and released.
      Table()->HttpRequest(Table(), &out, nullptr);
      EXPECT_EQ(Take(out).result, kPluginHttpRefused);
    });
  });
  // The upper-case url points at this stub, so a request that had been sent in spite of the
  // refusal would show up here.
  EXPECT_TRUE(stub_.WaitForRequests(1, 200).empty());
}

// Compares two ways to fail without a reply: a peer that accepts but stays silent gives curl code
// 28, a timeout, and a refused connection gives code 7. The two also have different results, so a
// plugin can tell them apart without reading the text.
TEST_F(PluginHttpBridgeTest, FailedTransfersCarryTheirCurlCode) {
  LogEverything everything;
  CapturedLog log;
  RefusingPort refusing;
  // A port of 0 means that the bind failed and the refused url would be meaningless.
  ASSERT_NE(refusing.Port(), 0);
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing.Port()) + "/x";
  const std::string silent = stub_.Url("/silent");
  RunHost([&] {
    AsPlugin([&] {
      const HttpAnswer timedOut = Send(Table(), Request(kPluginMethodGet, silent.c_str(), 1));
      EXPECT_EQ(timedOut.result, kPluginHttpTimedOut);
      ExpectCouldNotTalk(timedOut, silent, 28);
      const HttpAnswer answer = Send(Table(), Request(kPluginMethodGet, refused.c_str()));
      EXPECT_EQ(answer.result, kPluginHttpTransportFailure);
      ExpectCouldNotTalk(answer, refused, 7);
    });
  });
  CapturedLog::Line line;
  // Neither failure involves TLS, so no certificate report may be logged. All levels are captured,
  // so its absence is not an effect of filtering.
  EXPECT_FALSE(log.Find("SSL failure", &line));
}

// A failed certificate check must reach the plugin as an ordinary transport failure, while the
// details of the received certificate go to the log.
TEST_F(PluginHttpBridgeTest, AnUntrustedCertificateIsLogged) {
  const std::string key = dir_ / "untrusted-key.pem";
  const std::string certificate = dir_ / "untrusted.pem";
  // The certificate is self-signed, which is why the log is expected to show the same name as
  // subject and issuer.
  const int made = SettingsTesting::RunChild(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
       certificate, "-subj", "/CN=kest-untrusted", "-days", "2"},
      {});
  ASSERT_TRUE(WIFEXITED(made) && WEXITSTATUS(made) == 0) << made;
  Kest::Testing::BackgroundPeer server({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0",
                                        "-cert", certificate, "-key", key, "-www"});
  // The server is started on port 0 and prints the port it got. The wait returns the text after
  // the prefix, which is that port, and also ensures that the server is accepting.
  const std::string port = server.WaitForLine("ACCEPT 127.0.0.1:", 10000);
  ASSERT_FALSE(port.empty());
  const std::string url = "https://127.0.0.1:" + port + "/";
  LogEverything everything;
  CapturedLog log;
  RunHost([&] {
    AsPlugin([&] {
      const HttpAnswer answer = Send(Table(), Request(kPluginMethodGet, url.c_str()));
      EXPECT_EQ(answer.result, kPluginHttpTransportFailure);
      // Curl code 60 means that the peer's certificate could not be verified.
      ExpectCouldNotTalk(answer, url, 60);
    });
  });
  std::vector<std::string> lines;
  for (const CapturedLog::Line& entry : log.Lines()) {
    // The report is picked out by its exact pair of categories, so a line with just one of them is
    // skipped.
    if (entry.categories != (kLogGen | kLogNet)) continue;
    EXPECT_EQ(entry.level, kLogOkay);
    lines.push_back(entry.message);
  }
  // Seven entries are read by index below: the heading, subject, issuer, serial number, both dates
  // and the certificate itself.
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "SSL failure in HTTP request " + url + ": 1 certificates received");
  EXPECT_EQ(lines[1], "  Subject: /CN=kest-untrusted");
  EXPECT_EQ(lines[2], "  Issuer: /CN=kest-untrusted");
  EXPECT_EQ(lines[3].rfind("  Serial number: ", 0), 0u);
  // The prefix "  Serial number: " is 17 characters long, so the search starts at the number,
  // which must be upper-case hexadecimal to its end.
  EXPECT_EQ(lines[3].find_first_not_of("0123456789ABCDEF", 17), std::string::npos) << lines[3];
  EXPECT_EQ(lines[4].rfind("  Valid since: ", 0), 0u);
  EXPECT_NE(lines[4].find(" GMT"), std::string::npos);
  EXPECT_EQ(lines[5].rfind("  Valid until: ", 0), 0u);
  EXPECT_EQ(lines[6].rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
}

// With a completion set, the slot returns before the answer exists, and the answer arrives in a
// job of the plugin named for the completion.
TEST_F(PluginHttpBridgeTest, Version17_1AnswersThroughTheCompletionJob) {
  Completions completions;
  // Lives outside the host's lambda because the completion is handed this same record after the
  // slot has returned.
  PluginHttpResponse out{};
  uint32_t harnessQueue = 0;
  RunHost([&] {
    harnessQueue = harness_->description.schedulerQueueId;
    const std::string url = stub_.Url("/status/200?body=async");
    std::string body(1000, 'b');
    // A zero byte within the 1000 shows that the body is sent by its length: the stub must report
    // all 1000 bytes.
    body[10] = '\0';
    AsPlugin([&] {
      PluginHttpRequest request = Request(kPluginMethodPut, url.c_str());
      request.body = reinterpret_cast<const uint8_t*>(body.data());
      request.bodyLength = static_cast<uint32_t>(body.size());
      request.completion = &Complete;
      request.completionContext = &completions;
      Table()->HttpRequest(Table(), &out, &request);
      // The call returns at once with out zeroed but for its release.
      const PluginHttpReleaseFunction release = out.release;
      EXPECT_EQ(release, &ReleasePluginHttpResponse);
      const char* body = out.body;
      EXPECT_EQ(body, nullptr);
    });
    EXPECT_TRUE(Settle(completions.count, 1));
  });
  ASSERT_EQ(completions.answers.size(), 1u);
  EXPECT_EQ(completions.answers[0].result, kPluginHttpAnswered);
  EXPECT_EQ(completions.answers[0].body, "async");
  // The completion has to receive the caller's own record, not another one.
  EXPECT_EQ(completions.records[0], &out);
  EXPECT_NE(completions.jobNames[0].find("Web async completion: harness"), std::string::npos)
      << completions.jobNames[0];
  const std::vector<Testing::StubRequest> requests = stub_.WaitForRequests(1, 5000);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].bodyLength, 1000u);

  // The trace holds the request and its answer under one id.
  const std::string text = TraceFileText();
  rapidjson::Document document;
  document.Parse(text.c_str(), text.size());
  ASSERT_FALSE(document.HasParseError());
  // Counts the records under each request id. Equal maps mean that every id has as many answers as
  // requests, and the size check says that there is just one id.
  std::map<uint64_t, int> requestsById, answersById;
  for (const auto& entry : document["entries"].GetArray()) {
    if (entry["t"] == "er1") {
      EXPECT_EQ(entry["mi"].GetUint(), harnessQueue);
      // Accepts the flag both as a JSON bool and as a number.
      EXPECT_EQ(entry["ia"].IsBool() ? entry["ia"].GetBool() : entry["ia"].GetInt() != 0, true);
      ++requestsById[entry["ri"].GetUint64()];
    }
    if (entry["t"] == "re1") {
      EXPECT_EQ(entry["rc"].GetInt(), 200);
      ++answersById[entry["ri"].GetUint64()];
    }
  }
  EXPECT_EQ(requestsById.size(), 1u);
  EXPECT_EQ(requestsById, answersById);
}

// The same request against a host of version 17.0.9 ignores the completion and fills the response
// before the slot returns, which is why Send with its local record can be used here.
TEST_F(PluginHttpBridgeTest, Version17_0IsSynchronousAndNeverCompletes) {
  Completions completions;
  RunHost(
      [&] {
        const std::string url = stub_.Url("/status/200?body=sync");
        AsPlugin([&] {
          PluginHttpRequest request = Request(kPluginMethodGet, url.c_str());
          request.completion = &Complete;
          request.completionContext = &completions;
          const HttpAnswer answer = Send(Table(), request);
          EXPECT_EQ(answer.result, kPluginHttpAnswered);
          EXPECT_EQ(answer.body, "sync");
        });
        EXPECT_TRUE(Settle(completions.count, 0, 300));
      },
      "17.0.9");
}

// Both kinds of request must end when no job can be queued, each with its own text: "Shutting
// down" in the synchronous response and "Scheduler shutting down" through the completion.
TEST_F(PluginHttpBridgeTest, RefusedJobsAnswerShuttingDown) {
  Completions completions;
  RunHost([&] {
    // The owner registered again after the start has no scheduled queue, so
    // the scheduler refuses every job for it.
    app_->Scheduler().GetCallerId(CallerKind::kHost, WebQueueName, ThreadingModel::kParallel);
    const std::string url = stub_.Url("/status/200");
    AsPlugin([&] {
      const HttpAnswer sync = Send(Table(), Request(kPluginMethodGet, url.c_str()));
      EXPECT_EQ(sync.result, kPluginHttpRefused);
      EXPECT_EQ(sync.body, "Shutting down");
      PluginHttpRequest request = Request(kPluginMethodGet, url.c_str());
      request.completion = &Complete;
      request.completionContext = &completions;
      PluginHttpResponse out{};
      // The record may be a local here because the completion is called before the slot returns,
      // as the count below confirms.
      Table()->HttpRequest(Table(), &out, &request);
      // Called at once, on the calling job.
      EXPECT_EQ(completions.count.load(), 1);
    });
  });
  ASSERT_EQ(completions.answers.size(), 1u);
  EXPECT_EQ(completions.answers[0].result, kPluginHttpRefused);
  EXPECT_EQ(completions.answers[0].body, "Scheduler shutting down");
  // The name is that of the job that made the request, so the completion was called inline and not
  // in a completion job.
  EXPECT_NE(completions.jobNames[0].find("test job"), std::string::npos);
  EXPECT_TRUE(stub_.WaitForRequests(1, 200).empty());
}

// The answer of a transfer that ends after the guard was shut must go nowhere: no completion is
// called and the response record stays untouched.
TEST_F(PluginHttpBridgeTest, AShutGuardDropsTheAnswerOfAnAsyncRequest) {
  Completions completions;
  PluginHttpResponse out{};
  RunHost([&] {
    const std::string url = stub_.Url("/hold/1");
    AsPlugin([&] {
      PluginHttpRequest request = Request(kPluginMethodGet, url.c_str());
      request.completion = &Complete;
      request.completionContext = &completions;
      Table()->HttpRequest(Table(), &out, &request);
    });
    // The stub must have the request in hand before the guard is shut; otherwise the test might
    // shut it before the transfer had begun.
    ASSERT_EQ(stub_.WaitForRequests(1, 10000).size(), 1u);
    // The plugin is unloaded while its transfer is in flight.
    harness_->callGuard->Disable();
    // Lets the held reply go, now that the guard is shut. The pumping after it gives the finished
    // transfer time to try its completion.
    stub_.Release();
    PumpUntil([] { return false; }, 500);
    // A job on another plugin's queue still runs, so the missing completion is not due to a host
    // that has stopped working.
    ASSERT_TRUE(OnPlugin([] {}, "dep"));
    EXPECT_TRUE(Settle(completions.count, 0, 300)) << completions.count.load();
  });
  const char* body = out.body;
  EXPECT_EQ(body, nullptr);
}

// Eight jobs make 250 asynchronous requests each, and all 2000 must be answered exactly once with
// the right body.
TEST_F(PluginHttpBridgeTest, TwoThousandAsyncRequestsFromEightJobs) {
  Completions completions;
  constexpr int kJobs = 8;
  constexpr int kPerJob = 250;
  // Sized once and not resized, so the addresses given to the requests stay valid. Each request
  // has its own record at job * 250 + i: job 7 with i 249 uses the last one, 1999.
  std::vector<PluginHttpResponse> records(kJobs * kPerJob);
  RunHost([&] {
    const std::string url = stub_.Url("/status/200?body=x");
    std::atomic<int> jobsDone{0};
    for (int job = 0; job < kJobs; ++job) {
      // The job number is captured by value, since the loop changes it while earlier jobs may
      // still be waiting to run.
      app_->Scheduler().QueueJob("harness", "test", "burst", [&, job] {
        for (int i = 0; i < kPerJob; ++i) {
          PluginHttpRequest request = Request(kPluginMethodGet, url.c_str());
          request.completion = &Complete;
          request.completionContext = &completions;
          Table()->HttpRequest(Table(), &records[job * kPerJob + i], &request);
        }
        // Counts a job as done when its requests are made, not answered, so the completions need
        // the second, longer wait below.
        ++jobsDone;
      });
    }
    EXPECT_TRUE(PumpUntil([&] { return jobsDone.load() == kJobs; }));
    EXPECT_TRUE(Settle(completions.count, kJobs * kPerJob, 120000));
  });
  int answered = 0;
  // Read without the lock because the host's run is over. The sum adds 1 for an answer that has
  // both result 0 and the body "x".
  for (const HttpAnswer& answer : completions.answers)
    answered += answer.result == 0 && answer.body == "x";
  EXPECT_EQ(answered, kJobs * kPerJob);
}

}  // namespace
}  // namespace Kest::Client
