/*
 * Checks how the logging helpers turn the last error, errno, a plain number or a stream's error
 * state into a result code, a text and one log line. Each test sets the error state, makes the
 * call and reads the captured line, so the fixture clears both error values first. The last test
 * checks the table of WinInet texts that the lookups for codes such as 12007 rest on.
 */
#include "KUPS/Common/LogError.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "KUPS/Common/KupsErrors.h"
#include "KUPS/Common/WinInetErrorTexts.h"
#include "foundation/tests/AllLevelsLog.h"
#include "platform/Win32Error.h"

namespace Kest::KUPS::Log::Internal {
namespace {

constexpr const char* kName = "Kest::KUPS::Test::Caller";

class KupsLogErrorTest : public ::testing::Test {
 protected:
  // Both values outlive a call, and errno serves as a fallback when there is no last error.
  // Without this reset an earlier test or library call could decide the result.
  void SetUp() override {
    Platform::SetLastError(0);
    errno = 0;
  }
  // The one line the call logged.
  CapturedLog::Line OnlyLine() const {
    // The count check does not stop the test, so an empty log has to give a blank line here
    // instead of reading past the end.
    const auto lines = log_.Lines();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? CapturedLog::Line{} : lines.back();
  }
  LogEverything levels_;
  CapturedLog log_;
};

TEST_F(KupsLogErrorTest, LastErrorTextsByCode) {
  struct Case {
    const char* name;
    uint32_t error;
    int err;  // errno behind it; 0 for a bare code
    HRESULT code;
    const char* text;
  };
  // A code without a custom HRESULT becomes 0x8007 followed by its low 16 bits: 12007 is 0x2EE7,
  // which gives 0x80072EE7. The text depends on the errno stored with it: code 5 reads "Is a
  // directory" when EISDIR caused it and "Permission denied" when set alone.
  const Case cases[] = {
      {"name not resolved", 12007, 0, static_cast<HRESULT>(0x80072EE7u),
       "The server name could not be resolved."},
      {"connection aborted", 12030, 0, static_cast<HRESULT>(0x80072EFEu),
       "The connection with the server has been terminated."},
      {"extended error without a response", 12003, 0, static_cast<HRESULT>(0x80072EE3u),
       "An extended error was returned from the server. This is typically a string or buffer "
       "containing a verbose error message. Call InternetGetLastResponseInfo to retrieve the "
       "error text."},
      {"no more files is the table's", 18, 0, static_cast<HRESULT>(0x80070012u),
       "No more files have been found."},
      {"file not found", 2, ENOENT, static_cast<HRESULT>(0x80070002u),
       "No such file or directory"},
      {"the errno that set it", 5, EISDIR, static_cast<HRESULT>(0x80070005u), "Is a directory"},
      {"a bare code takes the table's errno", 5, 0, static_cast<HRESULT>(0x80070005u),
       "Permission denied"},
      {"disk full", 112, ENOSPC, kEDiskFull, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.err != 0) {
      Platform::SetLastError(c.error, c.err);
    } else {
      Platform::SetLastError(c.error);
    }
    // Starts at a value that no row expects, so a call that leaves the code untouched fails the
    // check.
    HRESULT code = 1;
    std::string text;
    EXPECT_EQ(GetLastErrorText(code, text), kSOk);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(KupsLogErrorTest, LogsTheErrorVariant) {
  Platform::SetLastError(12007);
  EXPECT_EQ(LogGetLastError(kName), static_cast<HRESULT>(0x80072EE7u));
  const auto line = OnlyLine();
  EXPECT_EQ(line.level, kLogError);
  EXPECT_EQ(line.categories, KuxCategory() | kLogDbg);
  EXPECT_EQ(line.message,
            "Kest::KUPS::Test::Caller: Error 0x80072ee7: The server name could not be resolved.");
}

TEST_F(KupsLogErrorTest, LogsTheCodeVariantWithoutAnyError) {
  // Having no error is still logged, at the okay level, in another category and with an empty text
  // after the code.
  EXPECT_EQ(LogGetLastError(kName), kSOk);
  const auto line = OnlyLine();
  EXPECT_EQ(line.level, kLogOkay);
  EXPECT_EQ(line.categories, KuxCategory() | kLogGen);
  EXPECT_EQ(line.message, "Kest::KUPS::Test::Caller: Code 0x00000000: ");
}

TEST_F(KupsLogErrorTest, FallsBackToErrno) {
  // With no last error set, errno supplies the text. The result is the general kEFail, not a code
  // derived from ENOENT.
  errno = ENOENT;
  EXPECT_EQ(LogGetLastError(kName), kEFail);
  EXPECT_EQ(OnlyLine().message,
            "Kest::KUPS::Test::Caller: Error 0x80004005: No such file or directory");
}

TEST_F(KupsLogErrorTest, ReportsACodeWithoutText) {
  // No text exists for this number, so the logged line names LogGetLastError itself in place of
  // the caller and reports that the lookup failed.
  Platform::SetLastError(99999);
  EXPECT_EQ(LogGetLastError(kName), kEFail);
  EXPECT_EQ(OnlyLine().message,
            "Kest::KUPS::Log::Internal::LogGetLastError: A failure occurred while trying to get "
            "the last error message. (0x80004005)");
}

TEST_F(KupsLogErrorTest, ErrorTextOfNumbers) {
  std::string text;
  EXPECT_EQ(GetErrorText(0xE1E90009u, text), kSOk);
  EXPECT_EQ(text, "Data is corrupt.");
  EXPECT_EQ(GetErrorText(0x80004005u, text), kSOk);
  EXPECT_EQ(text, GetKupsErrorText(static_cast<int>(0x80004005u)));
  EXPECT_EQ(GetErrorText(2, text), kSOk);
  EXPECT_EQ(text, "No such file or directory");
  // A failed lookup still fills the text with a general message, so a caller that shows it without
  // checking the result has something to show.
  EXPECT_EQ(GetErrorText(99999, text), kEFail);
  EXPECT_EQ(text, "Unspecified error occurred. Please check the logs for more information.");
}

TEST_F(KupsLogErrorTest, LogLastErrorFollowsTheOneValue) {
  Platform::SetLastError(32, ETXTBSY);
  EXPECT_EQ(LogLastError(kName), kEFail);
  auto line = OnlyLine();
  EXPECT_EQ(line.level, kLogError);
  EXPECT_EQ(line.message, "Kest::KUPS::Test::Caller: Text file busy");

  // A second capture is needed because the fixture's log already holds the line from the first
  // call, and the count below has to be one.
  CapturedLog clean;
  Platform::SetLastError(0);
  EXPECT_EQ(LogLastError(kName), kSOk);
  ASSERT_EQ(clean.Lines().size(), 1u);
  EXPECT_EQ(clean.Lines()[0].level, kLogOkay);
}

TEST_F(KupsLogErrorTest, LogFileErrorReadsTheStream) {
  FILE* stream = std::fopen("/dev/null", "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(LogFileError(kName, stream), kSOk);
  // Writing to a stream opened for reading sets its error flag and leaves "Bad file descriptor" in
  // errno. LogFileError must see that flag, as the same stream gave kSOk just before.
  EXPECT_EQ(std::fputc('x', stream), EOF);  // a read-only stream refuses writes
  EXPECT_NE(std::ferror(stream), 0);
  EXPECT_EQ(LogFileError(kName, stream), kEFail);
  std::fclose(stream);
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, kLogOkay);
  EXPECT_EQ(lines[1].level, kLogError);
  EXPECT_EQ(lines[1].message, "Kest::KUPS::Test::Caller: Bad file descriptor");
}

TEST(KupsWinInetTextsTest, HoldsTheDocumentedCodes) {
  const auto rows = WinInetErrorTexts();
  ASSERT_EQ(rows.size(), 96u);
  // The ranges hold 34, 15, 6, 3, 9 and 25 codes, which with the four single ones makes 96.
  // Together with the size check and the search for duplicates, this proves that the table holds
  // exactly these codes. A new row needs a change in both places.
  auto expected = [](uint32_t code) {
    if (code == 6 || code == 18 || code == 234 || code == 259) return true;
    return (code >= 12001 && code <= 12034) || (code >= 12036 && code <= 12050) ||
           (code >= 12052 && code <= 12057) || (code >= 12110 && code <= 12112) ||
           (code >= 12130 && code <= 12138) || (code >= 12150 && code <= 12174);
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(expected(rows[i].code)) << rows[i].code;
    EXPECT_NE(rows[i].text[0], '\0');
    for (size_t j = 0; j < i; ++j) EXPECT_NE(rows[i].code, rows[j].code);
  }
  EXPECT_STREQ(FindWinInetErrorText(12056), "ERROR_INTERNET_SEC_CERT_NO_REV");
  EXPECT_STREQ(FindWinInetErrorText(12057), "ERROR_INTERNET_SEC_CERT_REV_FAILED");
  EXPECT_EQ(FindWinInetErrorText(12035), nullptr);
}

}  // namespace
}  // namespace Kest::KUPS::Log::Internal
