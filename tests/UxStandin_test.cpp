// ux-standin against the test host's UX routes: it connects over TLS with
// the token from its command line, reports its load, acknowledges state
// requests, quits with 1 on "Quit", and misbehaves as its environment says.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/Process.h"
#include "remoting/transports/SecureSocketCredentials.h"
#include "tests/HostInstall.h"
#include "tests/PeerProcess.h"
#include "tests/TestHost.h"

namespace Kest {
namespace {

constexpr const char* kToken = "ux-standin-token";

using Testing::ReadWholeFile;

class UxStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it must be writable and not a pointer to a
    // literal.
    char folder[] = "/tmp/kest-ux-standin-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    ASSERT_TRUE(GenerateLocalTlsCredentials(folder_));
    ASSERT_TRUE(host_.Start({std::string("--token=") + kToken,
                             "--tls-cert=" + folder_ + "/" + kTlsCertificateFileName,
                             "--tls-key=" + folder_ + "/" + kTlsKeyFileName}));
    api_ = Testing::LocalApiCurl(folder_ + "/" + kTlsAuthorityFileName, kToken);
    api_.SetPort(host_.Port());
    record_ = folder_ + "/record.jsonl";
    ::setenv("KEST_UX_STANDIN_RECORD", record_.c_str(), 1);
    ::setenv("KEST_UX_STANDIN_CA", (folder_ + "/" + kTlsAuthorityFileName).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KEST_UX_STANDIN_RECORD");
    ::unsetenv("KEST_UX_STANDIN_CA");
    ::unsetenv("KEST_UX_STANDIN_BEHAVIOUR");
    if (!standin_.IsEmpty() && IsProcessHandleRunning(standin_)) {
      KillProcessTree(standin_.GetId(), true);
      WaitForProcessExit(standin_, 5000);
    }
    host_.Stop();
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }

  // A null behaviour leaves the variable as it is and does not clear it. The second start in
  // BehavesAsItsEnvironmentSays needs this, because it takes the next item of the list set by the
  // first.
  void StartStandin(const char* behaviour = nullptr) {
    if (behaviour != nullptr) ::setenv("KEST_UX_STANDIN_BEHAVIOUR", behaviour, 1);
    // The last two arguments differ in where the quotes stand. Quotes around a whole argument are
    // expected to be gone on arrival, while those around a value alone are expected to stay.
    SpawnResult spawned = SpawnProcess(KEST_UXSTANDIN,
                                       folder_,
                                       {"--app-port=" + std::to_string(host_.Port()),
                                        std::string("--remoting-auth-token=") + kToken,
                                        "\"--install-directory=/a b\"", "--say=\"x y\""});
    ASSERT_FALSE(spawned.IsFailure());
    standin_ = std::move(*spawned.GetValue());
  }

