/*
 * Reads, cuts out and appends byte ranges of files, with two ways of reporting failure. The
 * FileSysHelper functions open their own streams, log, and return an HRESULT or an ErrorPtr; the
 * CRTThrows wrappers log and throw std::runtime_error with the system's error text.
 * AppendBinaryFile builds on the wrappers and on streams its caller opened: it tries a copy inside
 * the kernel first and falls back to reading and writing through the buffer. Both copy functions
 * poll for cancellation between blocks and leave what they have written.
 */
#include "KUPS/FileSystem/FileSysHelper.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "KUPS/Common/LogError.h"
#include "KUPS/Common/ScopedFileClose.h"
#include "KUPS/Common/SharedFile.h"
#include "foundation/FatalReport.h"
#include "platform/FileSystem.h"
#include "platform/Win32Error.h"

namespace Kest::KUPS {
namespace {

constexpr const char* kGetFileSize = "Kest::KUPS::Common::FileSysHelper::GetFileSize";
constexpr const char* kReadBlock = "Kest::KUPS::Common::FileSysHelper::ReadFileBlockIntoBuffer";
constexpr const char* kReadWhole = "Kest::KUPS::Common::FileSysHelper::ReadFileIntoBuffer";
constexpr const char* kExtract = "Kest::KUPS::Common::FileSysHelper::ExtractPieceOfBinaryFile";
constexpr const char* kFopen = "Kest::KUPS::FileSystem::CRTThrows::fopen";
constexpr const char* kFread = "Kest::KUPS::FileSystem::CRTThrows::fread";
constexpr const char* kFwrite = "Kest::KUPS::FileSystem::CRTThrows::fwrite";
constexpr const char* kFseek = "Kest::KUPS::FileSystem::CRTThrows::fseek";
constexpr const char* kFtell = "Kest::KUPS::FileSystem::CRTThrows::ftell";
constexpr const char* kFclose = "Kest::KUPS::FileSystem::CRTThrows::fclose";
constexpr const char* kFsync = "Kest::KUPS::FileSystem::CRTThrows::fsync";
constexpr const char* kAppend = "Kest::KUPS::FileSystem::Impl::AppendBinaryFile";

void Detail(const char* format, auto... arguments) {
  LogPrintf(kLogOkay, Log::DetailCategories(), format, arguments...);
}

void Failure(const char* format, auto... arguments) {
  LogPrintf(kLogError, Log::FailureCategories(), format, arguments...);
}

// The text of the errno a failed stream call left (the stream's error);
// that of 0 when the stream reports no error (a short read at its end).
std::string StreamErrorText(FILE* stream, int error) {
  return std::strerror(stream != nullptr && std::ferror(stream) ? error : 0);
}

// The thread's last error as a result, E_FAIL when there is none.
HRESULT LastErrorResult() {
  const uint32_t error = Platform::GetLastError();
  return error != 0 ? HResultFromWin32(error) : kEFail;
}

const char* OriginName(int origin) {
  switch (origin) {
    case SEEK_SET:
      return "SEEK_SET";
    case SEEK_CUR:
      return "SEEK_CUR";
    case SEEK_END:
      return "SEEK_END";
    default:
      return "?";
  }
}

}  // namespace

namespace Common::FileSysHelper {

// `size` must not be null. A null path is logged as an empty text because the format needs a
// string.
HRESULT GetFileSize(const char* path, uint32_t* size) {
  *size = 0;
  if (path == nullptr || !GetFileSize32(path, size)) {
    Failure("%s: Failed to open \"%s\" to determine file size.", kGetFileSize,
            path != nullptr ? path : "");
    return kEFail;
  }
  return kSOk;
}

HRESULT ReadFileBlockIntoBuffer(const char* path, uint32_t offset, uint32_t length,
                                std::shared_ptr<Buffer>& out) {
  Detail("%s: (%s, %u, %u)", kReadBlock, path, offset, length);
  FILE* file = nullptr;
  Reader::kups_fopen_s(&file, path, "rb");
  if (file == nullptr) {
    const HRESULT result = Log::Internal::LogGetLastError(kReadBlock);
    Failure("%s: Failed to open \"%s\".", kReadBlock, path);
    // A result that is not negative would pass for success with callers that test for less than 0.
    return result < 0 ? result : kEFail;
  }
  ScopedFileClose close(&file);
  // Seeking past the end of a regular file succeeds; such an offset shows as a short read below.
  if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
    // fseeko reports through errno, while LastErrorResult reads the thread's last error. The
    // result is taken before the logging calls can change that error.
    Platform::SetLastErrorFromErrno();
    const HRESULT result = LastErrorResult();
    Log::Internal::LogLastError(kReadBlock);
    Log::Internal::LogFileError(kReadBlock, file);
    Failure("%s: Failed to fseek to offset.", kReadBlock);
    return result;
  }
  // A length of 0 is allowed: fread returns the 0 asked for and `out` gets an empty buffer. On
  // failure `out` keeps what it held.
  auto bytes = std::unique_ptr<uint8_t[]>(new uint8_t[length]());
  if (std::fread(bytes.get(), 1, length, file) != length) {
    Log::Internal::LogFileError(kReadBlock, file);
    Failure("%s: fread failed", kReadBlock);
    return kEFail;
  }
  out = std::make_shared<Buffer>(length, bytes.release());
  return kSOk;
}

// Size and content come from two separate opens: a file that shrinks in between fails as a short
// read, one that grows is read up to its old size.
HRESULT ReadFileIntoBuffer(const char* path, std::shared_ptr<Buffer>& out) {
  Detail("%s: (%s)", kReadWhole, path);
  uint32_t size = 0;
  if (GetFileSize(path, &size) < 0) {
    Failure("%s: Failed to get size of \"%s\".", kReadWhole, path);
    return kEFail;
  }
  if (const HRESULT result = ReadFileBlockIntoBuffer(path, 0, size, out); result < 0) {
    Failure("%s: Failed to read \"%s\".", kReadWhole, path);
    return result;
  }
  return kSOk;
}

ErrorPtr ExtractPieceOfBinaryFile(IBuffer& buffer, const char* source, uint32_t offset,
                                  uint32_t length, const char* destination,
                                  const CancellationToken* token) {
  // An empty buffer would make want and got both 0, so the loop below would never advance.
  if (buffer.Size() == 0) FatalAssertionFailure("ALE-E2B1DEEC");
  Detail("%s: %s, %d, %d, %s", kExtract, source, static_cast<int>(offset), static_cast<int>(length),
         destination);
  FILE* in = nullptr;
  // The source is opened first because "wb" creates or empties the destination, which a missing
  // source must not cause.
  Reader::kups_fopen_s(&in, source, "rb");
  if (in == nullptr) {
    return MakeFailure(kExtract,
                       "Failed to open source file \"" + std::string(source) + "\" for reading.");
  }
  ScopedFileClose closeIn(&in);
  FILE* out = nullptr;
  Reader::kups_fopen_s(&out, destination, "wb");
  if (out == nullptr) {
    return MakeFailure(kExtract, "Failed to open destination file \"" + std::string(destination) +
                                     "\" for writing.");
  }
  ScopedFileClose closeOut(&out);
  if (fseeko(in, static_cast<off_t>(offset), SEEK_SET) != 0) {
    return MakeFailure(kExtract,
                       "Failed to seek to offset, error='" + StreamErrorText(in, errno) + "'");
  }
  uint32_t copied = 0;
  while (copied < length) {
    // With a buffer of 4 bytes and a length of 10 the blocks are 4, 4 and 2.
    const size_t want = std::min<size_t>(buffer.Size(), length - copied);
    const size_t got = std::fread(buffer.Data(), 1, want, in);
    if (got != want) {
      return MakeFailure(kExtract, "Failure while reading file='" + std::string(source) +
                                       "', expected size='" + std::to_string(length) +
                                       "', actual size='" + std::to_string(copied + got) +
                                       "', error='" + StreamErrorText(in, errno) + "'");
    }
    if (std::fwrite(buffer.Data(), 1, got, out) != got) {
      return MakeFailure(
          kExtract,
          "Failed to write to the destination file, error='" + StreamErrorText(out, errno) + "'",
          PatchResult::DiskFull);
    }
    // Polled after the write, so a cancellation during the last block fails a copy whose bytes are
    // all written, and a length of 0 is not polled.
    if (token != nullptr && token->IsCancelled()) {
      return MakeFailure(kExtract, kCancelledMessage, PatchResult::Cancelled);
    }
    copied += static_cast<uint32_t>(got);
  }
  // Bytes the stream held back reach the disk only now: a failed flush is a
  // failed write, never a short file reported as whole.
  if (closeOut.Close() != 0) {
    return MakeFailure(kExtract,
                       "Failed to write to the destination file, error='" +
                           std::string(std::strerror(errno)) + "'",
                       PatchResult::DiskFull);
  }
  return nullptr;
}

}  // namespace Common::FileSysHelper

