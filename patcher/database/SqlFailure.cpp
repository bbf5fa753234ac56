/*
 * Turns SQLite results into failures with one message layout. Both entry points gather a result
 * code, a text and an errno, and BuildSqlFailure derives the failure code and the Win32 number
 * from them.
 */
#include "patcher/database/SqlFailure.h"

#include <sqlite3.h>

#include "patcher/base/FailureCode.h"
#include "platform/Win32Error.h"

namespace Kest {
namespace {

constexpr char kSqlErrorTemplate[] = "SQL error: {#error} - {errorMessage}{#platformError!}";

Failure BuildSqlFailure(int result, const char* text, int systemErrno) {
  const auto platformError = static_cast<int32_t>(Platform::Win32ErrorFromErrno(systemErrno));
  return Failure(FailureCodeOfSqlResult(result), kSqlErrorTemplate, static_cast<int32_t>(result),
                 text, platformError);
}

}  // namespace

int32_t FailureCodeOfSqlResult(int result) {
  // Codes are compared whole, without masking the extended part, so SQLITE_READONLY_DIRECTORY
  // needs its own case.
  switch (result) {
    case SQLITE_READONLY:
    case SQLITE_READONLY_DIRECTORY:
      return FailureCode::AccessDenied;
    case SQLITE_FULL:
      return FailureCode::NotEnoughDiskSpace;
    default:
      return FailureCode::Unspecified;
  }
}

Failure MakeSqlFailure(sqlite3* connection, const char* errorText) {
  // The error is read from the connection, so call this before any other use of it.
  return BuildSqlFailure(sqlite3_extended_errcode(connection),
                         errorText != nullptr ? errorText : sqlite3_errmsg(connection),
                         sqlite3_system_errno(connection));
}

Failure MakeSqlFailureFromCode(int result, int systemErrno) {
  return BuildSqlFailure(result, sqlite3_errstr(result), systemErrno);
}

}  // namespace Kest
