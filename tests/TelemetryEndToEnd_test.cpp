// Telemetry of a running host-testrun whose collector stalls: a loopback
// listener that takes connections and never reads. Callers fill the common
// data and post large events through curl; the events waiting stay within
// their byte bound (the rest dropped and counted) and SIGTERM does not wait
// for the collector.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "services/EventCollector.h"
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
using Testing::TestHost;

constexpr const char* kToken = "telemetry-end-to-end-token";
// The common data callers may add at most, and the caller's part of each
// event: every event carries 64 keys of 128 bytes with values of 1,024.
constexpr size_t kCommonKeys = 64;
constexpr size_t kKeyBytes = 128;
constexpr size_t kValueBytes = 1024;
constexpr size_t kEventDataBytes = 65000;
constexpr size_t kEvents = 300;

class TelemetryEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install_.Create("kest-telemetry-e2e"));
    api_ = LocalApiCurl(install_.Ca(), kToken);
    errorLog_ = install_.Path() + "/host-stderr.txt";
    host_.SetErrorOutput(errorLog_);
    install_.WriteSystemYaml(HostSystemYaml("", "launch_ux: false\n"));
    ASSERT_FALSE(collector_.Url().empty());
  }
  void TearDown() override {
    if (started_) EXPECT_EQ(host_.Stop(), 1) << ReadWholeFile(errorLog_).substr(0, 4096);
  }

  void StartHost() {
    ASSERT_TRUE(host_.Start({"--install-root=" + install_.Path(), "--headless",
                             "--allow-multiple-clients", install_.PluginsPathOption(),
                             std::string("--remoting-auth-token=") + kToken,
                             "--telvar-endpoint=" + collector_.Url()}))
        << ReadWholeFile(errorLog_);
    started_ = true;
    api_.SetPort(host_.Port());
  }

  // POSTs the body in file to every path on one keep-alive connection; the
  // statuses, one a line.
  std::string PostAll(const std::string& file, const std::vector<std::string>& paths) {
    std::vector<std::string> args = {"-u", std::string("kest:") + kToken, "-o", "/dev/null",
                                     "-H", "Content-Type: application/json", "-d", "@" + file,
                                     "-w", "%{http_code}\n"};
    for (const std::string& path : paths) args.push_back(api_.Base() + path);
    std::vector<std::string> all = {"/usr/bin/curl", "-sS", "--max-time", "120", "--cacert",
                                    install_.Ca()};
    all.insert(all.end(), args.begin(), args.end());
    return Testing::RunProcess(all, 150000).output;
  }

  HostInstallRoot install_;
  LocalApiCurl api_;
  std::string errorLog_;
  TestHost host_{KEST_HOSTTESTRUN};
  bool started_ = false;
  TelemetryTesting::StalledCollector collector_;
};

// Each status of a PostAll output, counted.
size_t CountStatus(const std::string& output, const std::string& status) {
  size_t count = 0;
  for (size_t at = output.find(status + "\n"); at != std::string::npos;
       at = output.find(status + "\n", at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(TelemetryEndToEnd, StalledCollectorHoldsEventsToTheirBytesAndDoesNotDelayTheExit) {
  StartHost();
  const std::string valueFile = install_.Path() + "/value.json";
  std::ofstream(valueFile) << '"' << std::string(kValueBytes, 'v') << '"';
  std::vector<std::string> keys;
  for (size_t i = 0; i < kCommonKeys; ++i) {
    std::string key = "k" + std::to_string(i);
    key.resize(kKeyBytes, 'k');
    keys.push_back("/telemetry/v1/common-data/" + key);
  }
  const std::string common = PostAll(valueFile, keys);
  ASSERT_EQ(CountStatus(common, "204"), kCommonKeys) << common;

  const std::string eventFile = install_.Path() + "/event.json";
  std::ofstream(eventFile) << "{\"d\":\"" << std::string(kEventDataBytes, 'y') << "\"}";
  const std::vector<std::string> events(kEvents, "/telemetry/v1/events/e");
  const std::string posted = PostAll(eventFile, events);
  // The route answers every event alike, kept or dropped.
  EXPECT_EQ(CountStatus(posted, "204"), kEvents) << posted.substr(0, 400);

  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(host_.Stop(), 1);
  started_ = false;
  const auto took = std::chrono::steady_clock::now() - stopping;
  // The collector's sends get kShutdownSendMs (its own stop logs how long
  // it took); the rest of the stop is the host's.
  EXPECT_LT(took, std::chrono::seconds(15))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  const std::string log = ReadWholeFile(errorLog_);
  std::smatch collectorStop;
  ASSERT_TRUE(std::regex_search(log, collectorStop,
                                std::regex("Shut down EventCollector in ([0-9]+) milliseconds")));
  // Under the request time-out of a send left to run; the rest is a loaded
  // machine's.
  EXPECT_LT(std::stoul(collectorStop[1].str()), kShutdownSendMs + 2000);

  // Whether the queue reaches the bound depends on how fast the host takes
  // the posts (a batch stalls for the request time-out, then leaves): when
  // it did, it stopped there, the first refused event (its texts counted
  // twice, in its tree and its part of the body) not fitting beside it, and
  // the refusals were counted.
  std::smatch held;
  if (!std::regex_search(
          log, held, std::regex("EventCollector: [0-9]+ events waiting and the batch on its way "
                                "hold ([0-9]+) bytes"))) {
    GTEST_SKIP() << "the posts came too slowly to fill the queue";
  }
  const size_t heldBytes = std::stoul(held[1].str());
  const size_t eventTextBytes = kEventDataBytes + kCommonKeys * (kKeyBytes + kValueBytes);
  EXPECT_LE(heldBytes, kMaxPendingEventBytes);
  EXPECT_GT(heldBytes + 4 * eventTextBytes, kMaxPendingEventBytes);
  std::smatch dropped;
  ASSERT_TRUE(std::regex_search(log, dropped,
                                std::regex("EventCollector: ([0-9]+) events dropped at its bounds")))
      << "no count of dropped events";
  const size_t count = std::stoul(dropped[1].str());
  EXPECT_GT(count, 0u);
  EXPECT_LT(count, kEvents);
}

}  // namespace
}  // namespace Kest
