// The performance endpoints of a running host-testrun, through curl: the
// host's own figures, the tracking of another process and the report's
// restart with its bounds.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include "services/tests/TelemetrySink.h"
#include "tests/HostInstall.h"
#include "tests/PeerProcess.h"
#include "tests/TestHost.h"

namespace Kest {
namespace {

using Testing::HostInstallRoot;
using Testing::HostSystemYaml;
using Testing::LocalApiCurl;
using Testing::ProcessRun;
using Testing::ReadWholeFile;
using Testing::RunProcess;
using Testing::TestHost;

constexpr const char* kPerformanceToken = "performance-end-to-end-token";

// Counts the matches of pattern in text.
size_t CountMatches(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  return size_t(std::distance(std::sregex_iterator(text.begin(), text.end(), re),
                              std::sregex_iterator()));
}

// The number after "name": in a JSON text; -1 when absent.
long long JsonNumber(const std::string& text, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex("\"" + name + "\": *(-?[0-9]+)"))) return -1;
  return std::atoll(match[1].str().c_str());
}

class PerformanceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install_.Create("kest-performance-e2e"));
    api_ = LocalApiCurl(install_.Ca(), kPerformanceToken);
    errorLog_ = install_.Path() + "/host-stderr.txt";
    host_.SetErrorOutput(errorLog_);
    install_.WriteSystemYaml(HostSystemYaml("", "launch_ux: false\n"));
  }
  void StartHost(std::vector<std::string> options = {}) {
    options.insert(options.begin(),
                   {"--install-root=" + install_.Path(), "--headless", "--allow-multiple-clients",
                    install_.PluginsPathOption(),
                    std::string("--remoting-auth-token=") + kPerformanceToken});
    ASSERT_TRUE(host_.Start(options)) << ReadWholeFile(errorLog_);
    started_ = true;
    api_.SetPort(host_.Port());
  }
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    if (started_) {
      EXPECT_EQ(host_.Stop(), 1) << ReadWholeFile(errorLog_);
    }
  }

  // A child that sleeps until killed.
  pid_t StartSleeper() {
    child_ = fork();
    if (child_ == 0) {
      execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    return child_;
  }

  ProcessRun Call(const std::string& method, const std::string& path) {
    return api_.Get(path, {"-X", method});
  }

  TestHost host_{KEST_HOSTTESTRUN};
  HostInstallRoot install_;
  LocalApiCurl api_;
  std::string errorLog_;
  bool started_ = false;
  pid_t child_ = -1;
};

TEST_F(PerformanceEndToEnd, MemoryAndSystemInfoDescribeTheHost) {
  StartHost();
  ProcessRun memory = Call("GET", "/performance/v1/memory");
  ASSERT_EQ(LocalApiCurl::Status(memory), "200") << memory.output;
  const std::string body = LocalApiCurl::Body(memory);
  for (const char* name : {"PageFaultCount", "CpuAvgSystemTotal", "VirtualMemoryUsedAfterStaticInit",
                           "CaclulatedTotalFree", "CaclulatedLargestFree",
                           "CaclulatedTotalReserved", "CaclulatedTotalCommit"})
    EXPECT_NE(body.find(std::string("\"") + name + "\": "), std::string::npos) << name;
  ProcessRun ps = RunProcess({"/bin/ps", "-o", "rss=", "-p", std::to_string(host_.Pid())}, 5000);
  const double rss = std::atof(ps.output.c_str());
  const double workingSet = double(JsonNumber(body, "WorkingSetSize"));
  ASSERT_GT(rss, 0) << ps.output;
  EXPECT_NEAR(workingSet, rss, rss * 0.1) << body;

  ProcessRun info = Call("GET", "/performance/v1/system-info");
  ASSERT_EQ(LocalApiCurl::Status(info), "200") << info.output;
  EXPECT_EQ(CountMatches(LocalApiCurl::Body(info),
                         "\"(CPUName|GPUName|OSVersion|PhysicalMemory|CoreCount|"
                         "CPUProcessorSpeed|GPUMemory|GPUDriver)\": "),
            8u)
      << info.output;
  EXPECT_GT(JsonNumber(LocalApiCurl::Body(info), "PhysicalMemory"), 0) << info.output;
  for (const char* bad : {"?full=abc", "?full=2147483648"}) {
    ProcessRun refused = Call("GET", std::string("/performance/v1/system-info") + bad);
    EXPECT_EQ(LocalApiCurl::Status(refused), "400") << bad << refused.output;
  }
}

