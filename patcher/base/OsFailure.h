// Operating-system failures of the patcher's file system: the thread's last
// error as a failure with a FailureCode, the system's text and, where a user
// can act on it, details of the cause (who holds a locked file, the user's
// and the file's identities when access is denied). Runs on the calling
// thread; nothing is shared.
#pragma once

#include <string>

#include "foundation/Failure.h"

namespace Kest {

// "Error code {errorCode}: {message}" from the calling thread's last error,
// with its code: FileNotFound (2, 3), AccessDenied (5), FileLocked (32),
// NotEnoughDiskSpace (39, 112), Cancelled (995), else Unspecified. Call it
// right after the failing call. `path` (may be empty) names the file the
// details describe.
Failure MakeOsFailure(const std::string& path);

// The executable file name of one process that has the file open.
MaybeType<Failure, std::string> FindLockingProcess(const std::string& path);

// Adds userSid, userElevation, userAdmin and sddl (each when known) to the
// failure's properties; nothing for an empty path.
void AddAccessDeniedDetails(Failure& failure, const std::string& path);

}  // namespace Kest
