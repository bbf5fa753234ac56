// Errors of the start-up shell: coded error chains whose location names the
// shell's source ("kClient\VersionLauncher", ...) and a fixed line, and whose
// message is logged at ERROR when the error is built. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/ErrorChain.h"

namespace Kest::Client {

// A new error "function: source(line): text" at "source|line" with `code`,
// taking over `cause` (may be null).
std::unique_ptr<CodedError> MakeShellError(const char* source, int line, const char* function,
                                           const std::string& text, int32_t code,
                                           std::unique_ptr<CodedError> cause = nullptr);

// As MakeShellError, with the code of the cause (0 without one).
std::unique_ptr<CodedError> WrapShellError(const char* source, int line, const char* function,
                                           const std::string& text,
                                           std::unique_ptr<CodedError> cause);

}  // namespace Kest::Client
