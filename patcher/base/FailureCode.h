// The chunk patcher's failure codes: what a caller acts on when an
// operation fails. A patcher failure keeps its code in `Failure::code` (and
// in the property "failureCode_int"). Stateless; any thread.
#pragma once

#include <cstdint>

#include "foundation/Failure.h"

namespace Kest {

struct FailureCode {
  enum Value : int32_t {
    Unspecified = 0,
    Cancelled = 1,
    NotEnoughDiskSpace = 2,
    AccessDenied = 3,
    FileNotFound = 4,
    DownloaderConnection = 5,
    DownloaderClientError = 6,
    DownloaderServerError = 7,
    DownloaderAuthorization = 8,
    DownloadedCorruptData = 9,
    CorruptData = 10,
    AddressResolutionFailed = 11,
    FileLocked = 12,
  };

  // The code's name ("CorruptData"); "Unknown" for a value outside 0-12.
  static const char* Name(int code);
};

// {Cancelled, "Cancelled"}: what an operation returns once its cancellation
// token is set. The message is a borrowed literal.
Failure MakeCancelledFailure();

// True for a recorded failure (it has a message) whose code is Cancelled,
// also after context was put in front of it.
bool IsCancelledFailure(const Failure& failure);

}  // namespace Kest
