/*
 * Keeps each thread's last error as a pair, the Win32 code and the errno behind it, and converts
 * between the two number spaces. The setters write both halves together, so the two getters
 * describe the same failure. Conversions scan constant tables in which the first match wins: an
 * errno is looked up in one chosen table, while a code is looked up in the file table, then the
 * socket table, then a short switch. The order of the rows is therefore part of the behaviour.
 */
#include "platform/Win32Error.h"

#include <cerrno>
#include <iterator>

namespace Kest::Platform {
namespace {

thread_local uint32_t t_lastError = 0;
thread_local int t_lastErrno = 0;

struct ErrnoMapping {
  int err;
  uint32_t code;
};

// The one table between errno and the Win32 file and memory errors.
constexpr ErrnoMapping kFileErrors[] = {
    {0, kErrorSuccess},
    {ENOENT, kErrorFileNotFound},
    {ENOTDIR, kErrorPathNotFound},
    {EMFILE, kErrorTooManyOpenFiles},
    {ENFILE, kErrorTooManyOpenFiles},
    {EACCES, kErrorAccessDenied},
    {EPERM, kErrorAccessDenied},
    {EISDIR, kErrorAccessDenied},
    // A running executable cannot be opened for writing: access denied,
    // which the self-update answers by renaming the file.
    {ETXTBSY, kErrorAccessDenied},
    {EBADF, kErrorInvalidHandle},
    {ENOMEM, kErrorNotEnoughMemory},
    {EXDEV, kErrorNotSameDevice},
    {EROFS, kErrorWriteProtect},
    {EWOULDBLOCK, kErrorLockViolation},
    {EOPNOTSUPP, kErrorNotSupported},
    {ENOSYS, kErrorNotSupported},
    {EEXIST, kErrorAlreadyExists},
    {EINVAL, kErrorInvalidParameter},
    {ESRCH, kErrorInvalidParameter},
    {EPIPE, kErrorBrokenPipe},
    {ENOSPC, kErrorDiskFull},
    {EDQUOT, kErrorDiskFull},
    {EFBIG, kErrorDiskFull},
    {ERANGE, kErrorInsufficientBuffer},
    {ENAMETOOLONG, kErrorFilenameExcedRange},
    {ENOTEMPTY, kErrorDirNotEmpty},
    {EBUSY, kErrorBusy},
    {ETIMEDOUT, kErrorTimeout},
    {ECANCELED, kErrorOperationAborted},
    {EINPROGRESS, kErrorIoPending},
    {EFAULT, kErrorNoAccess},
    {ELOOP, kErrorCantResolveFilename},
};

// Kept apart from the file table because one errno can need two numbers: EACCES gives 10013 here
// and 5 there. ECONNRESET and EPIPE share 10054, and ECONNRESET must stay first to be the errno
// that the reverse lookup returns.
constexpr ErrnoMapping kSocketErrors[] = {
    {0, kErrorSuccess},
    {EINTR, kWsaInterrupted},
    {EBADF, kWsaBadFile},
    {EACCES, kWsaAccess},
    {EINVAL, kWsaInvalidArgument},
    {EMFILE, kWsaTooManySockets},
    {EWOULDBLOCK, kWsaWouldBlock},
    {EINPROGRESS, kWsaInProgress},
    {EALREADY, kWsaAlready},
    {ENOTSOCK, kWsaNotSocket},
    {EMSGSIZE, kWsaMessageSize},
    {EADDRINUSE, kWsaAddressInUse},
    {EADDRNOTAVAIL, kWsaAddressNotAvailable},
    {ENETDOWN, kWsaNetworkDown},
    {ENETUNREACH, kWsaNetworkUnreachable},
    {ECONNABORTED, kWsaConnectionAborted},
    {ECONNRESET, kWsaConnectionReset},
    {EPIPE, kWsaConnectionReset},
    {ENOBUFS, kWsaNoBuffers},
    {EISCONN, kWsaIsConnected},
    {ENOTCONN, kWsaNotConnected},
    {ETIMEDOUT, kWsaTimedOut},
    {ECONNREFUSED, kWsaConnectionRefused},
    {EHOSTUNREACH, kWsaHostUnreachable},
};

template <size_t N>
uint32_t Lookup(const ErrnoMapping (&table)[N], int err) {
  for (const auto& m : table)
    if (m.err == err) return m.code;
  return kErrorInvalidFunction;
}

}  // namespace

uint32_t GetLastError() { return t_lastError; }

void SetLastError(uint32_t code) {
  t_lastError = code;
  t_lastErrno = ErrnoFromWin32Error(code);
}

void SetLastError(uint32_t code, int err) {
  t_lastError = code;
  // Success drops the caller's errno, so code 0 is not paired with the errno of an earlier
  // failure.
  t_lastErrno = code == kErrorSuccess ? 0 : err;
}

int GetLastErrno() { return t_lastErrno; }

uint32_t Win32ErrorFromErrno(int err) { return Lookup(kFileErrors, err); }

uint32_t WsaErrorFromErrno(int err) { return Lookup(kSocketErrors, err); }

int ErrnoFromWin32Error(uint32_t code) {
  if (code == kErrorSuccess) return 0;
  // Code 5 has rows for EACCES, EPERM, EISDIR and ETXTBSY; the scan returns EACCES, the first of
  // them.
  for (const auto& m : kFileErrors)
    if (m.code == code) return m.err;
  for (const auto& m : kSocketErrors)
    if (m.code == code) return m.err;
  switch (code) {
    case kErrorPathNotFound: return ENOENT;
    case kErrorFileExists: return EEXIST;
    case kErrorHandleEof: return 0;
    // The tables pair ETIMEDOUT with 1460 and 10060 but have no row for 258, so the wait time-out
    // gets its errno here.
    case kErrorWaitTimeout: return ETIMEDOUT;
    default: return 0;
  }
}

uint32_t SetLastErrorFromErrno(int err) {
  t_lastError = Win32ErrorFromErrno(err);
  // Stores err itself rather than converting the code back: EPERM becomes code 5 and stays EPERM
  // here, whereas SetLastError(5) would leave EACCES.
  t_lastErrno = err;
  return t_lastError;
}

// Call this straight after the failure, before another library call can change errno.
uint32_t SetLastErrorFromErrno() { return SetLastErrorFromErrno(errno); }

}  // namespace Kest::Platform
