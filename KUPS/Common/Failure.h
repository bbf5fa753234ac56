// Building the legacy patcher's error chains: the message "function:
// file(line): text" is logged at ERROR (KUX and DBG) and joined with the
// location "file|line" and a PatchResult code. The chains are plain heap
// objects owned by whoever holds the pointer.
#pragma once

#include <memory>
#include <source_location>
#include <string>

#include "KUPS/Common/Result.h"
#include "foundation/ErrorChain.h"

namespace Kest::KUPS::Common {

using ErrorPtr = std::unique_ptr<CodedError>;

// A new failure without a cause.
ErrorPtr MakeFailure(const char* function, const std::string& text,
                     PatchResult code = PatchResult::Failed,
                     std::source_location where = std::source_location::current());

// A failure that takes over `cause` and its code.
ErrorPtr WrapFailure(const char* function, const std::string& text, ErrorPtr cause,
                     std::source_location where = std::source_location::current());

}  // namespace Kest::KUPS::Common