namespace FileSystem::CRTThrows {

FILE* fopen(const char* path, const char* mode) {
  FILE* file = nullptr;
  const int error = Reader::kups_fopen_s(&file, path, mode);
  if (file != nullptr) return file;
  Log::Internal::LogLastError(kFopen);
  Failure("%s: (%s, %s)", kFopen, path, mode);
  throw std::runtime_error(std::strerror(error));
}

// A short read at the end of the file throws too, with the text of error 0, so callers must ask
// for bytes known to exist.
size_t fread(void* data, size_t size, size_t count, FILE* stream) {
  const size_t done = std::fread(data, size, count, stream);
  if (done == count) return done;
  const int error = errno;
  Failure("%s: (" KEST_POINTER ", %u, %u, " KEST_POINTER ")", kFread,
          reinterpret_cast<uintptr_t>(data), static_cast<unsigned>(size),
          static_cast<unsigned>(count), reinterpret_cast<uintptr_t>(stream));
  throw std::runtime_error(StreamErrorText(stream, error));
}

// Success means that the stream took the bytes; a full disk may show only in a later seek, fsync
// or fclose.
size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  const size_t done = std::fwrite(data, size, count, stream);
  if (done == count) return done;
  const int error = errno;
  Failure("%s: (" KEST_POINTER ", %u, %u, " KEST_POINTER ")", kFwrite,
          reinterpret_cast<uintptr_t>(data), static_cast<unsigned>(size),
          static_cast<unsigned>(count), reinterpret_cast<uintptr_t>(stream));
  throw std::runtime_error(StreamErrorText(stream, error));
}

