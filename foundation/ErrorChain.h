// The legacy error chain of the start-up code and the legacy patcher.
//
// An operation returns an owned pointer to the outermost error record; null
// means success. A caller that cannot handle a failure wraps it in a new
// record with its own location and message, so the printed chain reads from
// the outermost context down to the innermost cause. The raising code formats
// its text, passes it through LogErrorWithLocation (which logs it), takes
// FormatSourceLocation of the same place and calls one builder.
// Records are plain heap objects: one thread at a time per chain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Logger.h"

namespace Kest {

// One record of an error chain.
class IError {
 public:
  // "file|line" of the place that raised the error.
  virtual std::string Location() const = 0;
  virtual std::string Message() const = 0;
  // The next record of the chain, borrowed; null at the end.
  virtual const IError* Cause() const = 0;
  // A deep copy of this record and its whole cause chain.
  virtual std::unique_ptr<IError> Clone() const = 0;
  // Destroys the owned cause too.
  virtual ~IError() = default;
};

// A record with a location, a message and an optional owned cause.
class ErrorInfo : public IError {
 public:
  ErrorInfo() = default;
  ErrorInfo(std::string location, std::string message, std::unique_ptr<IError> cause = nullptr);

  std::string Location() const override { return location; }
  std::string Message() const override { return message; }
  const IError* Cause() const override { return cause.get(); }
  std::unique_ptr<IError> Clone() const override;

  std::string location;
  std::string message;
  std::unique_ptr<IError> cause;  // may be null
};

// A record that also carries an integer code (a Win32 error number or a value
// of the raising code's choice). The code is read directly, not through IError.
class CodedError : public IError {
 public:
  CodedError(ErrorInfo info, int32_t code);

  std::string Location() const override { return info.Location(); }
  std::string Message() const override { return info.Message(); }
  const IError* Cause() const override { return info.Cause(); }
  std::unique_ptr<IError> Clone() const override;

  ErrorInfo info;
  int32_t code = 0;
};

// The source path with separators normalised, from the top of the source
// tree: an absolute path in the tree the program was built from loses the
// tree's own path, any path is cut after its last "../", and what is still
// absolute keeps only its file name. No build machine's folder is printed.
std::string StripSourcePath(std::string path);

// "file|line" with the file passed through StripSourcePath.
std::string FormatSourceLocation(const char* file, int line);

// "function: file(line): message" with the file passed through
// StripSourcePath; the same text is logged at level ERROR in `categories`
// (DBG unless given).
std::string LogErrorWithLocation(const char* file, int line, const char* function,
                                 const char* message, LogCategory categories = kLogDbg);
std::string LogErrorWithLocation(const char* file, int line, const char* function,
                                 const std::string& message, LogCategory categories = kLogDbg);

// Builders; each returns a new record owned by the caller.
std::unique_ptr<ErrorInfo> MakeErrorInfo(std::string location, std::string message);
std::unique_ptr<CodedError> MakeCodedError(std::string location, std::string message,
                                           int32_t code);
// Takes ownership of `cause` and copies its code. A null cause gives a record
// without cause and with code 0.
std::unique_ptr<CodedError> WrapError(std::string location, std::string message,
                                      std::unique_ptr<CodedError> cause);
// As WrapError with the given code.
std::unique_ptr<CodedError> WrapErrorWithCode(std::string location, std::string message,
                                              std::unique_ptr<CodedError> cause, int32_t code);
// A coded record with copies of the texts of `info`, taking over its cause.
std::unique_ptr<CodedError> MakeCodedErrorFromInfo(ErrorInfo& info, int32_t code);

// The outermost message and a newline; then for the k-th cause (k = 0 first)
// 2k blanks, "Caused by:" and a newline, then 2k + 2 blanks, its message and a
// newline. Locations are not printed.
std::string ErrorChainText(const IError& error);

}  // namespace Kest