  // The host's answer to a REST call made with curl.
  std::string Curl(const char* method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> extra = {"-X", method};
    if (!body.empty()) {
      extra.insert(extra.end(), {"-H", "Content-Type: application/json", "--data", body});
    }
    const Testing::ProcessRun run = api_.Get(path, std::move(extra));
    // This is the exit status of curl itself; the HTTP status is not looked at.
    EXPECT_EQ(run.status, 0) << run.output;
    return Testing::LocalApiCurl::Body(run);
  }
  // The quotes make the state a JSON string. Nothing is escaped, so it must be a plain word.
  void Request(const char* state) {
    Curl("POST", "/test/v1/ux-request", std::string("\"") + state + "\"");
  }
  // The UX's calls as the host lists them, e.g. ["load-complete","ack 0"].
  std::vector<std::string> Calls() {
    const std::string text = Curl("GET", "/test/v1/ux-calls");
    std::vector<std::string> out;
    // Each pair of quotes encloses one entry, and the search goes on behind the closing one. This
    // is enough because the expected entries hold no quotes themselves.
    for (size_t at = text.find('"'); at != std::string::npos; at = text.find('"', at)) {
      const size_t end = text.find('"', at + 1);
      if (end == std::string::npos) break;
      out.push_back(text.substr(at + 1, end - at - 1));
      at = end + 1;
    }
    return out;
  }
  // Waits (at most 10 s) until the UX called count times.
  std::vector<std::string> WaitForCalls(size_t count) {
    // On a timeout the list of the last poll is returned, perhaps too short, so callers must
    // compare the content.
    std::vector<std::string> calls;
    for (int i = 0; i < 1000 && (calls = Calls()).size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return calls;
  }
  // Waits (at most 10 s) until the stand-in recorded text.
  bool WaitForRecord(const std::string& text) {
    // The text is looked for in the whole record, so it also matches an event from an earlier
    // start.
    for (int i = 0; i < 1000; ++i) {
      if (ReadWholeFile(record_).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int WaitForExit() {
    // -1000 stands for a timeout. It lies outside the 0 to 255 that a process can exit with, so no
    // expected code can match it.
    if (WaitForProcessExit(standin_, 10000) != kProcessWaitExited) return -1000;
    int32_t code = -1;
    GetProcessExitCode(standin_, &code);
    return code;
  }

  std::string folder_;
  Testing::LocalApiCurl api_;
  std::string record_;
  Testing::TestHost host_;
  ProcessHandle standin_;
};

// The last call, or "" when none came.
std::string LastOf(const std::vector<std::string>& calls) { return calls.empty() ? "" : calls.back(); }

// Request numbers start at 0 and rise by one: HideAll is answered by "ack 0", the second call
// after the load report, and Quit by "ack 1".
TEST_F(UxStandin, ReportsItsLoadAcksRequestsAndQuitsWithOne) {
  StartStandin();
  EXPECT_EQ(WaitForCalls(1), std::vector<std::string>{"load-complete"});
  Request("HideAll");
  EXPECT_EQ(LastOf(WaitForCalls(2)), "ack 0");
  Request("Quit");
  EXPECT_EQ(WaitForExit(), 1);
  EXPECT_EQ(LastOf(Calls()), "ack 1");
  const std::string record = ReadWholeFile(record_);
  // The list opens with --app-port, so the record leaves out the program's name.
  EXPECT_NE(record.find("\"argv\":[\"--app-port=" + std::to_string(host_.Port())), std::string::npos)
      << record;
  EXPECT_NE(record.find("\"--install-directory=/a b\",\"--say=\\\"x y\\\"\"]"), std::string::npos)
      << record;
  // folder_ was given to SpawnProcess as the working directory.
  EXPECT_NE(record.find("\"cwd\":\"" + folder_ + "\""), std::string::npos) << record;
  EXPECT_NE(record.find("{\"event\":\"state\",\"requestId\":1,\"state\":\"Quit\"}"),
            std::string::npos);
}

TEST_F(UxStandin, BehavesAsItsEnvironmentSays) {
  // First start: no load report, no acks, Quit ignored.
  StartStandin("no-load+no-ack+ignore-quit,exit:3");
  ASSERT_TRUE(WaitForRecord("{\"event\":\"subscribed\"}"));
  Request("Quit");
  ASSERT_TRUE(WaitForRecord("\"state\":\"Quit\""));
  // An unwanted acknowledgement or exit gets a moment to show itself before the checks that
  // neither happened.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(IsProcessHandleRunning(standin_));
  // It ignores Quit, so it has to be killed, and it must be gone before the next one starts.
  KillProcessTree(standin_.GetId(), true);
  WaitForProcessExit(standin_, 5000);
  // The second start takes the second item: exit 3 after the load report.
  StartStandin();
  EXPECT_EQ(WaitForExit(), 3);
  // The single entry is from the second start; the first one added nothing.
  EXPECT_EQ(Calls(), std::vector<std::string>{"load-complete"});
}

TEST_F(UxStandin, UnreadableCertificateEndsIt) {
  ::setenv("KEST_UX_STANDIN_CA", (folder_ + "/missing.pem").c_str(), 1);
  StartStandin();
  EXPECT_EQ(WaitForExit(), 70);
}

}  // namespace
}  // namespace Kest
