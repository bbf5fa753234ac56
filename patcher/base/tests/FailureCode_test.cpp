/*
 * Pins down how patch failures are worded, typed and recognised. A template and its arguments go
 * into a Failure, which yields a finished message and a set of typed properties. The tests read
 * the text through GetMessage and the properties through DescribeField as "kind:value", where 2 is
 * signed, 3 unsigned, 4 floating point and 5 text. Later tests wrap failures in context, tell
 * cancellations from other failures, and pass a failure between results of different types. Each
 * test builds its own failures, so none depends on another having run.
 */
#include "patcher/base/FailureCode.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "patcher/base/tests/PatcherTestSupport.h"

namespace Kest {
namespace {

using PatcherTesting::DescribeField;

// 13 is the first value past the last code, 12; -1 and INT32_MIN cover the negative side, which a
// check of the upper bound alone would let through.
TEST(FailureCodeName, NamesEveryCodeAndUnknownOutside) {
  const std::vector<std::pair<int, const char*>> table = {
      {0, "Unspecified"},
      {1, "Cancelled"},
      {2, "NotEnoughDiskSpace"},
      {3, "AccessDenied"},
      {4, "FileNotFound"},
      {5, "DownloaderConnection"},
      {6, "DownloaderClientError"},
      {7, "DownloaderServerError"},
      {8, "DownloaderAuthorization"},
      {9, "DownloadedCorruptData"},
      {10, "CorruptData"},
      {11, "AddressResolutionFailed"},
      {12, "FileLocked"},
      {13, "Unknown"},
      {-1, "Unknown"},
      {INT32_MIN, "Unknown"},
  };
  for (const auto& [code, name] : table) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(FailureCode::Name(code), name);
  }
}

struct TemplateCase {
  const char* name;
  // A function rather than a finished Failure, so that each one is built inside the loop, after
  // SCOPED_TRACE has named its row.
  std::function<Failure()> make;
  std::string message;
  int32_t code;
  // Every property the failure must hold, described as "kind:value".
  std::vector<std::pair<std::string, std::string>> properties;
};

TEST(PatcherFailure, TemplatesFillMessagesAndTypedProperties) {
  // Longer than the 4095 characters a message keeps; the last row expects the text property to
  // hold all 5000 even though the message is cut.
  const std::string longText(5000, 'x');
  // A typed variable, because a bare nullptr would arrive as std::nullptr_t and not as a C string.
  const char* nullText = nullptr;
  const std::vector<TemplateCase> table = {
      {"hex ids with a code",
       [] {
         // With @hex the property holds the same 16-digit text as the message, so uint64_t{1} is
         // stored under actual_str as kind 5, not as a number.
         return Failure(FailureCode::CorruptData,
                        "Invalid manifest ID {#actual@hex}: Expected {#expected@hex}", uint64_t{1},
                        uint64_t{0xABC});
       },
       "Invalid manifest ID 0000000000000001: Expected 0000000000000ABC",
       10,
       {{"failureCode_int", "2:10"},
        {"actual_str", "5:0000000000000001"},
        {"expected_str", "5:0000000000000ABC"}}},
      {"hidden field after the text",
       [] {
         // The field marked "!" takes its argument, 32, and stores it, but adds nothing to the
         // message. The "#" appends the type to the property's name, hence error_int beside the
         // plain errorMessage.
         return Failure("SQL error: {#error} - {errorMessage}{#platformError!}", int32_t{5},
                        "database is locked", int32_t{32});
       },
       "SQL error: 5 - database is locked",
       0,
       {{"error_int", "2:5"},
        {"errorMessage", "5:database is locked"},
        {"platformError_int", "2:32"}}},
      {"hidden field drops the blank before it",
       [] {
         // The blank before {stage!} disappears with the field, so the message ends at "a/b" while
         // stage is still stored as 3.
         return Failure("Processing {size}-byte file {path} {stage!}", uint64_t{12}, "a/b",
                        uint64_t{3});
       },
       "Processing 12-byte file a/b",
       0,
       {{"size", "3:12"}, {"path", "5:a/b"}, {"stage", "3:3"}}},
      {"duration with a precision",
       [] { return Failure("Update completed in {#duration:.1f} secs", 12.34); },
       "Update completed in 12.3 secs",
       0,
       {{"duration_float", "4:12.34"}}},
      {"unnamed field stores nothing",
       [] {
         // {} uses up the first argument although it stores nothing, so {path} gets the second.
         return Failure("Performing {} of install at {path}", "full repair",
                        std::string("C:/Game"));
       },
       "Performing full repair of install at C:/Game",
       0,
       {{"path", "5:C:/Game"}}},
      {"values keep percent signs and braces",
       [] { return Failure("Bad {#value} and {other}", "100% {x} {{", "}%s%1"); },
       "Bad 100% {x} {{ and }%s%1",
       0,
       {{"value_str", "5:100% {x} {{"}, {"other", "5:}%s%1"}}},
      {"escaped and unmatched braces in the template",
       [] { return Failure("{{literal}} {n} } tail {", int32_t{7}); },
       "{literal} 7 } tail ",
       0,
       {{"n", "2:7"}}},
      {"null C string",
       [nullText] { return Failure(FailureCode::FileNotFound, "File {path} missing", nullText); },
       "File (null) missing",
       4,
       {{"failureCode_int", "2:4"}, {"path", "5:(null)"}}},
      {"wide text becomes UTF-8",
       [] { return Failure("Name {name}", std::u16string(u"\u00e9t\u00e9")); },
       "Name \xc3\xa9t\xc3\xa9",
       0,
       {{"name", "5:\xc3\xa9t\xc3\xa9"}}},
      {"thirteen arguments",
       [] {
         // Plain integer literals are int and come out as kind 2, while the unsigned types from
         // uint8_t to uint64_t all come out as kind 3. The code Unspecified adds no
         // failureCode_int, which leaves exactly thirteen properties.
         return Failure(FailureCode::Unspecified, "{a}{b}{c}{d}{e}{f}{g}{h}{i}{j}{k}{l}{m}", 1, 2,
                        3, 4, 5, 6, 7, 8, 9, uint8_t{1}, uint16_t{2}, uint32_t{3}, uint64_t{4});
       },
       "1234567891234",
       0,
       {{"a", "2:1"},
        {"b", "2:2"},
        {"c", "2:3"},
        {"d", "2:4"},
        {"e", "2:5"},
        {"f", "2:6"},
        {"g", "2:7"},
        {"h", "2:8"},
        {"i", "2:9"},
        {"j", "3:1"},
        {"k", "3:2"},
        {"l", "3:3"},
        {"m", "3:4"}}},
      {"more fields than arguments",
       [] { return Failure(FailureCode::CorruptData, "A {one} B {two} C", 1); },
       "A 1 B  C",
       10,
       {{"failureCode_int", "2:10"}, {"one", "2:1"}}},
      {"a literal zero code picks the coded form",
       [] { return Failure(0, "Error code {errorCode}: {message}", 0, "none"); },
       "Error code 0: none",
       0,
       {{"errorCode", "2:0"}, {"message", "5:none"}}},
      {"long messages are cut to 4095",
       [longText] { return Failure("{text}", longText); },
       std::string(4095, 'x'),
       0,
       {{"text", "5:" + longText}}},
  };
  for (const TemplateCase& row : table) {
    SCOPED_TRACE(row.name);
    const Failure failure = row.make();
    EXPECT_EQ(failure.GetMessage(), row.message);
    EXPECT_EQ(failure.code, row.code);
    // The loop below looks up only the expected names, so this count is what catches a surplus
    // property.
    EXPECT_EQ(failure.properties.size(), row.properties.size());
    for (const auto& [name, value] : row.properties) {
      EXPECT_EQ(DescribeField(failure.properties, name), value) << name;
    }
  }
}

TEST(PatcherFailure, ContextNestsAndKeepsTheCode) {
  Failure failure(FailureCode::AccessDenied, "Error code {errorCode}: {message}", int32_t{5},
                  "Permission denied");
  // Each context goes in front of the text so far, joined by ": ", so the one added last reads
  // first. The argument for {#path} also joins the properties, next to those of the original
  // failure.
  failure.AddContext("Error opening file {#path}", "a/b");
  failure.PrependContext("Error loading patch database");
  EXPECT_STREQ(failure.GetMessage(),
               "Error loading patch database: Error opening file a/b: Error code 5: Permission "
               "denied");
  EXPECT_EQ(failure.code, FailureCode::AccessDenied);
  EXPECT_EQ(DescribeField(failure.properties, "path_str"), "5:a/b");
  EXPECT_EQ(DescribeField(failure.properties, "errorCode"), "2:5");
}

TEST(PatcherFailure, CancellationSurvivesContext) {
  Failure cancelled = MakeCancelledFailure();
  EXPECT_TRUE(cancelled.message.IsLiteral());
  EXPECT_STREQ(cancelled.GetMessage(), "Cancelled");
  EXPECT_TRUE(IsCancelledFailure(cancelled));

  cancelled.AddContext("Error deleting file {#path}", "a/b");
  EXPECT_STREQ(cancelled.GetMessage(), "Error deleting file a/b: Cancelled");
  EXPECT_EQ(cancelled.code, FailureCode::Cancelled);
  // The code's own property and the context's path_str; adding context does not record the code a
  // second time.
  EXPECT_EQ(cancelled.properties.size(), 2u);
  EXPECT_EQ(DescribeField(cancelled.properties, "failureCode_int"), "2:1");
  EXPECT_EQ(DescribeField(cancelled.properties, "path_str"), "5:a/b");
  // Still a cancellation although the text is no longer just "Cancelled", so callers may add
  // context without hiding it.
  EXPECT_TRUE(IsCancelledFailure(cancelled));

  // A code of 1 without a message records nothing, so it is no cancellation.
  Failure empty;
  empty.SetFailureCode(FailureCode::Cancelled);
  EXPECT_FALSE(IsCancelledFailure(empty));
  // The wording alone is not enough: the code here is CorruptData.
  EXPECT_FALSE(IsCancelledFailure(Failure(FailureCode::CorruptData, "Cancelled")));
  // An owned empty message still counts as recorded.
  Failure owned;
  owned.message = FailureMessage(std::string());
  owned.SetFailureCode(FailureCode::Cancelled);
  EXPECT_TRUE(IsCancelledFailure(owned));
}

// RetryWithDelay relies on this: it starts from a default result and enters its loop only because
// that counts as failed.
TEST(PatcherFailure, DefaultResultsCountAsFailed) {
  const MaybeType<Failure, int> value;
  EXPECT_TRUE(value.IsFailure());
  EXPECT_FALSE(value.GetFailure().HasMessage());
  // Failed without a message must not be mistaken for cancelled.
  EXPECT_FALSE(IsCancelledFailure(value.GetFailure()));

  MaybeType<Failure, void> nothing;
  EXPECT_TRUE(nothing.IsFailure());
  // Assignment replaces the whole state, so one result can go from failed to success and back to
  // failed.
  nothing = kSuccess;
  EXPECT_FALSE(nothing.IsFailure());
  nothing = MakeCancelledFailure();
  EXPECT_TRUE(nothing.IsFailure());
  EXPECT_TRUE(IsCancelledFailure(nothing.GetFailure()));

  // Passing a failure on into a result of another type keeps code and fields.
  MaybeType<Failure, std::string> passed = std::move(nothing.GetFailure().PrependContext("Outer"));
  // ASSERT ends the test here if the result holds a value, since the lines below read its failure.
  ASSERT_TRUE(passed.IsFailure());
  EXPECT_STREQ(passed.GetFailure().GetMessage(), "Outer: Cancelled");
  EXPECT_EQ(DescribeField(passed.GetFailure().properties, "failureCode_int"), "2:1");
}

}  // namespace
}  // namespace Kest
