/*
 * Follows a TelemetrySender from construction to the batches it hands over. The chain tests pass
 * doubles in through the options: a recording sender in place of the network and a counting
 * sampler in place of real measurements. A test posts events, destroys the sender so that the last
 * batch goes out, and then reads the record, which outlives the sender. The tests without the
 * fixture check the default options, a sender with an empty endpoint, and the whole path to a
 * local HTTPS sink.
 */
#include "services/TelemetrySender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"
#include "services/OsVersion.h"
#include "services/TelemetryEndpoints.h"
#include "services/TelemetryRootCertificate.h"
#include "services/tests/TelemetryDoubles.h"
#include "services/tests/TelemetrySink.h"

namespace Kest {
namespace {

using TelemetryTesting::CountingSampler;
using TelemetryTesting::Member;
using TelemetryTesting::MemoryInstallSettings;
using TelemetryTesting::RecordedBatches;
using TelemetryTesting::RecordingSender;

constexpr int64_t kStartTime = 1700000000123;

// A sender whose batches go to a recording sender; events are read after
// the sender is destroyed (which sends the last batch).
class TelemetrySenderChain : public ::testing::Test {
 protected:
  // Each call makes new doubles but hands them the fixture's shared record and restarts. Two
  // senders made in one test therefore add to the same batches and the same counter.
  std::unique_ptr<TelemetrySender> Make(const std::string& endpoint = "") {
    TelemetrySenderOptions options;
    options.sampler = std::make_unique<CountingSampler>(restarts);
    options.eventSender = std::make_unique<RecordingSender>(record);
    return std::make_unique<TelemetrySender>("App", "1.2.3.4", "machine-1", "kest__kclient__",
                                             endpoint, kStartTime, std::move(options));
  }
  std::vector<CollectedEvent> Events() { return record->AllEvents(); }

  // Shared because the recording sender is moved into the TelemetrySender and dies with it, while
  // this pointer keeps the batches readable for Events().
  std::shared_ptr<RecordedBatches> record = std::make_shared<RecordedBatches>();
  std::shared_ptr<std::atomic<int>> restarts = std::make_shared<std::atomic<int>>(0);
  MemoryInstallSettings settings;
};

TEST_F(TelemetrySenderChain, ConfiguresTheCollectorAndCommonValues) {
  auto sender = Make();
  const EventCollectorConfig& config = sender->CollectorConfig();
  EXPECT_TRUE(config.asynchronous);
  EXPECT_EQ(config.applicationName, "App");
  EXPECT_EQ(config.maxBatchSize, 300u);
  EXPECT_EQ(config.maxDelaySeconds, 5u);
  EXPECT_EQ(config.connectTimeoutMs, 30000u);
  EXPECT_EQ(config.requestTimeoutMs, 5000u);
  EXPECT_FALSE(config.hostName.empty());
  EXPECT_EQ(sender->EventTypePrefix(), "kest__kclient__");
  EXPECT_EQ(restarts->load(), 1);  // the first window opens at once

  const auto values = sender->CommonData().CommonValues();
  std::string platform, version, servicePack, edition;
  // These values depend on the machine running the test, so the expected ones come from the same
  // query. The platform name is written out, which ties the test to Linux.
  GetOsPlatformName(&platform, &version, &servicePack, &edition);
  EXPECT_EQ(values.at("common.os_platform").Value(), "Linux");
  EXPECT_EQ(values.at("common.os_version_major").Value(), version);
  EXPECT_EQ(values.at("common.os_version_minor").Value(), servicePack);
  EXPECT_FALSE(servicePack.empty());  // the kernel release
  EXPECT_EQ(values.at("common.os_edition").Value(), edition);
  EXPECT_EQ(values.at("common.application_name").Value(), "App");
  EXPECT_EQ(values.at("common.application_version").Value(), "1.2.3.4");
  EXPECT_EQ(values.at("common.machine_id").Value(), "machine-1");
  // The seven keys checked above are the whole set, so a further common value added at
  // construction fails here. Installation and build ids join later, through AddInstallationData.
  EXPECT_EQ(values.size(), 7u);
}

TEST_F(TelemetrySenderChain, FirstRunMakesAndSavesAnInstallationIdSecondRunKeepsIt) {
  auto sender = Make();
  sender->AddInstallationData(settings);
  ASSERT_EQ(settings.saves, 1);
  const BindingProperty& telemetry = settings.saved.GetMember("install").GetMember("telemetry");
  const std::string id = telemetry.GetMember("installation_id").AsString();
  // Eight characters ending in "==" is the base64 shape of four bytes: three bytes fill the first
  // group of four characters, and the fourth byte gives two characters plus two padding signs.
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.substr(6), "==");
  EXPECT_TRUE(telemetry.GetMember("fresh_installation").AsBool());
  EXPECT_EQ(sender->CommonData().CommonValues().at("common.installation_id").Value(), id);

