// Logging of the legacy patcher: its "KUX" category and the reports of the
// calling thread's last system error and of a C stream's error. Any thread;
// the last error and errno read are the caller's own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "KUPS/Common/Result.h"
#include "foundation/Logger.h"

namespace Kest::KUPS::Log {

// The mask of the "KUX" category, registered on first use.
LogCategory KuxCategory();

// The categories of the three kinds of legacy log line.
inline LogCategory FailureCategories() { return KuxCategory() | kLogDbg; }
inline LogCategory ProgressCategories() { return KuxCategory() | kLogGen; }
inline LogCategory DetailCategories() { return KuxCategory() | kLogDbg | kLogXtr; }

namespace Internal {

// Logs the thread's last error under `function` (a qualified function name)
// and returns it as a result: with a failure code, at ERROR (KUX and DBG)
// "<function>: Error 0x%08x: <text>"; with none, at OKAY (KUX and GEN)
// "<function>: Code 0x00000000: " and 0. Without a last error errno is
// reported instead (E_FAIL with its text). When no text can be found for
// the error the failure of that look-up is logged and returned.
HRESULT LogGetLastError(const char* function);

// Logs "<function>: <system text of the thread's last error>" and returns
// E_FAIL when there is a last error (ERROR, KUX and DBG), else 0 (OKAY, KUX
// and GEN).
HRESULT LogLastError(const char* function);

// Logs "<function>: <text>" and returns E_FAIL when the stream's error
// indicator is set (the text is that of errno as the failed call left it;
// ERROR, KUX and DBG), else 0 (OKAY, KUX and GEN). A null stream counts as
// no error.
HRESULT LogFileError(const char* function, FILE* stream);

// The thread's last error as a result in `code` and its text. 0 when that
// worked (both outputs untouched when neither a last error nor errno is set),
// a negative result when the text could not be found.
HRESULT GetLastErrorText(HRESULT& code, std::string& text);

// The text of a number: the localized text when it is a localized-text code
// (0), else the system's text up to its first line break (0); E_FAIL with
// the localized "unspecified error" text when the system has none.
HRESULT GetErrorText(uint32_t error, std::string& text);

}  // namespace Internal
}  // namespace Kest::KUPS::Log
