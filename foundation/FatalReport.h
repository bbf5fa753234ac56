// Assertion reports, the fatal stop, and the texts of system error codes.
//
// A broken invariant is reported with an identifier "ALE-" and eight
// characters, logged at ERROR, and the process then ends at once by an access
// fault so that the crash report carries the identifier. Every function here
// may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Kest {

// Builds the report: "Assertion failed!\n\n", then "File: f\n" for a non-empty
// file, "Line: n\n\n" for a line other than 0, "Function: f\n\n", "Expression: e",
// and "\n\nDescription: d", each part only when given. Null and empty texts
// count as not given. `out` is replaced.
void FormatAssertionMessage(std::string& out, const char* expression, const char* file, int line,
                            const char* function, const char* description);

// Logs the report (ERROR, category DBG) and returns; the expression is the
// site's identifier for fatal reports.
void ReportAssertionFailure(const char* expression, const char* description, const char* file,
                            int line, const char* function);

// Logs a report of the expression alone and returns false, for checks that
// carry on.
bool AssertFailed(const char* expression);

// The fatal stop: reports the identifier and description (also on standard
// error, since no clean-up runs after it), then ends the process by an access
// fault with the thread's last error as the written value; aborts should that
// not end it.
[[noreturn]] void FatalAssertionFailure(const char* identifier, const char* description = nullptr);

// The system's text for a Win32 error code, ending in a line break, written
// into buffer (cut to size - 1 characters); "Failed to get error text" when
// the code has none. Returns buffer.
char* GetSystemErrorText(uint32_t code, char* buffer, size_t size);

// The system text of the calling thread's last error: that of the errno that
// set it (platform/Win32Error.h), else GetSystemErrorText of its code.
char* GetLastErrorText(char* buffer, size_t size);

}  // namespace Kest