int fseek(FILE* stream, int64_t offset, int origin) {
  if (fseeko(stream, static_cast<off_t>(offset), origin) == 0) return 0;
  const int error = errno;
  Failure("%s: (" KEST_POINTER ", %d, %s)", kFseek, reinterpret_cast<uintptr_t>(stream),
          static_cast<int>(offset), OriginName(origin));
  throw std::runtime_error(std::strerror(error));
}

int64_t ftell(FILE* stream) {
  const off_t at = ftello(stream);
  if (at != -1) return at;
  const int error = errno;
  Failure("%s: (" KEST_POINTER ")", kFtell, reinterpret_cast<uintptr_t>(stream));
  throw std::runtime_error(std::strerror(error));
}

// The stream is gone even when this throws, so it must not be closed again.
void fclose(FILE* stream) {
  // The address is formatted before the close: the stream is gone after it.
  char address[24];
  std::snprintf(address, sizeof address, KEST_POINTER, reinterpret_cast<uintptr_t>(stream));
  if (std::fclose(stream) == 0) return;
  const int error = errno;
  Failure("%s: (%s)", kFclose, address);
  throw std::runtime_error(std::strerror(error));
}

void fsync(FILE* stream) {
  int error = 0;
  // The flush comes first because Sync works on the descriptor and cannot see bytes still in the
  // stream's buffer. The two steps leave their errors in different places: errno and the platform
  // layer.
  if (std::fflush(stream) != 0) {
    error = errno;
  } else if (!Platform::GetFileSystem().Sync(fileno(stream))) {
    error = Platform::GetLastErrno();
  } else {
    return;
  }
  Failure("%s: (" KEST_POINTER ") %s", kFsync, reinterpret_cast<uintptr_t>(stream),
          std::strerror(error));
  throw std::runtime_error(std::strerror(error));
}

}  // namespace FileSystem::CRTThrows