  auto second = Make();
  second->AddInstallationData(settings);
  // The first sender left the id in the same settings object, so the second finds it there and has
  // no reason to save; the count stays at 1.
  EXPECT_EQ(settings.saves, 1);
  EXPECT_EQ(second->CommonData().CommonValues().at("common.installation_id").Value(), id);
}

TEST_F(TelemetrySenderChain, StoredIdsAndBuildIdsAreSentAsText) {
  // The ids are stored as numbers here, yet the common values must hold text, so 12345 is expected
  // as "12345". As an id is already present, nothing is made and nothing saved.
  settings.Root()["telemetry"]["installation_id"] = static_cast<uint64_t>(12345);
  settings.system["build"]["code-build-id"] = static_cast<uint64_t>(77);
  settings.system["build"]["content-build-id"] = "c-9";
  auto sender = Make();
  sender->AddInstallationData(settings);
  EXPECT_EQ(settings.saves, 0);
  const auto values = sender->CommonData().CommonValues();
  EXPECT_EQ(values.at("common.installation_id").Value(), "12345");
  EXPECT_EQ(values.at("common.code_build_id").Value(), "77");
  EXPECT_EQ(values.at("common.content_build_id").Value(), "c-9");
  // A build id that the settings lack leaves its key out altogether, rather than sending it with
  // an empty value.
  EXPECT_EQ(values.count("common.game_data_build_id"), 0u);

  MemoryInstallSettings noBuild;
  auto other = Make();
  other->AddInstallationData(noBuild);
  for (const char* key : {"common.code_build_id", "common.content_build_id",
                          "common.game_data_build_id"}) {
    EXPECT_EQ(other->CommonData().CommonValues().count(key), 0u) << key;
  }
}

TEST_F(TelemetrySenderChain, RegionAndLocaleAreAskedAtEverySend) {
  auto sender = Make();
  sender->AddInstallationData(settings);
  sender->SendEvent("first", {});
  // AddInstallationData is not called again, so the new region can reach the second event only if
  // the sender goes back to the settings instead of keeping the first answer.
  settings.SetRegion("EU");
  sender->SendEvent("second", {});
  // Two events are far below the batch limit of 300 and may wait up to 5 seconds, so without this
  // reset Events() could come back without them.
  sender.reset();
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Member(events[0], "common.region"), "US");
  EXPECT_EQ(Member(events[1], "common.region"), "EU");
  EXPECT_EQ(Member(events[1], "common.locale"), "en_US");
}

TEST_F(TelemetrySenderChain, EndpointHandlers) {
  auto sender = Make();
  BindingProperty data;
  // One value of each kind, to cover every conversion to text checked below: 3 becomes "3", 1.5
  // becomes "1.5" and true becomes "true".
  data["count"] = static_cast<uint64_t>(3);
  data["ratio"] = 1.5;
  data["flag"] = true;
  data["name"] = "n";
  TelemetryPostEvent(*sender, "app_start", data);
  TelemetryPostCommonData(*sender, "foo", "bar");
  TelemetryPostEvent(*sender, "later", BindingProperty());
  EXPECT_EQ(TelemetryGetApplicationStartTime(*sender), static_cast<uint64_t>(kStartTime));
  sender.reset();
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].messageType, "kest__kclient__app_start");
  EXPECT_EQ(Member(events[0], "count"), "3");
  EXPECT_EQ(Member(events[0], "ratio"), "1.5");
  EXPECT_EQ(Member(events[0], "flag"), "true");
  EXPECT_EQ(Member(events[0], "name"), "n");
  EXPECT_EQ(Member(events[0], "common.machine_id"), "machine-1");
  // Both events are read after the same shutdown, yet the first lacks the value posted after it.
  // Common values are thus fixed when an event is posted, not when its batch is sent.
  EXPECT_FALSE(events[0].data.HasMember("common.foo"));
  EXPECT_EQ(Member(events[1], "common.foo"), "bar");
}

