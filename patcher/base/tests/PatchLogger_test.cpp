/*
 * Pins down what a log callback receives for each way of reporting through PatchLogger: the level,
 * the finished message and the exact set of fields. Most cases are rows of one table, where an
 * action runs on a new logger and the recorded reports are compared with the expected ones. The
 * remaining tests cover a logger with an empty callback and loggers wrapped by MakePrefixedLogger.
 * Fields are compared as "kind:value" texts, so a value of the right size but the wrong kind fails
 * too.
 */
#include "patcher/base/PatchLogger.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "patcher/base/FailureCode.h"
#include "patcher/base/tests/PatcherTestSupport.h"

namespace Kest {
namespace {

using PatcherTesting::DescribeField;
using PatcherTesting::LogRecord;
using PatcherTesting::RecordingCallback;
using StructuredLogging::Field;

// A report as the test expects it: every field described as "kind:value".
struct ExpectedRecord {
  int level;
  std::string message;
  std::map<std::string, std::string> fields;
};

// Comparing the whole map makes an unexpected extra field fail as well as a missing one.
std::map<std::string, std::string> Describe(const LogFields& fields) {
  std::map<std::string, std::string> described;
  for (const auto& [name, field] : fields) described[name] = DescribeField(field);
  return described;
}

// The path holds a percent sign, braces and a printf-like sequence on purpose. They must come out
// unchanged, which shows that argument text is never read as a format again. The "#" in the
// placeholder makes the field name "path_str", and the failure's code appears as "failureCode_int"
// with value 4.
Failure PathFailure() {
  return Failure(FailureCode::FileNotFound, "Missing {#path}", "a/b 100% {x} %1$s");
}

// An empty expected list means that the action must not reach the callback at all.
struct LoggerCase {
  const char* name;
  int32_t verbosity;
  std::function<void(const PatchLogger&)> act;
  std::vector<ExpectedRecord> expected;
};

TEST(PatchLoggerReports, DeliverLevelFieldsAndMessage) {
  const std::string failureText = "Missing a/b 100% {x} %1$s";
  // Levels are 0 for information, 1 for a warning and 2 for an error. In a literal format "%%" and
  // "{{" stand for one character each, so "100%% done {{x}}" gives "100% done {x}".
  const std::vector<LoggerCase> table = {
      {"info",
       0,
       [](const PatchLogger& l) { l.LogInfo("Loading {#path}", "db"); },
       {{0, "Loading db", {{"path_str", "5:db"}}}}},
      {"info without arguments keeps percent and braces",
       0,
       [](const PatchLogger& l) { l.LogInfo("100%% done {{x}}"); },
       {{0, "100% done {x}", {}}}},
      {"verbose is not built at verbosity 0",
       0,
       [](const PatchLogger& l) {
         // Verbose calls are dropped at verbosity 0, while the event of verbosity 2 further down
         // is still delivered by a logger at 0. LogEvent leaves filtering by verbosity to the
         // receiver.
         l.LogVerbose("Detail {n}", 1);
         l.LogFailureVerbose(PathFailure());
       },
       {}},
      {"verbose at verbosity 1",
       1,
       [](const PatchLogger& l) { l.LogVerbose("Detail {n}", 1); },
       {{0, "Detail 1", {{"verbosity_int", "2:1"}, {"n", "2:1"}}}}},
      {"failure verbose at verbosity 2",
       2,
       [](const PatchLogger& l) { l.LogFailureVerbose(PathFailure()); },
       {{0,
         failureText,
         {{"verbosity_int", "2:1"},
          {"path_str", "5:a/b 100% {x} %1$s"},
          {"failureCode_int", "2:4"}}}}},
      {"event of verbosity 0",
       0,
       [](const PatchLogger& l) { l.LogEvent(0, 0, "x.y", "Event {n}", uint64_t{3}); },
       {{0, "Event 3", {{"event_str", "5:x.y"}, {"n", "3:3"}}}}},
      {"event of verbosity 2 is built at verbosity 0",
       0,
       [](const PatchLogger& l) { l.LogEvent(1, 2, "x.y", "Event"); },
       {{1, "Event", {{"event_str", "5:x.y"}, {"verbosity_int", "2:2"}}}}},
      {"chunk found",
       2,
       [](const PatchLogger& l) {
         // Both ids arrive as text of 16 hex digits, so 0xFF becomes "00000000000000FF", while the
         // size and offset stay unsigned numbers.
         l.LogEvent(PatchEvents::kChunkFound, 12, 0xABCDEFull, 64, 0xFFull);
       },
       {{0,
         "Found 12-byte chunk 0000000000ABCDEF at offset 64 of file 00000000000000FF",
         {{"event_str", "5:rechunker.chunk_found"},
          {"verbosity_int", "2:2"},
          {"size", "3:12"},
          {"chunkId", "5:0000000000ABCDEF"},
          {"offset", "3:64"},
          {"pathId", "5:00000000000000FF"}}}}},
      {"failure fields replace the caller's",
       0,
       [](const PatchLogger& l) {
         // On a clash the failure's own "path_str" wins over the caller's "mine". The caller's
         // "extra" has no rival and is kept.
         LogFields fields = PatchLogger::NewFields();
         fields["path_str"] = Field::Text("mine");
         fields["extra"] = Field::Unsigned(7);
         l.LogFailure(1, PathFailure(), fields);
       },
       {{1,
         failureText,
         {{"path_str", "5:a/b 100% {x} %1$s"}, {"failureCode_int", "2:4"}, {"extra", "3:7"}}}}},
      {"warning and error carry exactly the failure's properties",
       0,
       [](const PatchLogger& l) {
         l.LogWarning(PathFailure());
         // A failure made from text alone has no properties, so not even a failure code is
         // reported.
         l.LogError(Failure("Plain"));
       },
       {{1, failureText, {{"path_str", "5:a/b 100% {x} %1$s"}, {"failureCode_int", "2:4"}}},
        {2, "Plain", {}}}},
      {"failure event",
       0,
       [](const PatchLogger& l) {
         // The event name is added to the failure's properties, and the message stays the
         // failure's own text.
         l.LogFailureEvent(PatchEvents::kRangeRequestFailed, PathFailure());
       },
       {{1,
         failureText,
         {{"event_str", "5:downloader.range_request_failed"},
          {"path_str", "5:a/b 100% {x} %1$s"},
          {"failureCode_int", "2:4"}}}}},
      {"preformatted event replaces its name fields",
       0,
       [](const PatchLogger& l) {
         // Stale name fields from an earlier event must be overwritten, or a subscriber would see
         // "old" with verbosity 9. The message is already formatted and must pass through without
         // its "%1" and "{x}" being interpreted.
         LogFields fields = PatchLogger::NewFields();
         fields["event_str"] = Field::Text("old");
         fields["verbosity_int"] = Field::Signed(9);
         std::string message = "as is %1 {x}";
         l.LogPreformattedEvent(0, 1, "new", fields, message);
       },
       {{0, "as is %1 {x}", {{"event_str", "5:new"}, {"verbosity_int", "2:1"}}}}},
      {"long messages are cut to 4095",
       0,
       [](const PatchLogger& l) { l.LogInfo("{text}", std::string(5000, 'y')); },
       {{0, std::string(4095, 'y'), {{"text", "5:" + std::string(5000, 'y')}}}}},
  };
  for (const LoggerCase& row : table) {
    SCOPED_TRACE(row.name);
    // A new recorder for each row keeps reports of one case out of the next.
    RecordingCallback recorder;
    PatchLogger logger{recorder.Callback(), row.verbosity};
    row.act(logger);
    const std::vector<LogRecord> records = recorder.Records();
    // The loop below indexes the expected list by the recorded count, so unequal sizes must end
    // the test here.
    ASSERT_EQ(records.size(), row.expected.size());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].level, row.expected[i].level);
      EXPECT_EQ(records[i].message, row.expected[i].message);
      EXPECT_EQ(Describe(records[i].fields), row.expected[i].fields);
    }
  }
}

