/*
 * Checks the text of an assertion report, the ways of raising one, and the lookup of system error
 * texts. Reports that let the program go on are read back through a CapturedLog, while the fatal
 * one runs in a death test because it ends the process. The error text functions fill a buffer
 * owned by the caller; one of them reads the last error, which the final test sets back to
 * success.
 */
#include "foundation/FatalReport.h"

#include <cerrno>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/tests/CapturedLog.h"
#include "platform/Win32Error.h"

namespace Kest {
namespace {

TEST(FatalReport, FormatsOnlyTheGivenParts) {
  // A line number brings a blank line after it, but a file name brings only a newline, so file and
  // function stand together when the line is 0. A negative line is still printed. The description
  // brings its own blank line in front, which is why four newlines precede it when it stands
  // alone.
  struct Case {
    const char* name;
    const char* expression;
    const char* file;
    int line;
    const char* function;
    const char* description;
    const char* expected;
  } cases[] = {
      {"identifier and description", "ALE-1111000A", nullptr, 0, nullptr, "launch failed",
       "Assertion failed!\n\nExpression: ALE-1111000A\n\nDescription: launch failed"},
      {"nothing given", nullptr, nullptr, 0, nullptr, nullptr, "Assertion failed!\n\n"},
      {"empty texts count as absent", "", "", 0, "", "", "Assertion failed!\n\n"},
      {"file and function without line", "x > 0", "a.cpp", 0, "Run", nullptr,
       "Assertion failed!\n\nFile: a.cpp\nFunction: Run\n\nExpression: x > 0"},
      {"every part", "p", "b.cpp", 12, "F", "d",
       "Assertion failed!\n\nFile: b.cpp\nLine: 12\n\nFunction: F\n\nExpression: p\n\n"
       "Description: d"},
      {"negative line", nullptr, nullptr, -7, nullptr, nullptr, "Assertion failed!\n\nLine: -7\n\n"},
      {"description alone", nullptr, nullptr, 0, nullptr, "why",
       "Assertion failed!\n\n\n\nDescription: why"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting with text in the string shows that the report replaces the content and is not
    // appended.
    std::string out = "old content";
    FormatAssertionMessage(out, c.expression, c.file, c.line, c.function, c.description);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(FatalReport, NonFatalReportsOnlyLog) {
  CapturedLog log;
  // The call returns false and execution continues, so the second report below is reached.
  EXPECT_FALSE(AssertFailed("ALE-00000001"));
  ReportAssertionFailure("ALE-00000002", "still running", nullptr, 0, nullptr);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Assertion failed!\n\nExpression: ALE-00000001");
  EXPECT_EQ(lines[1].message,
            "Assertion failed!\n\nExpression: ALE-00000002\n\nDescription: still running");
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, kLogError);
    EXPECT_EQ(line.categories, kLogDbg);
  }
}

TEST(FatalReportDeathTest, FatalStopReportsAndEndsTheProcess) {
  // This style runs the test binary again for the child and does not merely fork, which matters if
  // threads are running by then.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's standard error, so the report has to get there
  // before the process ends.
  EXPECT_DEATH(FatalAssertionFailure("ALE-1111000A", "the chain"),
               "Assertion failed!\n\nExpression: ALE-1111000A\n\nDescription: the chain");
}

TEST(SystemErrorText, EndsInALineBreakOrSaysThereIsNone) {
  char buffer[256];
  GetSystemErrorText(Platform::kErrorFileNotFound, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "No such file or directory\n");

  GetSystemErrorText(Platform::kErrorAccessDenied, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "Permission denied\n");

  GetSystemErrorText(Platform::kWsaHostNotFound, buffer, sizeof buffer);
  // The wording for this code is not fixed here; only the closing newline is required.
  EXPECT_EQ(buffer[strlen(buffer) - 1], '\n');

  GetSystemErrorText(0x7654321, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "Failed to get error text");
}

TEST(SystemErrorText, CutsToTheBufferAndReadsTheLastError) {
  // Eight bytes hold seven characters and the NUL, so "No such file or directory" ends after "No
  // such" and loses its newline too.
  char small[8];
  EXPECT_EQ(GetSystemErrorText(Platform::kErrorFileNotFound, small, sizeof small), small);
  EXPECT_STREQ(small, "No such");

  char buffer[256];
  Platform::SetLastError(Platform::kErrorDiskFull);
  GetLastErrorText(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "No space left on device\n");
  // The text is that of the errno that set the last error.
  Platform::SetLastErrorFromErrno(EDQUOT);
  GetLastErrorText(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "Disk quota exceeded\n");
  // Leaves no error behind for tests that run later.
  Platform::SetLastError(Platform::kErrorSuccess);
}

}  // namespace
}  // namespace Kest
