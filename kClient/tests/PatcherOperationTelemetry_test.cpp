/*
 * Checks the telemetry that a patcher operation produces, by comparing field names and texts with
 * fixed expectations. Most tests build an operation, hand it to SendPatcherOperationTelemetry with
 * the sender's common data, and read the result back through Sent(), which destroys the sender so
 * that its queued events reach the shared record. Nothing can be sent after that call, so each
 * such test sends first and reads last. The release id and the durations are checked directly on
 * the helper functions, without the sender.
 */
#include "kClient/update/PatcherOperationTelemetry.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patcher/base/FailureCode.h"
#include "services/TelemetrySender.h"
#include "services/tests/TelemetryDoubles.h"

namespace Kest::Client {
namespace {

using Fields = std::map<std::string, std::string>;
using TelemetryTesting::RecordedBatches;
using TelemetryTesting::RecordingSender;

// Operation times are counted in nanoseconds, so a difference of 2.5 * kSecond is expected as
// "2.500000" seconds.
constexpr int64_t kSecond = 1000000000;

// A sender whose batches are recorded; events are read once it is gone (it
// sends the rest then).
class PatcherOperationTelemetryTest : public ::testing::Test {
 protected:
  PatcherOperationTelemetryTest() {
    TelemetrySenderOptions options;
    // The recording sender moves into the telemetry sender, while the fixture keeps its own
    // reference to the record, which stays readable after the sender is destroyed.
    options.eventSender = std::make_unique<RecordingSender>(record_);
    sender_ = std::make_unique<TelemetrySender>("VantorClient", "1.0.0.1", "machine",
                                                "kest__kclient__", "", 0, std::move(options));
  }

  // The fields of every sent event less the common ones, by event type.
  std::vector<std::pair<std::string, Fields>> Sent() {
    // Leaves sender_ null, so a test must not touch sender_->CommonData() after calling Sent().
    sender_.reset();
    std::vector<std::pair<std::string, Fields>> sent;
    for (const CollectedEvent& event : record_->AllEvents()) {
      Fields fields;
      for (const auto& [name, value] : *event.data.Members()) {
        // rfind with position 0 matches only at the start of the name, so a field with "common."
        // further along is kept. ToString turns every value into text, whatever its type.
        if (name->text.rfind("common.", 0) != 0) fields[name->text] = value.ToString();
      }
      sent.emplace_back(event.messageType, std::move(fields));
    }
    return sent;
  }

  // Starts at 10 s and finishes at 12.5 s, which gives the total of 2.5 s that the tests expect.
  // Progress and the download's end stay unset; tests that need them fill them in.
  static PatcherOperation Operation() {
    PatcherOperation operation;
    operation.manifestUrl = "https://cdn.example/releases/0000000000001A2B.manifest";
    operation.patchline = "live";
    operation.locale = "en_GB";
    operation.startedAt = 10 * kSecond;
    operation.finishedAt = 12 * kSecond + kSecond / 2;
    return operation;
  }

  // A finished update of 1000 bytes downloaded, 500 taken locally, 3000
  // written.
  static ProgressState FinishedUpdate() {
    ProgressState state;
    state.stage = 2;
    state.downloadedBytesDone = state.downloadedBytesTotal = 1000;
    // Done and total differ here so that the two local fields can be told apart: bytes_local_total
    // must show 500 and local_bytes 400.
    state.existingBytesDone = 400;
    state.existingBytesTotal = 500;
    state.writtenBytesDone = state.writtenBytesTotal = 3000;
    // The scale is 0 to 100, while the record's progress field runs from 0 to 1.
    state.percentage = 100;
    return state;
  }