// A default logger has no callback, and each kind of report must return without calling it.
// Wrapping such a logger gives an empty callback again rather than a wrapper around nothing. Its
// verbosity drops from 2 to 0, so verbose reports are not built for nobody.
TEST(PatchLoggerReports, EmptyCallbackIsHarmlessAndPrefixesToNothing) {
  const PatchLogger logger;
  logger.LogInfo("{x}", 1);
  logger.LogEvent(PatchEvents::kSliceWritten, 1, "a", 2, 3);
  logger.LogFailure(2, PathFailure(), PatchLogger::NewFields());
  logger.LogFailureEvent("x", PathFailure());
  const PatchLogger prefixed = MakePrefixedLogger(PatchLogger{{}, 2}, "Repair: ");
  EXPECT_FALSE(prefixed.callback);
  EXPECT_EQ(prefixed.verbosity, 0);
}

TEST(PatchLoggerReports, PrefixedLoggerAddsPrefixAndMissingFields) {
  RecordingCallback recorder;
  const PatchLogger inner{recorder.Callback(), 1};
  // Held fields only fill gaps. "path_str" is also set by the failure below and loses there, while
  // "stage" is missing from it and is added.
  LogFields held = PatchLogger::NewFields();
  held["path_str"] = Field::Text("held");
  held["stage"] = Field::Unsigned(5);
  // The new logger takes over the inner verbosity of 1, which the assertion below checks.
  const PatchLogger repair = MakePrefixedLogger(inner, "Repair: ", held);
  EXPECT_EQ(repair.verbosity, 1);

  repair.LogWarning(Failure(FailureCode::CorruptData, "Error {#path}", "x"));
  // This event names its field "path", which does not clash with the held "path_str", so the
  // record has both.
  repair.LogEvent(PatchEvents::kFileChunkingCompleted, 12, "a/b", 0xFF);
  // A prefix of a prefixed logger comes first.
  MakePrefixedLogger(repair, "Outer: ").LogInfo("Error x");

  const std::vector<LogRecord> records = recorder.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, 1);
  EXPECT_EQ(records[0].message, "Repair: Error x");
  EXPECT_EQ(Describe(records[0].fields),
            (std::map<std::string, std::string>{
                {"path_str", "5:x"}, {"failureCode_int", "2:10"}, {"stage", "3:5"}}));
  EXPECT_EQ(records[1].message, "Repair: Found 12 chunks in file a/b with id 00000000000000FF");
  EXPECT_EQ(DescribeField(records[1].fields, "path"), "5:a/b");
  EXPECT_EQ(DescribeField(records[1].fields, "path_str"), "5:held");
  EXPECT_EQ(records[2].message, "Repair: Outer: Error x");
}

}  // namespace
}  // namespace Kest
