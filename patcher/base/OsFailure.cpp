/*
 * Turns the calling thread's last system error into a failure a caller can act on. MakeOsFailure
 * picks the code and the text, then looks up more for two of the codes: identities and permissions
 * for a denied access, the holding process for a locked file. These lookups are extras, so when
 * one finds nothing the failure is still returned without it.
 */
#include "patcher/base/OsFailure.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/StringUtil.h"
#include "patcher/base/FailureCode.h"
#include "platform/FileDetails.h"
#include "platform/Win32Error.h"

namespace Kest {
namespace {

int32_t CodeOf(uint32_t error) {
  switch (error) {
    case Platform::kErrorFileNotFound:
    case Platform::kErrorPathNotFound:
      return FailureCode::FileNotFound;
    case Platform::kErrorAccessDenied:
      return FailureCode::AccessDenied;
    case Platform::kErrorSharingViolation:
      return FailureCode::FileLocked;
    case 39:  // ERROR_HANDLE_DISK_FULL
    case Platform::kErrorDiskFull:
      return FailureCode::NotEnoughDiskSpace;
    case Platform::kErrorOperationAborted:
      return FailureCode::Cancelled;
    default:
      return FailureCode::Unspecified;
  }
}

// The system's text for the errno behind the last error, trimmed; empty
// when there is none.
std::string LastErrorText(uint32_t error) {
  // The recorded errno is preferred; one is derived from `error` only when none was recorded.
  int err = Platform::GetLastErrno();
  if (err == 0) err = Platform::ErrnoFromWin32Error(error);
  if (err == 0) return {};
  char buffer[256];
  std::string text;
  // Uses the pointer strerror_r returns, not `buffer`, because the GNU form may return a static
  // string and leave the buffer untouched.
  TrimString(strerror_r(err, buffer, sizeof buffer), text, " \t\n\r\f\v");
  return text;
}

}  // namespace

Failure MakeOsFailure(const std::string& path) {
  // Read before anything else, since a later system call could replace the thread's last error.
  const uint32_t error = Platform::GetLastError();
  const int32_t code = CodeOf(error);
  // The message keeps the raw number because CodeOf folds errors together: 39 and 112 both become
  // NotEnoughDiskSpace.
  Failure failure(code, "Error code {errorCode}: {message}", static_cast<int32_t>(error),
                  LastErrorText(error));
  if (code == FailureCode::AccessDenied) AddAccessDeniedDetails(failure, path);
  if (code == FailureCode::FileLocked && !path.empty()) {
    auto holder = FindLockingProcess(path);
    // A failed lookup is dropped, so the caller still gets the FileLocked failure, only without a
    // process name.
    if (!holder.IsFailure())
      failure.AddContext("File is locked by process {process}", holder.GetValue());
  }
  return failure;
}

MaybeType<Failure, std::string> FindLockingProcess(const std::string& path) {
  std::string name;
  switch (Platform::FindProcessHoldingFile(path, &name)) {
    case Platform::HolderLookup::kFound:
      return name;
    case Platform::HolderLookup::kNoProcess:
      return Failure("No processes found");
    case Platform::HolderLookup::kNoName:
      // A holder exists but its name could not be read, which gets a different message from
      // finding no holder.
      break;
  }
  return Failure("Error finding process name for path");
}

void AddAccessDeniedDetails(Failure& failure, const std::string& path) {
  if (path.empty()) return;
  StructuredLogging::PropertyMap details(16);
  // Effective ids are taken because access checks go by them, not by the real ids; user id 0 is
  // reported as both elevated and admin.
  const uint32_t userId = Platform::GetEffectiveUserId();
  const uint32_t groupId = Platform::GetEffectiveGroupId();
  details["userSid"] = StructuredLogging::Field::Text("uid=" + std::to_string(userId) +
                                                      " gid=" + std::to_string(groupId));
  details["userElevation"] = StructuredLogging::Field::Text(userId == 0 ? "full" : "default");
  details["userAdmin"] = StructuredLogging::Field::Bool(userId == 0);
  Platform::FileStatus status;
  if (Platform::GetNearestExistingStatus(path, &status)) {
    char mode[16];
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so a mode of
    // 0100644 prints as "0644".
    std::snprintf(mode, sizeof mode, "0%03o", status.mode & 07777);
    details["sddl"] = StructuredLogging::Field::Text("owner=" + std::to_string(status.ownerId) +
                                                     " group=" + std::to_string(status.groupId) +
                                                     " mode=" + mode);
  }
  failure.MergeProperties(details);
}

}  // namespace Kest
