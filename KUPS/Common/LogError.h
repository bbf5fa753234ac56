// Logging of the legacy patcher: its "KUX" category and the report of the
// calling thread's last system error. Any thread; the last error and errno
// read are the caller's own.
#pragma once

#include "KUPS/Common/Result.h"
#include "foundation/Logger.h"

namespace Kest::KUPS::Log {

// The mask of the "KUX" category, registered on first use.
LogCategory KuxCategory();

namespace Internal {

// Logs the thread's last error under `function` (a qualified function name)
// and returns it as a result: with a failure code, at ERROR (KUX and DBG)
// "<function>: Error 0x%08x: <text>"; with none, at OKAY (KUX and GEN)
// "<function>: Code 0x00000000: " and 0. Without a last error errno is
// reported instead (E_FAIL with its text). When no text can be found for
// the error the failure of that look-up is logged and returned.
HRESULT LogGetLastError(const char* function);

}  // namespace Internal
}  // namespace Kest::KUPS::Log