namespace FileSystem::Impl {

namespace {

// The exception has the same type as those for real failures; its text is what tells them apart.
void ThrowIfCancelled(const CancellationToken* token) {
  if (token != nullptr && token->IsCancelled()) throw std::runtime_error("Cancelled.");
}

// Copies in blocks of `block` bytes inside the kernel (the bytes never pass
// through the process, as cat copies), from `offset` of the source to the
// destination's end. False, with nothing copied, where the file systems
// cannot do that; throws on any other failure.
bool CopyInKernel(FILE* source, uint64_t offset, uint64_t& length, FILE* destination, size_t block,
                  const CancellationToken* token) {
  // copy_file_range writes at the descriptor's position, so bytes still in the stream's buffer
  // would otherwise land after the copied range.
  if (std::fflush(destination) != 0) throw std::runtime_error(std::strerror(errno));
  auto from = static_cast<off_t>(offset);
  bool copied = false;
  while (length > 0) {
    ThrowIfCancelled(token);
    // The call advances `from` and leaves the source descriptor's own position alone; the null
    // offset makes it use and move the destination's. It may copy less than asked: a length of 10
    // with blocks of 4 can go 4, 3, 3.
    const ssize_t done =
        ::copy_file_range(::fileno(source), &from, ::fileno(destination), nullptr,
                          static_cast<size_t>(std::min<uint64_t>(block, length)), 0);
    // Falling back is possible only before the first copied block: after it the caller would start
    // again at the original offset with a reduced length. EXDEV, for example, means that the two
    // files are on different file systems.
    if (done < 0 && !copied &&
        (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      return false;
    }
    if (done < 0) throw std::runtime_error(std::strerror(errno));
    if (done == 0) throw std::runtime_error(std::strerror(0));  // the source ended early
    copied = true;
    ThrowIfCancelled(token);
    length -= static_cast<uint64_t>(done);
  }
  // The stream writes on from the file's end, where the kernel left it.
  CRTThrows::fseek(destination, 0, SEEK_END);
  return true;
}

}  // namespace

// `destination` has to be positioned at its end, since both ways of copying write at its current
// position. The caller keeps both streams and, on failure, whatever was appended before it.
void AppendBinaryFile(FILE* source, uint32_t offset, uint64_t length, FILE* destination,
                      Common::IBuffer& buffer, const CancellationToken* token) {
  Detail("%s: (" KEST_POINTER ", %u, %llu, " KEST_POINTER ")", kAppend,
         reinterpret_cast<uintptr_t>(source), offset, static_cast<unsigned long long>(length),
         reinterpret_cast<uintptr_t>(destination));
  try {
    // A block of 0 bytes would look like an early end of the source in the kernel copy and would
    // never advance the loop below.
    if (buffer.Size() == 0) throw std::runtime_error("Empty copy buffer.");
    if (CopyInKernel(source, offset, length, destination, buffer.Size(), token)) return;
    // The kernel attempt does not move the source stream, and when it returns false `length` is
    // still whole, so the copy starts at the beginning of the range.
    CRTThrows::fseek(source, offset, SEEK_SET);
    while (length > 0) {
      ThrowIfCancelled(token);
      const size_t block = static_cast<size_t>(std::min<uint64_t>(buffer.Size(), length));
      CRTThrows::fread(buffer.Data(), 1, block, source);
      ThrowIfCancelled(token);
      CRTThrows::fwrite(buffer.Data(), 1, block, destination);
      length -= block;
    }
  } catch (...) {
    // `length` has shrunk by each finished block, in the kernel copy too since it is passed by
    // reference, so this shows the bytes still missing, while the first message shows the range
    // asked for.
    Failure("%s: (" KEST_POINTER ", %u, " KEST_POINTER ")", kAppend,
            reinterpret_cast<uintptr_t>(source), static_cast<unsigned>(length),
            reinterpret_cast<uintptr_t>(destination));
    throw;
  }
}

}  // namespace FileSystem::Impl
}  // namespace Kest::KUPS