  // Declared before sender_, so it is destroyed after it and can still take the events sent during
  // the sender's destruction.
  std::shared_ptr<RecordedBatches> record_ = std::make_shared<RecordedBatches>();
  std::unique_ptr<TelemetrySender> sender_;
};

TEST_F(PatcherOperationTelemetryTest, FieldSetsOfEachOperation) {
  const Fields selfUpdate = {
      {"release", "0000000000001A2B"},
      {"total_duration_secs", "2.500000"},
      {"download_duration_secs", "1.250000"},
      {"bytes_downloaded_total", "1000"},
      {"vantor_client_sln_cdn_bytes", "1000"},
      {"bytes_local_total", "500"},
      {"local_bytes", "400"},
      {"bytes_archive_total", "3000"},
      {"archive_bytes", "3000"},
      {"progress", "1.000000"},
      {"phase", "update"},
      {"operation_type", "self_update"},
      {"product_name", "vantor_client_sln"},
      {"patchline", "live"},
      {"locale", "en_GB"},
      {"success", "success"},
  };
  // The repair flag changes the operation type alone. The phase stays "update" because it follows
  // the progress stage, which is 2 in both cases.
  Fields selfRepair = selfUpdate;
  selfRepair["operation_type"] = "self_repair";
  // Headless: no progress record, so no counters, no phase and no download
  // time.
  const Fields gameRepair = {
      {"release", "0000000000000000"},
      {"total_duration_secs", "2.500000"},
      {"download_duration_secs", "0.000000"},
      {"bytes_downloaded_total", "0"},
      {"game_cdn_bytes", "0"},
      {"bytes_local_total", "0"},
      {"local_bytes", "0"},
      {"bytes_archive_total", "0"},
      {"archive_bytes", "0"},
      {"progress", "0.000000"},
      {"operation_type", "full_repair"},
      {"product_name", "vsg_game_client_sln"},
      {"patchline", "live"},
      {"locale", "en_GB"},
      {"success", "success"},
  };
  struct Case {
    const char* name;
    int32_t kind;
    bool repair;
    bool progress;
    // Null keeps the URL from Operation(); an empty string replaces it, which yields a release of
    // sixteen zeros.
    const char* url;
    const Fields* expected;
  };
  const Case cases[] = {
      {"self-update", kPatcherOperationClient, false, true, nullptr, &selfUpdate},
      {"self-repair", kPatcherOperationClient, true, true, nullptr, &selfRepair},
      {"headless game repair", kPatcherOperationGame, true, false, "", &gameRepair},
  };
  for (const Case& c : cases) {
    PatcherOperation operation = Operation();
    operation.kind = c.kind;
    operation.repair = c.repair;
    if (c.url != nullptr) operation.manifestUrl = c.url;
    if (c.progress) operation.progress = FinishedUpdate();
    // 11.25 s less the start at 10 s gives the expected 1.25 s. It is set for the headless case
    // too, where the duration must still be zero because no bytes were downloaded.
    operation.downloadFinishedAt = 11 * kSecond + kSecond / 4;
    SendPatcherOperationTelemetry(sender_->CommonData(), operation, Failure());
  }
  const auto sent = Sent();
  // Stops here on a mismatch, since the loop pairs events with cases by index and relies on the
  // order of sending.
  ASSERT_EQ(sent.size(), std::size(cases));
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The sender's prefix "kest__kclient__" from the fixture comes before the event's own name.
    EXPECT_EQ(sent[i].first, "kest__kclient__kups__patcher_operation");
    // Compares whole maps, so an unexpected extra field fails as well as a missing one.
    EXPECT_EQ(sent[i].second, *cases[i].expected);
  }
}

// The id is the last path segment without its extension, read as hexadecimal and printed as
// sixteen upper-case digits. An empty or non-hexadecimal segment gives zero, and hexadecimal text
// in an earlier segment is ignored.
TEST_F(PatcherOperationTelemetryTest, ReleaseIdOfTheManifestUrl) {
  const struct {
    const char* url;
    const char* release;
  } cases[] = {
      {"", "0000000000000000"},
      {"x.manifest", "0000000000000000"},
      {"https://cdn/r/.manifest", "0000000000000000"},
      {"https://cdn/r/", "0000000000000000"},
      {"https://cdn/r/ab", "00000000000000AB"},
      {"https://cdn/r/0x1A2B.manifest", "0000000000001A2B"},
      {"https://cdn/r/0000000000001a2b.manifest", "0000000000001A2B"},
      {"https://cdn/1A2B/r/x.manifest", "0000000000000000"},
      {"https://cdn/r/FEDCBA9876543210.manifest", "FEDCBA9876543210"},
      {"https://cdn/r/123456789ABCDEF0123.manifest", "FFFFFFFFFFFFFFFF"},  // saturates
  };
  for (const auto& c : cases) EXPECT_EQ(ReleaseIdText(c.url), c.release) << c.url;
}

TEST_F(PatcherOperationTelemetryTest, DurationsAndPhases) {
  const struct {
    const char* name;
    uint32_t stage;
    uint64_t downloaded;
    // Zero means the download has not finished; the operation's finish time then stands in: 12.5 s
    // - 10 s = 2.5 s. With no bytes downloaded the duration is zero whatever this holds.
    int64_t downloadFinishedAt;
    const char* downloadDuration;
    const char* phase;  // null: absent
  } cases[] = {
      {"download finished early", 2, 1, 11 * kSecond, "1.000000", "update"},
      {"download never finished: until now", 2, 1, 0, "2.500000", "update"},
      {"nothing downloaded", 2, 0, 11 * kSecond, "0.000000", "update"},
      {"manifest", 1, 0, 0, "0.000000", "manifest"},
      {"repair", 3, 0, 0, "0.000000", "repair"},
      {"before any phase", 0, 0, 0, "0.000000", nullptr},
      {"unknown phase", 4, 0, 0, "0.000000", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PatcherOperation operation = Operation();
    ProgressState state;
    state.stage = c.stage;
    state.downloadedBytesDone = c.downloaded;
    state.percentage = 37.5;
    operation.progress = state;
    operation.downloadFinishedAt = c.downloadFinishedAt;
    const TelemetryEventData record = MakePatcherOperationRecord(operation, Failure());
    EXPECT_EQ(record.at("total_duration_secs"), "2.500000");
    EXPECT_EQ(record.at("download_duration_secs"), c.downloadDuration);
    EXPECT_EQ(record.at("progress"), "0.375000");
    // Stages without a name must leave the field out altogether, not send it empty.
    EXPECT_EQ(record.count("phase"), c.phase != nullptr ? 1u : 0u);
    if (c.phase != nullptr) {
      EXPECT_EQ(record.at("phase"), c.phase);
    }
  }
}

TEST_F(PatcherOperationTelemetryTest, FailuresCarryTheirNamedFieldsByteForByte) {
  using StructuredLogging::Field;
  // The argument fills {url} in the description and also becomes a field of its own named "url".
  Failure corrupt(FailureCode::CorruptData, "Manifest signature of {url} does not match",
                  "https://cdn/r/1.manifest");
  corrupt.PrependContext("Error loading manifest");
  // Quotes, control characters and bytes that are not valid UTF-8 must all arrive unchanged.
  const std::string awkward = "say \"hi\"\r\nthen\t\xff\xfe\xc3(";
  corrupt.properties["awkward"] = Field::Text(awkward);
  corrupt.properties["negative"] = Field::Signed(-42);
  // The largest unsigned 64-bit value, which would be altered by passing through a signed integer
  // or a double.
  corrupt.properties["large"] = Field::Unsigned(18446744073709551615u);
  corrupt.properties["ratio"] = Field::Double(0.25);
  corrupt.properties["flag"] = Field::Bool(true);
  corrupt.properties["success"] = Field::Text("not this");  // never replaces a field
  corrupt.properties["release"] = Field::Text("nor this");

  SendPatcherOperationTelemetry(sender_->CommonData(), Operation(), corrupt);
  // Code 77 has no name, so the identifier falls back to "Unknown". The {#thing} placeholder
  // prints as 5 and gives a field named "thing_int".
  SendPatcherOperationTelemetry(sender_->CommonData(), Operation(),
                                Failure(77, "Strange {#thing}", 5));
  // A cancellation is an outcome of its own: it reports "canceled" and carries no failure fields,
  // even with context prepended.
  Failure cancelled = MakeCancelledFailure();
  cancelled.PrependContext("Self-update");
  SendPatcherOperationTelemetry(sender_->CommonData(), Operation(), cancelled);

  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  const Fields& failure = sent[0].second;
  EXPECT_EQ(failure.at("success"), "failure");
  EXPECT_EQ(failure.at("release"), "0000000000001A2B");
  EXPECT_EQ(failure.at("failure_identifier"), "CorruptData");
  EXPECT_EQ(failure.at("failure_description"),
            "Error loading manifest: Manifest signature of https://cdn/r/1.manifest does not "
            "match");
  EXPECT_EQ(failure.at("url"), "https://cdn/r/1.manifest");
  EXPECT_EQ(failure.at("failureCode_int"), "10");
  EXPECT_EQ(failure.at("awkward"), awkward);
  EXPECT_EQ(failure.at("negative"), "-42");
  EXPECT_EQ(failure.at("large"), "18446744073709551615");
  EXPECT_EQ(failure.at("ratio"), "0.250000");
  EXPECT_EQ(failure.at("flag"), "1");

  const Fields& unknown = sent[1].second;
  EXPECT_EQ(unknown.at("failure_identifier"), "Unknown");
  EXPECT_EQ(unknown.at("failure_description"), "Strange 5");
  EXPECT_EQ(unknown.at("thing_int"), "5");

  const Fields& canceled = sent[2].second;
  EXPECT_EQ(canceled.at("success"), "canceled");
  EXPECT_EQ(canceled.count("failure_identifier"), 0u);
  EXPECT_EQ(canceled.count("failure_description"), 0u);
  EXPECT_EQ(canceled.count("failureCode_int"), 0u);
  EXPECT_EQ(canceled.size(), 15u);  // the record alone
  // The nine are the identifier, the description, the code, url, and the five properties from
  // awkward to flag. The "success" and "release" properties add nothing because the record already
  // has those names.
  EXPECT_EQ(failure.size(), 15u + 9u);
}

// Guards against a limit on the number of fields: each of the hundred must arrive with its own
// value, for example field_99 as "99000".
TEST_F(PatcherOperationTelemetryTest, HundredNamedFields) {
  Failure failure(FailureCode::DownloaderServerError, "Server error");
  for (int i = 0; i < 100; ++i) {
    failure.properties["field_" + std::to_string(i)] =
        StructuredLogging::Field::Unsigned(static_cast<uint64_t>(i) * 1000);
  }
  SendPatcherOperationTelemetry(sender_->CommonData(), Operation(), failure);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  const Fields& fields = sent[0].second;
  // The record (no phase without progress), the failure's identifier,
  // description and code, and the 100.
  EXPECT_EQ(fields.size(), 15u + 2u + 1u + 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(fields.at("field_" + std::to_string(i)), std::to_string(i * 1000));
  }
  EXPECT_EQ(fields.at("failure_identifier"), "DownloaderServerError");
}

}  // namespace
}  // namespace Kest::Client
