/*
 * Builds the shell's coded errors and logs each as it is made, so a chain built here leaves one
 * log line per link, the cause before its wrapper.
 */
#include "kClient/process/ShellError.h"

namespace Kest::Client {

std::unique_ptr<CodedError> MakeShellError(const char* source, int line, const char* function,
                                           const std::string& text, int32_t code,
                                           std::unique_ptr<CodedError> cause) {
  std::string message = LogErrorWithLocation(source, line, function, text);
  return WrapErrorWithCode(FormatSourceLocation(source, line), std::move(message),
                           std::move(cause), code);
}

std::unique_ptr<CodedError> WrapShellError(const char* source, int line, const char* function,
                                           const std::string& text,
                                           std::unique_ptr<CodedError> cause) {
  // Read before the call, since arguments are evaluated in no fixed order and cause might already
  // be moved from.
  const int32_t code = cause != nullptr ? cause->code : 0;
  return MakeShellError(source, line, function, text, code, std::move(cause));
}

}  // namespace Kest::Client
