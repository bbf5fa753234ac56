// Failures of SQLite calls, as the patch database reports them:
// "SQL error: {#error} - {errorMessage}{#platformError!}" with a
// FailureCode from the result (read-only: AccessDenied, full:
// NotEnoughDiskSpace, else Unspecified). platformError is the Win32 number
// of the connection's last system errno. Stateless; any thread.
#pragma once

#include <cstdint>

#include "foundation/Failure.h"

struct sqlite3;

namespace Kest {

// The FailureCode of an (extended) SQLite result code.
int32_t FailureCodeOfSqlResult(int result);

// The failure of the connection's last error: its extended result code, and
// `errorText` (sqlite3_exec's text) when not null, else the connection's
// message.
Failure MakeSqlFailure(sqlite3* connection, const char* errorText = nullptr);

// The failure of a result code when there is no connection: the code's own
// text; `systemErrno` (0: none) gives platformError.
Failure MakeSqlFailureFromCode(int result, int systemErrno = 0);

}  // namespace Kest
