/*
 * Turns the last error into a code and a text, and logs them. GetLastErrorText tries its sources
 * in order: errno when no last error is set, the server's response for an extended internet error,
 * the WinInet texts, then the localized and system texts. Its return value tells whether the
 * lookup worked, while the error itself comes back in code. Call these functions straight after
 * the failing operation, because the last error and errno last only until another call changes
 * them.
 */
#include "KUPS/Common/LogError.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "KUPS/Common/KupsErrors.h"
#include "KUPS/Common/WinInetErrorTexts.h"
#include "foundation/FatalReport.h"
#include "platform/WinInet.h"
#include "platform/Win32Error.h"

namespace Kest::KUPS::Log {
namespace {

constexpr size_t kDescriptionSize = 1024;  // one line the callers expect
constexpr size_t kErrnoTextSize = 4096;
constexpr const char* kNoErrorText = "No error";

// `text` up to its first line break into `out`; false when it has none (the
// system's "no text" answer).
bool FirstLine(const char* text, std::string& out) {
  // "Access is denied.\r\n" gives "Access is denied."; a text that starts with a line break gives
  // an empty string and still true.
  const size_t end = std::strcspn(text, "\r\n");
  if (text[end] == '\0') return false;
  out.assign(text, end);
  return true;
}

// GetErrorText with the system text of the thread's last error, which comes
// from the errno that set it.
HRESULT GetLastErrorSystemText(uint32_t error, std::string& text) {
  if (const char* localized = GetKupsErrorText(static_cast<int>(error))) {
    text = localized;
    return kSOk;
  }
  char buffer[kDescriptionSize];
  // An empty first line counts as a failed lookup here, whereas GetErrorText fills in the same
  // fallback text but keeps its success result.
  if (FirstLine(Kest::GetLastErrorText(buffer, sizeof buffer), text) && !text.empty()) return kSOk;
  const char* fallback = GetKupsErrorText(kEFail);
  text = fallback ? fallback : "";
  return kEFail;
}

}  // namespace

LogCategory KuxCategory() {
  // Registered once, on the first call, even when several threads arrive together.
  static const LogCategory mask = RegisterLogCategory("KUX");
  return mask;
}

namespace Internal {

HRESULT GetErrorText(uint32_t error, std::string& text) {
  if (const char* localized = GetKupsErrorText(static_cast<int>(error))) {
    text = localized;
    return kSOk;
  }
  char buffer[kDescriptionSize];
  HRESULT result = kSOk;
  if (!FirstLine(GetSystemErrorText(error, buffer, sizeof buffer), text)) {
    text.clear();
    result = kEFail;
  }
  if (text.empty()) {
    const char* fallback = GetKupsErrorText(kEFail);
    text = fallback ? fallback : "";
  }
  return result;
}

HRESULT GetLastErrorText(HRESULT& code, std::string& text) {
  const uint32_t error = Platform::GetLastError();
  if (error == Platform::kErrorSuccess) {
    const int err = errno;
    // Nothing to report: code and text keep what the caller put in them, so the caller must set
    // them beforehand.
    if (err == 0) return kSOk;
    char buffer[kErrnoTextSize];
    // The GNU strerror_r returns the text and may leave the buffer untouched, so only the returned
    // pointer counts.
    text = strerror_r(err, buffer, sizeof buffer);
    code = kEFail;
    return kSOk;
  }
  HRESULT found = kSOk;
  bool done = false;
  if (error == Platform::kErrorInternetExtendedError) {
    char buffer[kErrnoTextSize];
    uint32_t reported = 0;
    uint32_t length = sizeof buffer;
    if (Platform::InternetGetLastResponseInfo(&reported, buffer, &length)) {
      const auto number = static_cast<int32_t>(reported);
      // A response without an error number still belongs to a failure, so 0 becomes E_FAIL instead
      // of a success code.
      code = number == 0 ? kEFail : HResultFromWin32(number);
      text.assign(buffer, length);
      done = true;
    } else if (const uint32_t again = Platform::GetLastError(); again != Platform::kErrorSuccess) {
      // Fetching the response failed with an error of its own, which is returned as a failed
      // lookup. When no such error is set, the original one goes through the lookups below.
      return HResultFromWin32(again);
    }
  }
  if (!done) {
    if (const char* inet = FindWinInetErrorText(error)) {
      text = inet;
    } else {
      const HRESULT looked = GetLastErrorSystemText(error, text);
      if (looked < 0) found = looked;
    }
    code = HResultFromWin32(error);
  }
  if (found < 0) return found;
  // LogGetLastError treats only negative codes as errors, so a positive one is replaced to keep it
  // from passing as success.
  if (code > 0) code = kEFail;
  return kSOk;
}

HRESULT LogGetLastError(const char* function) {
  // Stays 0 when neither the last error nor errno is set; the call then logs an ordinary line and
  // returns success.
  HRESULT code = kSOk;
  std::string text;
  const HRESULT result = GetLastErrorText(code, text);
  if (result < 0) {
    LogPrintf(kLogError, FailureCategories(),
              "%s: A failure occurred while trying to get the last error message. (0x%08x)",
              "Kest::KUPS::Log::Internal::LogGetLastError", static_cast<uint32_t>(result));
    return result;
  }
  if (code < 0) {
    LogPrintf(kLogError, FailureCategories(), "%s: Error 0x%08x: %s", function,
              static_cast<uint32_t>(code), text.c_str());
  } else {
    LogPrintf(kLogOkay, ProgressCategories(), "%s: Code 0x%08x: %s", function,
              static_cast<uint32_t>(code), text.c_str());
  }
  return code;
}

HRESULT LogLastError(const char* function) {
  const uint32_t error = Platform::GetLastError();
  char buffer[kDescriptionSize];
  std::string text;
  // A text without a line break is logged whole here, while GetLastErrorSystemText rejects it and
  // uses the fallback.
  if (error == Platform::kErrorSuccess || !FirstLine(Kest::GetLastErrorText(buffer, sizeof buffer), text))
    text = error == Platform::kErrorSuccess ? kNoErrorText : buffer;
  if (error != Platform::kErrorSuccess) {
    LogPrintf(kLogError, FailureCategories(), "%s: %s", function, text.c_str());
    return kEFail;
  }
  LogPrintf(kLogOkay, ProgressCategories(), "%s: %s", function, text.c_str());
  return kSOk;
}

HRESULT LogFileError(const char* function, FILE* stream) {
  // Saved first, since later calls may change errno. The stream's error flag alone decides whether
  // there is a failure; errno only supplies the text, with "Stream error" when it is 0.
  const int err = errno;
  const bool failed = stream != nullptr && std::ferror(stream) != 0;
  if (!failed) {
    LogPrintf(kLogOkay, ProgressCategories(), "%s: %s", function, kNoErrorText);
    return kSOk;
  }
  char buffer[kDescriptionSize];
  const char* text = err != 0 ? strerror_r(err, buffer, sizeof buffer) : "Stream error";
  LogPrintf(kLogError, FailureCategories(), "%s: %s", function, text);
  return kEFail;
}

}  // namespace Internal
}  // namespace Kest::KUPS::Log