TEST_F(PerformanceEndToEnd, TrackedProcessIsListedOnceAndRestartKeepsItsBounds) {
  StartHost();
  const std::string pid = std::to_string(StartSleeper());
  for (int i = 0; i < 2; ++i) {
    ProcessRun added = Call("POST", "/performance/v1/process/" + pid);
    ASSERT_EQ(LocalApiCurl::Status(added), "204") << added.output;
  }
  for (const char* bad : {"-1", "abc", "4294967296"}) {
    ProcessRun refused = Call("POST", std::string("/performance/v1/process/") + bad);
    EXPECT_EQ(LocalApiCurl::Status(refused), "400") << bad << refused.output;
  }
  ProcessRun report = Call("GET", "/performance/v1/report");
  ASSERT_EQ(LocalApiCurl::Status(report), "200") << report.output;
  const std::string body = LocalApiCurl::Body(report);
  EXPECT_EQ(CountMatches(body, "\"ProcessId\": *" + pid + "[,\\s}]"), 1u) << body;
  EXPECT_EQ(CountMatches(body, "\"ProcessType\": *\"Primary\""), 1u) << body;
  EXPECT_EQ(CountMatches(body, "\"ProcessType\": *\"Secondary\""), 1u) << body;
  EXPECT_EQ(CountMatches(body, "\"CaclulatedTotalFree\""), 1u) << body;  // the host's only

  for (const char* bad : {"sampleCount=-1", "sampleCount=3601", "sampleLength=86401"}) {
    ProcessRun refused = Call("POST", std::string("/performance/v1/report/restart?") + bad);
    EXPECT_NE(LocalApiCurl::Status(refused), "200") << bad << refused.output;
    EXPECT_NE(refused.output.find("Invalid sample"), std::string::npos) << refused.output;
  }
  ProcessRun restarted = Call("POST", "/performance/v1/report/restart?sampleLength=1&sampleCount=5");
  ASSERT_EQ(LocalApiCurl::Status(restarted), "200") << restarted.output;
  EXPECT_EQ(CountMatches(LocalApiCurl::Body(restarted), "\"ProcessId\":"), 2u) << restarted.output;
}

