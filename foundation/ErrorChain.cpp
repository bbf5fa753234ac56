/*
 * Builds, copies and prints chains of owned error records, and shortens source paths for their
 * locations. Each record owns its cause, so destroying the outermost one destroys the chain. The
 * coded builders fill a temporary ErrorInfo and pass it to MakeCodedErrorFromInfo, which moves the
 * cause on, while cloning copies the causes recursively and leaves the source untouched.
 */
#include "foundation/ErrorChain.h"

#include <string_view>
#include <utility>

#include "foundation/Format.h"
#include "foundation/Logger.h"
#include "foundation/Path.h"

namespace Kest {

ErrorInfo::ErrorInfo(std::string location, std::string message, std::unique_ptr<IError> cause)
    : location(std::move(location)), message(std::move(message)), cause(std::move(cause)) {}

// The cause is copied through its virtual Clone, so a CodedError further down the chain keeps its
// type and code.
std::unique_ptr<IError> ErrorInfo::Clone() const {
  return std::make_unique<ErrorInfo>(location, message, cause ? cause->Clone() : nullptr);
}

CodedError::CodedError(ErrorInfo info, int32_t code) : info(std::move(info)), code(code) {}

std::unique_ptr<IError> CodedError::Clone() const {
  ErrorInfo copy(info.location, info.message, info.cause ? info.cause->Clone() : nullptr);
  return std::make_unique<CodedError>(std::move(copy), code);
}

// The top of the source tree this program was built from, with a "/" after
// it: absolute paths of its files (__FILE__, std::source_location) start
// with it when the compiler was given absolute paths.
constexpr std::string_view kSourceRoot = KEST_SOURCE_ROOT;

std::string StripSourcePath(std::string path) {
  // Normalising comes first so that the tests below have to match one kind of separator only.
  NormalizePath(path);
  if (path.starts_with(kSourceRoot)) path.erase(0, kSourceRoot.size());
  // The last "../" decides: "../../lib/a.cpp" becomes "lib/a.cpp".
  if (const size_t up = path.rfind("../"); up != std::string::npos) path.erase(0, up + 3);
  // In "/x/y.cpp" the last "/" is at 2, so three characters go and "y.cpp" stays.
  if (path.starts_with('/')) path.erase(0, path.rfind('/') + 1);
  return path;
}

std::string FormatSourceLocation(const char* file, int line) {
  std::string stripped = StripSourcePath(file != nullptr ? file : "");
  return Format("%1|%2", stripped.c_str(), line);
}

std::string LogErrorWithLocation(const char* file, int line, const char* function,
                                 const char* message, LogCategory categories) {
  std::string stripped = StripSourcePath(file != nullptr ? file : "");
  std::string text = Format("%1: %2(%3): %4", function != nullptr ? function : "",
                            stripped.c_str(), line, message != nullptr ? message : "");
  // The text goes in as an argument, not as the format, so a percent sign in the message is
  // printed as it is.
  LogPrintf(kLogError, categories, "%s", text.c_str());
  return text;
}

std::string LogErrorWithLocation(const char* file, int line, const char* function,
                                 const std::string& message, LogCategory categories) {
  return LogErrorWithLocation(file, line, function, message.c_str(), categories);
}

std::unique_ptr<ErrorInfo> MakeErrorInfo(std::string location, std::string message) {
  return std::make_unique<ErrorInfo>(std::move(location), std::move(message));
}

std::unique_ptr<CodedError> MakeCodedErrorFromInfo(ErrorInfo& info, int32_t code) {
  // The texts are copied but the cause is moved, so the caller's `info` keeps its location and
  // message and is left with a null cause.
  return std::make_unique<CodedError>(
      ErrorInfo(info.location, info.message, std::move(info.cause)), code);
}

std::unique_ptr<CodedError> MakeCodedError(std::string location, std::string message,
                                           int32_t code) {
  ErrorInfo info(std::move(location), std::move(message));
  return MakeCodedErrorFromInfo(info, code);
}

std::unique_ptr<CodedError> WrapErrorWithCode(std::string location, std::string message,
                                              std::unique_ptr<CodedError> cause, int32_t code) {
  ErrorInfo info(std::move(location), std::move(message), std::move(cause));
  return MakeCodedErrorFromInfo(info, code);
}

std::unique_ptr<CodedError> WrapError(std::string location, std::string message,
                                      std::unique_ptr<CodedError> cause) {
  // Read before the call below moves the cause; written as an argument there, it could be
  // evaluated after the move and find null.
  int32_t code = cause != nullptr ? cause->code : 0;
  return WrapErrorWithCode(std::move(location), std::move(message), std::move(cause), code);
}

std::string ErrorChainText(const IError& error) {
  std::string text = error.Message() + "\n";
  size_t depth = 0;
  // Message A caused by B caused by C prints "A", "Caused by:", two blanks and "B", two blanks and
  // "Caused by:", then four blanks and "C", each on its own line.
  for (const IError* cause = error.Cause(); cause != nullptr; cause = cause->Cause(), ++depth) {
    text.append(2 * depth, ' ');
    text += "Caused by:\n";
    text.append(2 * depth + 2, ' ');
    text += cause->Message();
    text += '\n';
  }
  return text;
}

}  // namespace Kest
