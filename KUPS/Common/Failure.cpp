/*
 * Logs a failure at the caller's source location, then builds the error node from the logged text
 * and that same location. The default `where` is evaluated at the call site, so a helper around
 * these functions has to pass its own caller's location on.
 */
#include "KUPS/Common/Failure.h"

#include "KUPS/Common/LogError.h"

namespace Kest::KUPS::Common {

ErrorPtr MakeFailure(const char* function, const std::string& text, PatchResult code,
                     std::source_location where) {
  const int line = static_cast<int>(where.line());
  std::string message =
      LogErrorWithLocation(where.file_name(), line, function, text, Log::FailureCategories());
  return MakeCodedError(FormatSourceLocation(where.file_name(), line), std::move(message),
                        ToCode(code));
}

ErrorPtr WrapFailure(const char* function, const std::string& text, ErrorPtr cause,
                     std::source_location where) {
  const int line = static_cast<int>(where.line());
  std::string message =
      LogErrorWithLocation(where.file_name(), line, function, text, Log::FailureCategories());
  return WrapError(FormatSourceLocation(where.file_name(), line), std::move(message),
                   std::move(cause));
}

}  // namespace Kest::KUPS::Common
