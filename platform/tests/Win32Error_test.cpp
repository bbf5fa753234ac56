/*
 * Checks the translation between errno values and Win32 codes, and the last error that is built on
 * it. Several errno values share one code, so the last error stores the errno beside the code and
 * can give back the exact cause. Both belong to the calling thread.
 */
#include "platform/Win32Error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace Kest::Platform {
namespace {

// An errno without an entry, such as EDOM, becomes kErrorInvalidFunction.
TEST(Win32Error, MapsErrnoThroughTheTable) {
  struct Case {
    const char* name;
    int err;
    uint32_t code;
  } cases[] = {
      {"not found", ENOENT, kErrorFileNotFound},
      {"not a directory", ENOTDIR, kErrorPathNotFound},
      {"access", EACCES, kErrorAccessDenied},
      {"exists", EEXIST, kErrorAlreadyExists},
      {"disk full", ENOSPC, kErrorDiskFull},
      // EXDEV is errno 18, which is not Win32's "no more files".
      {"cross device", EXDEV, kErrorNotSameDevice},
      {"unmapped", EDOM, kErrorInvalidFunction},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Win32ErrorFromErrno(c.err), c.code);
  }
  // Socket errors have a mapping function of their own, but the way back to errno takes both sorts
  // of code.
  EXPECT_EQ(WsaErrorFromErrno(ECONNREFUSED), kWsaConnectionRefused);
  EXPECT_EQ(ErrnoFromWin32Error(kErrorFileNotFound), ENOENT);
  EXPECT_EQ(ErrnoFromWin32Error(kWsaConnectionReset), ECONNRESET);
}

// EDQUOT becomes the same code as ENOSPC, yet GetLastErrno still answers EDQUOT, which the code
// alone could not tell.
TEST(Win32Error, LastErrorKeepsTheErrnoThatSetIt) {
  struct Case {
    const char* name;
    int err;
    uint32_t code;
  } cases[] = {
      {"quota shares the disk-full code", EDQUOT, kErrorDiskFull},
      {"a running executable is access denied", ETXTBSY, kErrorAccessDenied},
      {"a folder opened for writing is access denied", EISDIR, kErrorAccessDenied},
      {"unmapped", EIO, kErrorInvalidFunction},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SetLastErrorFromErrno(c.err), c.code);
    EXPECT_EQ(GetLastError(), c.code);
    EXPECT_EQ(GetLastErrno(), c.err);
  }
  // A bare code takes the table's first errno: 5 keeps EACCES, not ETXTBSY.
  SetLastError(kErrorAccessDenied);
  EXPECT_EQ(GetLastErrno(), EACCES);
  // A code without an errno has to clear the one stored before, here EACCES.
  SetLastError(kErrorSharingViolation);
  EXPECT_EQ(GetLastErrno(), 0);
  SetLastError(12007);  // no errno behind it
  EXPECT_EQ(GetLastErrno(), 0);
  // The form with two arguments stores the caller's errno as it is, even one that is not the
  // table's choice for the code.
  SetLastError(kErrorDiskFull, EFBIG);
  EXPECT_EQ(GetLastError(), kErrorDiskFull);
  EXPECT_EQ(GetLastErrno(), EFBIG);
  SetLastError(kErrorDiskFull, EDQUOT);
  EXPECT_EQ(GetLastErrno(), EDQUOT);
  // Success has no errno, whatever is passed.
  SetLastError(kErrorSuccess, EIO);
  EXPECT_EQ(GetLastErrno(), 0);
  SetLastError(kErrorSuccess);
}

TEST(Win32Error, LastErrorIsPerThread) {
  SetLastErrorFromErrno(ENOENT);
  // Starts at a value other than 0, so the 0 below must have come from the new thread.
  uint32_t other = 1234;
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
}

}  // namespace
}  // namespace Kest::Platform