TEST_F(TelemetrySenderChain, PerfInfoReportsTheWindowAndRestartsIt) {
  auto sender = Make();
  BindingProperty data;
  // Uses a key that the sampler fills too, to show that the caller's value wins; the second post
  // leaves it out and gets the sampled "1.250".
  data["perf.primary.cpuavg"] = "mine";
  TelemetryPostEventWithPerfInfo(*sender, "perf", data);
  TelemetryPostEventWithPerfInfo(*sender, "perf", BindingProperty());
  // One restart from construction and one from each of the two posts.
  EXPECT_EQ(restarts->load(), 3);
  sender.reset();
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Member(events[0], "perf.primary.cpuavg"), "mine");
  // The first event reports window 1, the one opened at construction, and the second reports 2.
  // The values are therefore taken before the restart; the other order would report 2 and 3.
  EXPECT_EQ(Member(events[0], "perf.primary.window"), "1");
  EXPECT_EQ(Member(events[1], "perf.primary.cpuavg"), "1.250");
  EXPECT_EQ(Member(events[1], "perf.primary.window"), "2");
}

TEST(TelemetrySenderDefaults, RootCertificateIsTheBuiltInOne) {
  // Options made without arguments already carry the root certificate, so a caller sets
  // rootCertificateDer just to replace it, as the end-to-end test does.
  TelemetrySenderOptions options;
  EXPECT_EQ(options.rootCertificateDer.size(), 969u);
  EXPECT_EQ(DefaultTelemetryRootCertificate().size(), 969u);
}

TEST(TelemetrySenderDefaults, EmptyEndpointLogsNoFailure) {
  CapturedLog log;
  SetMinimumLogLevel(kLogOkay);
  {
    // The inner block ends the sender before the log is searched, so a failure logged while the
    // last batch is flushed would be found as well.
    TelemetrySender sender("App", "1.0.0.0", "m", "kest__kclient__", "", kStartTime);
    for (int i = 0; i < 5; ++i) sender.SendEvent("e", {{"i", std::to_string(i)}});
  }
  CapturedLog::Line line;
  EXPECT_FALSE(log.Find("Failed", &line));
  SetMinimumLogLevel(kLogWarn);
}

// The whole chain against the HTTPS sink, trusting the test CA in place of
// the built-in root.
TEST(TelemetrySenderEndToEnd, EventsReachTheSinkAsStrings) {
  // Checked before the sink is made, because HttpsSink does not start without certificates and the
  // cause would then be hidden behind a failed Running().
  ASSERT_TRUE(TelemetryTesting::SharedTestPki().ok);
  TelemetryTesting::HttpsSink sink;
  ASSERT_TRUE(sink.Running());
  MemoryInstallSettings settings;
  {
    TelemetrySenderOptions options;
    // The sink's certificate is signed by the test CA, so the built-in root could not verify it.
    // The event sender is left unset, which keeps the default one under test.
    options.rootCertificateDer = TelemetryTesting::SharedTestPki().caDer;
    TelemetrySender sender("App", "1.0.0.0", "machine-1", "kest__kclient__", sink.Url(),
                           kStartTime, std::move(options));
    sender.AddInstallationData(settings);
    BindingProperty data;
    data["count"] = static_cast<uint64_t>(3);
    data["ratio"] = 1.5;
    TelemetryPostEvent(sender, "app_start", data);
  }
  // The sender is already gone, so its batch has been flushed. The wait ends early once one POST
  // is recorded, and after 5 seconds it returns what there is, hence the size check.
  const auto records = sink.WaitForRecords(1, 5000);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(records[0].GetMember("parsed").AsBool());
  const BindingProperty& event = records[0].GetMember("events").GetElement(0);
  EXPECT_EQ(event.GetMember("messageType").AsString(), "kest__kclient__app_start");
  EXPECT_EQ(event.GetMember("application").AsString(), "App");
  EXPECT_EQ(event.GetMember("count").AsString(), "3");
  EXPECT_EQ(event.GetMember("ratio").AsString(), "1.5");
  EXPECT_EQ(event.GetMember("common.os_platform").AsString(), "Linux");
  EXPECT_EQ(event.GetMember("common.machine_id").AsString(), "machine-1");
  EXPECT_EQ(event.GetMember("common.region").AsString(), "US");
  EXPECT_EQ(event.GetMember("common.installation_id").AsString().size(), 8u);
  // Goes through the common values as well as the posted ones, so a member sent as a JSON number
  // or boolean fails and is named in the message.
  for (const auto& [name, value] : *event.Members()) {
    EXPECT_TRUE(value.IsString()) << name->text;
  }
}

}  // namespace
}  // namespace Kest
