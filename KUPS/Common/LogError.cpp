#include "KUPS/Common/LogError.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/FatalReport.h"
#include "platform/Win32Error.h"

namespace Kest::KUPS::Log {
namespace {

// Text of a failure without a text of its own.
constexpr const char* kUnspecifiedErrorText =
    "Unspecified error occurred. Please check the logs for more information.";

// The system's text of a Win32 error number up to its first line break, or
// kEFail when the system has none.
HRESULT GetErrorText(uint32_t error, std::string& text) {
  char buffer[1024];
  GetSystemErrorText(error, buffer, sizeof buffer);
  const size_t end = std::strcspn(buffer, "\r\n");
  // A found text always ends in a line break; the "none" text has none.
  if (buffer[end] == '\0') {
    text = kUnspecifiedErrorText;
    return kEFail;
  }
  text.assign(buffer, end);
  return kSOk;
}

// The thread's last error as a result and its text; a negative return when
// the text could not be found.
HRESULT GetLastErrorText(HRESULT& code, std::string& text) {
  const uint32_t error = Platform::GetLastError();
  if (error == Platform::kErrorSuccess) {
    const int err = errno;
    if (err == 0) return kSOk;
    char buffer[4096];
    text = strerror_r(err, buffer, sizeof buffer);
    code = kEFail;
    return kSOk;
  }
  const HRESULT looked = GetErrorText(error, text);
  if (looked < 0) return looked;
  code = HResultFromWin32(error);
  if (code > 0) code = kEFail;
  return kSOk;
}

}  // namespace

LogCategory KuxCategory() {
  static const LogCategory mask = RegisterLogCategory("KUX");
  return mask;
}

namespace Internal {

HRESULT LogGetLastError(const char* function) {
  HRESULT code = kSOk;
  std::string text;
  const HRESULT result = GetLastErrorText(code, text);
  if (result < 0) {
    LogPrintf(kLogError, KuxCategory() | kLogDbg,
              "%s: A failure occurred while trying to get the last error message. (0x%08x)",
              "Kest::KUPS::Log::Internal::LogGetLastError", static_cast<uint32_t>(result));
    return result;
  }
  if (code < 0) {
    LogPrintf(kLogError, KuxCategory() | kLogDbg, "%s: Error 0x%08x: %s", function,
              static_cast<uint32_t>(code), text.c_str());
  } else {
    LogPrintf(kLogOkay, KuxCategory() | kLogGen, "%s: Code 0x%08x: %s", function,
              static_cast<uint32_t>(code), text.c_str());
  }
  return code;
}

}  // namespace Internal
}  // namespace Kest::KUPS::Log
