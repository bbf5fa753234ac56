/*
 * Checks that the event catalogue and the logger agree about what a subscriber receives. Entry
 * turns a catalogue constant into a record with sample arguments and the text by which each field
 * must be described on arrival, using the template's placeholders for names and the compile-time
 * field types for kinds. The first test subscribes to each event by name, emits the samples
 * through the sink's logger and compares the result. That comparison is by string, so Expected has
 * to write the same "kind:value" form as DescribeField. The last test compares two rendered
 * messages word for word.
 */
#include "patcher/base/PatchEvents.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "patcher/base/EventRouter.h"
#include "patcher/base/tests/PatcherTestSupport.h"

namespace Kest {
namespace {

using PatcherTesting::DescribeField;

// One template field: its name and whether it is rendered as hex text.
struct TemplateField {
  std::string name;
  bool hex = false;
};

// The fields of a catalogue template, in order ("{name}", "{name@hex}",
// "{name:.3f}", "{name!}").
std::vector<TemplateField> FieldsOf(const std::string& pattern) {
  std::vector<TemplateField> fields;
  size_t pos = 0;
  while ((pos = pattern.find('{', pos)) != std::string::npos) {
    const size_t end = pattern.find('}', pos);
    const std::string inside = pattern.substr(pos + 1, end - pos - 1);
    // The name ends at the first modifier character. For "chunkId@hex" stop is 7, which gives the
    // name "chunkId" with hex set; with no modifier stop is npos and substr keeps the whole text.
    const size_t stop = inside.find_first_of("@:!");
    fields.push_back({inside.substr(0, stop), inside.find("@hex") != std::string::npos});
    pos = end + 1;
  }
  return fields;
}

// Sample argument i of a field type, and the kind it must arrive with.
template <class T>
T Sample(size_t i);
// The value depends on the position, so two swapped arguments of the same type show up as a
// mismatch.
template <>
uint64_t Sample<uint64_t>(size_t i) {
  return 0x100 + i;
}
template <>
double Sample<double>(size_t i) {
  return 0.5 + static_cast<double>(i);
}
template <>
std::string_view Sample<std::string_view>(size_t i) {
  // The texts are static because the returned view points into them and is used after this
  // function has returned. The index is not checked, so a text field has to sit at position 15 or
  // lower.
  static const std::array<std::string, 16> kTexts = {"t0",  "t1",  "t2",  "t3", "t4",  "t5",
                                                     "t6",  "t7",  "t8",  "t9", "t10", "t11",
                                                     "t12", "t13", "t14", "t15"};
  return kTexts[i];
}

// The leading digit is the field kind that DescribeField prints. A number marked @hex must arrive
// as text: for i = 2 the sample 0x102 becomes "5:0000000000000102", and without the mark it
// becomes "3:258".
template <class T>
std::string Expected(size_t i, bool hex) {
  if constexpr (std::is_same_v<T, uint64_t>) {
    if (hex) {
      char text[32];
      std::snprintf(text, sizeof text, "5:%016llX", static_cast<unsigned long long>(Sample<T>(i)));
      return text;
    }
    return "3:" + std::to_string(Sample<T>(i));
  } else if constexpr (std::is_same_v<T, double>) {
    char text[32];
    std::snprintf(text, sizeof text, "4:%g", Sample<T>(i));
    return text;
  } else {
    return "5:" + std::string(Sample<T>(i));
  }
}

// Hides the field types of an event behind a std::function, so that events with different argument
// lists fit in one vector.
struct Emitted {
  std::string name;
  int verbosity;
  int level;
  std::string messageTemplate;
  // Each template field with the description it must arrive with.
  std::vector<std::pair<TemplateField, std::string>> fields;
  std::function<void(const PatchLogger&)> emit;
};

// Field i of the template belongs to type i of the event's parameter pack, so placeholders and
// types must stand in the same order. The event is captured by reference and must outlive the
// returned entry; the catalogue constants do.
template <class... Fields>
Emitted Entry(const PatchEvent<Fields...>& event) {
  Emitted entry{event.name, event.verbosity, event.level, event.messageTemplate, {}, {}};
  const std::vector<TemplateField> fields = FieldsOf(event.messageTemplate);
  // One function per type lets the loop below choose a compile-time type with a runtime index.
  const std::vector<std::function<std::string(size_t, bool)>> expected = {Expected<Fields>...};
  EXPECT_EQ(fields.size(), sizeof...(Fields)) << event.name;
  // A count mismatch is only recorded by the EXPECT above, so the loop stops at the shorter of the
  // two lists.
  for (size_t i = 0; i < fields.size() && i < expected.size(); ++i) {
    entry.fields.emplace_back(fields[i], expected[i](i, fields[i].hex));
  }
  entry.emit = [&event](const PatchLogger& logger) {
    // The index sequence expands together with Fields, giving Sample<first type>(0), Sample<second
    // type>(1) and so on as the arguments.
    [&]<size_t... I>(std::index_sequence<I...>) { logger.LogEvent(event, Sample<Fields>(I)...); }
    (std::index_sequence_for<Fields...>{});
  };
  return entry;
}

// A new catalogue event is covered only once it is added to the list here.
TEST(PatchEventCatalogue, EveryEventArrivesWithItsNameVerbosityAndFieldKinds) {
  using namespace PatchEvents;
  const std::vector<Emitted> catalogue = {
      Entry(kRangeRequestStarted),
      Entry(kRangeRequestDataReceived),
      Entry(kRangeRequestCancelled),
      Entry(kRangeRequestCompleted),
      Entry(kRangeRequestIgnored),
      Entry(kFileDownloadCancelled),
      Entry(kFileDownloadCompleted),
      Entry(kFileDownloadStarted),
      Entry(kFileDownloadLengthReceived),
      Entry(kFileDownloadDataReceived),
      Entry(kChunkDownloadRetried),
      Entry(kCachedChunkRead),
      Entry(kChunkDownloadRead),
      Entry(kChunkDownloadWait),
      Entry(kExistingChunkCached),
      Entry(kExecuteFilePlan),
      Entry(kExecuteSymlinkPlan),
      Entry(kSliceWritten),
      Entry(kExistingExternalChunks),
      Entry(kExistingInternalChunks),
      Entry(kBundleWritten),
      Entry(kSeedChunkDownloadRetried),
      Entry(kSeededReadCompleted),
      Entry(kChunkFound),
      Entry(kFileChunkingCompleted),
  };
  // The progress aggregation binds these, and only as unsigned numbers.
  const std::set<std::string> boundFields = {"id", "size", "writtenBytes", "stage"};
  // The caller's verbosity 0 lets only the warning through.
  int callerReports = 0;
  PatchLogSink sink = MakePatchLogSink([&](int, LogFields&, std::string&) { ++callerReports; }, 0);
  for (const Emitted& event : catalogue) {
    SCOPED_TRACE(event.name + " " + event.messageTemplate);
    std::vector<std::pair<LogFields, std::string>> received;
    sink.router->Subscribe(event.name, {},
                           [&](const LogFields& fields, const std::string& message) {
                             received.emplace_back(fields, message);
                           });
    event.emit(sink.logger);
    // The report has to be there as soon as emit returns, so delivery to subscribers happens
    // within the logging call.
    ASSERT_EQ(received.size(), 1u);
    const LogFields& fields = received[0].first;
    EXPECT_EQ(DescribeField(fields, "event_str"), "5:" + event.name);
    EXPECT_EQ(DescribeField(fields, "verbosity_int"),
              event.verbosity > 0 ? "2:" + std::to_string(event.verbosity) : "absent");
    // Beyond the template's fields there is the event name, and the verbosity when it is above 0.
    // An event with three fields and verbosity 1 arrives with five.
    EXPECT_EQ(fields.size(), event.fields.size() + (event.verbosity > 0 ? 2 : 1));
    for (const auto& [field, description] : event.fields) {
      EXPECT_EQ(DescribeField(fields, field.name), description) << field.name;
      // The expected description follows the declared type, so a bound field redeclared as double
      // would still pass the line above. This check is the one that would fail.
      if (boundFields.count(field.name) != 0) {
        EXPECT_EQ(DescribeField(fields, field.name).substr(0, 2), "3:") << field.name;
      }
    }
    EXPECT_FALSE(received[0].second.empty());
    // A brace left in the message would mean a placeholder that was not rendered.
    EXPECT_EQ(received[0].second.find('{'), std::string::npos);
  }
  EXPECT_EQ(callerReports, 1);
}

// The 3 passed for "stage" is in the record's fields but not in the message. The 0.25 is shown as
// "0.250" because the template sets the precision.
TEST(PatchEventCatalogue, HiddenFieldsCarryValuesWithoutShowing) {
  PatcherTesting::RecordingCallback recorder;
  const PatchLogger logger{recorder.Callback(), 2};
  logger.LogEvent(PatchEvents::kExecuteFilePlan, 12, "a/b", 3);
  logger.LogEvent(PatchEvents::kFileDownloadCancelled, 0, 0, 5, "r", "s", "c", 1, "u", 0.25, 9);
  const auto records = recorder.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Processing 12-byte file a/b");
  EXPECT_EQ(DescribeField(records[0].fields, "stage"), "3:3");
  EXPECT_EQ(records[1].message,
            "Cancelled 0-byte 0-range request with ID 5/r to server s from CDN c over connection "
            "1 for URL u after 0.250 secs and 9 downloaded bytes");
}

}  // namespace
}  // namespace Kest