TEST_F(PerformanceEndToEnd, BasicInfoAnswersOnceTheSurveyIsReady) {
  StartHost();
  // The survey finishes within seconds; until then the endpoint fails.
  ProcessRun basic;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  do {
    basic = Call("GET", "/kestclient/system-info/v1/basic-info");
    if (LocalApiCurl::Status(basic) == "200") break;
    EXPECT_NE(basic.output.find("System information isn't ready yet"), std::string::npos)
        << basic.output;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(LocalApiCurl::Status(basic), "200") << basic.output;
  const std::string body = LocalApiCurl::Body(basic);
  EXPECT_NE(body.find("\"platform\": \"Linux\""), std::string::npos) << body;
  EXPECT_GT(JsonNumber(body, "physicalMemory"), 0) << body;
  EXPECT_GT(JsonNumber(body, "physicalProcessorCores"), 0) << body;
  EXPECT_TRUE(Testing::WaitForLine(
      errorLog_, {"System Info Module: System information is ready, notifying."}))
      << ReadWholeFile(errorLog_);
  EXPECT_TRUE(Testing::WaitForLine(errorLog_, {"-----HARDWARE SUMMARY END-----"}));
  const std::string log = ReadWholeFile(errorLog_);
  EXPECT_EQ(CountMatches(log, "-----HARDWARE SUMMARY START-----"), 1u);
  const size_t memory = log.find("hw.memory.total: ");
  const size_t perf = log.find("perf.primary.");
  EXPECT_NE(memory, std::string::npos);
  EXPECT_NE(perf, std::string::npos);
  EXPECT_LT(memory, perf);  // sorted by name

  // JSON-RPC "Help" describes the endpoints and both types (the arguments'
  // texts are checked on the registry in the module's unit test).
  ProcessRun help = api_.Get("/", {"-H", "content-type: application/json", "--data",
                                   R"({"jsonrpc":"2.0","id":1,"method":"Help"})"});
  ASSERT_EQ(LocalApiCurl::Status(help), "200") << help.output;
  for (const char* text :
       {"Returns process memory status",
        "Returns hardware and software specs for the machine the client is running on.",
        "Registers the process and includes it with the performance information.",
        "Returns the various performance information for the cef processes",
        "Restarts the CPU timing information and returns the results from PerfReportProcesses",
        "Get basic system information: OS, memory, processor speed, and number of physical cores",
        "User Experience Settings Operating System Information",
        "User Experience Settings System Information"})
    EXPECT_NE(help.output.find(text), std::string::npos) << text;
}

TEST_F(PerformanceEndToEnd, HeldSurveyAnnouncesBasicInfoOnce) {
  StartHost({"--survey-delay-ms=4000"});
  ProcessRun peer = RunProcess({"/usr/bin/python3", "-B",
                                std::string(KEST_SOURCE_DIR) + "/tests/scripts/localapi_peer.py",
                                api_.Port(), install_.Ca(), kPerformanceToken, "system-info-event"},
                               60000);
  EXPECT_EQ(peer.status, 0) << peer.output;
  EXPECT_TRUE(Testing::WaitForLine(errorLog_, {"-----HARDWARE SUMMARY END-----"}));
  const std::string log = ReadWholeFile(errorLog_);
  EXPECT_EQ(CountMatches(log, "System Info Module: System information is ready, notifying\\."), 1u);
  EXPECT_EQ(CountMatches(log, "-----HARDWARE SUMMARY START-----"), 1u);
}

TEST_F(PerformanceEndToEnd, QuitSendsTheHardwarePerformanceEvent) {
  ASSERT_TRUE(TelemetryTesting::SharedTestPki().ok);
  TelemetryTesting::HttpsSink sink;
  ASSERT_TRUE(sink.Running());
  StartHost({"--telvar-endpoint=" + sink.Url(),
             "--telvar-ca=" + TelemetryTesting::SharedTestPki().caCertificate});
  ASSERT_TRUE(Testing::WaitForLine(errorLog_, {"-----HARDWARE SUMMARY END-----"}));
  EXPECT_EQ(host_.Stop(), 1) << ReadWholeFile(errorLog_);
  started_ = false;

  const BindingProperty* found = nullptr;
  std::vector<BindingProperty> records;
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (found == nullptr && std::chrono::steady_clock::now() < deadline) {
    records = sink.Records();
    seen.clear();
    for (const BindingProperty& post : records)
      for (const BindingProperty& event : post.GetMember("events").Elements()) {
        seen += event.GetMember("messageType").AsString() + " ";
        if (event.GetMember("messageType").AsString().ends_with("hardware_performance"))
          found = &event;
      }
    if (found == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(found, nullptr) << seen;
  for (const char* name : {"hw.memory.total", "hw.cpu.sseversion", "hw.graphics.displaywidth1",
                           "perf.primary.cpuavg", "perf.primary.memorypagedpeak"})
    EXPECT_TRUE(found->HasMember(name)) << name;
  const std::string log = ReadWholeFile(errorLog_);
  EXPECT_NE(log.find("Process Memory:"), std::string::npos);
  EXPECT_NE(log.find("Process Info:"), std::string::npos);
}

}  // namespace
}  // namespace Kest
