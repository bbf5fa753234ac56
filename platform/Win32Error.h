// Win32 error numbers and the thread-local "last error".
//
// Code that reports or tests Win32 error numbers reads them here. Every
// platform stand-in that fails sets the last error from errno through the one
// table in Win32Error.cpp; nothing else converts between the two spaces.
// Thread-safe: the last error is per thread.
#pragma once

#include <cstdint>

namespace Kest::Platform {

// Win32 error numbers the program reports or compares.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorNotSameDevice = 17;
inline constexpr uint32_t kErrorNoMoreFiles = 18;
inline constexpr uint32_t kErrorWriteProtect = 19;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorLockViolation = 33;
inline constexpr uint32_t kErrorHandleEof = 38;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorBrokenPipe = 109;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorDirNotEmpty = 145;
inline constexpr uint32_t kErrorBusy = 170;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorFilenameExcedRange = 206;
inline constexpr uint32_t kErrorFileTooLarge = 223;
inline constexpr uint32_t kErrorNoData = 232;
inline constexpr uint32_t kErrorWaitTimeout = 258;
inline constexpr uint32_t kErrorTooManyPosts = 298;
inline constexpr uint32_t kErrorDirectory = 267;
inline constexpr uint32_t kErrorOperationAborted = 995;
inline constexpr uint32_t kErrorIoPending = 997;
inline constexpr uint32_t kErrorNoAccess = 998;
inline constexpr uint32_t kErrorCantResolveFilename = 1921;
inline constexpr uint32_t kErrorTimeout = 1460;
inline constexpr uint32_t kErrorInternetExtendedError = 12003;
inline constexpr uint32_t kWsaInterrupted = 10004;
inline constexpr uint32_t kWsaBadFile = 10009;
inline constexpr uint32_t kWsaAccess = 10013;
inline constexpr uint32_t kWsaInvalidArgument = 10022;
inline constexpr uint32_t kWsaTooManySockets = 10024;
inline constexpr uint32_t kWsaWouldBlock = 10035;
inline constexpr uint32_t kWsaInProgress = 10036;
inline constexpr uint32_t kWsaAlready = 10037;
inline constexpr uint32_t kWsaNotSocket = 10038;
inline constexpr uint32_t kWsaMessageSize = 10040;
inline constexpr uint32_t kWsaAddressInUse = 10048;
inline constexpr uint32_t kWsaAddressNotAvailable = 10049;
inline constexpr uint32_t kWsaNetworkDown = 10050;
inline constexpr uint32_t kWsaNetworkUnreachable = 10051;
inline constexpr uint32_t kWsaConnectionAborted = 10053;
inline constexpr uint32_t kWsaConnectionReset = 10054;
inline constexpr uint32_t kWsaNoBuffers = 10055;
inline constexpr uint32_t kWsaIsConnected = 10056;
inline constexpr uint32_t kWsaNotConnected = 10057;
inline constexpr uint32_t kWsaTimedOut = 10060;
inline constexpr uint32_t kWsaConnectionRefused = 10061;
inline constexpr uint32_t kWsaHostUnreachable = 10065;
inline constexpr uint32_t kWsaHostNotFound = 11001;
inline constexpr uint32_t kWsaTryAgain = 11002;
inline constexpr uint32_t kWsaNoRecovery = 11003;
inline constexpr uint32_t kWsaNoData = 11004;

// The calling thread's last error (0 when nothing failed since it was reset).
uint32_t GetLastError();
// Sets the last error; the errno behind it becomes the table's first errno of
// that code (0 when there is none).
void SetLastError(uint32_t code);
// Sets the last error with the errno that caused it, whose text describes it
// (0: none; always 0 for kErrorSuccess).
void SetLastError(uint32_t code, int err);
// The errno behind the calling thread's last error (0 when there is none).
// Its text is the system text of the last error, so a many-to-one mapping
// loses no meaning.
int GetLastErrno();

// Maps an errno value to the Win32 number the program expects; an errno with
// no entry maps to kErrorInvalidFunction, never to the raw errno.
uint32_t Win32ErrorFromErrno(int err);

// Maps an errno value from a socket call to its WSA number.
uint32_t WsaErrorFromErrno(int err);

// The errno value behind a Win32 or WSA number (0 when there is none), used to
// look up the system's text for it.
int ErrnoFromWin32Error(uint32_t code);

// Sets the last error (and its errno) from errno (the current one by
// default) and returns it.
uint32_t SetLastErrorFromErrno(int err);
uint32_t SetLastErrorFromErrno();

}  // namespace Kest::Platform
