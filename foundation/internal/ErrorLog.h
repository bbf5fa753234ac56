// The one place where this library's thread, process and fatal-report code
// writes an ERROR line in category DBG. Thread-safe.
#pragma once

namespace Kest::internal {

// Logs `text` as is (format "%s").
void LogErrorText(const char* text);

}  // namespace Kest::internal
